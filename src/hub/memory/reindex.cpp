#include "hub/memory/reindex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>
#include <tuple>

#include "base/sys/digest.h"
#include "base/sys/files.h"
#include "base/text/json.h"
#include "hub/memory/index_file.h"

namespace tessary::memory {
using base::json;

namespace {

std::string fileNameOf(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

float dot(const std::vector<float>& a, const std::vector<float>& b) {
  float sum = 0;
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; i++) sum += a[i] * b[i];
  return sum;
}

// Text key → vector.
using Vectors = std::map<std::string, std::vector<float>>;

// The vectors of an existing file that this embedder may take over.
Vectors reusableVectors(const std::string& bin,
                                                          const Embedder& embedder) {
  Vectors out;
  if (FileVersion(bin) != kIndexVersion) return out;
  auto ix = ReadIndex(bin);
  if (!ix || ix->Dim != kEmbedDims || ix->Entries.empty()) return out;
  if (ix->Tag.empty()) {
    // An untagged file: test the two shortest texts against this embedder.
    std::vector<size_t> order(ix->Entries.size());
    for (size_t i = 0; i < order.size(); i++) order[i] = i;
    auto len = [&](size_t i) {
      const Entry& e = ix->Entries[i];
      return joinText(e.Name, e.Description, e.Body).size();
    };
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return len(a) < len(b); });
    for (size_t k = 0; k < std::min<size_t>(2, order.size()); k++) {
      const Entry& e = ix->Entries[order[k]];
      std::vector<float> fresh = embedder.Embed(joinText(e.Name, e.Description, e.Body));
      auto stored = ix->vec(order[k]);
      if (dot(fresh, std::vector<float>(stored.begin(), stored.end())) < 0.995f) return out;
    }
  } else if (ix->Tag != embedder.Name()) {
    return out;
  }
  for (size_t i = 0; i < ix->Entries.size(); i++) {
    const Entry& e = ix->Entries[i];
    auto v = ix->vec(i);
    out[textKey(e.Name, e.Description, e.Body)].assign(v.begin(), v.end());
  }
  return out;
}

std::string keyOf(const Record& r) { return textKey(r.entry.Name, r.entry.Description, r.entry.Body); }

// The records whose text neither map has a vector for, one a text.
std::vector<std::pair<std::string, const Record*>> missing(const std::vector<Record>& records, const Vectors& reuse,
                                                           const Vectors& fresh) {
  std::vector<std::pair<std::string, const Record*>> out;
  std::set<std::string> taken;
  for (const Record& r : records) {
    std::string key = keyOf(r);
    if (reuse.contains(key) || fresh.contains(key) || !taken.insert(key).second) continue;
    out.emplace_back(std::move(key), &r);
  }
  return out;
}

// Embeds the missing ones into `fresh`, at most four at a time.
void embedMissing(const std::vector<Record>& records, const Vectors& reuse, Vectors& fresh,
                  const Embedder& embedder) {
  auto todo = missing(records, reuse, fresh);
  std::vector<std::vector<float>> made(todo.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < todo.size(); i = next++) made[i] = embedder.Embed(todo[i].second->text);
  };
  std::vector<std::jthread> threads;
  size_t workers = std::min<size_t>(4, todo.size());
  for (size_t i = 1; i < workers; i++) threads.emplace_back(work);
  if (workers > 0) work();
  threads.clear();  // joins
  for (size_t i = 0; i < todo.size(); i++) fresh[todo[i].first] = std::move(made[i]);
}

// The index of the records as read under the store's lock (still held).
Result<json> writeLocked(const Config& cfg, std::vector<Record> records, const std::string& bin,
                         const Embedder& embedder, const Vectors& reuse, Vectors& fresh) {
  if (records.empty()) {
    if (::unlink(bin.c_str()) != 0 && errno != ENOENT) {
      return base::fail(base::Error::fromErrno("remove", bin, errno));
    }
    return json{{"n_entries", 0}};
  }
  embedMissing(records, reuse, fresh, embedder);
  size_t reused = 0;
  std::vector<Entry> entries;
  entries.reserve(records.size());
  for (Record& r : records) {
    std::string key = keyOf(r);
    if (auto it = reuse.find(key); it != reuse.end()) {
      r.entry.Vec = it->second;
      reused++;
    } else {
      r.entry.Vec = fresh.at(key);
    }
    entries.push_back(std::move(r.entry));
  }
  TRY(WriteIndex(bin, entries, kEmbedDims, cfg.EmbedDtype == "float32", embedder.Name()));
  return json{{"n_entries", entries.size()},
              {"embedded", entries.size() - reused},
              {"reused", reused},
              {"out_path", bin},
              {"embedder", embedder.Name()}};
}

// One index file from the records `scan` reads in `dir` (called with the
// store's lock held, after `prepare`). A rebuild with more to embed than
// kEmbedUnderLock embeds them with the store free, so other processes'
// changes do not wait for it, and then reads the records again under the
// lock: what changed meanwhile is embedded there, and the index written is
// that of the records as they are. An index the records changed under (a
// save by hand) is left behind them.
Result<json> rebuildIndex(const Config& cfg, const std::string& lockDir, const std::string& dir,
                          const std::string& bin, const std::function<void()>& prepare,
                          const std::function<std::vector<Record>()>& scan, const Embedder& embedder) {
  Vectors fresh, seen;  // seen: what the first read could take over
  for (int round = 0;; round++) {
    std::vector<Record> records;
    {
      base::ProcessLock held = lockStore(lockDir);
      prepare();
      FolderListing read = listingOf(dir);
      records = scan();
      Vectors reuse = records.empty() ? Vectors{} : reusableVectors(bin, embedder);
      reuse.merge(seen);
      if (round > 0 || missing(records, reuse, fresh).size() <= kEmbedUnderLock) {
        auto built = writeLocked(cfg, std::move(records), bin, embedder, reuse, fresh);
        if (built && listingOf(dir) != read) dateBehind(bin, dir);
        return built;
      }
      seen = std::move(reuse);
    }
    embedMissing(records, seen, fresh, embedder);
  }
}

Result<json> reindexScopes(const Config& cfg, const std::vector<std::string>& words,
                           const Embedder& embedder) {
  json out = json::object();
  for (const std::string& word : words) {
    ScopePaths paths = TRY(scopeDirAndBin(cfg, word));
    auto prepare = [&] {
      for (const std::string& path : mdFiles(paths.dir)) {
        if (!isSkipName(fileNameOf(path))) ensureClaimFields(path);
      }
    };
    auto scan = [&] { return scanMemoryDir(paths.dir); };
    out[word] = TRY(rebuildIndex(cfg, paths.dir, paths.dir, paths.bin, prepare, scan, embedder));
  }
  return out;
}

}  // namespace

FolderListing listingOf(const std::string& dir) {
  FolderListing out;
  for (const std::string& path : mdFiles(dir)) {
    struct ::stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    out.emplace_back(path, st.st_ino, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, st.st_size);
  }
  return out;
}

void dateBehind(const std::string& made, const std::string& dir) {
  struct ::stat st {};
  if (::stat(dir.c_str(), &st) != 0) return;
  struct ::timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
  if (times[1].tv_nsec > 0) {
    times[1].tv_nsec--;
  } else {
    times[1].tv_sec--;
    times[1].tv_nsec = 999999999;
  }
  (void)::utimensat(AT_FDCWD, made.c_str(), times, 0);
}

std::vector<std::string> scopes(const Config& cfg, std::string_view word) {
  if (word == "all") {
    if (cfg.MemoryProjectDir().empty()) return {"global"};
    return {"global", "project"};
  }
  if (word == "project" && cfg.MemoryProjectDir().empty()) return {};
  return {std::string(word)};
}

Result<ScopePaths> scopeDirAndBin(const Config& cfg, std::string_view word) {
  if (word == "project") {
    if (cfg.MemoryProjectDir().empty()) {
      return base::fail(
          errWrite("no project scope — this folder has no .vellumark/ (memory is global)"));
    }
    return ScopePaths{cfg.MemoryProjectDir(), cfg.ProjectDir() + "/memory.vlmem"};
  }
  return ScopePaths{cfg.MemoryGlobalDir(), cfg.MemoryGlobalBin()};
}

// Empty parts are left out of the joined text, so name "a" with description "b" and name "a" with
// body "b" share a key.
std::string textKey(std::string_view name, std::string_view description, std::string_view body) {
  return base::sha256(joinText(name, description, body));
}

base::ProcessLock lockStore(const std::string& dir) {
  // A lock file that cannot be made holds nothing; the work goes on.
  (void)base::makeDirs(dir, 0755);
  return base::ProcessLock(dir + "/" + kStoreLockName);
}

std::vector<base::ProcessLock> lockPinnedSources(const Config& cfg) {
  std::vector<base::ProcessLock> held;
  held.push_back(lockStore(cfg.MemoryGlobalDir()));
  // A project without a memory folder gets none for the lock's sake.
  if (!cfg.MemoryProjectDir().empty() && base::isDir(cfg.MemoryProjectDir())) {
    held.push_back(lockStore(cfg.MemoryProjectDir()));
  }
  return held;
}

Result<json> Reindex(const Config& cfg, std::string_view word) {
  return reindexWith(cfg, word, *GetEmbedder(cfg));
}

Result<json> reindexWith(const Config& cfg, std::string_view word, const Embedder& embedder) {
  return reindexScopes(cfg, scopes(cfg, word), embedder);
}

Result<json> ReindexJournal(const Config& cfg) {
  if (cfg.JournalDir().empty()) return base::fail("no project scope here");
  auto embedder = GetEmbedder(cfg);
  std::string dir = cfg.JournalDir();
  return rebuildIndex(cfg, dir, dir + "/entries", cfg.JournalBin(), [] {}, [&] { return scanJournal(dir); },
                      *embedder);
}

namespace {

bool mtimeAfter(const struct ::timespec& a, const struct ::timespec& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

// An index older than its records: a change whose process was killed after
// the record and before the index. Every change of a record makes, renames
// or removes a file in the folder, so the folder's own time tells it with
// one look, however many records there are. File times move in clock ticks
// of a few milliseconds: a change in the tick of the index before it gives
// both one time, so an index as old as the folder is behind (one rebuild
// more, at worst). A time past the present is passed over, or every read
// would build again.
bool behindRecords(const ScopePaths& paths, const struct ::stat& bin) {
  struct ::timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct ::stat st {};
  return ::stat(paths.dir.c_str(), &st) == 0 && !mtimeAfter(bin.st_mtim, st.st_mtim) &&
         !mtimeAfter(st.st_mtim, now);
}

// Vectors of another embedder (the hashing one, made while the model was
// still downloading) rank nothing right against this one's query.
bool madeByAnother(const Embedder* ranking, const IndexHead& head) {
  return ranking && !head.embedder.empty() && head.embedder != ranking->Name();
}

}  // namespace

void ensureCurrent(const Config& cfg, std::string_view word, const Embedder* ranking) {
  for (const std::string& scope : scopes(cfg, word)) {
    auto paths = scopeDirAndBin(cfg, scope);
    if (!paths) continue;
    IndexHead head = ReadIndexHead(paths->bin);
    struct ::stat st {};
    bool exists = ::stat(paths->bin.c_str(), &st) == 0;
    if (exists && head.version != -1 &&
        (head.version != kIndexVersion || behindRecords(*paths, st) || madeByAnother(ranking, head))) {
      (void)Reindex(cfg, scope);
    }
  }
}

bool IndexStale(const Config& cfg, std::string_view word) {
  auto paths = scopeDirAndBin(cfg, word);
  if (!paths) return false;
  std::vector<std::string> files = mdFiles(paths->dir);
  struct ::stat bin {};
  if (::stat(paths->bin.c_str(), &bin) != 0) return !files.empty();
  for (const std::string& f : files) {
    struct ::stat st {};
    if (::stat(f.c_str(), &st) != 0) continue;
    if (mtimeAfter(st.st_mtim, bin.st_mtim)) return true;
  }
  return false;
}

}  // namespace tessary::memory
