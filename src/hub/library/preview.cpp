/*
 * Runs a small loopback web server per change, answering from a commit's files first and the live
 * site otherwise. Previews owns the map of open previews; preview() starts a server whose handler
 * passes each request to ServeHTTP, which asks file() for the path and falls back to fromLive()
 * when the commit has none. HTML from either source gets the banner. Each request or reuse renews
 * the last use, which a detached thread per preview checks through closeIfIdle(). Where both locks
 * are needed, the one in Previews is taken first, then the preview's own.
 */
#include "hub/library/preview.h"

#include <thread>

#include "base/net/http_client.h"
#include "base/sys/clock.h"
#include "base/sys/jail.h"
#include "base/sys/log.h"
#include "base/sys/process.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "hub/agents/signin.h"
#include "hub/agents/workspace.h"
#include "hub/apphost/desk.h"
#include "hub/apphost/serving.h"

namespace tessary::library {
namespace {

using namespace std::chrono_literals;
using base::Request;
using base::Response;

constexpr auto kHeaderTime = 20s;
constexpr auto kGitTime = 30s;
constexpr auto kLiveTime = 30s;
constexpr auto kWatchTick = 60s;
constexpr int64_t kIdleMs = 1800 * 1000;
constexpr size_t kLiveRead = size_t{32} << 20;
constexpr size_t kFileRead = size_t{32} << 20;

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::equalFoldASCII(s.substr(0, prefix.size()), prefix);
}

// The type from the content's first bytes, for a file whose name says none.
std::string sniffType(std::string_view b) {
  std::string_view t = b.substr(0, 512);
  size_t lead = t.find_first_not_of(" \t\r\n\f");
  std::string_view text = lead == std::string_view::npos ? std::string_view() : t.substr(lead);
  if (text.starts_with("<!--")) return "text/html; charset=utf-8";
  for (std::string_view tag : {"<!doctype html", "<html", "<head", "<body", "<p", "<div", "<table", "<script"}) {
    // The tag's name ends there: "<p>" or "<p class", not "<path".
    if (startsWithFold(text, tag) && text.size() > tag.size() &&
        (text[tag.size()] == '>' || text[tag.size()] == ' ')) {
      return "text/html; charset=utf-8";
    }
  }
  // Signatures come before the plain-text test below, because some are plain ASCII: a file whose
  // first bytes are "%PDF-1.4" could otherwise pass as text.
  const std::pair<std::string_view, const char*> magic[] = {
      {"\x89PNG\r\n\x1a\n", "image/png"}, {"\xff\xd8\xff", "image/jpeg"}, {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},            {"%PDF-", "application/pdf"},   {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"}};
  for (const auto& [m, type] : magic) {
    if (b.starts_with(m)) return type;
  }
  // Bytes 4 to 7 hold the RIFF length, which differs per file, so the two marks around it are
  // compared separately.
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "image/webp";
  if (startsWithFold(text, "<?xml")) return "text/xml; charset=utf-8";
  // NUL is valid UTF-8, so it needs a test of its own to keep binary data out of text/plain.
  if (t.find('\0') == std::string_view::npos && base::utf8::valid(base::utf8::headBytes(b, 512))) {
    return "text/plain; charset=utf-8";
  }
  return "application/octet-stream";
}

std::string typeOf(const std::string& path, std::string_view content) {
  std::string_view t = apphost::mimeOf(path);
  if (t != "application/octet-stream") return std::string(t);
  return sniffType(content);
}

// What git prints for a folder: "tree <revision>" and a blank line first.
bool isTreeListing(std::string_view out, std::string_view rev) {
  std::string head = "tree " + std::string(rev) + "\n\n";
  return out.starts_with(head);
}

std::function<void(std::string_view)>& previewHook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

void previewReached(std::string_view point) {
  if (previewHook()) previewHook()(point);
}

}  // namespace

namespace detail {
void setPreviewHookForTest(std::function<void(std::string_view)> hook) { previewHook() = std::move(hook); }
}  // namespace detail

std::string previewBanner(std::string_view tip) {
  return base::format(
      "<div style=\"position:fixed;z-index:2147483647;left:50%%;bottom:12px;"
      "transform:translateX(-50%%);background:#6f42c1;color:#fff;font-weight:600;"
      "font-size:13px;line-height:1.3;font-family:-apple-system,Segoe UI,Arial,sans-serif;"
      "padding:7px 14px;border-radius:999px;box-shadow:0 2px 10px rgba(0,0,0,.25)\">"
      "Preview · not live · commit %s</div>",
      std::string(tip.substr(0, 8)));
}

std::string injectBanner(std::string_view page, std::string_view html) {
  // Lowering ASCII letters keeps every byte offset, so a position found in the copy also fits the
  // page: in "<BODY>x</BODY>" it is 7, and the banner lands right after the "x".
  std::string lower = base::toLowerASCII(page);
  size_t at = lower.rfind("</body>");
  std::string out;
  out.reserve(page.size() + html.size());
  if (at == std::string::npos) {
    out.append(page);
    out.append(html);
    return out;
  }
  out.append(page.substr(0, at));
  out.append(html);
  out.append(page.substr(at));
  return out;
}

// The last use starts at the present time, so a new preview nobody has opened yet still gets its
// full idle period.
SitePreview::SitePreview(std::string id, std::string tip, SourceMatch m, WebAddress live, int port)
    : id_(std::move(id)), tip_(std::move(tip)), m_(std::move(m)), live_(std::move(live)),
      port_(port), used_(base::nowMs()) {}

void SitePreview::touch() {
  std::lock_guard lock(mu_);
  used_ = base::nowMs();
}

int64_t SitePreview::used() const {
  std::lock_guard lock(mu_);
  return used_;
}

std::string SitePreview::URL(std::string_view page) const {
  std::string path = live_.escapedPath();
  std::string query;
  if (auto a = parseAddress(page)) {
    path = a->escapedPath();
    std::string_view rest = page.substr(0, page.find('#'));
    if (auto q = rest.find('?'); q != std::string_view::npos) query = std::string(rest.substr(q));
  }
  if (path.empty()) path = "/";
  return base::format("http://127.0.0.1:%d%s%s", port_, path, query);
}

// The lock is not held while git runs: closeIfIdle() calls used() under the lock of Previews, so a
// slow read would otherwise block every preview. Two first requests for one path may therefore
// both run git, and the later one stores its result last.
std::optional<CommitFile> SitePreview::file(const std::string& path) {
  {
    std::lock_guard lock(mu_);
    if (auto it = cache_.find(path); it != cache_.end()) return it->second;
  }
  // The "./" makes git resolve the path from the working directory, the source folder, instead of
  // from the top of the repository.
  std::string rev = tip_ + ":./" + path;
  base::RunOptions o;
  if (!m_.WS.SSH.empty()) {
    // BatchMode makes ssh fail instead of waiting for a password nobody can type. The remote side
    // hands the command to a shell, so path and revision are quoted; the local branch passes them
    // as plain arguments.
    o.spawn.argv = {"ssh", "-T", "-o", "BatchMode=yes", "-o", "ConnectTimeout=10", m_.WS.SSH,
                    "cd " + agents::shellQuote(m_.WS.Path) + " && git show " + agents::shellQuote(rev)};
  } else {
    o.spawn.argv = {"git", "show", rev};
    o.spawn.cwd = m_.WS.Path;
  }
  o.spawn.env = agents::cleanEnvMap();
  o.spawn.stderrTo = base::StderrTo::discard;
  o.timeout = kGitTime;
  o.keepHead = kFileRead;
  std::optional<CommitFile> found;
  auto run = base::runProcess(o);
  if (run && !run->timedOut && run->exitCode == 0 && !run->output.empty()) {
    CommitFile f;
    f.folder = isTreeListing(run->output, rev);
    if (!f.folder) f.content = std::move(run->output);
    found = std::move(f);
  }
  std::lock_guard lock(mu_);
  cache_[path] = found;
  return found;
}

Response SitePreview::ServeHTTP(const Request& r) {
  touch();
  if (!apphost::Desk::loopback(r)) return base::plainAnswer(403, "this computer only");
  if (r.method != "GET" && r.method != "HEAD") return base::plainAnswer(405, "a preview only reads");

  std::string asked = base::urlDecode(r.path, false);
  std::string p = cleanPath("/" + asked);
  if (asked.ends_with("/") && p != "/") p += "/";
  std::string base = live_.path.empty() ? "/" : live_.path;
  bool inside = p.starts_with(base) || p + "/" == base;
  if (inside) {
    std::string rel = p.starts_with(base) ? p.substr(base.size()) : p;
    // With the site at "/docs/", a request for "/docs/guide/" leaves "guide/" here and reads
    // "guide/index.html".
    if (rel.empty() || rel.ends_with("/")) rel += "index.html";
    while (rel.starts_with("/")) rel.erase(0, 1);
    // git show would read the name only up to a NUL.
    if (base::checkNoNUL(rel) && rel.find("..") == std::string::npos) {
      if (auto f = file(rel)) {
        Response w;
        if (f->folder) {
          // A folder asked for without its "/": its index, not git's listing.
          w = base::redirectAnswer(r.path + "/" + (r.rawQuery.empty() ? "" : "?" + r.rawQuery));
        } else {
          // The type is worked out before the content may be moved away. That move empties only
          // this request's copy, since file() returns by value and the cache keeps its own.
          std::string type = typeOf(rel, f->content);
          w.body = type.starts_with("text/html") ? injectBanner(f->content, previewBanner(tip_))
                                                 : std::move(f->content);
          w.setHeader("Content-Type", type);
        }
        w.setHeader("Cache-Control", "no-store");
        w.setHeader("X-Robots-Tag", "noindex");
        return w;
      }
    }
  }
  Response w = fromLive(r);
  w.setHeader("Cache-Control", "no-store");
  w.setHeader("X-Robots-Tag", "noindex");
  return w;
}

Response SitePreview::fromLive(const Request& r) {
  if (live_.scheme != "http" && live_.scheme != "https") {
    return base::plainAnswer(400, "the site's address is not http(s): " + live_.scheme);
  }
  base::HttpRequest q;
  // The path goes on as it was received, not in its decoded form, so percent escapes reach the
  // live site unchanged.
  q.url = live_.scheme + "://" + live_.host + r.path + (r.rawQuery.empty() ? "" : "?" + r.rawQuery);
  q.headers = {{"User-Agent", "Vellumark-Hub-preview"}};
  q.timeout = kLiveTime;
  q.redirects = base::RedirectMode::follow;
  q.stop = r.gone;
  q.maxBytes = base::kNoLimit;
  std::string body;
  q.onBody = [&body](std::string_view chunk) {
    // The body never grows past the limit, so this subtraction cannot wrap. With 31 MiB held and a
    // 2 MiB chunk, 1 MiB is appended and the false returned ends the reading.
    size_t room = kLiveRead - body.size();
    body.append(chunk.substr(0, room));
    return body.size() < kLiveRead;
  };
  auto a = base::httpRequest(q);
  if (!a) return base::plainAnswer(502, "the live site did not answer: " + a.error().message());
  Response w;
  w.status = a->status;
  // Of the live headers only the type is passed on; a length, for one, would no longer fit once
  // the banner is in.
  std::string type = a->header("content-type");
  if (!type.empty()) w.setHeader("Content-Type", type);
  w.body = startsWithFold(type, "text/html") ? injectBanner(body, previewBanner(tip_)) : std::move(body);
  return w;
}

base::Result<std::shared_ptr<SitePreview>> Previews::preview(const SiteRun& change, const SourceMatch& m) {
  if (change.Commits.empty()) {
    return base::fail("this change made no commit, so there is nothing to preview");
  }
  // Held until the new preview is in the map, so two calls for the same change cannot start two
  // servers. Past this point m.Route must not be null.
  std::lock_guard lock(mu_);
  if (auto it = all_.find(change.ID); it != all_.end()) {
    it->second->touch();
    return it->second;
  }
  auto live = parseAddress(m.Route->URL);
  if (!live || live->host.empty()) {
    return base::fail(base::errorf("the site's address %q does not parse", m.Route->URL));
  }
  base::ServerOptions o;
  o.name = "preview";
  // Port 0 lets the system pick a free port, so the server has to listen before the preview, which
  // stores the port, can be built.
  o.binds = {"127.0.0.1:0"};
  o.headerTimeout = kHeaderTime;
  o.ioThreads = 1;
  auto srv = TRY(base::HttpServer::listen(o));
  int port = srv->ports()[0];
  auto p = std::make_shared<SitePreview>(change.ID, change.Commits.front(), m, *live, port);
  base::HttpHandlers h;
  // The server does not keep its preview alive: the map and the watch do.
  std::weak_ptr<SitePreview> weak = p;
  h.route = [](const Request&) { return base::RouteInfo{}; };
  h.handle = [weak](const Request& r) {
    if (auto alive = weak.lock()) return alive->ServeHTTP(r);
    return base::plainAnswer(503, "this preview has closed");
  };
  srv->start(std::move(h));
  p->srv_ = std::move(srv);
  all_[change.ID] = p;
  // The thread holds both objects, so they outlive their callers until the preview closes.
  // shared_from_this() needs a Previews owned by a shared_ptr, which make() ensures.
  std::thread([self = shared_from_this(), p] {
    while (base::waitFor({}, kWatchTick)) {
      if (self->closeIfIdle(p)) return;
    }
  }).detach();
  base::Logf("library: preview of %s at http://127.0.0.1:%d (commit %s)", change.ID, port,
             p->tip().substr(0, 10));
  return p;
}

bool Previews::closeIfIdle(const std::shared_ptr<SitePreview>& p) {
  std::unique_ptr<base::HttpServer> srv;
  previewReached("idle check");
  {
    // The last use is read under the lock that hands previews out, so one
    // handed out (and touched) just now is not closed under the person.
    std::lock_guard lock(mu_);
    // Exactly 1,800,000 ms unused still stays open; one more closes it.
    if (base::nowMs() - p->used() <= kIdleMs) return false;
    // Comparing the pointer too keeps a newer preview under the same id in the map.
    if (auto it = all_.find(p->id()); it != all_.end() && it->second == p) all_.erase(it);
    // Moved out so that the stop below runs without the lock and does not hold up preview() or
    // find(). A repeated call finds it empty and just returns true.
    srv = std::move(p->srv_);
  }
  // Stopped and destroyed here, never on one of its own handler threads.
  if (srv) srv->stop(2s);
  return true;
}

// A lookup does not count as use, so it does not put off the idle close.
std::shared_ptr<SitePreview> Previews::find(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = all_.find(id);
  return it == all_.end() ? nullptr : it->second;
}

}  // namespace tessary::library
