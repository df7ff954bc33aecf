/*
 * Answers the requests that look up, detect, save and remove the websites declared in each
 * workspace's .desk/sites.json. siteAction is the entry: set-up names go on to siteSetup, GET
 * names are answered from the declarations, and names that change a site pass to siteChange after
 * the shared checks. Saving and removing both read the file, edit the list and write it back under
 * that workspace's lock, then refresh the SiteSources cache. The refresh has to come before a save
 * approves its publish command, because the approval is given to the route that a new match
 * returns.
 */
#include "hub/library/site_setup.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "base/sys/file_lock.h"
#include "base/sys/jail.h"
#include "base/sys/log.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/agents/workspace.h"
#include "hub/core/runner.h"
#include "hub/core/targets.h"
#include "hub/library/approvals.h"
#include "hub/library/detect.h"
#include "hub/library/site.h"
#include "hub/library/site_changes.h"

namespace tessary::library {
namespace {

using namespace std::chrono_literals;
using base::json;
using base::ordered_json;
using base::Request;
using base::Response;

constexpr size_t kSiteSetupBodyLimit = size_t{1} << 20;
// Applies to each command on its own: a save runs up to three (the git check, the read and the
// write), so it can take longer than this in all.
constexpr auto kFileTime = 20s;
constexpr size_t kRunsShown = 8;

// For a body that is no usable request. A refusal the person can act on goes through
// siteSetupRefuse instead, with status 200 and a text to show.
Response siteSetupBadRequest() {
  Response w;
  base::writeJSONTo(w, 400, json{{"ok", false}, {"error", "bad request"}});
  return w;
}

Response siteSetupRefuse(const std::string& error) { return detail::siteRefusal(error); }
Response siteSetupAnswer(const ordered_json& value) { return detail::siteAnswer(value); }

// The body as one JSON object, at most 1 MiB; none for anything else.
std::optional<json> siteSetupReadBody(const Request& r) {
  if (r.bodyTooLarge || r.body.size() > kSiteSetupBodyLimit || base::trimSpace(r.body).empty()) return std::nullopt;
  auto v = base::parseJSON(r.body);
  if (!v || !v->is_object()) return std::nullopt;
  return *v;
}

// The fields of detect, add and remove in one struct; a key that was not sent stays an empty
// string, and each handler checks the ones it needs.
struct SetupRequest {
  std::string workspace, url, dir, title, publish, notes;
};

// Walks a table of key and member pointer, so a new field needs a member and a table row. Absent
// and null keys are skipped, but one value of another type, such as "dir": 5, rejects the whole
// request.
std::optional<SetupRequest> setupRequestOf(const json& body) {
  SetupRequest q;
  const std::pair<const char*, std::string SetupRequest::*> keys[] = {
      {"workspace", &SetupRequest::workspace}, {"url", &SetupRequest::url},
      {"dir", &SetupRequest::dir},             {"title", &SetupRequest::title},
      {"publish", &SetupRequest::publish},     {"notes", &SetupRequest::notes}};
  for (const auto& [key, member] : keys) {
    const json* v = base::memberFold(body, key);
    if (!v || v->is_null()) continue;
    if (!v->is_string()) return std::nullopt;
    q.*member = v->get<std::string>();
  }
  return q;
}

// The runner's output, a blank and the error, trimmed, its last n bytes.
std::string saidBy(const WsResult& r, size_t n) {
  return lastBytes(base::trimSpace(r.output + " " + r.status.error().message()), n);
}

// One lock per workspace file, so two saves never lose one another's change.
std::mutex& workspaceLock(const std::string& workspace) {
  static base::KeyedLocks locks;
  return locks.of(workspace);
}

// The address in two forms: save takes scheme, path and original host name from `parsed`, while
// `host` is the bare name for detection and for naming the site.
struct Address {
  WebAddress parsed;
  std::string host;  // lower case, no port, no leading "www."
  bool hadWWW = false;
};

std::optional<Address> siteSetupSiteAddress(const std::string& url) {
  auto a = parseAddress(base::trimSpace(url));
  if (!a || (a->scheme != "http" && a->scheme != "https") || a->host.empty()) return std::nullopt;
  Address out{*a, base::toLowerASCII(a->hostname())};
  if (out.host.starts_with("www.")) {
    out.host.erase(0, 4);
    out.hadWWW = true;
  }
  // The host goes into the detection script and a publish preset's command
  // line: only the characters of a domain name or an IP address.
  auto hostChar = [](char c) {
    // Upper case needs no place here, as the host is already lowered. The colon lets an IPv6
    // address pass, whose brackets hostname() has taken off.
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_' || c == ':';
  };
  if (out.host.empty() || !std::all_of(out.host.begin(), out.host.end(), hostChar)) return std::nullopt;
  return out;
}

ordered_json matchJSON(const SourceMatch& m, bool agentReady) {
  ordered_json o = ordered_json::object();
  o["agent_ready"] = agentReady;
  o["can_publish"] = !m.Route->Publish.empty();
  o["dir"] = m.Route->Dir;
  o["route"] = m.Route->URL;
  o["site"] = m.Site->Name;
  o["title"] = m.Site->Title;
  o["workspace"] = m.Site->Workspace;
  return o;
}

// An address without a declared website is still an ok answer, with "match" null and no "runs"
// key.
Response siteMatch(LibrarySite& site, const Request& r) {
  auto m = site.sources().Match(r.query("url"), site.cfg());
  ordered_json o = ordered_json::object();
  o["match"] = m ? matchJSON(*m, site.runs() != nullptr) : ordered_json(nullptr);
  o["ok"] = true;
  if (m) o["runs"] = site.sources().recent(m->Site->Name, kRunsShown);
  return siteSetupAnswer(o);
}

Response sitesList(LibrarySite& site, const Request& r) {
  auto read = site.sources().Sites(r.query("fresh") == "1", site.cfg());
  ordered_json o = ordered_json::object();
  // Null rather than an empty list when every workspace was read without a problem.
  o["errors"] = read.errs.empty() ? ordered_json(nullptr) : ordered_json(read.errs);
  o["ok"] = true;
  ordered_json sites = ordered_json::array();
  for (const auto& s : read.sites) sites.push_back(siteToJSON(*s));
  o["sites"] = std::move(sites);
  ordered_json workspaces = ordered_json::array();
  for (const auto& w : core::currentConfig(site.cfg()).Workspaces) {
    workspaces.push_back({{"name", w.Name}, {"where", w.SSH.empty() ? w.Path : w.SSH + ":" + w.Path}});
  }
  o["workspaces"] = std::move(workspaces);
  return siteSetupAnswer(o);
}

// Looks for the host's source folder in one workspace, or in every configured one when `only` is
// null. A workspace that fails adds its message to "problems" and leaves the candidates of the
// others in place.
Response detect(LibrarySite& site, const Address& addr, const core::Workspace* only) {
  std::vector<core::Workspace> wss = only ? std::vector{*only} : core::currentConfig(site.cfg()).Workspaces;
  // One slot per workspace, filled beforehand, so each thread assigns its own element and the
  // vector is not resized while they run.
  std::vector<base::Result<std::vector<SiteCandidate>>> found(wss.size(), std::vector<SiteCandidate>{});
  {
    // The block's end joins the jthreads; `found` may be read only after it.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < wss.size(); ++i) {
      threads.emplace_back([&, i] { found[i] = detectSites(wss[i], addr.host); });
    }
  }
  std::vector<SiteCandidate> all;
  ordered_json problems = ordered_json::array();
  for (auto& f : found) {
    if (!f) {
      problems.push_back(f.error().message());
      continue;
    }
    for (auto& c : *f) all.push_back(std::move(c));
  }
  // Best score first. The sort is stable, so equal scores keep the order of the workspaces, and
  // the cut below drops the lowest.
  std::stable_sort(all.begin(), all.end(),
                   [](const SiteCandidate& a, const SiteCandidate& b) { return a.Score > b.Score; });
  if (all.size() > kMaxCandidates) all.resize(kMaxCandidates);
  ordered_json candidates = ordered_json::array();
  for (const auto& c : all) candidates.push_back(candidateToJSON(c));
  ordered_json o = ordered_json::object();
  o["candidates"] = std::move(candidates);
  o["host"] = addr.host;
  o["ok"] = true;
  o["problems"] = std::move(problems);
  return siteSetupAnswer(o);
}

// "dir" as a folder inside the workspace, or none.
std::optional<std::string> sourceFolder(const std::string& sent) {
  // A NUL would end the name early in a system call, so such a folder is refused before anything
  // else looks at it.
  if (!base::checkNoNUL(sent)) return std::nullopt;
  std::string_view d = base::trimSpace(sent);
  if (d.starts_with("/")) return std::nullopt;
  while (d.starts_with("/")) d.remove_prefix(1);
  while (d.ends_with("/")) d.remove_suffix(1);
  // Cleaning comes before the check so that hidden steps show: "sites/../../x" becomes "../x" and
  // is refused, and "sites/.." becomes ".", the workspace itself, which is refused like an empty
  // name. "sites/./blog/" passes as "sites/blog".
  std::string clean = cleanPath(d);
  if (clean == "." || clean.starts_with("..")) return std::nullopt;
  return clean;
}

// Adds the route, or replaces the one with the same normalized URL. Everything that can be checked
// without the file, git included, is checked before the lock is taken.
Response save(LibrarySite& site, const SetupRequest& q, const Address& addr, const core::Workspace& ws) {
  auto dir = sourceFolder(q.dir);
  if (!dir) return siteSetupRefuse("the source folder is a folder inside the workspace, e.g. sites/blog");
  // Fails both when the folder does not exist and when it lies outside a repository; git's own
  // words, at most the last 160 bytes, go into the refusal.
  WsResult git = wsExecIn(ws, "cd " + agents::shellQuote(*dir) + " && git rev-parse --show-toplevel", "", kFileTime);
  if (!git.ok()) {
    return siteSetupRefuse(*dir + " is not in a git repository in " + ws.Name +
                  ": the Build tab needs one (each change is a commit). " +
                  lastBytes(base::trimSpace(git.output), 160));
  }
  std::string path = addr.parsed.escapedPath();
  if (path.empty()) path = "/";
  // Keeps the path up to its last slash, so the route covers the folder of the page that was sent:
  // "/blog/post.html" has its last slash at 5 and becomes "/blog/", and "/" stays "/".
  path = path.substr(0, path.rfind('/') + 1);
  SourceRoute route;
  route.URL = addr.parsed.scheme + "://" + addr.host + path;
  if (addr.hadWWW) {
    route.Also = {addr.parsed.scheme + "://" + base::toLowerASCII(addr.parsed.hostname()) + path};
  }
  route.Dir = *dir;
  route.Publish = std::string(base::trimSpace(q.publish));
  route.Notes = std::string(base::trimSpace(q.notes));

  bool replaced = false;
  {
    // Held from the read to the write: a second save between the two would have its change
    // overwritten by this one's older list.
    std::lock_guard held(workspaceLock(ws.Name));
    auto sites = readSitesFile(ws);
    if (!sites) return siteSetupRefuse(sites.error().message());
    std::string name = siteNameOf(addr.host);
    SourceSite* target = nullptr;
    for (auto& s : *sites) {
      if (s.Name == name) target = &s;
    }
    // A new site takes its title from the request, or the host when that is blank; an existing
    // site keeps the title it has. `target` is taken after push_back, which may move the elements.
    if (!target) {
      std::string title(base::trimSpace(q.title));
      sites->push_back({name, title.empty() ? addr.host : title, {}, ""});
      target = &sites->back();
    }
    std::string wanted = normURL(route.URL);
    for (auto& r : target->Routes) {
      if (normURL(r.URL) == wanted) {
        r = route;
        replaced = true;
      }
    }
    if (!replaced) target->Routes.push_back(route);
    if (auto st = writeSitesFile(ws, std::move(*sites)); !st) return siteSetupRefuse(st.error().message());
  }
  (void)site.sources().Sites(true, site.cfg());
  if (!route.Publish.empty()) {
    // Saving a command is approving it as the person wrote it: only when the
    // address leads to the route just written, not to one that another
    // workspace declares first or that a writer of the file put there since.
    auto m = site.sources().Match(route.URL, site.cfg());
    if (m && m->Site->Workspace == ws.Name && m->Route->Dir == route.Dir && m->Route->Publish == route.Publish) {
      if (auto fp = publishFingerprint(*m)) site.approvals().Add(*fp);
    }
  }
  base::Logf("library: website %s added in %s (%s)", route.URL, ws.Name, *dir);
  ordered_json o = ordered_json::object();
  o["ok"] = true;
  o["replaced"] = replaced;
  o["url"] = route.URL;
  return siteSetupAnswer(o);
}

// Removes a route by its address alone; the workspace comes from the match, not from the request.
Response remove(LibrarySite& site, const SetupRequest& q) {
  auto m = site.sources().Match(q.url, site.cfg());
  std::string wanted = normURL(q.url);
  if (!m || wanted.empty() || normURL(m->Route->URL) != wanted) {
    return siteSetupRefuse("no website is declared at " + q.url);
  }
  auto ws = workspaceNamed(site.cfg(), m->Site->Workspace);
  if (!ws) return siteSetupRefuse("no website is declared at " + q.url);
  {
    std::lock_guard held(workspaceLock(ws->Name));
    // Read anew under the lock, since the match may come from a cached list that lacks a later
    // change to the file.
    auto sites = readSitesFile(*ws);
    if (!sites) return siteSetupRefuse(sites.error().message());
    std::string route = normURL(m->Route->URL);
    for (auto& s : *sites) {
      if (s.Name != m->Site->Name) continue;
      std::erase_if(s.Routes, [&](const SourceRoute& r) { return normURL(r.URL) == route; });
    }
    // A site whose last route is gone goes with it; this also clears other sites in the file that
    // have no routes.
    std::erase_if(*sites, [](const SourceSite& s) { return s.Routes.empty(); });
    if (auto st = writeSitesFile(*ws, std::move(*sites)); !st) return siteSetupRefuse(st.error().message());
  }
  (void)site.sources().Sites(true, site.cfg());
  return siteSetupAnswer(ordered_json{{"ok", true}});
}

}  // namespace

namespace detail {

Response siteRefusal(const std::string& error) {
  Response w;
  base::writeJSONTo(w, 200, json{{"ok", false}, {"error", error}});
  return w;
}

Response siteAnswer(const ordered_json& value) {
  Response w;
  base::writeJSONTo(w, 200, value);
  return w;
}

}  // namespace detail

// Expects a lower-case host, as a capital would count as a separator. Each run of other characters
// becomes one dash and dashes at the ends are cut, so "a..b." gives "a-b". A host without a letter
// or digit gives an empty name.
std::string siteNameOf(const std::string& host) {
  std::string out;
  for (char c : host) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (keep) out += c;
    else if (out.empty() || out.back() != '-') out += '-';
  }
  size_t b = out.find_first_not_of('-');
  if (b == std::string::npos) return "";
  return out.substr(b, out.find_last_not_of('-') - b + 1);
}

base::Result<std::vector<SourceSite>> readSitesFile(const core::Workspace& ws) {
  // A missing file prints nothing and still exits 0, so a failed result means that the command
  // could not be run or finished. The runner joins stderr to the output, hence the redirect: cat's
  // message must not land in the JSON.
  WsResult r = wsExecIn(ws, "cat .desk/sites.json 2>/dev/null || true", "", kFileTime);
  if (!r.ok()) {
    return base::fail(base::errorf("could not read %s/.desk/sites.json: %s", ws.Name, saidBy(r, 200)));
  }
  if (base::trimSpace(r.output).empty()) return std::vector<SourceSite>{};
  auto sites = decodeSites(r.output);
  if (!sites) {
    // A broken file is an error and not an empty list, because save would then replace what
    // somebody wrote by hand with a single route.
    return base::fail(base::errorf("%s/.desk/sites.json is not valid JSON (%s); fix it by hand first",
                                   ws.Name, sites.error().message()));
  }
  return sites;
}

// The text goes in as the command's input, and its byte count goes along so that a cut-off
// transfer can be told from a whole one.
base::Status writeSitesFile(const core::Workspace& ws, std::vector<SourceSite> sites) {
  std::string text = encodeSitesFile(std::move(sites));
  WsResult r =
      wsExecIn(ws, core::inputToFile({".desk/sites.json", text.size(), 0, "the file did not arrive whole"}),
               text, kFileTime);
  if (!r.ok()) {
    return base::fail(base::errorf("could not write %s/.desk/sites.json: %s", ws.Name, saidBy(r, 200)));
  }
  return {};
}

ordered_json sitesForTree(LibrarySite& site) {
  ordered_json out = ordered_json::array();
  for (const auto& s : site.sources().Sites(false, site.cfg()).sites) {
    ordered_json o = ordered_json::object();
    o["name"] = s->Name;
    if (s->Routes.empty()) {
      o["routes"] = nullptr;
    } else {
      // Sorts pointers, because the cached sites are shared and const; they stay valid while the
      // loop holds the sites.
      std::vector<const SourceRoute*> routes;
      for (const auto& r : s->Routes) routes.push_back(&r);
      std::stable_sort(routes.begin(), routes.end(),
                       [](const SourceRoute* a, const SourceRoute* b) { return a->URL.size() < b->URL.size(); });
      ordered_json list = ordered_json::array();
      for (const auto* r : routes) list.push_back({{"dir", r->Dir}, {"url", r->URL}});
      o["routes"] = std::move(list);
    }
    o["title"] = s->Title;
    o["workspace"] = s->Workspace;
    out.push_back(std::move(o));
  }
  return out;
}

// Detect, add and remove share the method, same-site and body checks, then part ways by what they
// need.
Response siteSetup(LibrarySite& site, const Request& r, const std::string& name) {
  if (r.method != "POST" || !site.sameSite(r)) return refusedSite();
  auto body = siteSetupReadBody(r);
  if (!body) return siteSetupBadRequest();
  auto q = setupRequestOf(*body);
  if (!q) return siteSetupBadRequest();
  // Leaves before the workspace and address checks, since remove finds both through the match.
  if (name == "_site_remove") return remove(site, *q);

  auto ws = workspaceNamed(site.cfg(), q->workspace);
  // Detection alone may go without a workspace and then searches them all. A name that was sent
  // but is not configured is refused, for detect too.
  bool everyWorkspace = name == "_site_detect" && q->workspace.empty();
  if (!ws && !everyWorkspace) return siteSetupRefuse("pick a workspace (the hub window: Settings → Workspaces)");
  auto addr = siteSetupSiteAddress(q->url);
  if (!addr) return siteSetupRefuse("the website's address must start with https://");
  if (name == "_site_detect") return detect(site, *addr, ws ? &*ws : nullptr);
  return save(site, *q, *addr, *ws);
}

Response siteAction(LibrarySite& site, const Request& r, const std::string& name) {
  // These come first because siteSetup makes its own checks and works without the run store, which
  // the changes below require.
  if (name == "_site_detect" || name == "_site_add" || name == "_site_remove") {
    return siteSetup(site, r, name);
  }
  if (r.method == "GET") {
    if (name == "_site") return siteMatch(site, r);
    if (name == "_sites") return sitesList(site, r);
    if (name == "_site_run" || name == "_site_diff") return siteChangeInfo(site, r, name);
    return base::plainAnswer(404, "not found");
  }
  if (r.method != "POST" || !site.sameSite(r)) return refusedSite();
  auto body = siteSetupReadBody(r);
  if (!body) return siteSetupBadRequest();
  // Checked after the body, so a malformed request gets its 400 even when the agent apps are off.
  if (!site.runs()) {
    return siteSetupRefuse(
        "the agent runs through Tessary's apps, which are off on this computer (no port for apps in "
        "Settings)");
  }
  if (name == "_site_edit" || name == "_site_undo" || name == "_site_preview" || name == "_site_publish") {
    return siteChange(site, name, *body);
  }
  return base::plainAnswer(404, "not found");
}

}  // namespace tessary::library
