// The code chat: POST /api/apps/project_ask, one run of Claude Code in a
// space's code folder (here, in WSL or on an ssh machine) in the build
// runner's single side slot, streamed to the page, going on in one agent
// conversation (code/session) until the person starts afresh or it grows
// too long. Around each run it notes the folder for the next turn's note of
// outside changes (seen.json) and the changed files the run made
// (mine.json). The request's thread returns with the stream; the end of
// the turn runs on a worker and frees the side slot last.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "hub/apphost/desk.h"
#include "hub/code/code_project.h"

namespace tessary::code {

inline constexpr size_t kAskBodyLimit = 400'000;
inline constexpr size_t kFocusNameMax = 200;

inline constexpr const char* kChatBusy =
    "a discussion or another chat is running on this computer: try again when it finishes";

// Sections of the brief that other parts of the program write; each is ""
// until it is set.
struct CodeChatHooks {
  // The space's architecture section (its intents by part, its planned
  // parts).
  std::function<std::string(const std::string& space)> archBrief;
  // The research projects that hold the scope ("space:<id>"), without
  // proposal rules.
  std::function<std::string(apphost::Desk& desk, const std::string& scope)> researchBrief;
};
void setCodeChatHooks(CodeChatHooks hooks);

base::Response projectAsk(apphost::Desk& desk, const base::Request& r);

// What a new conversation is told once: the folder, its commands, CI, the
// other repositories, the architecture, notes and research.
std::string codeBrief(apphost::Desk& desk, const std::string& space, const CodeProject& p);

// The note for a question asked beside one part of the code map.
std::string codeFocus(std::string_view focus, std::string_view name, const CodeProject& p);

// The fixed instructions and the language line for `lang`.
std::string codeChatSystem(std::string_view lang);

// The notification's words in the desk's language; "" for an unset or
// unknown one.
std::string answerReadyWords(std::string_view lang);

}  // namespace tessary::code
