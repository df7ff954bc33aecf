// Index building: the Markdown records of a scope become its .vlmem file.
// Vectors of records whose text is unchanged are taken over; the rest are
// embedded four at a time. A store (a scope's memory folder, the journal
// folder) is changed by the program's other processes too (agents' MCP
// servers, the command line): every change of its records, and the index
// and pinned blocks written after one, hold the store's lock (lockStore),
// which holds off other processes and threads alike. It is no mutex of the
// caller's: never taken twice by one thread, never held while calling what
// takes it (Reindex, RenderPinned, ensureCurrent). Of two, the global scope's
// is taken first. Readers take none: every file is replaced whole.
#pragma once

#include <sys/types.h>

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/sys/file_lock.h"
#include "base/sys/result.h"
#include "hub/memory/config.h"
#include "hub/memory/embedder.h"
#include "hub/memory/record.h"

namespace tessary::memory {

// The most records a rebuild embeds while it holds the store; more are
// embedded with the store free.
inline constexpr size_t kEmbedUnderLock = 4;
inline constexpr const char* kStoreLockName = ".lock";

struct ScopePaths {
  std::string dir;
  std::string bin;
};

// The scopes a word stands for ("all": global and, with a project, project).
std::vector<std::string> scopes(const Config& cfg, std::string_view word);
[[nodiscard]] Result<ScopePaths> scopeDirAndBin(const Config& cfg, std::string_view word);
// SHA-256 of the joined text: 32 bytes.
std::string textKey(std::string_view name, std::string_view description, std::string_view body);

// The lock of the store in `dir` (made if missing).
[[nodiscard]] base::ProcessLock lockStore(const std::string& dir);
// The locks of the scopes a pinned block is made from, global first.
[[nodiscard]] std::vector<base::ProcessLock> lockPinnedSources(const Config& cfg);

// Scope word → {"n_entries", "embedded", "reused", "out_path", "embedder"}.
[[nodiscard]] Result<nlohmann::json> Reindex(const Config& cfg, std::string_view word);
// Reindex with the given embedder (for tests).
[[nodiscard]] Result<nlohmann::json> reindexWith(const Config& cfg, std::string_view word,
                                                 const Embedder& embedder);
[[nodiscard]] Result<nlohmann::json> ReindexJournal(const Config& cfg);
// Rebuilds the index files of another format version, and those older than
// their records (a change cut off before its rebuild, a record edited by hand).
// With `ranking`, the embedder a search ranks with, an index of another
// embedder's vectors is made again too.
void ensureCurrent(const Config& cfg, std::string_view word, const Embedder* ranking = nullptr);
bool IndexStale(const Config& cfg, std::string_view word);

// What a records folder holds, file by file. A save by hand takes no lock:
// one landing between a rebuild's reading of the folder and its writing of
// what it made from it changes this.
using FolderListing = std::vector<std::tuple<std::string, ino_t, int64_t, off_t>>;
FolderListing listingOf(const std::string& dir);
// Dates `made` (an index, a view) just before `dir`'s time, so the next read
// takes it as behind the folder and makes it again.
void dateBehind(const std::string& made, const std::string& dir);

}  // namespace tessary::memory
