// The operations that agents and the command line call on the memory store:
// search by meaning, get, list pinned, add, delete, pin, explain and record
// an outcome. Reading works on the scopes' index files, writing on the
// record files and the ledger under the store's lock (lockStore), followed
// by a rebuild; none may be called with a store's lock held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/sys/result.h"
#include "hub/memory/config.h"
#include "hub/memory/index_file.h"
#include "hub/memory/record.h"

namespace tessary::memory {

struct Hit {
  std::string Name;
  std::string Description;
  std::string Body;
  std::string Type;
  double Score = 0;
  bool Pinned = false;
  double Trust = 0;
  double Fresh = 0;
  bool Stale = false;
  bool Superseded = false;
  bool Contradicted = false;
  bool Flagged = false;
  bool HasEdges = false;
  std::string Src;
  int64_t Corroboration = 0;
};
// The fields in order; "corroboration_count" only when not 0.
nlohmann::ordered_json toJSON(const Hit& h);
nlohmann::ordered_json toJSON(const std::vector<Hit>& hits);

// Halves away from zero, to 4 decimals.
double round4(double v);

struct Scored {
  size_t pos = 0;
  double score = 0;
  double fresh = 1;
};
struct SearchWeights {
  bool weighting = true;
  double minTrust = 0;
  double halflifeDays = 180;
  int64_t nowSeconds = 0;
};
// The best `candidates` entries of the index for the query, best first.
std::vector<Scored> searchIndex(const Index& ix, const std::vector<float>& query, size_t candidates,
                                std::string_view type, const SearchWeights& w);
Hit hitOf(const Entry& e, double score, double fresh);
std::vector<Hit> postRank(std::vector<Hit> hits, size_t k);
// The index files a reading operation uses, project first.
std::vector<std::string> binsFor(const Config& cfg, std::string_view scope);

std::vector<Hit> SearchMemory(const Config& cfg, std::string_view query, int k,
                              std::string_view type, std::string_view scope);
// {"name", "description", "body", "type", "pinned", "src"}, or null.
nlohmann::json GetMemory(const Config& cfg, std::string_view name, std::string_view scope);
// A list of {"name", "description", "type", "src"}.
nlohmann::json ListPinned(const Config& cfg, std::string_view scope);
// {"path", "scope"}.
[[nodiscard]] Result<nlohmann::json> AddMemory(const Config& cfg, std::string_view scope,
                                               MemoryInput in);
// {"removed": [paths]}.
[[nodiscard]] Result<nlohmann::json> DeleteMemory(const Config& cfg, std::string_view name,
                                                  std::string_view scope);
// {"changed": [paths], "pinned": on}.
[[nodiscard]] Result<nlohmann::json> PinMemory(const Config& cfg, std::string_view name, bool on,
                                               std::string_view scope);

struct Shown {
  std::string scope;
  std::string path;
  Frontmatter front;
  std::string body;
};
std::optional<Shown> showMemory(const Config& cfg, std::string_view name, std::string_view scope);
// The record's make-up with keys in alphabetical order, or null.
nlohmann::ordered_json Explain(const Config& cfg, std::string_view name, std::string_view scope);
// {"scope", "claim", "result"}, or null when no scope has the record. A
// `key` sent again with the same words records nothing more (recordOutcome).
[[nodiscard]] Result<nlohmann::json> RecordOutcome(const Config& cfg, std::string_view name,
                                                   std::string_view result, std::string_view by,
                                                   std::string_view note, double weight,
                                                   std::string_view scope, std::string_view key = "");

}  // namespace tessary::memory
