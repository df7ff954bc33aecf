#include "base/sys/file_lock.h"

namespace tessary::base {

std::mutex& KeyedLocks::of(const std::string& key) {
  std::lock_guard lock(mu_);
  auto& m = locks_[key];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

std::mutex& fileLock(const std::string& path) {
  static KeyedLocks table;
  return table.of(path);
}

}  // namespace tessary::base
