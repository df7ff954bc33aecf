#include "hub/apphost/serving.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/net/kept_files.h"
#include "base/sys/digest.h"
#include "base/sys/embedded.h"
#include "base/sys/files.h"
#include "base/sys/hook_slot.h"
#include "base/sys/jail.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "hub/apphost/app.h"
#include "hub/apphost/app_list.h"
#include "hub/apphost/bridge.h"
#include "hub/apphost/desk.h"
#include "hub/core/dirs.h"
#include "hub/core/plugin_id.h"

namespace tessary::apphost {
namespace {

using base::Request;
using base::Response;

base::HookSlot<ServingNeighbours>& servingNeighboursSlot() {
  static base::HookSlot<ServingNeighbours> slot;
  return slot;
}
// One set per call, so a hook changed meanwhile cannot mix answers.
const ServingNeighbours& servingNeighbours() { return servingNeighboursSlot().get(); }

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Where the first match of (?i)<tag[^>]*> ends, or npos. `tag` is lower
// case and begins with "<". Since [^>]* stops at the first ">", the first
// "<tag" matches exactly when some ">" follows it.
size_t endOfTag(std::string_view page, std::string_view tag) {
  for (size_t i = page.find('<'); i != std::string_view::npos; i = page.find('<', i + 1)) {
    if (page.size() - i < tag.size()) return std::string_view::npos;
    bool same = true;
    for (size_t k = 1; k < tag.size() && same; ++k) same = lowerASCII(page[i + k]) == tag[k];
    if (!same) continue;
    size_t close = page.find('>', i + tag.size());
    return close == std::string_view::npos ? close : close + 1;
  }
  return std::string_view::npos;
}

// A descriptor closed when it goes out of scope.
struct OwnedFd {
  int fd = -1;
  explicit OwnedFd(int f) : fd(f) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

constexpr int kReadFlags = base::kRegularReadFlags;

// Any file an app holds: its bytes are the answer.
constexpr size_t kServeLimit = size_t{1} << 40;

// An app file found: its bytes read, or the file to send.
struct AppFile {
  std::string name;  // for its content type
  std::string bytes;
  std::shared_ptr<base::FileBody> file;
};

// Whether a file of this name is a page that gets the bridge script.
bool isPage(std::string_view name) { return mimeOf(name).starts_with("text/html"); }

// Pages as served (the bridge script put in), while their files stay as
// they were; every other file is sent as it is on disk at the request.
constexpr size_t kKeptBytes = size_t{64} << 20;
constexpr size_t kKeptLargest = size_t{4} << 20;
base::KeptFiles& keptPages() {
  static base::KeptFiles kept(kKeptBytes, kKeptLargest);
  return kept;
}

// The answer's body from the open file `f`: a page with `insert()` in
// place (kept, or read and then kept), any other file handed over open to
// be sent as it is (`f` gives it up). None when it is no regular file or
// cannot be read.
template <typename Insert>
std::optional<AppFile> fileAnswer(std::string name, OwnedFd& f, const struct stat& st,
                                  Insert insert) {
  AppFile found;
  found.name = std::move(name);
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  if (!isPage(found.name)) {
    found.file = std::make_shared<base::FileBody>(std::exchange(f.fd, -1),
                                                  static_cast<uint64_t>(st.st_size));
    return found;
  }
  std::string text = insert();
  auto& kept = keptPages();
  if (auto body = kept.find(st, text)) {
    found.file = std::move(body);
    return found;
  }
  auto bytes = base::readRegularFd(f.fd, st, kServeLimit, text.size());
  if (!bytes) return std::nullopt;
  // Bytes the stat did not foretell (a file written meanwhile) are not kept.
  bool asStated = bytes->size() == static_cast<size_t>(st.st_size) + text.size();
  placeShim(*bytes, text);
  if (asStated) found.file = kept.keep(st, text, *bytes);
  if (!found.file) found.bytes = std::move(*bytes);
  return found;
}

// Whether an open refused with `err` means the file is not there: no link
// was met on the way (those refuse with ELOOP or EXDEV), so the step-by-step
// walk could only find the same.
bool notThere(int err) { return err == ENOENT || err == ENOTDIR; }

// A file found not there, for an answer that says so: vouched for by the
// watch when a look after the token still finds nothing (and the watch sees
// from the app's folder down to it), else the answer is not to be kept.
thread_local bool tAbsent = false;
const char kAbsentOwner = 0;
void noteAbsent(base::InsideOpener& inside, const std::string& folder, const std::string& name) {
  tAbsent = true;
  base::FileWatch* watch = base::FileWatch::here();
  if (watch && name != "." && std::count(name.begin(), name.end(), '/') < base::FileWatch::kLevels) {
    std::string at = folder + "/" + name;
    if (auto token = watch->token(at)) {
      OwnedFd again(inside.open(name, kReadFlags));
      if (again.fd < 0 && notThere(errno)) {
        watch->remember(&kAbsentOwner, at, *token, 1);
        return;
      }
    }
  }
  base::FileWatch::unwatched();
}

// The common case in a few system calls: the path, or its folder's
// index.html, opened inside the app's folder and read; a page comes back
// with `insert()` already in place. None when the kernel refuses or anything
// fails, with `missing` set when the file is simply not there; else jail
// finds the exact answer (the refusal of a path that leaves the folder, or a
// link that leads back in).
template <typename Insert>
std::optional<AppFile> readInside(const std::string& folder, const std::string& path,
                                  Insert insert, bool& missing) {
  missing = false;
  auto rel = base::insidePath(path);
  if (!rel) return std::nullopt;
  std::string name = *rel;
  // A page this thread served, named as it stands and no deeper than the
  // watch sees from the app's folder down: sent again with no open while
  // nothing on the way to it changed.
  auto& kept = keptPages();
  std::optional<std::string> text;
  auto textOnce = [&] {
    if (!text) text = insert();
    return *text;
  };
  std::string at;
  std::optional<base::FileWatch::Token> token;
  if (name != "." && isPage(name) && std::count(name.begin(), name.end(), '/') < base::FileWatch::kLevels) {
    at = folder + "/" + name;
    if (auto body = kept.findAt(at, textOnce())) return AppFile{std::move(name), {}, std::move(body)};
    token = kept.watchAt(at);
  }
  base::InsideOpener inside(folder);
  OwnedFd f(inside.open(name, kReadFlags));
  struct stat st{};
  if (f.fd < 0) missing = notThere(errno);
  if (missing) noteAbsent(inside, folder, name);
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0) return std::nullopt;
  if (!S_ISDIR(st.st_mode)) {
    auto found = fileAnswer(std::move(name), f, st, textOnce);
    if (found && found->file && token) kept.keptAt(at, *text, *token, found->file);
    return found;
  }
  name = name == "." ? "index.html" : name + "/index.html";
  OwnedFd index(inside.open(name, kReadFlags));
  if (index.fd < 0) missing = notThere(errno);
  if (missing) noteAbsent(inside, folder, name);
  if (index.fd < 0 || ::fstat(index.fd, &st) != 0) return std::nullopt;
  return fileAnswer(std::move(name), index, st, textOnce);
}

// The alias redirect: the same place in the app under its new id.
Response aliasRedirect(const Request& r, const std::string& from, const std::string& to) {
  std::string under = "/app/" + from;
  std::string rest = r.path.starts_with(under) ? r.path.substr(under.size()) : "";
  if (rest.empty() || rest[0] != '/') rest = "/";
  std::string location = appOrigin(r, to) + "/app/" + to + rest;
  if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
  return base::redirectAnswer(location);
}

// What an old link answers a request that changes something.
Response linkChanged(const Request& r, const std::string& to) {
  return base::plainAnswer(404, "this app's link changed to " + appOrigin(r, to) + "/app/" + to + "/");
}

// A font of the kit: a bare ".woff2" name (the licence texts beside the
// fonts are not served).
bool kitFont(std::string_view name) {
  return name.ends_with(".woff2") && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos;
}

// serveApp with the neighbour hooks the request already holds.
Response serveAppWith(Desk& d, const Request& r, const std::string& rest,
                      const ServingNeighbours& nb) {
  std::string decoded = base::urlDecode(rest, false);
  size_t slash = decoded.find('/');
  std::string id = decoded.substr(0, slash);
  std::string path = slash == std::string::npos ? "" : decoded.substr(slash + 1);
  auto a = app(d.dirs(), id, AppFacts::served);
  if (!a && a.error().is(base::ErrorKind::notFound)) {
    if (auto moved = movedAppAnswer(d, r, id)) return std::move(*moved);
  }
  if (!a) return base::plainAnswer(404, a.error().message());
  if (path.empty()) {
    if (!r.path.ends_with("/")) return base::redirectAnswer(r.path + "/");
    path = a->entry;
  }

  std::string folder = a->dir;
  bool ownFolder = true;
  if (KeptPath kept = wasRoot(id, path); kept.version) {
    // The kept versions are listed from their folder, not through the watch.
    base::FileWatch::unwatched();
    if (!kept.kept) return base::plainAnswer(404, "that version is not kept any more");
    folder = kept.folder;
    path = kept.rest.empty() ? a->entry : kept.rest;
    ownFolder = false;
  }
  // A NUL would cut the name short at the system call.
  if (!base::checkNoNUL(path)) return base::plainAnswer(404, "no such file");

  const Kit kit = a->kit == 1 ? Kit::yes : Kit::no;
  auto insert = [&] {
    return shimText(kit, ownFolder && nb.buildButtonTag ? nb.buildButtonTag(d, r, *a) : "");
  };
  bool missing = false;
  auto found = readInside(folder, path, insert, missing);
  if (!found && missing) return base::plainAnswer(404, "no such file");
  tAbsent = false;
  if (!found) {
    base::FileWatch::unwatched();
    // jail also follows links inside the folder: a file whose real place is
    // outside the app's folder is refused like a path that climbs out.
    auto file = base::jail(folder, path);
    if (!file) return base::plainAnswer(400, file.error().message());
    if (base::isDir(*file)) {
      file = base::jail(folder, path + (path.ends_with("/") ? "" : "/") + "index.html");
      if (!file) return base::plainAnswer(400, file.error().message());
    }
    OwnedFd f(::open(file->c_str(), kReadFlags));
    struct stat st{};
    if (f.fd >= 0 && ::fstat(f.fd, &st) == 0) found = fileAnswer(*file, f, st, insert);
    if (!found) return base::plainAnswer(404, "no such file");
  }

  Response w;
  w.headers.reserve(3);  // the policy comes next
  w.headers.emplace_back("content-type", mimeOf(found->name));
  w.headers.emplace_back("cache-control", "no-store");
  w.body = std::move(found->bytes);
  w.file = std::move(found->file);
  return w;
}

Response appHostRoutes(Desk& d, const Request& r, const std::string& id,
                       const ServingNeighbours& nb) {
  const std::string& p = r.path;
  const std::string& m = r.method;
  // Plans and the machines' settings are the person's alone: no app, and no
  // AI working inside one, may see or answer them.
  if (p == "/plan" || p == "/api/plans" || p.starts_with("/api/plans/") || p == "/api/computer") {
    return base::plainAnswer(403, "refused");
  }
  if (nb.aliases) {
    auto table = nb.aliases(d);
    auto it = table.find(id);
    if (it != table.end() && !it->second.empty() && !app(d.dirs(), id)) {
      const std::string& to = it->second;
      if (m != "GET" && m != "HEAD") {
        return linkChanged(r, to);
      }
      std::string under = "/app/" + id;
      if (p != "/" && p != "/app" && p != under && !p.starts_with(under + "/")) {
        return base::plainAnswer(404, "not found");
      }
      return aliasRedirect(r, id, to);
    }
  }
  if (p == "/" || p == "/app" || p == "/app/") return base::redirectAnswer("/app/" + id + "/");
  if (p == "/ostrel-shim.js") return serveEmbedded("assets/ostrel-shim.js", &r);
  if (p == "/tessary-build-button.js") return serveEmbedded("assets/tessary-build-button.js", &r);
  if (p == "/kit/1/kit.js" || p == "/kit/1/kit.css") return serveEmbedded("assets" + p, &r);
  if (p.starts_with("/kit/1/fonts/") && kitFont(std::string_view(p).substr(13))) {
    return serveEmbedded("assets" + p, &r);
  }
  if (m == "GET" && p == "/api/plugins") return pluginList(d);
  if (p.starts_with("/app/")) {
    std::string rest = p.substr(5);
    std::string first = rest.substr(0, rest.find('/'));
    if (first == id) return serveAppWith(d, r, rest, nb);
    if (m == "GET" && core::pluginID(first)) return base::redirectAnswer(appOrigin(r, first) + r.target);
    return base::plainAnswer(404, "not found");
  }
  if (m == "POST" && p.starts_with("/bridge/")) {
    auto route = bridgeRoute(p);
    if (!route) return base::plainAnswer(404, "unknown bridge route");
    if (route->first != id) return base::plainAnswer(403, "refused: an app may only use its own bridge");
    return bridge(d, r, id, route->second);
  }
  return base::plainAnswer(404, "not found");
}

}  // namespace

std::pair<std::string_view, std::string_view> hostAndPort(std::string_view hostport) {
  if (!hostport.empty() && hostport[0] == '[') {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return {hostport, ""};
    std::string_view rest = hostport.substr(close + 1);
    return {hostport.substr(1, close - 1), rest.starts_with(":") ? rest.substr(1) : ""};
  }
  auto colon = hostport.rfind(':');
  if (colon == std::string_view::npos || hostport.find(':') != colon) return {hostport, ""};
  return {hostport.substr(0, colon), hostport.substr(colon + 1)};
}

namespace {
std::string_view hostHeader(const Request& r) {
  const std::string* h = r.header("host");
  return h ? std::string_view(*h) : std::string_view();
}
}  // namespace

std::optional<std::string> appHostID(const Request& r) {
  constexpr std::string_view kLocal = ".localhost";
  std::string_view host = hostAndPort(hostHeader(r)).first;
  if (host.size() < kLocal.size() || !base::equalFoldASCII(host.substr(host.size() - kLocal.size()), kLocal)) {
    return std::nullopt;
  }
  std::string id = base::toLowerASCII(host.substr(0, host.size() - kLocal.size()));
  if (!core::pluginID(id)) return std::nullopt;
  return id;
}

std::string appOrigin(const Request& r, const std::string& id) {
  std::string_view port = hostAndPort(hostHeader(r)).second;
  std::string out = "http://" + id + ".localhost";
  if (!port.empty()) out.append(":").append(port);
  return out;
}

bool browserPage(const Request& r) { return r.header("origin") || r.header("sec-fetch-site"); }

std::string appFrameAncestors(const Request& r) {
  std::string_view port = hostAndPort(hostHeader(r)).second;
  constexpr std::string_view kSelf = "frame-ancestors 'self' http://127.0.0.1";
  constexpr std::string_view kLocal = " http://localhost";
  constexpr std::string_view kExtension = " chrome-extension:";
  std::string out;
  out.reserve(kSelf.size() + kLocal.size() + 2 * (port.size() + 1) + 16 + kExtension.size());
  out.append(kSelf);
  if (!port.empty()) out.append(":").append(port);
  out.append(kLocal);
  if (!port.empty()) out.append(":").append(port);
  out.append(kWindowPageOrigins).append(kExtension);
  return out;
}

std::string_view mimeOf(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"js", "text/javascript; charset=utf-8"},  {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},        {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},       {"json", "application/json; charset=utf-8"},
      {"md", "text/plain; charset=utf-8"},       {"py", "text/plain; charset=utf-8"},
      {"txt", "text/plain; charset=utf-8"},      {"svg", "image/svg+xml"},
      {"png", "image/png"},                      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},                    {"gif", "image/gif"},
      {"webp", "image/webp"},                    {"ico", "image/x-icon"},
      {"pdf", "application/pdf"},                {"wasm", "application/wasm"},
      {"mp3", "audio/mpeg"},                     {"mp4", "video/mp4"},
      {"woff", "font/woff"},                     {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
  };
  constexpr std::string_view kOther = "application/octet-stream";
  size_t slash = name.find_last_of("/\\");
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return kOther;
  std::string_view ext = last.substr(dot + 1);
  for (const auto& [known, type] : kTypes) {
    if (base::equalFoldASCII(ext, known)) return type;
  }
  return kOther;
}

std::string shimText(Kit kit, std::string_view extra) {
  static const std::string kBridge = "<script>window.OSTREL_SHARE_API=" + base::jsonString(kShareAPI) +
                                     "</script><script src=\"/ostrel-shim.js\"></script>";
  std::string insert = kBridge;
  if (kit == Kit::yes) {
    insert += "<link rel=\"stylesheet\" href=\"/kit/1/kit.css\"><script src=\"/kit/1/kit.js\"></script>";
  }
  insert += extra;
  return insert;
}

size_t shimPlace(std::string_view page) {
  size_t at = endOfTag(page, "<head");
  if (at == std::string_view::npos) at = endOfTag(page, "<html");
  return at == std::string_view::npos ? 0 : at;
}

std::string injectShimText(std::string_view page, std::string_view insert) {
  size_t at = shimPlace(page);
  std::string out;
  out.reserve(page.size() + insert.size());
  out.append(page.substr(0, at));
  out.append(insert);
  out.append(page.substr(at));
  return out;
}

void placeShim(std::string& buffer, std::string_view insert) {
  size_t room = insert.size();
  size_t at = shimPlace(std::string_view(buffer).substr(room));
  // Only the page's few bytes before the place move; the rest stays.
  std::memmove(buffer.data(), buffer.data() + room, at);
  std::memcpy(buffer.data() + at, insert.data(), room);
}

std::string injectShim(std::string_view page, Kit kit, std::string_view extra) {
  return injectShimText(page, shimText(kit, extra));
}

KeptPath wasRoot(const std::string& id, const std::string& path) {
  KeptPath k;
  k.rest = path;
  if (!path.starts_with("~was/")) return k;
  k.version = true;
  std::string after = path.substr(5);
  size_t slash = after.find('/');
  std::string version = after.substr(0, slash);
  k.rest = slash == std::string::npos ? "" : after.substr(slash + 1);
  auto kept = snapshots(id);
  if (version.empty() || std::find(kept.begin(), kept.end(), version) == kept.end()) return k;
  k.kept = true;
  k.folder = histDir(id) + "/" + version;
  return k;
}

namespace {

// Pages answered on this I/O thread lately, each with what it was made
// from (the app's record, its link table, its settings, the page itself:
// values kept through the thread's file watch): the same request again,
// while all of them hold, gets the same answer without looking anything up.
// The request is the whole key, its headers and all, so whatever the answer
// reads of it is in there; what an app page is made from must be such kept
// values or the request (the caches say when they gave anything else).
struct KeptAnswer {
  std::vector<base::FileWatch::Use> uses;
  uint64_t forgets = 0;
  Response answer;  // without its body:
  // held by the kept pages (kept_files.h), which alone decide how many stay
  std::weak_ptr<base::FileBody> body;
  bool file = false;  // the answer has that body
};
constexpr size_t kMostKeptAnswers = 256;
thread_local std::unordered_map<std::string, KeptAnswer> tKeptAnswers;

const std::string& answerKey(const Desk& d, const Request& r) {
  thread_local std::string key;
  const Desk* desk = &d;
  key.assign(reinterpret_cast<const char*>(&desk), sizeof desk);
  key.append(r.method).append(1, '\0').append(r.target).append(1, '\0');
  for (const auto& [name, value] : r.headers) key.append(name).append(1, ':').append(value).append(1, '\n');
  return key;
}

// Only a page answered whole from a body that can never change, or the
// answer that a file is not there.
bool keepable(const Response& w) {
  if (w.later || w.stream || w.close) return false;
  if (tAbsent) return w.status == 404 && !w.file;
  return w.status == 200 && w.body.empty() && w.file && w.file->sealed;
}

Response appHostAnswer(Desk& d, const Request& r, const std::string& id, const ServingNeighbours& nb) {
  Response w = appHostRoutes(d, r, id, nb);
  if (w.later) {
    base::finishAnswer(w, [policy = appFrameAncestors(r)](Response& x) {
      x.setHeader("content-security-policy", policy);
    });
  } else {
    w.setHeader("content-security-policy", appFrameAncestors(r));
  }
  return w;
}

}  // namespace

Response serveAppHost(Desk& d, const Request& r, const std::string& id) {
  const auto& nb = servingNeighbours();
  if (isTeamAppID(id)) {
    if (nb.serveTeamHost) return nb.serveTeamHost(d, r, id);
    return base::plainAnswer(501, "team apps are not part of this build yet");
  }
  base::FileWatch* watch = base::FileWatch::here();
  if (!watch || (r.method != "GET" && r.method != "HEAD")) return appHostAnswer(d, r, id, nb);
  const std::string& key = answerKey(d, r);
  if (auto it = tKeptAnswers.find(key); it != tKeptAnswers.end()) {
    auto body = it->second.body.lock();
    if ((body || !it->second.file) && watch->stillHold(it->second.uses, it->second.forgets)) {
      Response w = it->second.answer;
      w.file = std::move(body);
      return w;
    }
    tKeptAnswers.erase(it);
  }
  base::FileWatch::Record record;
  tAbsent = false;
  Response w = appHostAnswer(d, r, id, nb);
  if (keepable(w) && record.whole()) {
    if (tKeptAnswers.size() >= kMostKeptAnswers) tKeptAnswers.clear();
    // The key is this thread's buffer: the making may have used it since.
    KeptAnswer& kept = tKeptAnswers[answerKey(d, r)];
    kept = KeptAnswer{record.uses(), record.forgets(), w, w.file, w.file != nullptr};
    kept.answer.file.reset();
  }
  return w;
}

std::optional<Response> movedAppAnswer(Desk& d, const Request& r, const std::string& id) {
  const auto& nb = servingNeighbours();
  if (!nb.aliases) return std::nullopt;
  auto table = nb.aliases(d);
  auto it = table.find(id);
  if (it == table.end() || it->second.empty() || app(d.dirs(), id, AppFacts::inUse)) return std::nullopt;
  if (r.method != "GET" && r.method != "HEAD") return linkChanged(r, it->second);
  return aliasRedirect(r, id, it->second);
}

Response serveApp(Desk& d, const Request& r, const std::string& rest) {
  return serveAppWith(d, r, rest, servingNeighbours());
}

namespace {

// A tag per embedded file, made once: the bytes never change while the
// program runs, so a browser that holds them is told 304 and keeps its copy,
// and the scripts it compiled from it.
const std::string& embeddedTag(std::string_view bytes) {
  static std::mutex mu;
  static std::unordered_map<const char*, std::string> tags;
  std::lock_guard lock(mu);
  auto& tag = tags[bytes.data()];
  if (tag.empty()) tag = "\"" + base::sha256Hex(bytes).substr(0, 32) + "\"";
  return tag;
}

// If-None-Match: "*", or a list of tags, weak ones too.
bool holdsTag(std::string_view ifNoneMatch, std::string_view tag) {
  for (const auto& part : base::split(ifNoneMatch, ",")) {
    std::string_view item = base::trimSpace(part);
    if (item.starts_with("W/")) item.remove_prefix(2);
    if (item == "*" || item == tag) return true;
  }
  return false;
}

}  // namespace

Response serveEmbedded(std::string path, const Request* request) {
  if (path.ends_with("/") || path == "assets/desk") {
    if (path.ends_with("/")) path.pop_back();
    path += "/index.html";
  }
  for (const auto& element : base::split(path, "/")) {
    if (element.empty() || element == "..") return base::plainAnswer(404, "not found");
  }
  auto file = base::embeddedFile(path);
  if (!file) return base::plainAnswer(404, "not found");
  Response w;
  const std::string& tag = embeddedTag(*file);
  w.setHeader("etag", tag);
  w.setHeader("cache-control", "no-cache");
  w.setHeader("content-type", mimeOf(path));
  if (path.starts_with("assets/desk/viewer/")) {
    w.setHeader("access-control-allow-origin", "*");
    // Scripts only from the viewer's own files: the diagram renderer is
    // carried with them, and a frame a document draws inherits this policy.
    if (path.ends_with(".html")) w.setHeader("content-security-policy", kViewerPolicy);
  }
  // A 304 carries the same headers: the browser lays them over its copy.
  if (request && holdsTag(request->headerOr("if-none-match"), tag)) {
    w.status = 304;
    return w;
  }
  w.body = std::string(*file);
  return w;
}

void setServingNeighbours(ServingNeighbours n) {
  servingNeighboursSlot().set(std::move(n));
  // Pages kept were made with the hooks before.
  base::FileWatch::forgotten();
}

}  // namespace tessary::apphost
