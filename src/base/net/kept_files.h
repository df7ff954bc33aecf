// Answers made from files (a page with a script put in), kept while each
// file stays as it was: an answer for an unchanged file then reads nothing
// and allocates nothing, and every answer of it is sent (by sendfile) from
// one sealed in-memory file that nobody can change. A file is known by its
// device and inode, and stays the same while its size, mode and times do,
// so a write in place or a replacement misses; a file changed in the last
// seconds (by the program's clock) is never kept, since the clock's grain
// could hide a second write. Thread-safe: a lookup takes one of several
// locks, briefly, and never under any I/O.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/net/http_response.h"
#include "base/sys/file_watch.h"

namespace tessary::base {

class KeptFiles {
 public:
  // A kept answer's body. Many answers send it at once: the server reads
  // it at explicit offsets and never changes it.
  using Body = std::shared_ptr<FileBody>;

  // At most `mostBytes` kept in all, none of more than `largest` bytes.
  KeptFiles(size_t mostBytes, size_t largest);

  // The body kept for the file `st` describes, made as `variant` says (the
  // same file may be made into different answers); null when none.
  Body find(const struct ::stat& st, std::string_view variant);
  // Keeps `bytes` for that file and variant and gives the body that sends
  // them; null when the file has not settled, they do not fit, or no
  // memory file could be made (the caller sends its bytes itself).
  Body keep(const struct ::stat& st, std::string_view variant, std::string_view bytes);

  // By path, on a thread with a file watch (file_watch.h): the body last
  // found for the file at `path` as `variant`, while the watch tells of no
  // change on the way to it, with no open and no stat; null when none is
  // known. Before the open that finds a body, watchAt takes what keptAt
  // needs to let findAt trust it (none when the watch cannot tell).
  Body findAt(const std::string& path, std::string_view variant);
  std::optional<FileWatch::Token> watchAt(const std::string& path);
  void keptAt(const std::string& path, std::string_view variant, const FileWatch::Token& token,
              const Body& body);

 private:
  struct Key {
    int64_t dev, ino;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      return std::hash<int64_t>()(k.ino) * 31 + std::hash<int64_t>()(k.dev);
    }
  };
  // What tells one state of a file from another.
  struct Stamp {
    int64_t size, mode, mtimeSec, mtimeNsec, ctimeSec, ctimeNsec;
    bool operator==(const Stamp&) const = default;
  };
  static Stamp stampOf(const struct ::stat& st);
  struct Entry {
    Stamp stamp;
    std::string variant;
    Body body;
  };
  struct alignas(64) Shard {
    std::mutex mu;
    std::unordered_map<Key, std::vector<Entry>, KeyHash> files;
    size_t bytes = 0;
  };
  static constexpr size_t kShards = 16;
  // Variants kept per file: a page served with and without its build button.
  static constexpr size_t kVariants = 4;

  Shard& shardOf(const Key& k) { return shards_[KeyHash()(k) % kShards]; }

  size_t mostPerShard_;
  size_t largest_;
  std::array<Shard, kShards> shards_;
};

}  // namespace tessary::base
