/*
 * Answers browser requests made to the origin of one team app. A request enters at serveTeamHost,
 * which looks the app up in the data directory, builds its content policy from the result, lets
 * route choose the answer and then puts the policy headers on it. A failed lookup is passed along
 * rather than ending the request, because runtime and kit files are served even without an
 * installed app. Nothing is cached between requests here, so a change to the stored state shows at
 * the next one.
 */
#include "hub/teams/origin.h"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "base/net/http_request.h"
#include "base/sys/files.h"
#include "base/sys/jail.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "hub/apphost/bridge.h"
#include "hub/apphost/pyodide.h"
#include "hub/apphost/serving.h"
#include "hub/core/dirs.h"
#include "hub/teams/bridge.h"
#include "hub/teams/install.h"

namespace tessary::teams {
namespace {

namespace fs = std::filesystem;
using base::Request;
using base::Response;

// Files of a team app are at most this big (the whole app is 20 MiB).
constexpr size_t kFileLimit = size_t{32} << 20;

struct OriginID {
  std::string app, team;
};
std::optional<OriginID> splitOrigin(const std::string& id) {
  // This test must come first: on an id shorter than 28 characters the subtraction below would
  // wrap around.
  if (!apphost::isTeamAppID(id)) return std::nullopt;
  // The last 24 characters are the team, the 4 before them a separator that is dropped, and the
  // rest the app. In an id of 33 characters the app is the first 5 and the team starts at index 9.
  return OriginID{id.substr(0, id.size() - 28), id.substr(id.size() - 24)};
}

Response jsonAnswer(int status, const ordered_json& v) {
  Response w;
  base::writeJSONTo(w, status, v);
  return w;
}

// Matches whole path parts: "data" and "data/x" count, "database" does not.
bool underData(std::string_view p) { return p == "data" || p.starts_with("data/"); }

// Whether `file` (inside `dir`) leads into dir's data/ through a link.
bool linksIntoData(const std::string& dir, const std::string& file) {
  std::error_code ec;
  fs::path data = fs::weakly_canonical(fs::path(dir) / "data", ec);
  if (ec) return false;
  fs::path real = fs::weakly_canonical(file, ec);
  // A file that can't be resolved counts as leading into data/, so the caller refuses it.
  if (ec) return true;
  // Compares part by part, not as text. When all parts of the data path are used up, the file is
  // data/ itself or lies below it; "/a/database/x" differs from "/a/data" at the second name.
  auto [d, r] = std::mismatch(data.begin(), data.end(), real.begin(), real.end());
  return d == data.end();
}

// The name is joined to an asset path, so it must be a single part without either kind of slash.
bool kitFont(std::string_view name) {
  return name.ends_with(".woff2") && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos;
}

Response serveTeamFile(const Request& r, const TeamApp& t, const std::string& rawPath) {
  std::string path = base::urlDecode(rawPath, false);
  if (path.empty()) {
    // Without the closing slash the browser would resolve the page's relative links against
    // "/app/" instead of the app's own folder.
    if (!r.path.ends_with("/")) return base::redirectAnswer(r.path + "/");
    path = t.state.entry;
  }
  // Nothing under data/ is served: judged on the path as it will be opened
  // (both separators, "." and ".." resolved, links followed), not as sent.
  // A name encoded once more is refused too.
  auto inside = base::insidePath(path);
  // "%2564ata/x" decodes to "%64ata/x" and, once more, to "data/x"; this second reading catches
  // it.
  auto twice = base::insidePath(base::urlDecode(path, false));
  if ((inside && underData(*inside)) || (twice && underData(*twice))) return base::plainAnswer(404, "not found");
  auto file = base::jail(t.app.dir, path);
  if (!file) return base::plainAnswer(400, file.error().message());
  // Needs the real location that jail has found, as a harmless-looking name may be a link.
  if (linksIntoData(t.app.dir, *file)) return base::plainAnswer(404, "not found");
  std::string name = *file;
  if (base::isDir(name)) name += "/index.html";
  auto bytes = base::readRegularFile(name, kFileLimit);
  if (!bytes) return base::plainAnswer(404, "no such file");
  std::string_view type = apphost::mimeOf(name);
  Response w;
  w.setHeader("content-type", type);
  // The browser keeps no copy, so an updated or turned-off app shows as such at the next load.
  w.setHeader("cache-control", "no-store");
  if (type.starts_with("text/html")) {
    // Both go right after <head>: the record lands in front of the client.
    std::string page = apphost::injectShim(*bytes, t.state.kit == 1 ? apphost::Kit::yes : apphost::Kit::no, "");
    w.body = apphost::injectShimText(page, teamRecordScript(t.state));
  } else {
    w.body = std::move(*bytes);
  }
  return w;
}

// The order matters: shared files come before the check of t, and whatever follows that check may
// dereference it.
Response route(apphost::Desk& d, const Request& r, const std::string& origin, const base::Result<TeamApp>& t) {
  const std::string& p = r.path;
  if (p.starts_with("/pyodide/")) return apphost::servePyodide(d, r, p.substr(9));
  if (p == "/ostrel-shim.js") return apphost::serveEmbedded("assets/ostrel-shim.js", &r);
  if (p == "/team-py/ostrel.py") return apphost::serveEmbedded("assets/py/ostrel.py", &r);
  if (p == "/kit/1/kit.js" || p == "/kit/1/kit.css") return apphost::serveEmbedded("assets" + p, &r);
  if (p.starts_with("/kit/1/fonts/") && kitFont(std::string_view(p).substr(13))) {
    return apphost::serveEmbedded("assets" + p, &r);
  }
  if (!t) {
    // A POST gets its error as JSON, while other methods get a readable page.
    if (r.method == "POST") return jsonAnswer(404, {{"ok", false}, {"error", t.error().message()}});
    return teamOff("It is not installed on this computer.");
  }
  if (p == "/" || p == "/app" || p == "/app/") return base::redirectAnswer("/app/" + origin + "/");
  if (r.method == "GET" && p == "/api/plugins") {
    return jsonAnswer(200, {{"plugins", sameTeamAppList(core::DataDir(), origin)}, {"team", true}});
  }
  if (p.starts_with("/app/")) {
    std::string rest = p.substr(5);
    size_t slash = rest.find('/');
    std::string first = rest.substr(0, slash);
    if (first == origin) {
      if (!t->state.disabled.empty()) return teamOff(t->state.disabled);
      return serveTeamFile(r, *t, slash == std::string::npos ? "" : rest.substr(slash + 1));
    }
    auto other = splitOrigin(first);
    // Another app of the same team is sent to its own origin instead of being served from this
    // one. Whether it is installed or turned off is decided there; an app of a different team gets
    // the 404 below.
    if (other && other->team == t->state.business && r.method == "GET") {
      return base::redirectAnswer(apphost::appOrigin(r, first) + r.target);
    }
    return base::plainAnswer(404, "not found");
  }
  if (r.method == "POST" && p.starts_with("/bridge/")) {
    auto br = apphost::bridgeRoute(p);
    bool letters = br && std::all_of(br->second.begin(), br->second.end(),
                                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
    if (!letters) return base::plainAnswer(404, "unknown bridge route");
    // The id in the path must match the origin that was asked, or one app could act through the
    // bridge of another.
    if (br->first != origin) return base::plainAnswer(403, "refused: an app may only use its own bridge");
    // Checked here as well as for files, because a page opened before the app was turned off can
    // still send calls.
    if (!t->state.disabled.empty()) {
      return jsonAnswer(403, {{"ok", false}, {"error", "this team app is turned off: " + t->state.disabled}});
    }
    return teamBridge(d, r, *t, br->second);
  }
  return base::plainAnswer(404, "not found");
}

}  // namespace

// Builds the app record from the stored state. A turned-off app is returned too, so callers must
// look at state.disabled themselves.
base::Result<TeamApp> teamAppFor(const std::string& dataDir, const std::string& originID) {
  auto id = splitOrigin(originID);
  if (!id) return base::fail("not a team app");
  auto s = readTeamState(dataDir, id->team, id->app);
  if (!s) return base::fail("this team app is not installed on this computer");
  TeamApp t;
  t.app.id = originID;
  t.app.name = s->name;
  t.app.icon = s->icon;
  t.app.entry = s->entry;
  t.app.permissions = s->permissions;
  t.app.version = s->version;
  t.app.kit = s->kit;
  t.app.dir = teamAppDir(dataDir, id->team, id->app);
  // Has to stay after the copies above, since it empties *s.
  t.state = std::move(*s);
  return t;
}

// Lists the team's enabled apps, the asking one included. An app whose state can't be read by the
// second lookup is left out, and an id that is no team app gives an empty list.
std::vector<apphost::App> sameTeamApps(const std::string& dataDir, const std::string& originID) {
  std::vector<apphost::App> out;
  auto id = splitOrigin(originID);
  if (!id) return out;
  for (const auto& s : installedTeamApps(dataDir, id->team)) {
    if (!s.disabled.empty()) continue;
    if (auto t = teamAppFor(dataDir, teamAppKey(id->team, s.id))) out.push_back(std::move(t->app));
  }
  return out;
}

ordered_json sameTeamAppList(const std::string& dataDir, const std::string& originID) {
  ordered_json list = ordered_json::array();
  for (const auto& a : sameTeamApps(dataDir, originID)) {
    ordered_json app = apphost::appJSON(a);
    app["source"] = "team";
    list.push_back(std::move(app));
  }
  return list;
}

// With no state, as for an app that is not installed, no outside host is allowed. Scripts, images
// and connections all fall under default-src, as no narrower directive is given.
std::string teamCSP(const Request& r, const TeamAppState* s) {
  std::string out = "default-src 'self' 'unsafe-inline' 'unsafe-eval' 'wasm-unsafe-eval' data: blob:";
  if (s) {
    for (const auto& h : s->hosts) {
      // Tested again at this point because the name goes into the header as it is, where a blank
      // or ";" would start another source or directive.
      if (teamHostOK(h)) out += " https://" + h;
    }
  }
  // These two do not fall back to default-src, so they have to be named.
  out += "; base-uri 'self'; form-action 'self'; ";
  // An own app's list, without the browser extension's pages.
  std::string ancestors = apphost::appFrameAncestors(r);
  constexpr std::string_view kExtension = " chrome-extension:";
  if (ancestors.ends_with(kExtension)) ancestors.resize(ancestors.size() - kExtension.size());
  return out + ancestors;
}

Response teamOff(const std::string& reason) {
  Response w;
  w.status = 403;
  w.setHeader("content-type", "text/html; charset=utf-8");
  w.setHeader("cache-control", "no-store");
  w.body =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Turned off</title><style>"
      "body{font:16px system-ui,sans-serif;margin:0;padding:48px;color:#333;background:#f6f4ee}"
      "h1{font-size:20px}"
      "@media (prefers-color-scheme:dark){body{color:#ddd;background:#111}}"
      "</style></head><body><h1>This team app is turned off</h1><p id=\"reason\">" +
      base::htmlEscape(reason) + "</p></body></html>";
  return w;
}

std::string teamRecordScript(const TeamAppState& s) {
  // Stays null unless the app is "sandboxed" and has a .py file. Files main.py and index.html then
  // give ["main.py"]; with "shared" the same files give null.
  json py = nullptr;
  if (s.python == "sandboxed") {
    for (const auto& f : s.files) {
      if (f.ends_with(".py")) {
        if (py.is_null()) py = json::array();
        py.push_back(f);
      }
    }
  }
  json hosts = json::array();
  for (const auto& h : s.hosts) hosts.push_back(h);
  // A std::map underneath: the keys go out sorted.
  json record = {{"app", s.id},           {"business", s.business}, {"hosts", hosts},
                 {"py", py},              {"pyodide", "/pyodide/v0.28.3/full/"},
                 {"python", s.python},    {"shared", s.python == "shared"}};
  return "<script>window.OSTREL_TEAM=" + base::toJSON(record) + "</script>";
}

Response serveTeamHost(apphost::Desk& d, const Request& r, const std::string& originID) {
  auto t = teamAppFor(core::DataDir(), originID);
  std::string policy = teamCSP(r, t ? &t->state : nullptr);
  Response w = route(d, r, originID, t);
  // The lambda owns the policy text, because it may run after this call has returned and t is
  // gone.
  auto strict = [policy = std::move(policy)](Response& x) {
    x.setHeader("content-security-policy", policy);
    x.setHeader("x-content-type-options", "nosniff");
    x.setHeader("referrer-policy", "no-referrer");
  };
  // An answer still to be completed gets its headers through finishAnswer, others at once. Setting
  // them after route covers redirects and errors too.
  if (w.later) base::finishAnswer(w, strict);
  else strict(w);
  return w;
}

}  // namespace tessary::teams
