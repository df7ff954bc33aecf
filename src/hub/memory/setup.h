// The memory set-up: the memory home made, the agents wired, the embedding
// model fetched where files of it are missing and a stale global index
// rebuilt. One set-up runs at a time in a process (the set-up lock, taken
// before the stores' locks and the embedder cache lock); a second waits.
#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "hub/memory/wiring.h"

namespace tessary::memory {

struct SetupResult {
  std::vector<AgentResult> Agents;
  std::string Model;
  std::string Index;  // the rebuild's result as compact JSON, when one ran
  std::string Err;
};
nlohmann::ordered_json toJSON(const SetupResult& r);

// Whether the global index must be built again for this embedder.
bool globalIndexStale(const Config& cfg, const std::string& embedder);

// Never fails as a whole.
SetupResult Setup(std::stop_token stop, const std::string& exe, const Options& opts);

}  // namespace tessary::memory
