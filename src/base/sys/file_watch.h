// Whether a file may have changed since it was last looked at, told by the
// kernel (inotify) instead of a stat per look. Each thread that asks for it
// (the HTTP server's I/O threads) has its own watch; no lock is shared. The
// kernel queues an event as the change is made, so a look drains the queue
// first and sees every change made before it: a file written in place,
// replaced by a rename, removed, its folder or the folder above replaced.
// Where inotify cannot say (no watch to be had, a file that is a link, a
// folder reached through a link), `token` gives none and the caller looks
// at the file itself.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tessary::base {

class FileWatch {
 public:
  // The folders watched for a path: the nearest that exists and two above.
  static constexpr int kLevels = 3;
  struct Level {
    int wd = -1;
    std::string name;  // the entry in that folder on the way to the file
    uint64_t self = 0, named = 0;
  };
  struct Token {
    uint64_t overflow = 0;
    std::array<Level, kLevels> levels;
    int count = 0;
  };

  // Lets this thread use a watch (made at its first use).
  static void enableHere();
  // This thread's watch; none when not enabled or inotify is not to be had.
  static FileWatch* here();

  // While one lives on this thread, the queue is drained once: the lookups
  // of one request see the files as they were when it began.
  class Scope {
   public:
    Scope();
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
  };

  // The state of `path` now, to be taken before the file is looked at; none
  // when the watch cannot tell for this path.
  std::optional<Token> token(const std::string& path);
  // Whether nothing on the way to the token's file changed since it was taken.
  bool holds(const Token& t);

  // What a cache `owner` last found valid for `path` under a token: its
  // version while the token holds.
  void remember(const void* owner, const std::string& path, const Token& t, uint64_t version);
  std::optional<uint64_t> kept(const void* owner, const std::string& path);

  // One value a cache vouched for through the watch.
  struct Use {
    const void* owner;
    std::string path;
    uint64_t version;
  };
  // What an answer is made from: while one lives on this thread, each value
  // a cache finds or keeps through the watch (kept, remember) is noted, so
  // the answer may be given again while all of them hold. A cache that
  // hands out a value the watch does not vouch for says so (unwatched), and
  // the answer is not to be kept.
  class Record {
   public:
    Record();
    ~Record();
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;
    // Every value looked up was vouched for, and no cache let its values go.
    bool whole() const;
    const std::vector<Use>& uses() const { return uses_; }
    uint64_t forgets() const { return forgets_; }

   private:
    friend class FileWatch;
    Record* outer_;
    std::vector<Use> uses_;
    uint64_t forgets_;
    bool whole_ = true;
  };
  // For a cache: the value it gives now was not vouched for by the watch.
  static void unwatched();
  // For a cache whose writer lets its values go (on any thread): no answer
  // made from values kept before is given again.
  static void forgotten();
  // Whether a whole record's uses (taken with `forgets`) all still hold.
  bool stillHold(const std::vector<Use>& uses, uint64_t forgets);

  ~FileWatch();

 private:
  explicit FileWatch(int fd) : fd_(fd) {}
  void drain();
  void drainOnce();
  int watchDir(const std::string& dir);
  void forgetPaths(const std::string& prefix);

  struct Dir {
    std::string path;
    uint64_t self = 0;
    std::unordered_map<std::string, uint64_t> names;
  };
  struct Kept {
    Token token;
    uint64_t version = 0;
  };
  int fd_;
  uint64_t overflow_ = 0;
  int scopes_ = 0;
  bool drained_ = false;
  std::unordered_map<int, Dir> dirs_;  // by watch descriptor
  std::map<std::string, int> wds_;     // by folder
  std::unordered_map<std::string, Kept> kept_;
  friend struct FileWatchMaker;
};

}  // namespace tessary::base
