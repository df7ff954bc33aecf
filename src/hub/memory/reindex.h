// Index building: the Markdown records of a scope become its .vlmem file.
// Vectors of records whose text is unchanged are taken over; the rest are
// embedded four at a time. All rebuilds of one process are serialised by the
// reindex lock (taken after the set-up lock, before the embedder cache lock).
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/sys/result.h"
#include "hub/memory/config.h"
#include "hub/memory/embedder.h"
#include "hub/memory/record.h"

namespace tessary::memory {

struct ScopePaths {
  std::string dir;
  std::string bin;
};

// The scopes a word stands for ("all": global and, with a project, project).
std::vector<std::string> scopes(const Config& cfg, std::string_view word);
[[nodiscard]] Result<ScopePaths> scopeDirAndBin(const Config& cfg, std::string_view word);
// SHA-256 of the joined text: 32 bytes.
std::string textKey(std::string_view name, std::string_view description, std::string_view body);

// Scope word → {"n_entries", "embedded", "reused", "out_path", "embedder"}.
[[nodiscard]] Result<nlohmann::json> Reindex(const Config& cfg, std::string_view word);
[[nodiscard]] Result<nlohmann::json> ReindexJournal(const Config& cfg);
// Rebuilds the index files of another format version; must not be called
// with the reindex lock held.
void ensureCurrent(const Config& cfg, std::string_view word);
bool IndexStale(const Config& cfg, std::string_view word);

// One index file from records (the reindex lock held): the build result.
[[nodiscard]] Result<nlohmann::json> writeRecords(const Config& cfg, std::vector<Record> records,
                                                  const std::string& bin, const Embedder& embedder);

}  // namespace tessary::memory
