/*
 * Answers one JSON request about the code base of a space, chosen by the body's "op". projectAPI
 * reads the body, serves the operations that need no space, then loads the space's project, works
 * out which repository the request addresses and hands over to a helper or to fileOrGitOp. Helpers
 * answer through answerOK or refuseWith, so a refusal is an ordinary answer carrying a message.
 * What outlives a request is on disk: the project record, and a folder beside it with the chat log
 * and the session id. The map operations come from a hook that setMapOps fills; until then they
 * are refused.
 */
#include "hub/code/project_api.h"

#include <optional>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "base/sys/files.h"
#include "base/sys/log.h"
#include "base/sys/hook_slot.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "hub/builder/chat.h"
#include "hub/builder/router.h"
#include "hub/code/ci.h"
#include "hub/code/code_project.h"
#include "hub/code/code_repos.h"
#include "hub/code/code_seen.h"
#include "hub/code/code_sessions.h"
#include "hub/code/detect.h"
#include "hub/code/folders.h"
#include "hub/code/git_status.h"
#include "hub/code/project_ops.h"
#include "hub/code/side_ask.h"
#include "hub/code/space_status.h"
#include "hub/core/targets.h"
#include "hub/spaces/space_store.h"

namespace tessary::code {
namespace {

namespace fs = std::filesystem;
using base::json;
using base::ordered_json;

// Built on first use, so setMapOps may run during start-up, whatever the order in which other
// files' statics are set up.
base::HookSlot<MapOps>& mapOps() {
  static base::HookSlot<MapOps> slot;
  return slot;
}

// Sent with HTTP status 200: the request was understood and the message is meant for the person.
// Status 400 is kept for a body that can't be read or a chat version that doesn't parse.
base::Response refuseWith(const std::string& message) { return builder::errorAnswer(200, message); }

// "ok" is set first and so stays the first key. The fields of `o` are copied after it, so one
// named "ok" would replace the true.
base::Response answerOK(ordered_json o = ordered_json::object()) {
  ordered_json out = ordered_json::object();
  out["ok"] = true;
  for (auto it = o.begin(); it != o.end(); ++it) out[it.key()] = *it;
  base::Response w;
  base::writeJSONTo(w, 200, out);
  return w;
}

// An absent key, a null and a value of another type all give "", so callers can't tell them from
// an empty string.
std::string textKey(const json& body, std::string_view key) {
  const json* v = builder::bodyKey(body, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// The request's "project"; none when it is absent or null.
const json* projectKey(const json& body) {
  const json* v = builder::bodyKey(body, "project");
  return v && !v->is_null() ? v : nullptr;
}

// For operations that can go on without a project: they see empty fields instead of a refusal.
CodeProject projectOrEmpty(const json& body) {
  const json* v = projectKey(body);
  return v ? codeProjectFrom(*v) : CodeProject{};
}

// Saves nothing: the project is cleaned, looked at and answered, so it works before any space has
// a code base.
base::Response detectOp(const json& body) {
  const json* v = projectKey(body);
  if (!v) return refuseWith("no project");
  auto p = cleanCodeProj(codeProjectFrom(*v));
  if (!p) return refuseWith(p.error().message());
  auto found = detectCodeProj(*p);
  if (!found) return refuseWith(found.error().message());
  return answerOK({{"found", *found}});
}

// The cleaned project is both saved and sent back, so the page shows what was stored, not what was
// typed.
base::Response setOp(const std::string& space, const json& body) {
  const json* v = projectKey(body);
  if (!v) return refuseWith("no project");
  auto p = cleanCodeProj(codeProjectFrom(*v));
  if (!p) return refuseWith(p.error().message());
  if (auto st = saveCodeProj(space, *p); !st) return refuseWith(st.error().message());
  return answerOK({{"project", codeProjectJSON(*p)}});
}

// Forgets the code folder and the code chat; a file that stayed is said,
// so a failed remove never looks done.
base::Response removeOp(const std::string& space) {
  // Held until both removals are done, so a resume, which takes the same lock, can't write its
  // session file between them.
  auto held = holdCodeRecord(space);
  std::error_code ec;
  // A file that is already absent sets no error here, nor does an absent folder below, so a space
  // that never had a chat is removed without complaint.
  fs::remove(codeProjPath(space), ec);
  if (ec) return refuseWith("could not remove " + codeProjPath(space) + ": " + ec.message());
  fs::remove_all(codeProjDir(space), ec);
  if (ec) return refuseWith("could not remove " + codeProjDir(space) + ": " + ec.message());
  return answerOK();
}

// Without "log" this reads the chat, with one it replaces the whole chat. The version handed out
// by a read comes back with the next write, which is how two open pages are kept from overwriting
// each other.
base::Response chatOp(const std::string& space, const json& body) {
  std::string file = codeProjDir(space) + "/chat.json";
  const json* log = builder::bodyKey(body, "log");
  if (!log || log->is_null()) {
    auto read = builder::readChatText(file);
    // Parsing without exceptions: a missing, empty or damaged file yields a value that is no
    // array, and the chat then opens as an empty list.
    json stored = json::parse(read.bytes, nullptr, false);
    if (!stored.is_array()) stored = json::array();
    return answerOK({{"log", stored}, {"version", read.version}});
  }
  if (!log->is_array()) return refuseWith("log: a list of messages");
  auto text = base::encodeJSON(*log);
  if (!text) return refuseWith(text.error().message());
  auto version = builder::writeVersionOf(body);
  if (!version) return builder::errorAnswer(400, version.error().message());
  auto written = builder::writeChatAt(file, *text, *version);
  // Busy means that the stored chat is no longer the one the page last saw. Nothing is written,
  // and the answer carries the version there is now.
  if (!written && written.error().is(base::ErrorKind::busy)) {
    return builder::chatChangedAnswer(builder::readChatText(file).version);
  }
  if (!written) return refuseWith(written.error().message());
  return answerOK({{"version", *written}});
}

ordered_json reposJSON(const std::vector<CodeProject>& repos) {
  ordered_json a = ordered_json::array();
  for (const auto& r : repos) a.push_back(codeProjectJSON(r));
  return a;
}

// The list is read again after the change, so the page gets the full state and needn't merge the
// new entry itself.
base::Response addRepoOp(const std::string& space, const json& body) {
  const json* v = projectKey(body);
  if (!v) return refuseWith("no project");
  auto added = addCodeRepo(space, base::trimSpace(textKey(body, "name")), codeProjectFrom(*v));
  if (!added) return refuseWith(added.error().message());
  return answerOK({{"repo", codeProjectJSON(*added)}, {"repos", reposJSON(readCodeRepos(space))}});
}

base::Response removeRepoOp(const std::string& space, const json& body) {
  if (auto st = removeCodeRepo(space, textKey(body, "repo")); !st) return refuseWith(st.error().message());
  return answerOK({{"repos", reposJSON(readCodeRepos(space))}});
}

base::Response ciOp(const std::string& space, const std::string& label, const CodeProject& first) {
  ordered_json list = ordered_json::array();
  for (const auto& c : spaceCI(space, label, first)) list.push_back(codeCIJSON(c));
  return answerOK({{"ci", list}});
}

// The conversation that the code chat continues; "" for none.
std::string chatSession(const std::string& space) {
  auto text = base::readFile(codeProjDir(space) + "/session");
  return text ? std::string(base::trimSpace(*text)) : std::string();
}

base::Response sessionsOp(const std::string& space, const std::string& label, const CodeProject& addressed) {
  ordered_json list = ordered_json::array();
  for (const auto& s : addressed.sessions(chatSession(space), label)) list.push_back(codeSessionJSON(s));
  return answerOK({{"sessions", list}});
}

// Makes the code chat continue a conversation begun elsewhere: the id must be well formed and
// still be listed for the addressed folder before anything is written.
base::Response resumeOp(const std::string& space, const std::string& label, const CodeProject& addressed,
                        const json& body) {
  std::string id = textKey(body, "session");
  if (!sessionIDOK(id)) return refuseWith("no such conversation");
  std::optional<CodeSession> found;
  for (auto& s : addressed.sessions("", label))
    if (s.id == id) found = std::move(s);
  if (!found) return refuseWith("that conversation is not in this folder any more");
  {
    // Covers the session id and the seen file together. The block ends before the chat is written,
    // so the lock isn't held for that.
    auto held = holdCodeRecord(space);
    if (auto st = base::makeDirs(codeProjDir(space), 0755); !st) return refuseWith(st.error().message());
    if (auto st = base::writeFileAtomic(codeProjDir(space) + "/session", id, 0644); !st)
      return refuseWith(st.error().message());
    std::error_code ec;
    // Its error is ignored: there may be no such file yet.
    fs::remove(codeSeenPath(space), ec);
  }
  // An array of one object, a note that takes the place of the earlier chat. The write's result is
  // dropped on purpose: the session is already recorded, and the page gets the same log in the
  // answer.
  json log = json::array({{{"role", "note"},
                           {"text", "Continued from a conversation started outside Tessary: “" + found->first +
                                        "”. The AI remembers it; its earlier messages are not shown here."}}});
  (void)builder::writeChatFile(codeProjDir(space) + "/chat.json", base::toJSON(log));
  base::Logf("desk: the code chat of space %s goes on with conversation %s", space, id.substr(0, 8));
  return answerOK({{"log", log}});
}

}  // namespace

void setMapOps(MapOps ops) { mapOps().set(std::move(ops)); }

// The order of the checks matters: each stage below relies on what the earlier ones established,
// first the body, then the space, then its project.
base::Response projectAPI(apphost::Desk& desk, const base::Request& r) {
  json body;
  if (auto st = base::readJSON(r, kProjectBodyLimit, body); !st)
    return builder::errorAnswer(400, st.error().message());
  std::string op = textKey(body, "op");

  // From here to "detect" no space is read, so a page can use these while a code base is still
  // being chosen.
  if (op == "find") {
    std::string path = projectOrEmpty(body).path;
    return answerOK({{"space", spaceForFolder(path)}, {"path", cleanLocalPath(path)}});
  }
  if (op == "hosts") return answerOK({{"hosts", core::sshHosts()}});
  if (op == "ls") {
    CodeProject p = projectOrEmpty(body);
    auto ls = listFolders(p.machine, p.path, "choose a folder");
    if (!ls) return refuseWith(ls.error().message());
    return answerOK({{"ls", lsResultJSON(*ls)}});
  }
  if (op == "detect") return detectOp(body);

  std::string space = textKey(body, "space");
  if (auto rec = spaces::readSpace(space); !rec) return refuseWith(rec.error().message());
  if (op == "set") return setOp(space, body);

  CodeProject p;
  bool has = readCodeProj(space, p);
  // Must come before the refusal below: a space without a code base is a normal answer here, with
  // a null project.
  if (op == "get") {
    if (!has) return answerOK({{"project", nullptr}});
    return answerOK({{"project", codeProjectJSON(p)}, {"repos", reposJSON(readCodeRepos(space))}});
  }
  if (!has) return refuseWith("this space has no code base yet");

  // The project and file the request addresses: a file "@<id>/..." lies in
  // that repository, and "run" may name one by "repo".
  OpTarget t{space, "code " + space, p, p, textKey(body, "file")};
  // With "run" and repo "lib", "@lib/" is looked up and only the project changes; the file stays
  // as sent. With file "@lib/a.cpp", both file and project are replaced by what repoOf returns.
  // Otherwise the target stays the space's first project.
  std::string repo = textKey(body, "repo");
  if (op == "run" && !repo.empty()) {
    auto got = repoOf(space, "@" + repo + "/", p);
    if (!got) return refuseWith(got.error().message());
    t.project = std::move(got->second);
  } else if (t.file.starts_with("@")) {
    auto got = repoOf(space, t.file, p);
    if (!got) return refuseWith(got.error().message());
    t.file = std::move(got->first);
    t.project = std::move(got->second);
  }
  const std::string& label = t.label;

  // The operations from here to "ci" use the space or its first project, not the addressed one. An
  // "@" file that can't be resolved has still refused them above.
  if (op == "remove") return removeOp(space);
  if (op == "chat") return chatOp(space, body);
  if (op == "add_repo") return addRepoOp(space, body);
  if (op == "remove_repo") return removeRepoOp(space, body);
  if (op == "status") return answerOK({{"status", codeStatusJSON(spaceStatus(space, label, p))}});
  if (op == "ci") return ciOp(space, label, p);
  // The turn may be writing the very file: what Revert puts back would be
  // written over, or throw away what the AI just wrote and says it did.
  if (op == "revert" && sideBuildRuns(desk, "desk-code:" + space))
    return refuseWith("the AI is changing this code right now: revert when its turn is done");
  // The check on revert goes by space, so a running turn also holds off a revert in any of the
  // space's added repositories.
  if (isFileOrGitOp(op)) {
    auto got = fileOrGitOp(op, t, body);
    if (!got) return refuseWith(got.error().message());
    return answerOK(std::move(*got));
  }
  if (op == "map" || op == "map_as" || op == "map_last") {
    // The hook gets both the space's first project and the addressed one, which are the same
    // unless the file named a repository.
    const MapOps& ops = mapOps().get();
    if (!ops) return refuseWith(op + " is not part of this build yet");
    auto got = ops(desk, op, space, p, t.project, body);
    if (!got) return refuseWith(got.error().message());
    return answerOK(std::move(*got));
  }
  if (op == "sessions") return sessionsOp(space, label, t.project);
  if (op == "resume") return resumeOp(space, label, t.project, body);
  // Reached only for a space that has a code base; elsewhere a misspelt op is answered with the
  // space's or the project's refusal instead.
  return refuseWith(base::format("unknown op %q", op));
}

}  // namespace tessary::code
