/*
 * Keeps finished answers in sealed in-memory files, spread by device and inode over shards with a
 * lock each. A caller holding a stat asks find, and on a miss builds the bytes and gives them to
 * keep. On a thread with a file watch, a way by path comes first: findAt, then watchAt before the
 * open, and keptAt once a body is known. That path table is per thread, so it takes no lock, and
 * its weak references do not hold a body alive.
 */
#include "base/net/kept_files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/sys/file_stamp.h"

namespace tessary::base {
namespace {

// A sealed in-memory file holding `bytes`, or -1.
int memoryFile(std::string_view bytes) {
  int fd = ::memfd_create("tessary-kept", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  size_t done = 0;
  // A write may take only part of the bytes, so the rest is offered again. Empty input skips the
  // loop and gives an empty sealed file.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  // Sealed only now, since the write seal would refuse the loop above. F_SEAL_SEAL also fixes the
  // set of seals itself.
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The bodies a thread found by path. Weak: what the shards let go is
// found again through an open.
struct KeptAtPath {
  uint64_t version = 0;
  std::weak_ptr<FileBody> body;
};
constexpr size_t kMostAtPaths = 1024;
thread_local std::unordered_map<std::string, KeptAtPath> tAtPaths;
thread_local uint64_t tAtVersions = 0;

// The owner's address comes first, as the table is shared by the KeptFiles objects of a thread.
// The zero byte, which no path holds, keeps "/a" with variant "b" apart from "/ab" with none.
std::string atKey(const void* owner, const std::string& path, std::string_view variant) {
  std::string key(sizeof owner, '\0');
  std::memcpy(key.data(), &owner, sizeof owner);
  key += path;
  key += '\0';
  key += variant;
  return key;
}

}  // namespace

// With 64 MiB in all, each of the 16 shards may hold 4 MiB, and `largest` is cut to that, so a
// body fits an empty shard.
KeptFiles::KeptFiles(size_t mostBytes, size_t largest)
    : mostPerShard_(std::max<size_t>(mostBytes / kShards, 1)),
      largest_(std::min(largest, std::max<size_t>(mostBytes / kShards, 1))) {}

KeptFiles::Stamp KeptFiles::stampOf(const struct ::stat& st) {
  return {static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mode), st.st_mtim.tv_sec,
          st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

KeptFiles::Body KeptFiles::find(const struct ::stat& st, std::string_view variant) {
  // Found by a stat, which the file watch does not vouch for.
  FileWatch::unwatched();
  Key key{static_cast<int64_t>(st.st_dev), static_cast<int64_t>(st.st_ino)};
  Stamp stamp = stampOf(st);
  Shard& s = shardOf(key);
  std::lock_guard lock(s.mu);
  auto it = s.files.find(key);
  if (it == s.files.end()) return nullptr;
  for (const Entry& e : it->second) {
    if (e.stamp == stamp && e.variant == variant) return e.body;
  }
  return nullptr;
}

KeptFiles::Body KeptFiles::keep(const struct ::stat& st, std::string_view variant,
                                std::string_view bytes) {
  FileWatch::unwatched();
  if (bytes.size() > largest_ || !S_ISREG(st.st_mode)) return nullptr;
  FileStamp times;
  times.exists = true;
  times.mtimeSec = st.st_mtim.tv_sec;
  times.ctimeSec = st.st_ctim.tv_sec;
  if (!settledStamp(times)) return nullptr;
  int fd = memoryFile(bytes);
  if (fd < 0) return nullptr;
  auto body = std::make_shared<FileBody>(fd, bytes.size());
  body->sealed = true;

  Key key{static_cast<int64_t>(st.st_dev), static_cast<int64_t>(st.st_ino)};
  Stamp stamp = stampOf(st);
  Shard& s = shardOf(key);
  std::lock_guard lock(s.mu);
  auto& entries = s.files[key];
  // What another state of the file made is stale, and so is this variant.
  for (auto e = entries.begin(); e != entries.end();) {
    if (e->stamp == stamp && e->variant != variant) {
      ++e;
      continue;
    }
    // `bytes` is the sum of the body sizes in this shard, so each removal must take its size off.
    s.bytes -= e->body->size;
    e = entries.erase(e);
  }
  // New entries go to the back, so the front one is the oldest of this file's variants.
  if (entries.size() >= kVariants) {
    s.bytes -= entries.front().body->size;
    entries.erase(entries.begin());
  }
  if (s.bytes + bytes.size() > mostPerShard_) {
    // Full: start again rather than track which entry was used last.
    std::vector<Entry> mine = std::move(entries);
    s.files.clear();
    s.bytes = 0;
    for (const Entry& e : mine) s.bytes += e.body->size;
    s.files[key] = std::move(mine);
  }
  s.bytes += bytes.size();
  // Looked up again, because the clear above may have destroyed the vector `entries` refers to.
  s.files[key].push_back(Entry{stamp, std::string(variant), body});
  return body;
}

KeptFiles::Body KeptFiles::findAt(const std::string& path, std::string_view variant) {
  FileWatch* watch = FileWatch::here();
  if (!watch) return nullptr;
  std::string key = atKey(this, path, variant);
  auto version = watch->kept(this, key);
  if (!version) return nullptr;
  auto it = tAtPaths.find(key);
  // The watch and this table must name the same version. After the table was cleared, the watch
  // may still know a key that is gone here, which is a miss.
  if (it == tAtPaths.end() || it->second.version != *version) return nullptr;
  return it->second.body.lock();
}

std::optional<FileWatch::Token> KeptFiles::watchAt(const std::string& path) {
  FileWatch* watch = FileWatch::here();
  if (!watch) return std::nullopt;
  return watch->token(path);
}

void KeptFiles::keptAt(const std::string& path, std::string_view variant, const FileWatch::Token& token,
                       const Body& body) {
  FileWatch* watch = FileWatch::here();
  if (!watch || !body) return;
  if (tAtPaths.size() >= kMostAtPaths) tAtPaths.clear();
  std::string key = atKey(this, path, variant);
  // A fresh number for each record, so one the watch remembers from an earlier body does not match
  // this one.
  uint64_t version = ++tAtVersions;
  tAtPaths[key] = KeptAtPath{version, body};
  watch->remember(this, key, token, version);
}

}  // namespace tessary::base
