/*
 * Prepares the memory home, wires the agents' files, fetches the embedding model and rebuilds a
 * stale global index, in that order. Setup runs whole under one process-wide mutex, while a second
 * mutex guards the ticket counters, so tickets can be taken while a set-up runs. Every change of
 * the agents' files passes through wireInTurn, which compares tickets.
 */
#include "hub/memory/setup.h"

#include <filesystem>
#include <mutex>

#include "base/text/json.h"
#include "hub/memory/context_blocks.h"
#include "hub/memory/embedder.h"
#include "hub/memory/index_file.h"
#include "hub/memory/model_download.h"
#include "hub/memory/reindex.h"

namespace tessary::memory {

namespace {
std::mutex& setupMu() {
  static std::mutex mu;
  return mu;
}

struct Turns {
  std::mutex mu;
  uint64_t taken = 0;  // the last ticket given
  uint64_t wired = 0;  // the ticket of the last change made
};
Turns& turns() {
  static Turns t;
  return t;
}
}  // namespace

uint64_t TakeSetupTicket() {
  std::lock_guard lock(turns().mu);
  return ++turns().taken;
}

// An equal ticket passes, so one set-up can wire the agents and later render its pinned blocks:
// after ticket 3 has wired, 2 is refused and 3 runs again. `wire` runs with the turns mutex held,
// so it must not call this or TakeSetupTicket.
bool wireInTurn(uint64_t ticket, const std::function<void()>& wire) {
  Turns& t = turns();
  std::lock_guard lock(t.mu);
  if (ticket < t.wired) return false;
  t.wired = ticket;
  wire();
  return true;
}

base::ordered_json toJSON(const SetupResult& r) {
  base::ordered_json o = {{"agents", toJSON(r.Agents)}, {"model", r.Model}};
  if (!r.Index.empty()) {
    auto v = base::parseJSON(r.Index);
    // Index is JSON text; parsing it nests it as a value instead of a quoted string.
    if (v) o["index"] = base::ordered_json::parse(base::toJSON(*v));
  }
  if (!r.Err.empty()) o["error"] = r.Err;
  return o;
}

bool globalIndexStale(const Config& cfg, const std::string& embedder) {
  if (IndexStale(cfg, "global")) return true;
  std::error_code ec;
  if (!std::filesystem::exists(cfg.MemoryGlobalBin(), ec)) return false;
  // An index that cannot be read counts as stale.
  auto ix = ReadIndex(cfg.MemoryGlobalBin());
  // An index without a tag is not stale on that account.
  return !ix || (!ix->Tag.empty() && ix->Tag != embedder);
}

SetupResult Setup(std::stop_token stop, const std::string& exe, const Options& opts, uint64_t ticket) {
  // Taken before waiting for the mutex, so the order of asking decides, not the order of getting
  // in.
  if (ticket == 0) ticket = TakeSetupTicket();
  std::lock_guard lock(setupMu());
  SetupResult r;
  if (auto st = EnsureHome(); !st) {
    r.Err = st.error().message();
    return r;
  }
  Config cfg = LoadConfig(HomeDir());
  cfg.ProjectRoot.clear();
  cfg.ContextFiles = opts.Memory;
  if (!wireInTurn(ticket, [&] { r.Agents = Install(cfg, exe, opts); })) {
    r.Superseded = true;
    return r;
  }
  if (auto st = EnsureModel(stop); st) {
    r.Model = "ready";
  } else {
    r.Model = "hashing (the model could not be downloaded: " + st.error().message() + ")";
  }
  auto embedder = GetEmbedder(cfg);
  if (globalIndexStale(cfg, embedder->Name())) {
    if (auto built = Reindex(cfg, "global")) {
      r.Index = base::toJSON(*built);
    } else {
      r.Err = built.error().message();
    }
    // Not over the blocks of a set-up asked for since.
    (void)wireInTurn(ticket, [&] { RenderPinned(cfg); });
  }
  return r;
}

}  // namespace tessary::memory
