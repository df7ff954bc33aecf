/*
 * Runs the set-up steps in order under one lock and gathers what each gave in a SetupResult. Only
 * a failure to make the home ends it early; later failures are noted and the next step runs. The
 * embedder in use decides whether the global index is rebuilt.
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
}  // namespace

base::ordered_json toJSON(const SetupResult& r) {
  base::ordered_json o = {{"agents", toJSON(r.Agents)}, {"model", r.Model}};
  if (!r.Index.empty()) {
    auto v = base::parseJSON(r.Index);
    if (v) o["index"] = base::ordered_json::parse(base::toJSON(*v));
  }
  if (!r.Err.empty()) o["error"] = r.Err;
  return o;
}

bool globalIndexStale(const Config& cfg, const std::string& embedder) {
  if (IndexStale(cfg, "global")) return true;
  std::error_code ec;
  // IndexStale has answered true for a missing index with Markdown files beside it, so here there
  // is nothing to build.
  if (!std::filesystem::exists(cfg.MemoryGlobalBin(), ec)) return false;
  auto ix = ReadIndex(cfg.MemoryGlobalBin());
  // An index without a tag is not stale on that account.
  return !ix || (!ix->Tag.empty() && ix->Tag != embedder);
}

SetupResult Setup(std::stop_token stop, const std::string& exe, const Options& opts) {
  std::lock_guard lock(setupMu());
  SetupResult r;
  if (auto st = EnsureHome(); !st) {
    r.Err = st.error().message();
    return r;
  }
  Config cfg = LoadConfig(HomeDir());
  cfg.ProjectRoot.clear();
  cfg.ContextFiles = opts.Memory;
  r.Agents = Install(cfg, exe, opts);
  // Comes before GetEmbedder, whose embedder names the tag to compare. A failure goes into Model,
  // not Err, and the set-up goes on.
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
    RenderPinned(cfg);
  }
  return r;
}

}  // namespace tessary::memory
