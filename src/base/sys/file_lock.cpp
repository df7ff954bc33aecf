#include "base/sys/file_lock.h"

#include <map>
#include <memory>

namespace tessary::base {

std::mutex& fileLock(const std::string& path) {
  static std::mutex tableMu;
  static std::map<std::string, std::unique_ptr<std::mutex>> table;
  std::lock_guard lock(tableMu);
  auto& mu = table[path];
  if (!mu) mu = std::make_unique<std::mutex>();
  return *mu;
}

}  // namespace tessary::base
