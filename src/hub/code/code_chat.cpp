/*
 * Answers a question from a space's Code panel by running an agent in the project's folder and
 * keeping its session for the next question. projectAsk puts the message together: a new
 * conversation gets codeBrief, a continued one a note of what changed in between, and a chosen
 * part of the code adds codeFocus. The run then goes to the builder, and keepSide makes the
 * answer. When the turn ends, the `after` callback stores the session and the folder's state and
 * only then frees the run's slot. The session and chat.json files in the project's directory link
 * one ask to the next.
 */
#include "hub/code/code_chat.h"

#include <chrono>
#include <map>
#include <memory>
#include <vector>

#include "base/sys/files.h"
#include "base/sys/hook_slot.h"
#include "base/sys/log.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "hub/agents/run.h"
#include "hub/apphost/notify.h"
#include "hub/builder/build_state.h"
#include "hub/builder/compact.h"
#include "hub/builder/router.h"
#include "hub/code/ci.h"
#include "hub/code/code_mine.h"
#include "hub/code/code_repos.h"
#include "hub/code/code_seen.h"
#include "hub/code/code_sessions.h"
#include "hub/code/space_status.h"
#include "hub/core/code_file.h"
#include "hub/spaces/notes_brief.h"
#include "hub/spaces/space_store.h"

namespace tessary::code {
namespace {

using base::json;
using namespace std::chrono_literals;

// Goes with every ask, while codeBrief is sent once per conversation. It refers to the commands in
// "Tessary's note", which codeBrief writes, so the two texts have to be changed together.
constexpr std::string_view kSystem =
    "You work in a code base that the person opened in Vellumark Tessary, beside their apps, their research and "
    "their notes. They talk to you in Tessary's Code panel and see what you changed there as a list of files with "
    "their diffs, with Revert, Commit and Push buttons of their own.\n\n"
    "Read the project's conventions first (CLAUDE.md, README, the code around what you change) and keep your "
    "changes small.\n\n"
    "Do not commit, push, switch branch, deploy, restart a service or touch a production machine or its "
    "configuration unless the person asked for exactly that in this message. Leave your changes in the working "
    "tree for the person to review.\n\n"
    "After a change, run what the project gives you to check it (the commands in Tessary's note) and fix what "
    "fails before you answer. In a compiled project, build after every change and read the compiler's words; "
    "never say it works without having built it.\n\n"
    "Answer short: what you changed and why, what you ran and how that ended, what is left, naming files as paths "
    "in the project.\n\n"
    "Never print a password, token or key.";

base::HookSlot<CodeChatHooks>& hooks() {
  static base::HookSlot<CodeChatHooks> slot;
  return slot;
}

// A missing key and a value that is no string read as empty, so a request without a prompt gets
// the same answer as one with a blank prompt.
std::string askText(const json& body, std::string_view key) {
  const json* v = builder::bodyKey(body, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::string placeOf(const CodeProject& p) { return p.machine.empty() ? p.path : p.machine + ":" + p.path; }

// Each command brings its own leading separator, because the text continues a repository's line:
// "; build: `make`; test: `make test`".
std::string commandsLine(const CodeProject& p) {
  std::string out;
  for (const auto& c : p.commands) out += base::format("; %s: `%s`", c.name, c.run);
  return out;
}

}  // namespace

void setCodeChatHooks(CodeChatHooks h) { hooks().set(std::move(h)); }

std::string codeChatSystem(std::string_view lang) { return std::string(kSystem) + agents::deskLanguageLine(lang); }

// A language not listed here gives empty text instead of falling back to English.
std::string answerReadyWords(std::string_view lang) {
  if (lang == "en") return "The answer is ready.";
  if (lang == "zh" || lang == "zh-hant") return "回答好了。";
  if (lang == "es") return "La respuesta está lista.";
  if (lang == "pt") return "A resposta está pronta.";
  return "";
}

// Works from stored records and asks no git host, so a brief does not wait for a CI script; the CI
// lines can therefore be older than the folder's state.
std::string codeBrief(apphost::Desk& desk, const std::string& space, const CodeProject& p) {
  std::string out = base::format("(From Tessary, once per conversation.)\n\nThe code base: %s", placeOf(p));
  if (!p.kinds.empty()) out += base::format(" (%s)", base::join(p.kinds, ", "));
  if (!p.commands.empty()) {
    out += "\nThe project's commands, run from its top folder (the person has them as buttons too):";
    for (const auto& c : p.commands) out += base::format("\n- %s: `%s`", c.name, c.run);
  } else {
    out += "\nNo build or test command is recorded for it: find how it is built and tested, and say so.";
  }
  std::vector<CodeCI> records = lastCI(space);
  std::map<std::string, std::string> ci;
  // Keyed by repository id; the empty id is the space's first code folder, which is looked up
  // apart from the others.
  for (const auto& r : records) ci[r.repo] = ciLine(r);
  if (auto first = ci.find(""); first != ci.end() && !first->second.empty())
    out += base::format("\nIts git host, as Tessary last read it: %s.", first->second);
  std::vector<CodeProject> repos = readCodeRepos(space);
  if (!repos.empty()) {
    out += "\nThe space's code is in more than one git repository. The others:";
    for (const auto& r : repos) {
      out += base::format("\n- %s: %s:%s", repoName(r), r.machine.empty() ? std::string("this computer") : r.machine,
                          r.path);
      // The agent works on the machine of `p`, so a repository is foreign to it when the machines
      // differ, even if that repository is on this computer.
      if (r.machine != p.machine) out += " (another machine: reach it with ssh, or ask the person)";
      out += commandsLine(r);
      if (auto it = ci.find(r.id); it != ci.end() && !it->second.empty()) out += "; " + it->second;
    }
    out +=
        "\nA change may span them; each repository is committed on its own (Tessary's Commit commits each one "
        "that changed). On Tessary's code map their parts are named @<repo>/<path>.";
  }
  // Depends on there being any stored reading, not on a protected branch, hence the conditional
  // wording of the text.
  if (!records.empty()) {
    out +=
        "\nWhere a branch is protected, Tessary's Commit puts the change on a branch of its own and Push opens a "
        "pull request; use the host's tool (gh, glab) on that machine to read a failing pipeline's log.";
  }
  // Each hook is tested before its call, so the brief is still complete in itself when none has
  // been set.
  const CodeChatHooks& h = hooks().get();
  if (h.archBrief) out += h.archBrief(space);
  const std::string scope = "space:" + space;
  out += spaces::notesBrief(desk, scope);
  if (h.researchBrief) out += h.researchBrief(desk, scope);
  return out + "\n\n(End of Tessary's note.)\n\n";
}

// The name match ignores case, and the last command called build wins. With `make` the text reads
// "Build with `make` after each change ...; run the tests"; with no build command only the part
// about tests remains. An empty name is replaced by the path.
std::string codeFocus(std::string_view focus, std::string_view name, const CodeProject& p) {
  const CodeCommand* build = nullptr;
  for (const auto& c : p.commands)
    if (base::toLowerASCII(c.name) == "build") build = &c;
  std::string buildNote =
      build ? base::format(" Build with `%s` after each change and fix what the compiler says;", build->run) : "";
  return base::format(
      "(Tessary: the person is on the code map's page of %s, `%s`. Work there; change other parts only as far as "
      "this asks.%s run the tests that cover it.)\n\n",
      name.empty() ? focus : name, focus, buildNote);
}

// Checks the request first, then registers as pending, waits for an earlier turn, and only then
// reads the conversation's files, since that turn may still be writing them.
base::Response projectAsk(apphost::Desk& desk, const base::Request& r) {
  json body;
  if (auto st = base::readJSON(r, kAskBodyLimit, body); !st) return builder::errorAnswer(400, st.error().message());
  const std::string space = askText(body, "space");
  const std::string prompt(base::trimSpace(askText(body, "prompt")));

  auto record = spaces::readSpace(space);
  CodeProject p;
  if (!record || !readCodeProj(space, p)) return builder::errorAnswer(400, "this space has no code base yet");
  if (prompt.empty()) return builder::errorAnswer(400, "say what you would like changed or explained");
  auto builder = desk.builder();
  if (!builder) return builder::errorAnswer(503, "the hub is not running");

  // The ask can be stopped from here on, while it reads the folder's state
  // (over ssh, maybe) and before its run exists.
  const std::string key = "code:" + space;
  // Holds a stop that arrives while there is no run to cancel. It is looked at just before the
  // start and once more after the run is registered.
  auto pending = builder::pendSide(key);
  // Takes the pending mark away on every way out, the early error answers included.
  struct Unpend {
    std::string key;
    std::shared_ptr<builder::PendingSide> pending;
    ~Unpend() { builder::unpendSide(key, pending); }
  } unpend{key, pending};
  // A run the person stopped may still be ending; a working one is not
  // waited for.
  builder::awaitStoppedSide(*builder);
  // A question right after the last turn's end finds that turn noted.
  builder::awaitEarlierAsk(key);

  const std::string label = "code " + space;
  const std::string dir = codeProjDir(space);
  (void)base::makeDirs(dir, 0755);
  const std::string sessionFile = dir + "/session";
  const std::string chatFile = dir + "/chat.json";
  const json* freshKey = builder::bodyKey(body, "fresh");
  // Only a JSON true counts; the text "true" does not.
  const bool fresh = freshKey && freshKey->is_boolean() && freshKey->get<bool>();
  // What the chat's conversation is as the turn begins: its end keeps its
  // own only over that, not over one the page put there meanwhile.
  std::string startedFrom;
  if (auto text = base::readFile(sessionFile)) startedFrom = std::string(base::trimSpace(*text));
  // A fresh ask drops the old session here, but startedFrom still holds it. The end of the turn
  // compares the file with startedFrom, which is what lets a fresh conversation replace the old
  // one.
  const std::string previous = fresh ? std::string() : startedFrom;
  builder::Compacted compacted = builder::sessionCompact(sessionFile, chatFile, previous);

  std::string message = prompt;
  std::string focus(base::trimSpace(askText(body, "focus")));
  while (!focus.empty() && focus.front() == '/') focus.erase(0, 1);
  while (!focus.empty() && focus.back() == '/') focus.pop_back();
  // Slashes at both ends are gone by now, so "/src/app/" is tested as "src/app". A path that
  // codeFileOK refuses is ignored and the question goes ahead without a focus.
  if (!focus.empty() && core::codeFileOK(focus))
    message = codeFocus(focus, base::clipText(askText(body, "focus_name"), kFocusNameMax), p) + message;
  // The agent has had its brief in this conversation, so it is told only what happened since.
  // Without an earlier record, or when the folder can't be looked at now, there is nothing to
  // compare and no note is added.
  if (!compacted.session.empty()) {
    CodeSeen then, now;
    if (readCodeSeen(space, then) && p.seenNow(label, now)) message = outsideNote(then, now) + message;
  } else {
    // No session to continue: the brief comes first, then the recap of a compacted conversation,
    // if any, then the question, which already carries its focus.
    message = codeBrief(desk, space, p) + compacted.recap + std::string(kPersonAsks) + message;
  }

  // Must be taken before the run starts: markMine receives it with the state after the turn, and
  // changes that were there earlier have to show in both.
  CodeStatus before = spaceStatus(space, label, p);

  core::Workspace ws;
  ws.Name = space;
  ws.Path = p.path;
  ws.SSH = p.machine;
  ws.Claude = p.claude;
  ws.AddDirs = repoDirs(space, p);
  const std::string lang = apphost::deskLang();
  core::BuildRequest req;
  req.Project = "desk-code:" + space;
  req.Prompt = message;
  req.System = codeChatSystem(lang);
  req.Model = askText(body, "model");
  req.ModelChosen = !base::trimSpace(req.Model).empty();
  req.SessionID = compacted.session;
  // The last look before a run exists. Stopping here leaves the session file as it was, since only
  // the end of a turn writes it in this function.
  if (pending->stopped()) return builder::okAnswer({{"stopped", true}});
  auto build = builder->StartWorkspaceSide(ws, std::move(req));
  if (!build) return builder::errorAnswer(409, kChatBusy);
  base::Logf("desk: code chat of space %s in %s:%s (session %s)", space,
             p.machine.empty() ? std::string("this computer") : p.machine, p.path, build->ID().substr(0, 8));

  // Opened before keepSide gets the callback and closed by endAsk there, so that the next question
  // can wait for this turn's notes.
  auto ending = builder::beginAsk(key, build);
  // Captures by value, as it can run after this function's locals are gone. The prompt was copied
  // into the request, not moved, so the message still has its full size here.
  auto after = [builder, build, space, p, label, sessionFile, startedFrom, previous, before, ending, key,
                size = static_cast<int64_t>(message.size())] {
    // The session is final once the run has ended; the slot stays taken
    // until the folder is noted, so no other run changes it meanwhile.
    (void)build->Finished().waitFor(10s);
    // The folder is looked at before the record is held, because the look may go over ssh and
    // would keep others waiting for the record.
    CodeSeen now;
    const bool seen = p.seenNow(label, now);
    CodeStatus afterRun = spaceStatus(space, label, p);
    {
      // The page may have moved or forgotten the folder during the turn, or
      // gone on with another conversation: what the turn kept then belongs
      // to what is gone.
      auto held = holdCodeRecord(space);
      CodeProject still;
      const bool samePlace = readCodeProj(space, still) && still.machine == p.machine && still.path == p.path;
      std::string talk;
      // Read again under the hold: a value that differs from startedFrom means another
      // conversation has taken over the file.
      if (auto text = base::readFile(sessionFile)) talk = std::string(base::trimSpace(*text));
      const bool sameTalk = samePlace && talk == startedFrom;
      // A run that kept no session leaves the earlier one in place.
      if (std::string kept = build->KeptSession(); sameTalk && !kept.empty()) {
        // A failed write only starts the next question in a new conversation.
        (void)base::writeFileAtomic(sessionFile, kept, 0644);
        builder::sessionGrew(sessionFile, previous, *build, size);
      }
      // What was seen belongs to the conversation, as the next ask builds its note on it, so it
      // needs the same talk. The marks on changed files belong to the folder and need only the
      // same place.
      if (sameTalk && seen) writeCodeSeen(space, now);
      if (samePlace) markMine(space, before, afterRun);
    }
    // The slot is freed before the ask is ended, so a question waiting in awaitEarlierAsk does not
    // find the builder still taken by this run.
    builder->Finish(build);
    builder::endAsk(key, ending);
  };
  base::Response w = builder::keepSide(desk, build, "desk:" + key, key, chatFile, spaces::spaceName(*record),
                                       answerReadyWords(lang), after, core::KeepFrom::start);
  // A stop that came between the look above and the run's registration.
  if (pending->stopped()) build->Cancel();
  // Tells the page whether this turn began from a recap. The flag is worked out now and captured,
  // so the callback does not depend on `compacted`.
  base::finishAnswer(w, [compacted = !compacted.recap.empty()](base::Response& a) {
    a.setHeader("x-compacted", compacted ? "1" : "0");
  });
  return w;
}

}  // namespace tessary::code
