// The agent loop that runs a desk build inside the program: each turn asks
// the person's own model service (streamed) or the free starter AI for the
// next step, runs the tools it asks for through the build's own executor
// and gives the results back, until it answers without a tool. The
// conversation is kept per session in the data folder so the next ask
// continues it. Runs on the build's own thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "hub/agents/build.h"
#include "hub/agents/own_call.h"
#include "hub/agents/own_stream.h"
#include "hub/core/config.h"

namespace tessary::agents {

inline constexpr int kMostTurns = 40;
inline constexpr const char* kNoAnswer = "The AI returned no answer. Try again.";
inline constexpr const char* kMalformedNotice =
    "Your last function call was malformed and was not executed. Call the tool again with valid "
    "arguments; for a large file, write it in smaller steps.";

// The model call of one turn: the request body and the streamed-text
// callback in, the answer in the Gemini form out.
using ModelCall = std::function<OwnAnswer(const base::json& body, const TextSink& sink)>;

// One build, from its "session" event to its "done" and the session file,
// which it writes only while the file still holds what it read (a build of
// the same session begun after it may have saved meanwhile).
void runStarter(Build& build, const BuildRequest& req);

// `starter-sessions/<id>.json` in the data folder, or empty for an id that
// could name another file.
std::string starterSessionPath(const std::string& id);
// The conversation as kept: pictures as a short text, Anthropic blocks
// left out. Atomic, 0600 in a 0700 folder; failures are ignored.
void saveStarterSession(const std::string& id, const base::json& conversation);

// The page's new "/error " lines after the build, read through the build's
// own executor (no events).
std::string lookAgain(Build& build);

// Fills the runner's hooks for the loop and the starter AI, and reads the
// starter's address.
void installInProcess();

namespace detail {
// Replaces the starter call of later builds; empty: starterRelay.
void setStarterCallForTest(ModelCall call);
}  // namespace detail

}  // namespace tessary::agents
