/*
 * Runs one turn of a conversation with the person's agent, for the whole computer or for one
 * space, and answers with its stream. The key taken from the request picks the working place, the
 * folder with the saved session and chat, and the name under which turns wait for each other. A
 * new session is first told where it works; a resumed one gets the bare prompt. The order matters:
 * wait for the earlier ask, read the session, start the build, register the new ask, and only once
 * the build has finished write the chat and session and release the ask.
 */
#include "hub/talk/agent.h"

#include <sys/stat.h>

#include <memory>
#include <utility>

#include "base/sys/env.h"
#include "base/sys/files.h"
#include "base/sys/log.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/apphost/notify.h"
#include "hub/builder/build_state.h"
#include "hub/builder/compact.h"
#include "hub/builder/router.h"
#include "hub/core/dirs.h"
#include "hub/phone/chat_log.h"
#include "hub/spaces/space_store.h"
#include "hub/talk/agent_id.h"
#include "hub/talk/neighbours.h"

namespace tessary::talk {
namespace {

using base::json;

constexpr const char* kWhichAsk = "which space, and what should be done?";
constexpr const char* kStillWorking =
    "this Agent is still working on the last ask: stop it, or wait until it finishes";

struct LangTexts {
  const char* lang;
  const char* name;
  const char* ready;
};
constexpr LangTexts kLangs[] = {
    {"en", "English", "The answer is ready."},
    {"zh", "Simplified Chinese (简体中文)", "回答好了。"},
    {"zh-hant", "Traditional Chinese (繁體中文)", "回答好了。"},
    {"es", "Spanish", "La respuesta está lista."},
    {"pt", "Portuguese", "A resposta está pronta."},
};

// Matches the whole tag exactly: "zh-hant" finds its own row, while "pt-BR" or an empty string
// gets English, which must therefore stay the first row. The reference points into a static table,
// so it stays valid.
const LangTexts& langOf(const std::string& lang) {
  for (const auto& l : kLangs) {
    if (lang == l.lang) return l;
  }
  return kLangs[0];
}

// Goes out as system text on every turn, resumed or not; the place text travels in the prompt
// instead, and only when there is no session to resume.
constexpr const char* kBrief =
    "You are the person's own agent in Vellumark Tessary, on their computer. You have all of your "
    "tools with their full access\n"
    "(files, edits, search, the shell, git, the web, sub-agents) and Tessary's own tools: the "
    "person's memory, the Library, their\n"
    "local apps, and Tessary's browser window with web_open, web_read, web_act and web_shot for "
    "pages that need the person's\n"
    "sign-in and for filling in forms on websites. Nothing the person asks for is off limits: do "
    "the work completely yourself\n"
    "rather than telling them how. Before something hard to undo (deleting files, a force push, "
    "stopping or restarting a\n"
    "service, changing a production machine), say in one line what you are about to do, then do "
    "it. Keep answers short and\n"
    "plain, and say what you did and what is left. The person may be on their phone: they see your "
    "words and the steps you\n"
    "take, not this computer's screen.";

std::string bodyText(const json& body, std::string_view key) {
  const json* v = builder::bodyKey(body, key);
  return v && v->is_string() ? v->get<std::string>() : "";
}

std::string spaceNameOr(const std::string& id, const std::string& fallback) {
  auto space = spaces::readSpace(id);
  return space ? spaces::spaceName(*space) : fallback;
}

}  // namespace

std::string answerReady(const std::string& lang) { return langOf(lang).ready; }

std::string languageLine(const std::string& lang) {
  std::string name = langOf(lang).name;
  return "\n\nLanguage: Tessary is set to " + name + ". Write every answer to the person in " + name +
         ", even when code, names, notes or files are in another language; switch only if the "
         "person asks you to. Code and identifiers stay as they are.";
}

AgentPlace agentPlace(const std::string& key) {
  const std::string home = base::userHomeDir();
  const std::string data = core::DataDir();
  AgentPlace place;
  place.workspace.Name = "agent";
  place.workspace.Path = home;
  if (key == "_all") {
    place.text = base::format(
        "This chat is the whole computer's Agent. It starts in the home folder (%s). Tessary keeps "
        "its data in %s; its spaces, apps and services are there too.",
        home, data);
    return place;
  }
  std::string name = spaceNameOr(key, key);
  std::string spaceData = data + "/desk-spaces/" + key;
  const auto& code = talkNeighbours().codeWorkspace;
  // The hook may be unset, or may have nothing for this space; both fall through to the home
  // folder set above.
  if (auto ws = code ? code(key) : std::nullopt) {
    place.workspace = *ws;
    // Added only for a workspace with an SSH name: "box" gives " on box", so the sentence reads
    // like "/srv/app on box".
    std::string on = ws->SSH.empty() ? "" : " on " + ws->SSH;
    place.text = base::format(
        "This chat is the Agent of the space %q (id %s) in Tessary. It works in the space's code: "
        "%s%s. Tessary's data (the space's apps, documents and notes) is in %s on this computer.",
        name, key, ws->Path, on, spaceData);
    return place;
  }
  place.text = base::format(
      "This chat is the Agent of the space %q (id %s) in Tessary. It starts in the home folder (%s); "
      "the space's own files (its apps, documents and notes) are in %s.",
      name, key, home, spaceData);
  return place;
}

base::Response agentAPI(apphost::Desk& desk, const base::Request& r) {
  json body;
  if (auto st = base::readJSON(r, kAgentBodyLimit, body); !st) {
    return builder::errorAnswer(400, st.error().message());
  }
  const json* space = builder::bodyKey(body, "space");
  std::optional<std::string> key;
  // No space or null means the whole computer's Agent; a value of another type, such as 7, leaves
  // the key unset and is refused below.
  if (!space || space->is_null()) key = agentKeyOf("");
  else if (space->is_string()) key = agentKeyOf(space->get<std::string>());
  std::string prompt(base::trimSpace(bodyText(body, "prompt")));
  if (!key || prompt.empty()) return builder::errorAnswer(400, kWhichAsk);
  auto builder = desk.builder();
  if (!builder) return builder::errorAnswer(503, "the hub is not running");

  // A send right after the last turn's end finds that turn recorded and
  // its key free.
  const std::string sideKey = "agent:" + *key;
  // Must come before the session file is read: the earlier turn's ending writes that file, and
  // reading sooner could pick up the session from before it.
  builder::awaitEarlierAsk(sideKey);
  const std::string dir = core::DataDir() + "/desk-agent/" + *key;
  if (auto st = base::makeDirs(dir, 0755); !st) return builder::errorAnswer(500, st.error().message());
  const std::string sessionFile = dir + "/session";
  const std::string chatFile = dir + "/chat.json";
  const json* fresh = builder::bodyKey(body, "fresh");
  std::string previous;
  // Only a JSON true starts over; the string "true" or the number 1 keeps the saved session. A
  // session file that cannot be read leaves previous empty too.
  if (!(fresh && fresh->is_boolean() && fresh->get<bool>())) {
    if (auto text = base::readFile(sessionFile)) previous = std::string(base::trimSpace(*text));
  }
  auto compacted = builder::sessionCompact(sessionFile, chatFile, previous);
  AgentPlace place = agentPlace(*key);
  // With a session to resume, the prompt goes alone; otherwise the agent gets its place, then the
  // recap if there is one, then the ask.
  std::string sent = !compacted.session.empty()
                         ? prompt
                         : place.text + "\n\n" + compacted.recap + "The person asks:\n\n" + prompt;
  const std::string lang = apphost::deskLang();

  core::BuildRequest req;
  req.Project = "desk-agent:" + *key;
  req.Prompt = sent;
  req.System = std::string(kBrief) + languageLine(lang);
  req.Model = bodyText(body, "model");
  req.ModelChosen = !base::trimSpace(req.Model).empty();
  req.SessionID = compacted.session;
  // A second turn on a busy key is refused here, before beginAsk registers anything, so the
  // refusal does not disturb the ask that is still running.
  auto build = builder->StartAgent(*key, place.workspace, std::move(req));
  if (!build) return builder::errorAnswer(409, kStillWorking);
  base::Logf("desk: agent %s in %s:%s (session %s)", *key,
             place.workspace.SSH.empty() ? "this computer" : place.workspace.SSH, place.workspace.Path,
             build->ID().substr(0, 8));

  // Counted under the chat log's lock while this turn is not yet written, so the ending can tell
  // phoneChatTurn how long the log was beforehand.
  size_t earlier;
  {
    std::lock_guard lock(phone::chatLogLock());
    earlier = phone::readChatLog(chatFile).size();
  }
  std::string title = "Agent";
  if (*key != "_all") {
    if (auto record = spaces::readSpace(*key)) title = spaces::spaceName(*record) + " · Agent";
  }
  auto copy = std::make_shared<phone::TeeCopy>();
  auto turn = std::make_shared<builder::TurnAtEnd>(chatFile);
  auto ending = builder::beginAsk(sideKey, build);
  // Runs when the turn is over, which may be after this function has returned, so it holds values
  // and shared pointers and no references to locals.
  auto after = [builder, build, copy, turn, chatFile, sessionFile, prompt, earlier, previous, ending, sideKey,
                size = static_cast<int64_t>(sent.size())] {
    // Finish waits for the agent, so its session is final.
    builder->Finish(build);
    phone::phoneChatTurn(chatFile, prompt, earlier, copy->bytes(), "", turn.get());
    if (std::string kept = build->KeptSession(); !kept.empty()) {
      // A failed write only starts the next turn in a new session.
      (void)base::writeFileAtomic(sessionFile, kept, 0644);
      builder::sessionGrew(sessionFile, previous, *build, size);
    }
    // Comes last, so that a send waiting on this key finds both the chat and the session already
    // written.
    builder::endAsk(sideKey, ending);
  };
  builder::TurnWrittenAtEnd atEnd(turn);
  base::Response w = builder::keepSide(desk, build, "desk:agent:" + *key, sideKey, chatFile,
                                       title, answerReady(lang), after);
  base::finishAnswer(w, [compacted = !compacted.recap.empty()](base::Response& a) {
    a.setHeader("x-compacted", compacted ? "1" : "0");
  });
  // Fills the same copy whose bytes the ending hands to the chat log.
  phone::teeWriter(w, copy);
  return w;
}

}  // namespace tessary::talk
