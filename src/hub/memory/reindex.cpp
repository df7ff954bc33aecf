/*
 * Builds the index files of the memory scopes and the journal, and tells when one is out of date.
 * A rebuild holds one process-wide lock while it scans a folder, takes over vectors from the
 * existing index file, embeds the remaining texts and writes the file anew. Vectors are matched by
 * a hash of the text, so the position of a record does not matter. ensureCurrent goes through
 * Reindex and its lock, while IndexStale takes none.
 */
#include "hub/memory/reindex.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/sys/digest.h"
#include "base/text/json.h"
#include "hub/memory/index_file.h"

namespace tessary::memory {
using base::json;

namespace {

std::mutex& reindexMu() {
  static std::mutex mu;
  return mu;
}

std::string fileNameOf(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

float dot(const std::vector<float>& a, const std::vector<float>& b) {
  float sum = 0;
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; i++) sum += a[i] * b[i];
  return sum;
}

// Text key → vector of the entries of an existing file that may be reused.
std::map<std::string, std::vector<float>> reusableVectors(const std::string& bin,
                                                          const Embedder& embedder) {
  // Left empty when the old file has another version, embedder or size of vector: every record is
  // then embedded afresh.
  std::map<std::string, std::vector<float>> out;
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
    // Equal lengths keep file order: texts of 40, 12, 90 and 12 bytes give the order 1, 3, 0, 2,
    // so entries 1 and 3 are tested.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return len(a) < len(b); });
    for (size_t k = 0; k < std::min<size_t>(2, order.size()); k++) {
      const Entry& e = ix->Entries[order[k]];
      std::vector<float> fresh = embedder.Embed(joinText(e.Name, e.Description, e.Body));
      auto stored = ix->vec(order[k]);
      // One miss drops all vectors of the file. dot stops at the shorter vector, so an empty one
      // gives 0 and misses too.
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

// Gives every record its vector; the number reused.
size_t embedAll(std::vector<Record>& records, const std::map<std::string, std::vector<float>>& reuse,
                const Embedder& embedder) {
  size_t reused = 0;
  // Pointers into records: the vector must not grow or shrink until the workers are done.
  std::vector<Record*> todo;
  for (Record& r : records) {
    auto it = reuse.find(textKey(r.entry.Name, r.entry.Description, r.entry.Body));
    if (it != reuse.end()) {
      r.entry.Vec = it->second;
      reused++;
    } else {
      todo.push_back(&r);
    }
  }
  // Four workers take the records in turn: at most four embeddings at once.
  std::atomic<size_t> next{0};
  auto work = [&] {
    // Each number from next goes to one worker, which writes that record's Vec alone, so no lock
    // is needed; Embed itself runs on several threads at once.
    for (size_t i = next++; i < todo.size(); i = next++) todo[i]->entry.Vec = embedder.Embed(todo[i]->text);
  };
  std::vector<std::jthread> threads;
  // The calling thread is one of the workers: ten texts start three extra threads, one text starts
  // none.
  size_t workers = std::min<size_t>(4, todo.size());
  for (size_t i = 1; i < workers; i++) threads.emplace_back(work);
  if (workers > 0) work();
  threads.clear();  // joins
  return reused;
}

// The caller holds the reindex lock. A failure gives null and fills *error; scopes built before it
// keep their new files, though their results are dropped.
json reindexLocked(const Config& cfg, const std::vector<std::string>& words, const Embedder& embedder,
                   base::Error* error) {
  json out = json::object();
  for (const std::string& word : words) {
    auto paths = scopeDirAndBin(cfg, word);
    if (!paths) {
      *error = paths.error();
      return nullptr;
    }
    // Comes before the scan and the write, since it may rewrite record files: done after the
    // write, it would leave them newer than the index and IndexStale would answer true.
    for (const std::string& path : mdFiles(paths->dir)) {
      if (!isSkipName(fileNameOf(path))) ensureClaimFields(path);
    }
    auto result = writeRecords(cfg, scanMemoryDir(paths->dir), paths->bin, embedder);
    if (!result) {
      *error = result.error();
      return nullptr;
    }
    out[word] = std::move(*result);
  }
  return out;
}

}  // namespace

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

Result<json> writeRecords(const Config& cfg, std::vector<Record> records, const std::string& bin,
                          const Embedder& embedder) {
  // No records means no index file; one already gone counts as removed. The result then holds
  // n_entries alone.
  if (records.empty()) {
    if (::unlink(bin.c_str()) != 0 && errno != ENOENT) {
      return base::fail(base::Error::fromErrno("remove", bin, errno));
    }
    return json{{"n_entries", 0}};
  }
  auto reuse = reusableVectors(bin, embedder);
  size_t reused = embedAll(records, reuse, embedder);
  std::vector<Entry> entries;
  entries.reserve(records.size());
  for (Record& r : records) entries.push_back(std::move(r.entry));
  TRY(WriteIndex(bin, entries, kEmbedDims, cfg.EmbedDtype == "float32", embedder.Name()));
  return json{{"n_entries", entries.size()},
              {"embedded", entries.size() - reused},
              {"reused", reused},
              {"out_path", bin},
              {"embedder", embedder.Name()}};
}

Result<json> Reindex(const Config& cfg, std::string_view word) {
  std::lock_guard lock(reindexMu());
  auto embedder = GetEmbedder(cfg);
  base::Error error;
  json out = reindexLocked(cfg, scopes(cfg, word), *embedder, &error);
  // Null marks a failure. An empty object is a success: "project" without a project gives no
  // scopes to build.
  if (out.is_null()) return base::fail(error);
  return out;
}

Result<json> ReindexJournal(const Config& cfg) {
  if (cfg.JournalDir().empty()) return base::fail("no project scope here");
  std::lock_guard lock(reindexMu());
  auto embedder = GetEmbedder(cfg);
  return writeRecords(cfg, scanJournal(cfg.JournalDir()), cfg.JournalBin(), *embedder);
}

void ensureCurrent(const Config& cfg, std::string_view word) {
  for (const std::string& scope : scopes(cfg, word)) {
    auto paths = scopeDirAndBin(cfg, scope);
    if (!paths) continue;
    int v = FileVersion(paths->bin);
    struct ::stat st {};
    bool exists = ::stat(paths->bin.c_str(), &st) == 0;
    // A missing file, or one whose version reads as -1, is left alone.
    if (exists && v != -1 && v != kIndexVersion) (void)Reindex(cfg, scope);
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
    // Nanoseconds decide within one second: a file at 100 s + 5 ns is newer than an index at 100 s
    // + 3 ns; equal times count as current.
    if (st.st_mtim.tv_sec > bin.st_mtim.tv_sec ||
        (st.st_mtim.tv_sec == bin.st_mtim.tv_sec && st.st_mtim.tv_nsec > bin.st_mtim.tv_nsec)) {
      return true;
    }
  }
  return false;
}

}  // namespace tessary::memory
