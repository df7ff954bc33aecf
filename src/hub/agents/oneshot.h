// One question to this computer's AI, one answer: no build, no tools, no
// session. The own model key answers when active, else the starter AI when
// it serves, else the chosen agent command line, run once in a throwaway
// folder. Runs on the caller's thread; calls share nothing.
#pragma once

#include <chrono>
#include <string>

#include "base/text/json.h"
#include "hub/core/config.h"

namespace tessary::agents {

struct OneShotOptions {
  std::chrono::milliseconds timeout = std::chrono::seconds(180);
};

// {"ok": bool, "text": the answer or why there is none}; never fails
// otherwise. `images` is a list of {"mime", "data"} (standard base64), of
// which the first four are used.
base::json OneShot(const std::string& prompt, const std::string& system, const std::string& model,
                   const base::json& images, const core::Config& cfg, OneShotOptions options = {});

}  // namespace tessary::agents
