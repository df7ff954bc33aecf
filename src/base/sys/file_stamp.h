// Values made from small files, kept while the files stay as they were: a
// request that looks up a record then costs one stat, not an open and a
// read and a parse. A file replaced (a new inode) or written in place (new
// times or size) gets another stamp; only within the file system's clock
// grain could a write go unseen, so a file changed in the last seconds is
// read afresh each time. On a thread with a file watch (file_watch.h) a
// value found valid is then trusted, with no stat, until the watch tells of
// a change on the way to its file.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/sys/file_watch.h"

namespace tessary::base {

struct FileStamp {
  bool exists = false;
  int64_t dev = 0, ino = 0, size = 0, mode = 0;
  int64_t mtimeSec = 0, mtimeNsec = 0, ctimeSec = 0, ctimeNsec = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of what is at `path` (exists false when nothing is); none when
// the look itself fails (no permission, a loop of links): nothing is kept.
std::optional<FileStamp> fileStamp(const std::string& path);
// Whether a value read under this stamp may be kept: nothing there, or a
// file last changed some seconds ago.
bool settledStamp(const FileStamp& stamp);

// Values of type T made by `load(path)`, one per path, each kept while its
// file's stamp holds and until forget(). Thread-safe; the stat and the load
// run outside the lock, so readers on many threads never wait on a disk.
template <typename T>
class StampedValues {
 public:
  explicit StampedValues(size_t most = 256) : most_(most) {}

  T get(const std::string& path, const std::function<T(const std::string&)>& load) {
    uint64_t generation = generation_.load(std::memory_order_acquire);
    FileWatch* watch = FileWatch::here();
    if (watch) {
      if (auto version = watch->kept(this, path)) {
        std::lock_guard lock(mu_);
        auto it = kept_.find(path);
        if (it != kept_.end() && it->second.version == *version && it->second.generation == generation) {
          return it->second.value;
        }
      }
    }
    // Taken before the stat: a change after it is the watch's to tell.
    std::optional<FileWatch::Token> token;
    if (watch) token = watch->token(path);
    // What is given without a token was judged by a stat alone.
    if (!token) FileWatch::unwatched();
    auto stamp = fileStamp(path);
    if (stamp) {
      std::lock_guard lock(mu_);
      auto it = kept_.find(path);
      if (it != kept_.end() && it->second.stamp == *stamp && it->second.generation == generation) {
        if (token) watch->remember(this, path, *token, it->second.version);
        return it->second.value;
      }
    }
    T value = load(path);
    if (!stamp || !settledStamp(*stamp)) {
      FileWatch::unwatched();
      return value;
    }
    std::lock_guard lock(mu_);
    // A forget() since the look may have been for a write this load missed.
    if (generation_.load(std::memory_order_acquire) != generation) {
      FileWatch::unwatched();
      return value;
    }
    if (kept_.size() >= most_ && !kept_.count(path)) kept_.clear();
    uint64_t version = ++versions_;
    kept_[path] = Kept{*stamp, generation, version, value};
    if (token) watch->remember(this, path, *token, version);
    return value;
  }

  // For a writer of the files, after its write: the next get loads afresh.
  void forget() {
    std::lock_guard lock(mu_);
    generation_.fetch_add(1, std::memory_order_acq_rel);
    kept_.clear();
    FileWatch::forgotten();
  }

 private:
  struct Kept {
    FileStamp stamp;
    uint64_t generation;
    uint64_t version;  // one per value kept, never reused
    T value;
  };
  size_t most_;
  uint64_t versions_ = 0;  // under mu_
  std::atomic<uint64_t> generation_{0};
  std::mutex mu_;
  std::unordered_map<std::string, Kept> kept_;
};

}  // namespace tessary::base
