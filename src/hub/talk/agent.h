// The computer's and each space's Agent: one conversation per key ("_all"
// or a space id) with the person's own coding agent, all of its tools and
// no questions first. Each turn is one "agent" desk op; its conversation is
// kept in <data folder>/desk-agent/<key>/ (chat.json, session) so the phone
// shows the same chat. One turn per key at a time (the Builder decides);
// Agents of different keys run side by side.
#pragma once

#include <string>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "hub/apphost/desk.h"
#include "hub/core/workspace.h"

namespace tessary::talk {

inline constexpr size_t kAgentBodyLimit = size_t{1} << 20;

// Where an Agent works and the sentence that tells it so.
struct AgentPlace {
  core::Workspace workspace;
  std::string text;
};
AgentPlace agentPlace(const std::string& key);

// The notice of a turn that finished with its page closed, in the desk
// language `lang` (English for an unset or other one).
std::string answerReady(const std::string& lang);

// "\n\nLanguage: Tessary is set to ..." for the desk language `lang`.
std::string languageLine(const std::string& lang);

// The desk op "agent": one turn, streamed as NDJSON.
base::Response agentAPI(apphost::Desk& desk, const base::Request& r);

}  // namespace tessary::talk
