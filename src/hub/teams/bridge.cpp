/*
 * Answers a team app page's calls: teamBridge reads the JSON body, turns away the ops in
 * refusals(), finds the handler in ops(), checks the signed permission it needs and runs it. A
 * handler gets a Call of references to the desk, the app and the body, and builds its whole answer
 * from them. Results and ordinary failures both go out with status 200, told apart by "ok"; 400,
 * 403 and 404 stand for a bad body, a refusal and an unknown op. What outlasts a call lies
 * elsewhere: in the app's folder and key-value store, the desk and the teams service.
 */
#include "hub/teams/bridge.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>

#include "base/sys/files.h"
#include "base/sys/jail.h"
#include "base/sys/log.h"
#include "base/sys/secrets.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/apphost/app_list.h"
#include "hub/apphost/bridge.h"
#include "hub/apphost/bridge_http.h"
#include "hub/apphost/desk.h"
#include "hub/apphost/kv.h"
#include "hub/core/dirs.h"
#include "hub/core/runner.h"
#include "hub/teams/proxy.h"
#include "hub/teams/teams.h"

namespace tessary::teams {
namespace {

namespace fs = std::filesystem;
using base::Request;
using base::Response;

// Files a page reads whole into one answer are at most this big.
constexpr size_t kReadLimit = size_t{32} << 20;

constexpr const char* kNoPython =
    "a team app's Python never runs on this computer's Python: it runs in the app's own page (Pyodide) or on "
    "the team's host";
constexpr const char* kNoAgent = "team apps cannot use this computer's agent or its workspaces";
constexpr const char* kNoHub = "team apps cannot use this computer's hub actions";
constexpr const char* kNoAppsRead = "team apps cannot read other apps' data";
constexpr const char* kNoBackend = "this team app has no backend on the team's host";

// Refused before any argument is looked at.
const std::map<std::string, const char*, std::less<>>& refusals() {
  // These ops are kept apart from unknown ones so that the page gets a 403 with a reason for them
  // instead of a 404.
  static const std::map<std::string, const char*, std::less<>> kRefused = {
      {"py", kNoPython},       {"run", kNoAgent},     {"runs", kNoAgent},     {"agent", kNoAgent},
      {"recipes", kNoAgent},   {"workspace", kNoAgent}, {"hub", kNoHub},      {"hubActions", kNoHub},
      {"appsRead", kNoAppsRead},
  };
  return kRefused;
}

Response answer(int status, const ordered_json& v) {
  Response w;
  base::writeJSONTo(w, status, v);
  return w;
}
Response done(const ordered_json& value) { return answer(200, {{"ok", true}, {"value", value}}); }
Response failed(const std::string& text) { return answer(200, {{"ok", false}, {"error", text}}); }
Response refuse(const std::string& text) {
  return answer(403, {{"ok", false}, {"error", text}, {"team_app", true}});
}

// json and ordered_json are separate types, so the value goes across as text; its members keep the
// order in which toJSON wrote them.
ordered_json asOrdered(const json& v) { return ordered_json::parse(base::toJSON(v)); }

// Holds references only, and body is a local of teamBridge: a handler must copy whatever should
// live on after it returns.
struct Call {
  apphost::Desk& desk;
  const TeamApp& t;
  const json& body;
};

struct Op {
  const char* needs;  // the signed permission looked for first; "" for none
  std::function<Response(const Call&)> run;
};

bool hasPermission(const TeamAppState& s, std::string_view p) {
  return std::find(s.permissions.begin(), s.permissions.end(), p) != s.permissions.end();
}

// A key that is not there and a key holding null give the same answer, null.
Response kvGet(const Call& c) {
  apphost::KVMap store = apphost::kvAll(c.t.app);
  auto it = store.find(plainTextOf(c.body, "key"));
  return done(it == store.end() ? ordered_json(nullptr) : asOrdered(it->second));
}

// A body without "value" hands kvSet a null, just as an explicit null does.
Response kvSetOp(const Call& c) {
  auto v = c.body.find("value");
  json value = v == c.body.end() ? json(nullptr) : *v;
  if (auto st = apphost::kvSet(c.desk.kvMu, c.t.app, plainTextOf(c.body, "key"), value); !st) {
    return failed(st.error().message());
  }
  return done(nullptr);
}

Response kvKeys(const Call& c) {
  ordered_json keys = ordered_json::array();
  for (const auto& [key, value] : apphost::kvAll(c.t.app)) keys.push_back(key);  // a map: byte order
  return done(keys);
}

Response listFilesOp(const Call& c) { return done(jsonList(apphost::listFiles(c.t.app))); }

// Past the jail, whatever makes the read fail is answered as "no such file".
Response readFileOp(const Call& c) {
  auto path = base::jail(c.t.app.dir, plainTextOf(c.body, "path"));
  if (!path) return failed(path.error().message());
  auto bytes = base::readRegularFile(*path, kReadLimit);
  if (!bytes) return failed("no such file");
  return done(std::move(*bytes));
}

// `path` below `root`, "/"-separated; "" when it is the root or outside.
std::string relativeTo(const fs::path& path, const fs::path& root) {
  // lexically_relative compares the names alone and follows no links, so both paths must be
  // resolved beforehand. Under /a/app, /a/app/x/y.js gives x/y.js, while /a/other gives ../other
  // and so "".
  std::string out = path.lexically_relative(root).generic_string();
  if (out.empty() || out == "." || out == ".." || out.starts_with("../")) return "";
  return out;
}

// The extension after the last "." of the last element, lower-cased.
std::string extensionOf(std::string_view rel) {
  size_t slash = rel.find_last_of("/\\");
  // A dot in a folder's name does not count: "lib.d/readme" has its last dot before the slash and
  // gives "", while "lib/App.JS" gives ".js".
  size_t dot = rel.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  return base::toLowerASCII(rel.substr(dot));
}

// Expects what extensionOf returns, lower case with the dot; a name without an extension gives ""
// and is not code-like.
bool codeLike(std::string_view ext) {
  static constexpr std::string_view kCodeExts[] = {".html", ".htm", ".js",  ".mjs", ".css",
                                                   ".py",   ".wasm", ".svg", ".json"};
  return std::find(std::begin(kCodeExts), std::end(kCodeExts), ext) != std::end(kCodeExts);
}

// The two rules, for one way of naming the file.
std::optional<std::string> writeRefusal(const TeamAppState& s, const std::string& rel) {
  // Comes before the data/ rule, so a signed file that lies under data/ is refused as well.
  if (std::find(s.files.begin(), s.files.end(), rel) != s.files.end()) {
    return "a team app may not change its own signed files";
  }
  // "lib/x.js" and "data.js" are refused, "data/x.js" passes, and "notes.txt" passes in any
  // folder.
  if (codeLike(extensionOf(rel)) && !rel.starts_with("data/")) {
    return "a team app may write code-like files only under data/";
  }
  return std::nullopt;
}

// Judges the write under two names, the one given and the one its links lead to, and touches the
// disk only when neither is refused.
Response writeFileOp(const Call& c) {
  std::string given = plainTextOf(c.body, "path");
  auto path = base::jail(c.t.app.dir, given);
  if (!path) return failed(path.error().message());
  std::error_code ec;
  // weakly_canonical resolves the part of a path that exists and keeps the rest, so a file still
  // to be created can be named too.
  fs::path root = fs::weakly_canonical(c.t.app.dir, ec);
  if (ec) return failed(base::format("%s: %s", c.t.app.dir, ec.message()));
  std::string rel = relativeTo(*path, root);
  if (rel.empty()) return failed(base::format("%s is not a file of the app", given));
  // The write rules compare "/"-separated names, so sub\index.html is looked up as sub/index.html.
  std::replace(rel.begin(), rel.end(), '\\', '/');
  // The file the write reaches, as links inside the folder lead: data/ as a
  // link to the app's own folder must not open its signed page.
  fs::path real = fs::weakly_canonical(*path, ec);
  std::string reached = ec ? "" : relativeTo(real, root);
  // With data linking to the app's own folder, data/index.html passes under its given name, but
  // its reached name, index.html, is among the signed files and the write ends in a 403.
  for (const std::string* name : {&rel, &reached}) {
    if (name->empty()) continue;
    if (auto why = writeRefusal(c.t.state, *name)) return refuse(*why);
  }
  // The write goes to the resolved name that was just judged, not back through the links.
  std::string target = reached.empty() ? *path : (root / reached).string();
  struct stat st{};
  // A failing stat, as for a new file, lets the write go on; a folder or a device that is already
  // there stops it.
  if (::stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return failed(base::format("%s is not a regular file", rel));
  }
  // Folders inside the app's folder, never that folder itself: one moved
  // away (a new version laid in, the app removed) is not made again around
  // this one file.
  if (auto made = base::makeDirsBelow(base::cleanPath(root.string()),
                                      base::cleanPath(fs::path(target).parent_path().string()));
      !made) {
    return failed(made.error().message());
  }
  if (auto w = base::writeFileAtomicIn(target, plainTextOf(c.body, "content"), 0644); !w) {
    return failed(w.error().message());
  }
  return done(nullptr);
}

Response aiOp(const Call& c) {
  json images = json::array();
  if (auto it = c.body.find("images"); it != c.body.end() && it->is_array()) {
    // Items that are not objects are dropped; a missing or non-text "mime" or "data" becomes "".
    for (const json& item : *it) {
      if (!item.is_object()) continue;
      auto text = [&](const char* key) {
        auto v = item.find(key);
        return v != item.end() && v->is_string() ? v->get<std::string>() : std::string();
      };
      images.push_back(json{{"mime", text("mime")}, {"data", text("data")}});
    }
  }
  // The object from oneShot is the whole answer, not wrapped in "value" as done() would. The
  // configuration is taken anew on each call.
  return answer(200, asOrdered(apphost::oneShot(plainTextOf(c.body, "prompt"), plainTextOf(c.body, "system"), "",
                                              images, core::currentConfig(c.desk.cfg()))));
}

// The allowed hosts come from the app's installed state, not from the request body.
Response httpOp(const Call& c) { return teamHTTP(c.body, c.t.state.hosts); }

Response teamOp(const Call& c) {
  auto v = teamsOf()->dataOp(c.t.state, c.body);
  return v ? done(*v) : failed(v.error().message);
}

// Needs no permission from the table; the app's own python setting decides instead.
Response rpcOp(const Call& c) {
  if (c.t.state.python != "shared") return refuse(kNoBackend);
  std::string args;
  // Without "args" the text stays empty; an explicit null is sent as "null".
  if (auto it = c.body.find("args"); it != c.body.end()) args = it->dump();
  auto got = teamsOf()->rpcCall(c.t.state, plainTextOf(c.body, "function"), args);
  if (!got) {
    // host_offline lets the page tell an unreachable host from a function that failed.
    return answer(200, {{"ok", false}, {"error", got.error().message}, {"host_offline", isHostOffline(got.error())}});
  }
  // The page reads "result", as an own app's "py" answers.
  return answer(200, {{"ok", true}, {"result", ordered_json::parse(*got)}});
}

// An app without a shared backend gets "shared" alone, and the host is not asked about. "known"
// goes along because "online" means little without it.
Response rpcStatusOp(const Call& c) {
  if (c.t.state.python != "shared") return done({{"shared", false}});
  auto [online, known] = teamsOf()->hostOnline(c.t.state.business, c.t.state.id);
  return done({{"shared", true}, {"online", online}, {"known", known}});
}

Response logOp(const Call& c) {
  apphost::logBridgeLine(c.t.app.id, plainTextOf(c.body, "level"), plainTextOf(c.body, "message"));
  return done(nullptr);
}

// One op for both directions: without a key it returns the whole look, with one it sets that
// entry.
Response lookOp(const Call& c) {
  std::string key = plainTextOf(c.body, "key");
  if (key.empty()) return done(asOrdered(json(apphost::look())));
  if (auto st = apphost::setLook(c.desk, key, plainTextOf(c.body, "value")); !st) {
    return failed(st.error().message());
  }
  return done(nullptr);
}

Response listPluginsOp(const Call& c) { return done(sameTeamAppList(core::DataDir(), c.t.app.id)); }

const std::map<std::string, Op, std::less<>>& ops() {
  // An empty permission lets an op run for any team app that gets here; rpc and rpcStatus then
  // test the python setting themselves.
  static const std::map<std::string, Op, std::less<>> kOps = {
      {"kvGet", {"kv", kvGet}},
      {"kvSet", {"kv", kvSetOp}},
      {"kvKeys", {"kv", kvKeys}},
      {"listFiles", {"files", listFilesOp}},
      {"readFile", {"files", readFileOp}},
      {"writeFile", {"files", writeFileOp}},
      {"ai", {"ai", aiOp}},
      {"http", {"net", httpOp}},
      {"team", {"", teamOp}},
      {"rpc", {"", rpcOp}},
      {"rpcStatus", {"", rpcStatusOp}},
      {"log", {"", logOp}},
      {"look", {"", lookOp}},
      {"listPlugins", {"", listPluginsOp}},
      {"legacyStorage", {"", [](const Call&) { return done({{"ready", true}, {"items", ordered_json::object()}}); }}},
      {"probe", {"", [](const Call&) { return done(nullptr); }}},
  };
  return kOps;
}

}  // namespace

std::string teamPermissionRefusal(const std::string& permission) {
  return base::format("this team app's signed manifest does not include the %q permission", permission);
}

// The body is read before the op is looked at, so a malformed or oversized one gets 400 even for
// an op that would be refused.
Response teamBridge(apphost::Desk& desk, const Request& r, const TeamApp& t, const std::string& op) {
  json body;
  if (auto st = base::readJSON(r, kTeamBridgeBodyLimit, body); !st) {
    return answer(400, {{"ok", false}, {"error", st.error().message()}});
  }
  if (!body.is_object()) return answer(400, {{"ok", false}, {"error", "the body is not a JSON object"}});
  if (auto no = refusals().find(op); no != refusals().end()) return refuse(no->second);
  auto it = ops().find(op);
  if (it == ops().end()) return answer(404, {{"ok", false}, {"error", "unknown bridge method " + op}});
  // Tests the first character of the permission's name: "" is the end mark at once, and the check
  // is skipped.
  if (*it->second.needs && !hasPermission(t.state, it->second.needs)) {
    return refuse(teamPermissionRefusal(it->second.needs));
  }
  return it->second.run(Call{desk, t, body});
}

}  // namespace tessary::teams
