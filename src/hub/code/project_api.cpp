#include "hub/code/project_api.h"

#include <array>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "base/sys/files.h"
#include "base/sys/hook_slot.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "hub/builder/router.h"
#include "hub/code/code_project.h"
#include "hub/code/detect.h"
#include "hub/code/folders.h"
#include "hub/code/git_status.h"
#include "hub/core/targets.h"
#include "hub/spaces/space_store.h"

namespace tessary::code {
namespace {

namespace fs = std::filesystem;
using base::json;
using base::ordered_json;

// Ops of the route whose work is not in this build yet.
constexpr std::array<std::string_view, 14> kLater = {
    "add_repo", "remove_repo", "ci",     "run",    "file",     "save",  "diff",
    "revert",   "open",        "branch", "commit", "push",     "sessions", "resume"};

base::HookSlot<MapOps>& mapOps() {
  static base::HookSlot<MapOps> slot;
  return slot;
}

base::Response refuseWith(const std::string& message) { return builder::errorAnswer(200, message); }

base::Response answerOK(ordered_json o = ordered_json::object()) {
  ordered_json out = ordered_json::object();
  out["ok"] = true;
  for (auto it = o.begin(); it != o.end(); ++it) out[it.key()] = *it;
  base::Response w;
  base::writeJSONTo(w, 200, out);
  return w;
}

std::string textKey(const json& body, std::string_view key) {
  const json* v = builder::bodyKey(body, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// The request's "project"; none when it is absent or null.
const json* projectKey(const json& body) {
  const json* v = builder::bodyKey(body, "project");
  return v && !v->is_null() ? v : nullptr;
}

CodeProject projectOrEmpty(const json& body) {
  const json* v = projectKey(body);
  return v ? codeProjectFrom(*v) : CodeProject{};
}

base::Response detectOp(const json& body) {
  const json* v = projectKey(body);
  if (!v) return refuseWith("no project");
  auto p = cleanCodeProj(codeProjectFrom(*v));
  if (!p) return refuseWith(p.error().message());
  auto found = detectCodeProj(*p);
  if (!found) return refuseWith(found.error().message());
  return answerOK({{"found", *found}});
}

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
  std::error_code ec;
  fs::remove(codeProjPath(space), ec);
  if (ec) return refuseWith("could not remove " + codeProjPath(space) + ": " + ec.message());
  fs::remove_all(codeProjDir(space), ec);
  if (ec) return refuseWith("could not remove " + codeProjDir(space) + ": " + ec.message());
  return answerOK();
}

base::Response chatOp(const std::string& space, const json& body) {
  std::string file = codeProjDir(space) + "/chat.json";
  const json* log = builder::bodyKey(body, "log");
  if (!log || log->is_null()) {
    json stored;
    if (!base::readJSONFile(file, stored) || !stored.is_array()) stored = json::array();
    return answerOK({{"log", stored}});
  }
  if (!log->is_array()) return refuseWith("log: a list of messages");
  if (auto st = base::makeDirs(codeProjDir(space), 0755); !st) return refuseWith(st.error().message());
  if (auto st = base::writeJSONFile(file, *log, 0644); !st) return refuseWith(st.error().message());
  return answerOK();
}

}  // namespace

void setMapOps(MapOps ops) { mapOps().set(std::move(ops)); }

base::Response projectAPI(apphost::Desk& desk, const base::Request& r) {
  json body;
  if (auto st = base::readJSON(r, kProjectBodyLimit, body); !st)
    return builder::errorAnswer(400, st.error().message());
  std::string op = textKey(body, "op");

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
  if (op == "get") {
    if (!has) return answerOK({{"project", nullptr}});
    // The further repositories of a space are not kept in this build yet.
    return answerOK({{"project", codeProjectJSON(p)}, {"repos", ordered_json::array()}});
  }
  if (!has) return refuseWith("this space has no code base yet");

  std::string label = "code " + space;
  if (op == "remove") return removeOp(space);
  if (op == "chat") return chatOp(space, body);
  if (op == "status") return answerOK({{"status", codeStatusJSON(p.status(label))}});
  if (op == "map" || op == "map_as" || op == "map_last") {
    const MapOps& ops = mapOps().get();
    if (!ops) return refuseWith(op + " is not part of this build yet");
    auto got = ops(desk, op, space, p, body);
    if (!got) return refuseWith(got.error().message());
    return answerOK(std::move(*got));
  }
  for (auto later : kLater)
    if (op == later) return refuseWith(op + " is not part of this build yet");
  return refuseWith(base::format("unknown op %q", op));
}

}  // namespace tessary::code
