/*
 * Holds the declared websites and the records of agent runs on them, and matches a page address to
 * its source folder. SiteSources::Sites reads every workspace's .desk/sites.json, directly or over
 * ssh, and caches the decoded list; Match picks from it the route with the longest fitting URL.
 * normURL gives addresses the one form in which they are compared, so both sides of a comparison
 * must go through it. The website cache and the run records have separate locks, so a slow remote
 * read does not hold up a look at a run. Run records are written to disk after each add or update.
 */
#include "hub/library/sources.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/sys/env.h"
#include "base/sys/files.h"
#include "base/sys/jail.h"
#include "base/sys/process.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/agents/signin.h"
#include "hub/agents/workspace.h"
#include "hub/core/runner.h"

namespace tessary::library {
namespace {

using namespace std::chrono_literals;
using base::json;
using base::ordered_json;

// How long a list of websites is served before the files are read again; a caller that has just
// written one asks for a fresh read instead.
constexpr auto kCacheAge = 60s;
// The limit for each remote workspace; they are read one after another, so several slow ones add
// up.
constexpr auto kRemoteRead = 20s;
constexpr size_t kProblemTail = 200;
// What a workspace command may print before the rest is dropped.
constexpr size_t kOutputCap = size_t{32} << 20;

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isAlpha(c) || isDigit(c); }
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX decoded; a broken escape is none.
std::optional<std::string> unescape(std::string_view s) {
  // "%2F" gives 2 * 16 + 15 = 47, a slash. "%4" at the end and "%zz" give none. A plus sign stays
  // a plus.
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Bytes from 0x80 up let names in UTF-8 through, and "%" is allowed because the host is unescaped
// after this check.
bool hostChar(char c) {
  if (static_cast<unsigned char>(c) >= 0x80 || isAlnum(c)) return true;
  return std::string_view("-_.~!$&'()*+,;=:[]<>\"%").find(c) != std::string_view::npos;
}

bool validPort(std::string_view port) {
  return std::all_of(port.begin(), port.end(), isDigit);
}

// In brackets only a ":port" may follow the "]", so "[::1]:8080" passes. Without brackets the text
// after the last colon must be digits. An empty port, as in "example.com:", passes both ways.
bool validHost(std::string_view host) {
  if (!std::all_of(host.begin(), host.end(), hostChar)) return false;
  if (host.starts_with("[")) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = host.substr(close + 1);
    return rest.empty() || (rest[0] == ':' && validPort(rest.substr(1)));
  }
  auto colon = host.rfind(':');
  return colon == std::string_view::npos || validPort(host.substr(colon + 1));
}

// Characters an escaped path may hold as they are.
bool pathChar(char c) {
  return isAlnum(c) || std::string_view("-_.~!$&'()*+,;=:@/[]%").find(c) != std::string_view::npos;
}

// Treats null like an absent key, so the readers built on it need just one test.
const json* field(const json& j, std::string_view key) {
  const json* v = base::memberFold(j, key);
  return v && !v->is_null() ? v : nullptr;
}

// A text field of a declarations file: absent or null is empty, anything
// else than a text is an error naming the place.
base::Status sourcesTextField(const json& j, std::string_view key, const std::string& where,
                       std::string& out) {
  // Nothing is written to `out` when the key is absent, so the caller's default stays.
  const json* v = field(j, key);
  if (!v) return {};
  if (!v->is_string()) {
    return base::fail(base::errorf("%s.%s: a %s where a text belongs", where, key, v->type_name()));
  }
  out = v->get<std::string>();
  return {};
}

// The strict reader for declarations: a single item that is not a text fails the list, where
// textsOf for run records skips it.
base::Status listField(const json& j, std::string_view key, const std::string& where,
                       std::vector<std::string>& out) {
  const json* v = field(j, key);
  if (!v) return {};
  if (!v->is_array()) {
    return base::fail(base::errorf("%s.%s: a %s where a list belongs", where, key, v->type_name()));
  }
  for (const auto& item : *v) {
    if (!item.is_string()) {
      return base::fail(base::errorf("%s.%s: a %s in a list of texts", where, key, item.type_name()));
    }
    out.push_back(item.get<std::string>());
  }
  return {};
}

using detail::intOf;
using detail::textOf;

bool boolOf(const json& j, std::string_view key) {
  const json* v = field(j, key);
  return v && v->is_boolean() && v->get<bool>();
}
// Lenient, like textOf, intOf and boolOf: a run record with a damaged field still loads, with that
// field empty.
std::vector<std::string> textsOf(const json& j, std::string_view key) {
  std::vector<std::string> out;
  const json* v = field(j, key);
  if (v && v->is_array()) {
    for (const auto& item : *v) {
      if (item.is_string()) out.push_back(item.get<std::string>());
    }
  }
  return out;
}

}  // namespace

namespace detail {

std::string textOf(const json& j, std::string_view key) {
  const json* v = field(j, key);
  return v && v->is_string() ? v->get<std::string>() : "";
}

int64_t intOf(const json& j, std::string_view key) {
  const json* v = field(j, key);
  if (!v || !v->is_number()) return 0;
  // A fraction is cut toward zero, so 3.9 reads as 3.
  return v->is_number_float() ? static_cast<int64_t>(v->get<double>()) : v->get<int64_t>();
}

}  // namespace detail

std::optional<core::Workspace> workspaceNamed(const core::Config& cfg, const std::string& name) {
  // A copy of the workspace is handed out, so the caller may change it, as Match does with the
  // path, without touching the settings.
  core::Config saved = core::currentConfig(cfg);
  for (auto& w : saved.Workspaces) {
    if (w.Name == name) return std::move(w);
  }
  return std::nullopt;
}

// The host without port and brackets: "[::1]:8080" gives "::1" and "example.com:8080" gives
// "example.com".
std::string WebAddress::hostname() const {
  std::string_view h = host;
  if (h.starts_with("[")) {
    auto close = h.find(']');
    return std::string(h.substr(1, close - 1));
  }
  auto colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

std::string WebAddress::escapedPath() const {
  // The text as it was sent is kept when it is well formed and still decodes to `path`. This
  // preserves differences that decoding loses: "/a%2Fb" stays so, although `path` reads "/a/b".
  if (std::all_of(rawPath.begin(), rawPath.end(), pathChar) && unescape(rawPath) == path) {
    return rawPath;
  }
  std::string out;
  // Otherwise the path is encoded anew byte by byte: "/a b" becomes "/a%20b". The unsigned type
  // matters, as a negative char would print more than two hex digits.
  for (unsigned char c : path) {
    if (isAlnum(static_cast<char>(c)) ||
        std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += base::format("%%%02X", static_cast<int>(c));
    }
  }
  return out;
}

// Splits an address into scheme, host and path; query, fragment and user name are dropped. None
// means malformed. A text without a host, such as "blog/post" or "mailto:x", is still a result, so
// callers must check for an empty host.
std::optional<WebAddress> parseAddress(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  std::string_view rest = text.substr(0, text.find('#'));
  WebAddress a;
  // A scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;
      a.scheme = base::toLowerASCII(rest.substr(0, i));
      rest.remove_prefix(i + 1);
    }
    break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (!rest.starts_with("/")) {
    // Without a scheme, a colon before the first slash is ambiguous and refused.
    // "localhost:8080/x" does not get here: "localhost" is read as its scheme, and the result has
    // no host.
    if (a.scheme.empty() && rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return std::nullopt;
    }
    return a;  // opaque, or a bare path: no host
  }
  if (rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    auto slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (!validHost(authority)) return std::nullopt;
    auto host = unescape(authority);
    if (!host) return std::nullopt;
    a.host = *host;
  }
  auto path = unescape(rest);
  if (!path) return std::nullopt;
  a.path = *path;
  a.rawPath = std::string(rest);
  return a;
}

std::string normURL(std::string_view address) {
  auto a = parseAddress(base::trimSpace(address));
  if (!a || a->host.empty()) return "";
  std::string host = base::toLowerASCII(a->host);
  if (host.starts_with("www.")) host.erase(0, 4);
  return a->scheme + "://" + host + (a->path.empty() ? "/" : a->path);
}

std::string lastBytes(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  // A cut inside a UTF-8 character moves forward past its remaining bytes, so the result can be
  // shorter than n. For "aé" (3 bytes) and n = 1 the cut falls on the second byte of "é", and the
  // result is empty.
  size_t from = s.size() - n;
  while (from < s.size() && (static_cast<unsigned char>(s[from]) & 0xC0) == 0x80) ++from;
  return std::string(s.substr(from));
}

// Resolves the path by its text alone, without asking the file system, so links are not followed.
// "a/../../b" drops "a", keeps one ".." and gives "../b"; "/../a" gives "/a", as nothing lies
// above the root.
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string> out;
  size_t dotdots = 0;  // leading ".." of a relative path, which stay
  for (const auto& seg : base::split(p, "/")) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // Only a real folder name is taken back; the ".." entries kept at the front must stay, or
      // "../../x" would shrink to "x".
      if (out.size() > dotdots) out.pop_back();
      else if (!rooted) {
        out.push_back("..");
        ++dotdots;
      }
      continue;
    }
    out.push_back(seg);
  }
  std::string joined = base::join(out, "/");
  if (rooted) return "/" + joined;
  return joined.empty() ? "." : joined;
}

base::Result<std::string> bashPath() {
  // This computer is Linux: the Git for Windows places do not exist here,
  // so bash comes from the search path.
  if (auto found = base::lookPath("bash", base::envOr("PATH"))) {
    struct stat st;
    if (base::toLowerASCII(*found).find("\\windows\\system32") == std::string::npos &&
        ::stat(found->c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      return *found;
    }
  }
  return base::fail(
      "changing websites on Windows needs Git for Windows (it brings the bash the site commands "
      "run in): install it from https://gitforwindows.org/, then restart the hub");
}

// Runs the script in the workspace's folder, here or over ssh, with `input` as its standard input.
// On a timeout or a non-zero exit the output so far comes back beside the error, so callers can
// show what the command said.
WsResult wsExecIn(const core::Workspace& ws, const std::string& script, const std::string& input,
                  std::chrono::nanoseconds timeout) {
  base::RunOptions o;
  if (!ws.SSH.empty()) {
    // ssh passes one command line to the remote shell, so path and script are each quoted for it.
    // BatchMode makes ssh fail rather than wait for a password that nobody can type.
    o.spawn.argv = {"ssh", "-T", "-o", "BatchMode=yes", "-o", "ConnectTimeout=10", ws.SSH,
                    "cd " + agents::shellQuote(ws.Path) + " && bash -lc " + agents::shellQuote(script)};
  } else {
    auto bash = bashPath();
    if (!bash) return {"", base::fail(bash.error())};
    o.spawn.argv = {*bash, "-lc", script};
    o.spawn.cwd = ws.Path;
  }
  o.spawn.env = agents::cleanEnvMap();
  // stderr joins the output, so a failure's message is kept; a script whose output is parsed must
  // silence stderr itself.
  o.spawn.stderrTo = base::StderrTo::stdout_;
  o.input = input;
  o.timeout = timeout;
  o.keepHead = kOutputCap;
  auto run = base::runProcess(o);
  if (!run) return {"", base::fail(run.error())};
  if (run->timedOut) {
    return {std::move(run->output),
            base::fail(base::errorf("timed out after %s", base::formatDuration(timeout.count())))};
  }
  if (run->exitCode != 0) {
    return {std::move(run->output), base::fail(base::errorf("exit status %d", run->exitCode))};
  }
  return {std::move(run->output), {}};
}

// Optional keys are left out when empty, which keeps the declarations file short for people who
// edit it. The same form goes to the page and to the file.
ordered_json routeToJSON(const SourceRoute& r) {
  ordered_json o = ordered_json::object();
  o["url"] = r.URL;
  if (!r.Also.empty()) o["also"] = r.Also;
  o["dir"] = r.Dir;
  if (!r.Publish.empty()) o["publish"] = r.Publish;
  if (!r.Notes.empty()) o["notes"] = r.Notes;
  return o;
}

ordered_json siteToJSON(const SourceSite& s) {
  ordered_json o = ordered_json::object();
  o["name"] = s.Name;
  o["title"] = s.Title;
  ordered_json routes = ordered_json::array();
  for (const auto& r : s.Routes) routes.push_back(routeToJSON(r));
  o["routes"] = std::move(routes);
  o["workspace"] = s.Workspace;
  return o;
}

// Serves both the page and the records file. A field left out here must read back as its default
// in runFromJSON, so the two change together: a false "settled" is not written and loads as false.
ordered_json runToJSON(const SiteRun& r) {
  ordered_json o = ordered_json::object();
  o["id"] = r.ID;
  o["kind"] = r.Kind;
  o["site"] = r.Site;
  o["route"] = r.Route;
  o["url"] = r.URL;
  o["instruction"] = r.Instruction;
  o["base"] = r.Base;
  if (!r.Commits.empty()) o["commits"] = r.Commits;
  if (!r.Files.empty()) o["files"] = r.Files;
  if (!r.Stat.empty()) o["stat"] = r.Stat;
  if (!r.Log.empty()) o["log"] = r.Log;
  if (r.Settled) o["settled"] = true;
  o["at"] = r.At;
  if (r.Published != 0) o["published"] = r.Published;
  if (!r.PublishOut.empty()) o["publish_out"] = r.PublishOut;
  if (r.PublishOK) o["publish_ok"] = true;
  if (r.LiveStatus != 0) o["live_status"] = r.LiveStatus;
  if (!r.UndoneBy.empty()) o["undone_by"] = r.UndoneBy;
  return o;
}

SiteRun runFromJSON(const json& j) {
  SiteRun r;
  r.ID = textOf(j, "id");
  r.Kind = textOf(j, "kind");
  r.Site = textOf(j, "site");
  r.Route = textOf(j, "route");
  r.URL = textOf(j, "url");
  r.Instruction = textOf(j, "instruction");
  r.Base = textOf(j, "base");
  r.Commits = textsOf(j, "commits");
  r.Files = textsOf(j, "files");
  r.Stat = textOf(j, "stat");
  r.Log = textOf(j, "log");
  r.Settled = boolOf(j, "settled");
  r.At = intOf(j, "at");
  r.Published = intOf(j, "published");
  r.PublishOut = textOf(j, "publish_out");
  r.PublishOK = boolOf(j, "publish_ok");
  r.LiveStatus = static_cast<int>(intOf(j, "live_status"));
  r.UndoneBy = textOf(j, "undone_by");
  return r;
}

// Strict where run records are lenient: one value of the wrong type fails the whole file, with its
// place in the message, such as "sites[0].routes[2].url". An empty document, null or an object
// without "sites", is an empty list.
base::Result<std::vector<SourceSite>> decodeSites(std::string_view text) {
  json doc = TRY(base::parseJSON(text));
  std::vector<SourceSite> sites;
  if (doc.is_null()) return sites;
  if (!doc.is_object()) return base::fail(base::errorf("a %s where an object belongs", doc.type_name()));
  const json* list = field(doc, "sites");
  if (!list) return sites;
  if (!list->is_array()) return base::fail(base::errorf("sites: a %s where a list belongs", list->type_name()));
  for (size_t i = 0; i < list->size(); ++i) {
    const json& s = (*list)[i];
    std::string where = base::format("sites[%d]", i);
    // A null entry becomes an empty site instead of being skipped, as a null route does below;
    // neither has a URL, so Match passes over them.
    if (s.is_null()) {
      sites.emplace_back();
      continue;
    }
    if (!s.is_object()) return base::fail(base::errorf("%s: a %s where an object belongs", where, s.type_name()));
    SourceSite site;
    TRY(sourcesTextField(s, "name", where, site.Name));
    TRY(sourcesTextField(s, "title", where, site.Title));
    TRY(sourcesTextField(s, "workspace", where, site.Workspace));
    if (const json* routes = field(s, "routes")) {
      if (!routes->is_array()) {
        return base::fail(base::errorf("%s.routes: a %s where a list belongs", where, routes->type_name()));
      }
      for (size_t k = 0; k < routes->size(); ++k) {
        const json& r = (*routes)[k];
        std::string at = base::format("%s.routes[%d]", where, k);
        SourceRoute route;
        if (!r.is_null()) {
          if (!r.is_object()) return base::fail(base::errorf("%s: a %s where an object belongs", at, r.type_name()));
          TRY(sourcesTextField(r, "url", at, route.URL));
          TRY(listField(r, "also", at, route.Also));
          TRY(sourcesTextField(r, "dir", at, route.Dir));
          TRY(sourcesTextField(r, "publish", at, route.Publish));
          TRY(sourcesTextField(r, "notes", at, route.Notes));
        }
        site.Routes.push_back(std::move(route));
      }
    }
    sites.push_back(std::move(site));
  }
  return sites;
}

std::string encodeSitesFile(std::vector<SourceSite> sites) {
  ordered_json list = ordered_json::array();
  for (auto& s : sites) {
    // The workspace is known from where the file lies, and Sites sets it on reading, so its name
    // is not stored; the key is written with an empty text.
    s.Workspace.clear();
    list.push_back(siteToJSON(s));
  }
  ordered_json doc = ordered_json::object();
  doc["sites"] = std::move(list);
  return base::toJSONIndent(doc) + "\n";
}

// Starts without runs when the file is missing, unreadable or not a list; entries that are no
// objects are skipped.
SiteSources::SiteSources(const std::string& libraryRoot) : file_(libraryRoot + "/.site_runs.json") {
  json list;
  if (!base::readJSONFile(file_, list) || !list.is_array()) return;
  for (const auto& item : list) {
    if (item.is_object()) runs_.push_back(std::make_shared<SiteRun>(runFromJSON(item)));
  }
}

SiteSources::Read SiteSources::Sites(bool fresh, const core::Config& cfg) {
  const std::vector<core::Workspace> workspaces = core::currentConfig(cfg).Workspaces;
  base::ordered_json from = base::ordered_json::array();
  for (const auto& ws : workspaces) from.push_back(core::workspaceToJSON(ws));
  // The workspace settings as text are part of the cache's key, so adding, moving or removing a
  // workspace takes effect at once and not after the cache ages.
  std::string readFrom = base::toJSON(from);
  // Held during the reads as well: callers that arrive meanwhile wait and then share the new list
  // instead of starting the same reads.
  std::lock_guard lock(mu_);
  // Taken before the reads, so the age counts from when they began and not from when a slow one
  // ended.
  auto now = std::chrono::steady_clock::now();
  if (!fresh && at_ && now - *at_ < kCacheAge && readFrom_ == readFrom) return {sites_, errs_};
  std::vector<std::shared_ptr<const SourceSite>> sites;
  std::vector<std::string> errs;
  for (const auto& ws : workspaces) {
    std::string text;
    if (ws.SSH.empty()) {
      auto read = base::readFile(ws.Path + "/.desk/sites.json");
      // A workspace without the file simply declares no websites, so this is not reported.
      if (!read) continue;
      text = std::move(*read);
    } else {
      WsResult r = wsExecIn(ws, "cat .desk/sites.json 2>/dev/null || true", "", kRemoteRead);
      if (!r.ok()) {
        std::string said = lastBytes(r.output + " " + r.status.error().message(), kProblemTail);
        // A workspace that cannot be reached or decoded adds an error and loses only its own
        // sites; the rest are still listed.
        errs.push_back(ws.Name + ": " + std::string(base::trimSpace(said)));
        continue;
      }
      text = std::move(r.output);
    }
    if (base::trimSpace(text).empty()) continue;
    auto decoded = decodeSites(text);
    if (!decoded) {
      errs.push_back(ws.Name + ": .desk/sites.json: " + decoded.error().message());
      continue;
    }
    for (auto& s : *decoded) {
      // Replaces whatever the file says, so a declaration cannot claim to belong to another
      // workspace.
      s.Workspace = ws.Name;
      if (s.Title.empty()) s.Title = s.Name;
      // Shared and const, because callers keep using a site after a later read has replaced the
      // cached list.
      sites.push_back(std::make_shared<const SourceSite>(std::move(s)));
    }
  }
  sites_ = std::move(sites);
  errs_ = std::move(errs);
  at_ = now;
  readFrom_ = std::move(readFrom);
  return {sites_, errs_};
}

// Finds the declared route that covers a page and the folder its commands run in. None when no
// route fits, or when the site's workspace has since left the settings.
std::optional<SourceMatch> SiteSources::Match(std::string_view address, const core::Config& cfg) {
  std::string page = normURL(address);
  if (!page.starts_with("http://") && !page.starts_with("https://")) return std::nullopt;
  Read read = Sites(false, cfg);
  std::shared_ptr<const SourceSite> site;
  const SourceRoute* route = nullptr;
  size_t best = 0;
  for (const auto& s : read.sites) {
    for (const auto& r : s->Routes) {
      // Commands run in the route's folder: one whose name the system calls
      // would cut short at a NUL is no folder to run them in.
      if (!base::checkNoNUL(r.Dir)) continue;
      auto consider = [&](const std::string& url) {
        std::string n = normURL(url);
        if (n.empty() || !page.starts_with(n) || (route && n.size() <= best)) return;
        site = s;
        route = &r;
        best = n.size();
      };
      consider(r.URL);
      for (const auto& a : r.Also) consider(a);
    }
  }
  if (!route) return std::nullopt;
  auto ws = workspaceNamed(cfg, site->Workspace);
  if (!ws) return std::nullopt;
  // `route` points into the site, so the match carries the shared site along; that keeps the route
  // alive when the cache is replaced.
  SourceMatch m{site, route, *ws};
  // The copy's path moves into the source folder, so commands run on m.WS start there: "/srv/web"
  // and "sites/blog" give "/srv/web/sites/blog".
  if (!route->Dir.empty()) m.WS.Path = cleanPath(ws->Path + "/" + route->Dir);
  return m;
}

// Hands out the live record, which update may change at any time; outside the lock, read its
// fields through runJSON or take a copy with get.
std::shared_ptr<SiteRun> SiteSources::run(const std::string& id) {
  std::lock_guard lock(rmu_);
  for (const auto& r : runs_) {
    if (r->ID == id) return r;
  }
  return nullptr;
}

std::optional<SiteRun> SiteSources::get(const std::string& id) {
  std::lock_guard lock(rmu_);
  for (const auto& r : runs_) {
    if (r->ID == id) return *r;
  }
  return std::nullopt;
}

ordered_json SiteSources::recent(const std::string& site, size_t n) {
  std::lock_guard lock(rmu_);
  ordered_json out = ordered_json::array();
  // Runs are appended as they are added, so walking backwards gives the newest first and stops at
  // n.
  for (auto it = runs_.rbegin(); it != runs_.rend() && out.size() < n; ++it) {
    if ((*it)->Site == site) out.push_back(runToJSON(**it));
  }
  return out;
}

ordered_json SiteSources::runJSON(const SiteRun& r) {
  std::lock_guard lock(rmu_);
  return runToJSON(r);
}

void SiteSources::add(std::shared_ptr<SiteRun> r) {
  std::lock_guard lock(rmu_);
  runs_.push_back(std::move(r));
  saveRuns();
}

// Every change of a stored run belongs in here: the callback works under the lock and the result
// is saved before it is released. Keep it short and run no command in it, as the other run methods
// wait.
void SiteSources::update(const std::function<void(std::vector<std::shared_ptr<SiteRun>>&)>& change) {
  std::lock_guard lock(rmu_);
  change(runs_);
  saveRuns();
}

// The caller holds rmu_. The oldest records beyond kKeptRuns are dropped from memory too, so an
// old run can no longer be found by its id.
void SiteSources::saveRuns() {
  if (runs_.size() > kKeptRuns) runs_.erase(runs_.begin(), runs_.end() - kKeptRuns);
  ordered_json list = ordered_json::array();
  for (const auto& r : runs_) list.push_back(runToJSON(*r));
  // Whole or not at all: a stop mid-write must not lose every record.
  (void)base::writeFileAtomic(file_, base::toJSONIndent(list), 0600);
}

}  // namespace tessary::library
