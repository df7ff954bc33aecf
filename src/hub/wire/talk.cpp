// Talk's answers: the Agent's id and the note on what the screen shows; the
// run_command tool of the desk's sessions with its production guard; the
// desk ops "agent" and "watches", with the watches resumed as the desk
// starts; and the apps' agent sessions over the bridge.
#include <memory>
#include <thread>

#include "hub/agents/services.h"
#include "hub/apphost/desk.h"
#include "hub/builder/ops.h"
#include "hub/code/code_project.h"
#include "hub/code/code_repos.h"
#include "hub/core/tool_call.h"
#include "hub/core/hub.h"
#include "hub/core/runner.h"
#include "hub/machines/prod_marks.h"
#include "hub/talk/agent.h"
#include "hub/talk/agent_id.h"
#include "hub/talk/app_agent.h"
#include "hub/talk/neighbours.h"
#include "hub/talk/screen_note.h"
#include "hub/talk/shell_tool.h"
#include "hub/talk/watches.h"
#include "hub/wire/hook_sets.h"

namespace tessary::wire {

// Needs runnerHooks().startDesk to be set already, because the wrapper at the end calls the
// function it finds there.
void wireTalk(HookSets& sets) {
  sets.chats.agentID = talk::agentID;
  sets.chats.screenNote = talk::screenNote;

  talk::TalkNeighbours talkHooks;
  talkHooks.guard = [](const std::string& on, const std::string& command, const std::string& from,
                       const talk::CommandStep& run, const std::string& cwd) {
    // The guard is given the step as a callback, so the command runs only when guardedCommand
    // calls it. The callback borrows run by reference and must not be kept after this call.
    auto answer = machines::guardedCommand(on, command, from, [&](const core::Cancel& cancel) {
      base::json r = run(cancel);
      // The object check comes first because value() throws on other JSON types. Text that is
      // missing or not a string becomes empty, and only a real boolean true counts as success:
      // {"ok": 1, "text": 5} gives an empty text and false.
      std::string text = r.is_object() && r.value("text", base::json()).is_string()
                             ? r["text"].get<std::string>()
                             : "";
      return std::pair{text, r.is_object() && r.value("ok", base::json()) == base::json(true)};
    }, core::toolCallGone(), cwd);
    return base::json{{"ok", answer.ok}, {"text", answer.text}};
  };
  talkHooks.codeWorkspace = [](const std::string& space) -> std::optional<core::Workspace> {
    code::CodeProject first;
    // Without a readable code project there is no workspace to offer, which nullopt tells the
    // caller.
    if (!code::readCodeProj(space, first)) return std::nullopt;
    return core::Workspace{space, first.path, first.machine, first.claude, code::repoDirs(space, first)};
  };
  talk::setTalkNeighbours(std::move(talkHooks));

  agents::agentServices().withShell = talk::withShell;
  builder::registerOp("agent", [](apphost::Desk& d, const base::Request& r, const base::json&) {
    return talk::agentAPI(d, r);
  });
  builder::registerOp("watches", [](apphost::Desk&, const base::Request& r, const base::json&) {
    return talk::watchesAPI(r);
  });
  sets.bridge.agent = talk::appAgent;

  auto& hooks = core::runnerHooks();
  // The previous hook is copied into serve before the assignment replaces it; reading
  // hooks.startDesk inside the body would make the wrapper call itself.
  hooks.startDesk = [serve = hooks.startDesk](core::Hub& hub, const core::Config& cfg, std::stop_token stop) {
    auto started = serve(hub, cfg, stop);
    // Watches resume only after the inner start has returned a desk URL and the hub holds an
    // apphost::Desk.
    if (std::dynamic_pointer_cast<apphost::Desk>(hub.Desk) && !started.deskURL.empty()) {
      // A detached thread lets the start return at once. It holds its own copy of the stop token,
      // so it depends on nothing from this call's stack.
      std::thread([stop] { talk::resumeWatches(stop); }).detach();
    }
    return started;
  };
}

}  // namespace tessary::wire
