// One mutex per key (a file or folder path, a machine), so that a
// read-change-write of one thing never interleaves with another thread's.
// Keys are compared as given: callers name a thing one way. Other
// processes are not held off. Any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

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

// A table whose lock of a key lasts only while someone holds it or waits for
// it, so that it holds no more keys than there are holders: for keys without
// end (every path a program ever writes). Holding one takes no other lock.
class HeldLocks {
 public:
  // Holds the key's lock until it goes.
  class Held {
   public:
    Held(Held&& other) noexcept : table_(other.table_), key_(std::move(other.key_)) { other.table_ = nullptr; }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    Held& operator=(Held&&) = delete;
    ~Held();

   private:
    friend class HeldLocks;
    Held(HeldLocks* table, std::string key) : table_(table), key_(std::move(key)) {}
    HeldLocks* table_;
    std::string key_;
  };
  // Waits for the key's lock.
  [[nodiscard]] Held hold(const std::string& key);
  // How many keys the table holds now (for tests).
  size_t size();

 private:
  struct Entry {
    std::mutex mu;
    size_t users = 0;  // holders and waiters; guarded by the table's mu_
  };
  void release(const std::string& key);
  std::mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<Entry>> entries_;
};

// The lock of `path` in the table shared by the stores written whole, kept
// for the life of the process.
std::mutex& fileLock(const std::string& path);

// An exclusive flock(2) on the file at `path` (made, mode 0600, if missing)
// from its making until it goes: for a store that the program's other
// processes (its MCP servers, its command line) change too, which a mutex
// does not hold off. Each holder opens the file anew, so two threads of one
// process wait for each other as well. A lock file that cannot be opened
// holds nothing (`held()` is false) rather than stop the work.
class ProcessLock {
 public:
  explicit ProcessLock(const std::string& path);
  ~ProcessLock();
  ProcessLock(ProcessLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ProcessLock(const ProcessLock&) = delete;
  ProcessLock& operator=(const ProcessLock&) = delete;
  ProcessLock& operator=(ProcessLock&&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The same lock as ProcessLock on a file opened once, for a holder that
// takes and lets it go again and again (each call of an app) without opening
// the file each time. Its holder is one thread at a time: two threads using
// one object would not hold each other off.
class LockFile {
 public:
  explicit LockFile(const std::string& path);
  ~LockFile();
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  // Takes the lock when it is free, without waiting. True too when the file
  // could not be opened: such a lock holds nothing rather than stop the work.
  bool tryLock();
  void unlock();

 private:
  int fd_ = -1;
};

}  // namespace tessary::base
