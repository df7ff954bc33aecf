// One mutex per key (a file or folder path, a machine), kept for the life of
// the process, so that a read-change-write of one thing never interleaves
// with another thread's. Keys are compared as given: callers name a thing
// one way. Other processes are not held off. Any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tessary::base {

// A table of locks of its own: each user keeps one, so that two users naming
// the same path never wait on each other's lock.
class KeyedLocks {
 public:
  // The lock of `key`, made at its first use; the caller takes it.
  std::mutex& of(const std::string& key);

 private:
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<std::mutex>> locks_;
};

// The lock of `path` in the table shared by the stores written whole.
std::mutex& fileLock(const std::string& path);

}  // namespace tessary::base
