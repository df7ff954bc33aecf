#include "base/sys/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace tessary::base {

std::mutex& KeyedLocks::of(const std::string& key) {
  std::lock_guard lock(mu_);
  auto& m = locks_[key];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

HeldLocks::Held HeldLocks::hold(const std::string& key) {
  Entry* e = nullptr;
  {
    std::lock_guard lock(mu_);
    auto& slot = entries_[key];
    if (!slot) slot = std::make_unique<Entry>();
    ++slot->users;
    e = slot.get();
  }
  // The entry stays while this user counts in it, so it is locked outside
  // the table's lock.
  e->mu.lock();
  return Held(this, key);
}

void HeldLocks::release(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  // Unlocked before the erase, since destroying a locked mutex is undefined.
  it->second->mu.unlock();
  if (--it->second->users == 0) entries_.erase(it);
}

size_t HeldLocks::size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

HeldLocks::Held::~Held() {
  if (table_) table_->release(key_);
}

std::mutex& fileLock(const std::string& path) {
  static KeyedLocks table;
  return table.of(path);
}

ProcessLock::ProcessLock(const std::string& path) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) return;
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    ::close(fd_);
    fd_ = -1;
    return;
  }
}

ProcessLock::~ProcessLock() {
  if (fd_ >= 0) ::close(fd_);  // closing lets the lock go
}

LockFile::LockFile(const std::string& path)
    : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {}

LockFile::~LockFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool LockFile::tryLock() {
  if (fd_ < 0) return true;
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return errno != EWOULDBLOCK;
  }
  return true;
}

void LockFile::unlock() {
  if (fd_ >= 0) ::flock(fd_, LOCK_UN);
}

}  // namespace tessary::base
