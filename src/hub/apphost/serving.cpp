#include "hub/apphost/serving.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>

#include "hub/apphost/app.h"
#include "hub/apphost/app_list.h"
#include "hub/apphost/bridge.h"
#include "hub/apphost/desk.h"
#include "hub/core/dirs.h"
#include "hub/core/embedded.h"
#include "hub/core/files.h"
#include "hub/core/jail.h"
#include "hub/core/json.h"
#include "hub/core/text.h"

namespace tessary::apphost {
namespace {

using core::Request;
using core::Response;

std::mutex neighboursMu;
std::shared_ptr<const ServingNeighbours>& neighboursSlot() {
  static std::shared_ptr<const ServingNeighbours> slot = std::make_shared<ServingNeighbours>();
  return slot;
}

std::shared_ptr<const ServingNeighbours> neighbours() {
  std::lock_guard lock(neighboursMu);
  return neighboursSlot();
}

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

// O_NONBLOCK: opening a FIFO must not wait for a writer on the I/O thread.
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// The whole of a regular file; anything else (a folder, a FIFO, a device)
// is none, so a read can never wait. A size of 0 may still hide bytes
// (files that the kernel makes up): read to the end then.
std::optional<std::string> readRegular(int fd, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  std::string out;
  size_t want = static_cast<size_t>(st.st_size);
  size_t have = 0;
  bool toEnd = want == 0;
  if (toEnd) want = 4096;
  while (true) {
    if (have == want) {
      if (!toEnd) break;
      want *= 2;
    }
    // Filled by read() at once: no zeroing of bytes about to be overwritten.
    ssize_t n = 0;
    out.resize_and_overwrite(want, [&](char* p, size_t) {
      n = ::read(fd, p + have, want - have);
      return have + static_cast<size_t>(std::max<ssize_t>(n, 0));
    });
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;  // shorter than it was a moment ago
    have += static_cast<size_t>(n);
  }
  out.resize(have);
  return out;
}

std::optional<std::string> readRegularAt(const std::string& path) {
  OwnedFd f(::open(path.c_str(), kReadFlags));
  struct stat st{};
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0) return std::nullopt;
  return readRegular(f.fd, st);
}

// The path inside an app as jail reads it ("\" separates too, leading
// separators are dropped), cleaned; none when it climbs out.
std::optional<std::string> insidePath(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  size_t lead = path.find_first_not_of('/');
  std::string clean = core::cleanPath(lead == std::string::npos ? "" : path.substr(lead));
  if (clean == ".." || clean.starts_with("../")) return std::nullopt;
  return clean;
}

int openat2With(int dir, const std::string& path, uint64_t resolve) {
  open_how how{};
  how.flags = kReadFlags;
  how.resolve = resolve;
  return static_cast<int>(::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how));
}

// Opens paths inside a folder so that no link or ".." leads out of it. The
// common case takes one call: the whole path, with no link anywhere on it.
// When a link is on the way, the folder is opened and the kernel resolves
// the path beneath it, following links but refusing any that leads out (and
// any absolute link, even one that leads back in).
class InsideOpener {
 public:
  explicit InsideOpener(const std::string& folder) : folder_(folder) {}
  InsideOpener(const InsideOpener&) = delete;
  InsideOpener& operator=(const InsideOpener&) = delete;
  ~InsideOpener() {
    if (dir_ >= 0) ::close(dir_);
  }

  // A descriptor for `rel` (clean, relative), or -1.
  int open(const std::string& rel) {
    if (dir_ < 0) {
      int fd = openat2With(AT_FDCWD, folder_ + "/" + rel, RESOLVE_NO_SYMLINKS);
      if (fd >= 0 || errno != ELOOP) return fd;
      dir_ = ::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (dir_ < 0) return -1;
    }
    return openat2With(dir_, rel, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
  }

 private:
  const std::string& folder_;
  int dir_ = -1;
};

// An app file found and read.
struct AppFile {
  std::string name;  // for its content type
  std::string bytes;
};

// The common case in a few system calls: the path, or its folder's
// index.html, opened inside the app's folder and read. None when the kernel
// refuses or anything fails; jail then finds the exact answer (the refusal
// of a path that leaves the folder, or a link that leads back in).
std::optional<AppFile> readInside(const std::string& folder, const std::string& path) {
  auto rel = insidePath(path);
  if (!rel) return std::nullopt;
  InsideOpener inside(folder);
  AppFile found;
  found.name = *rel;
  OwnedFd f(inside.open(found.name));
  struct stat st{};
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0) return std::nullopt;
  std::optional<std::string> bytes;
  if (S_ISDIR(st.st_mode)) {
    found.name = found.name == "." ? "index.html" : found.name + "/index.html";
    OwnedFd index(inside.open(found.name));
    if (index.fd < 0 || ::fstat(index.fd, &st) != 0) return std::nullopt;
    bytes = readRegular(index.fd, st);
  } else {
    bytes = readRegular(f.fd, st);
  }
  if (!bytes) return std::nullopt;
  found.bytes = std::move(*bytes);
  return found;
}

// The alias redirect: the same place in the app under its new id.
Response aliasRedirect(const Request& r, const std::string& from, const std::string& to) {
  std::string under = "/app/" + from;
  std::string rest = r.path.starts_with(under) ? r.path.substr(under.size()) : "";
  if (rest.empty() || rest[0] != '/') rest = "/";
  std::string location = appOrigin(r, to) + "/app/" + to + rest;
  if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
  return core::redirectAnswer(location);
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
  std::string decoded = core::urlDecode(rest, false);
  size_t slash = decoded.find('/');
  std::string id = decoded.substr(0, slash);
  std::string path = slash == std::string::npos ? "" : decoded.substr(slash + 1);
  auto a = app(d.dirs(), id);
  if (!a) return core::plainAnswer(404, a.error().message());
  if (path.empty()) {
    if (!r.path.ends_with("/")) return core::redirectAnswer(r.path + "/");
    path = a->entry;
  }

  std::string folder = a->dir;
  bool ownFolder = true;
  if (KeptPath kept = wasRoot(id, path); kept.version) {
    if (!kept.kept) return core::plainAnswer(404, "that version is not kept any more");
    folder = kept.folder;
    path = kept.rest.empty() ? a->entry : kept.rest;
    ownFolder = false;
  }
  // A NUL would cut the name short at the system call.
  if (path.find('\0') != std::string::npos) return core::plainAnswer(404, "no such file");

  auto found = readInside(folder, path);
  if (!found) {
    // jail also follows links inside the folder: a file whose real place is
    // outside the app's folder is refused like a path that climbs out.
    auto file = core::jail(folder, path);
    if (!file) return core::plainAnswer(400, file.error().message());
    if (core::isDir(*file)) {
      file = core::jail(folder, path + (path.ends_with("/") ? "" : "/") + "index.html");
      if (!file) return core::plainAnswer(400, file.error().message());
    }
    auto bytes = readRegularAt(*file);
    if (!bytes) return core::plainAnswer(404, "no such file");
    found = AppFile{*file, std::move(*bytes)};
  }

  std::string_view mime = mimeOf(found->name);
  Response w;
  w.headers.reserve(3);  // the policy comes next
  w.headers.emplace_back("content-type", mime);
  w.headers.emplace_back("cache-control", "no-store");
  if (mime.starts_with("text/html")) {
    std::string extra = ownFolder && nb.buildButtonTag ? nb.buildButtonTag(d, r, *a) : "";
    w.body = injectShim(found->bytes, a->kit == 1 ? Kit::yes : Kit::no, extra);
  } else {
    w.body = std::move(found->bytes);
  }
  return w;
}

Response appHostRoutes(Desk& d, const Request& r, const std::string& id,
                       const ServingNeighbours& nb) {
  const std::string& p = r.path;
  const std::string& m = r.method;
  if (nb.aliases) {
    auto table = nb.aliases(d);
    auto it = table.find(id);
    if (it != table.end() && !it->second.empty() && !app(d.dirs(), id)) {
      const std::string& to = it->second;
      if (m != "GET" && m != "HEAD") {
        return core::plainAnswer(404, "this app's link changed to " + appOrigin(r, to) + "/app/" + to + "/");
      }
      std::string under = "/app/" + id;
      if (p != "/" && p != "/app" && p != under && !p.starts_with(under + "/")) {
        return core::plainAnswer(404, "not found");
      }
      return aliasRedirect(r, id, to);
    }
  }
  if (p == "/" || p == "/app" || p == "/app/") return core::redirectAnswer("/app/" + id + "/");
  if (p == "/ostrel-shim.js") return serveEmbedded("assets/ostrel-shim.js");
  if (p == "/tessary-build-button.js") return serveEmbedded("assets/tessary-build-button.js");
  if (p == "/kit/1/kit.js" || p == "/kit/1/kit.css") return serveEmbedded("assets" + p);
  if (p.starts_with("/kit/1/fonts/") && kitFont(std::string_view(p).substr(13))) {
    return serveEmbedded("assets" + p);
  }
  if (m == "GET" && p == "/api/plugins") return pluginList(d);
  if (p.starts_with("/app/")) {
    std::string rest = p.substr(5);
    std::string first = rest.substr(0, rest.find('/'));
    if (first == id) return serveAppWith(d, r, rest, nb);
    if (m == "GET" && core::pluginID(first)) return core::redirectAnswer(appOrigin(r, first) + r.target);
    return core::plainAnswer(404, "not found");
  }
  if (m == "POST" && p.starts_with("/bridge/")) {
    auto route = bridgeRoute(p);
    if (!route) return core::plainAnswer(404, "unknown bridge route");
    if (route->first != id) return core::plainAnswer(403, "refused: an app may only use its own bridge");
    return bridge(d, r, id, route->second);
  }
  return core::plainAnswer(404, "not found");
}

}  // namespace

std::pair<std::string, std::string> hostAndPort(const std::string& hostport) {
  if (!hostport.empty() && hostport[0] == '[') {
    auto close = hostport.find(']');
    if (close == std::string::npos) return {hostport, ""};
    std::string rest = hostport.substr(close + 1);
    return {hostport.substr(1, close - 1), rest.starts_with(":") ? rest.substr(1) : ""};
  }
  auto colon = hostport.rfind(':');
  if (colon == std::string::npos || hostport.find(':') != colon) return {hostport, ""};
  return {hostport.substr(0, colon), hostport.substr(colon + 1)};
}

std::optional<std::string> appHostID(const Request& r) {
  std::string host = core::toLowerASCII(hostAndPort(r.headerOr("host")).first);
  if (!host.ends_with(".localhost")) return std::nullopt;
  std::string id = host.substr(0, host.size() - 10);
  if (!core::pluginID(id)) return std::nullopt;
  return id;
}

std::string appOrigin(const Request& r, const std::string& id) {
  std::string port = hostAndPort(r.headerOr("host")).second;
  return "http://" + id + ".localhost" + (port.empty() ? "" : ":" + port);
}

bool browserPage(const Request& r) { return r.header("origin") || r.header("sec-fetch-site"); }

std::string appFrameAncestors(const Request& r) {
  std::string port = hostAndPort(r.headerOr("host")).second;
  std::string p = port.empty() ? "" : ":" + port;
  return "frame-ancestors 'self' http://127.0.0.1" + p + " http://localhost" + p +
         kWindowPageOrigins + " chrome-extension:";
}

std::string_view mimeOf(std::string_view name) {
  static const std::map<std::string, std::string_view, std::less<>> kTypes = {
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
  auto it = kTypes.find(core::toLowerASCII(last.substr(dot + 1)));
  return it == kTypes.end() ? kOther : it->second;
}

std::string injectShim(std::string_view page, Kit kit, std::string_view extra) {
  static const std::string kBridge = "<script>window.OSTREL_SHARE_API=" + core::jsonString(kShareAPI) +
                                     "</script><script src=\"/ostrel-shim.js\"></script>";
  std::string insert = kBridge;
  if (kit == Kit::yes) {
    insert += "<link rel=\"stylesheet\" href=\"/kit/1/kit.css\"><script src=\"/kit/1/kit.js\"></script>";
  }
  insert += extra;
  size_t at = endOfTag(page, "<head");
  if (at == std::string_view::npos) at = endOfTag(page, "<html");
  if (at == std::string_view::npos) at = 0;
  std::string out;
  out.reserve(page.size() + insert.size());
  out.append(page.substr(0, at));
  out.append(insert);
  out.append(page.substr(at));
  return out;
}

KeptPath wasRoot(const std::string& id, const std::string& path) {
  KeptPath k;
  k.rest = path;
  if (!path.starts_with("~was/")) return k;
  k.version = true;
  std::string after = path.substr(5);
  size_t slash = after.find('/');
  std::string version = after.substr(0, slash);
  auto kept = snapshots(id);
  if (version.empty() || std::find(kept.begin(), kept.end(), version) == kept.end()) return k;
  k.kept = true;
  k.folder = histDir(id) + "/" + version;
  k.rest = slash == std::string::npos ? "" : after.substr(slash + 1);
  return k;
}

Response serveAppHost(Desk& d, const Request& r, const std::string& id) {
  auto nb = neighbours();
  if (isTeamAppID(id)) {
    if (nb->serveTeamHost) return nb->serveTeamHost(d, r, id);
    return core::plainAnswer(501, "team apps are not part of this build yet");
  }
  Response w = appHostRoutes(d, r, id, *nb);
  w.setHeader("content-security-policy", appFrameAncestors(r));
  return w;
}

Response serveApp(Desk& d, const Request& r, const std::string& rest) {
  return serveAppWith(d, r, rest, *neighbours());
}

Response serveEmbedded(std::string path) {
  if (path.ends_with("/") || path == "assets/desk") {
    if (path.ends_with("/")) path.pop_back();
    path += "/index.html";
  }
  for (const auto& element : core::split(path, "/")) {
    if (element.empty() || element == "..") return core::plainAnswer(404, "not found");
  }
  auto file = core::embeddedFile(path);
  if (!file) return core::plainAnswer(404, "not found");
  Response w;
  w.setHeader("content-type", mimeOf(path));
  w.setHeader("cache-control", "no-cache");
  if (path.starts_with("assets/desk/viewer/")) {
    w.setHeader("access-control-allow-origin", "*");
    if (path.ends_with(".html")) {
      w.setHeader("content-security-policy",
                  std::string("sandbox allow-scripts allow-modals; default-src 'none'; script-src "
                              "'self' ") +
                      kPyodideCDN +
                      "; style-src 'self' 'unsafe-inline'; font-src 'self'; img-src data: blob:; "
                      "frame-src data: blob: about:; connect-src 'none'; form-action 'none'; "
                      "base-uri 'none'");
    }
  }
  w.body = std::string(*file);
  return w;
}

void setServingNeighbours(ServingNeighbours n) {
  auto r = std::make_shared<const ServingNeighbours>(std::move(n));
  std::lock_guard lock(neighboursMu);
  neighboursSlot() = std::move(r);
}

}  // namespace tessary::apphost
