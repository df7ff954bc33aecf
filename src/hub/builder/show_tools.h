// Answering on the running app: the agent's show tools (pins, "which one?",
// assumptions, a storyboard, looks) and their twins on a space's drawing.
// The hub only checks what the agent passed and answers it; the desk page
// draws each call from the chat entry made of it. Nothing here keeps state,
// so any thread may call these.
#pragma once

#include <optional>
#include <string>

#include "base/text/json.h"
#include "hub/apphost/desk.h"
#include "hub/core/builds.h"

namespace tessary::builder {

// The app set: show_on_app, ask_on_app, note_assumptions, storyboard,
// options. A fresh copy on every call.
base::json showTools();
// show_on_space, ask_on_space.
base::json spaceShowTools();
// show_on_app as a discussion offers it.
base::json discussShowOnApp();

// The answer to one call of the app set; none for other names.
std::optional<base::json> showToolLocal(const std::string& name, const base::json& input);
// The same for the space set.
std::optional<base::json> spaceShowLocal(const std::string& name, const base::json& input);
// An executor that answers the space set itself and hands the rest to next.
core::LocalTools withSpaceShow(core::LocalTools next);

// What a discussion about `key` (an app id, or "space:<id>") offers the
// agent for showing on the app, and the note for its system prompt.
struct OnApp {
  base::json tools;
  core::LocalTools run;
  std::string note;
};
OnApp withOnApp(apphost::Desk& desk, const std::string& key, bool enabled, base::json tools,
                core::LocalTools next);

// Empty when agent-written CSS may be shown on an app, else why not.
std::string cssProblem(const std::string& css);

// The string `key` of an entry or a tool's input; "" when it is none.
std::string textIn(const base::json& item, const char* key);

// The chat entry of one tool call, or null.
base::json chatShowEntry(const std::string& tool, const base::json& input);
// Marks the show entries of a discussion's ("discuss:…") or a space's
// ("space:…") turn with the chat they belong to.
void tagChat(base::json& entries, const std::string& key);

}  // namespace tessary::builder
