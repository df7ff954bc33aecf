// The memory set-up: the memory home made, the agents wired, the embedding
// model fetched where files of it are missing and a stale global index
// rebuilt. One set-up runs at a time in a process (the set-up lock, taken
// before the stores' locks and the embedder cache lock); a second waits.
// Each set-up holds a ticket taken when it was asked for: one that a set-up
// asked for later has overtaken leaves the agents as that one wired them.
#pragma once

#include <cstdint>
#include <functional>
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
  bool Superseded = false;  // a later set-up wired the agents first: nothing done
};
nlohmann::ordered_json toJSON(const SetupResult& r);

// Whether the global index must be built again for this embedder.
bool globalIndexStale(const Config& cfg, const std::string& embedder);

// The next ticket, in the order of the calls.
uint64_t TakeSetupTicket();
// Runs `wire` (a change of the agents' files) unless a set-up of a later
// ticket already ran one: whether it ran. Changes run one at a time.
bool wireInTurn(uint64_t ticket, const std::function<void()>& wire);

// Never fails as a whole. Without a ticket it takes one.
SetupResult Setup(std::stop_token stop, const std::string& exe, const Options& opts, uint64_t ticket = 0);

}  // namespace tessary::memory
