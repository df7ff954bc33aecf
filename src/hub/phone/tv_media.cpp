#include "hub/phone/tv_media.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>

#include "base/net/http_server.h"
#include "base/net/http_large.h"
#include "base/sys/clock.h"
#include "base/sys/files.h"
#include "base/sys/log.h"
#include "base/text/encoding.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/builder/router.h"
#include "hub/core/dirs.h"
#include "hub/phone/tvs.h"

namespace tessary::phone {
namespace {

constexpr size_t kCopyPiece = 1 << 20;
constexpr auto kHeaderWait = std::chrono::seconds(10);
constexpr const char* kNotFound = "404 page not found";
constexpr const char* kNotVideo = "a video file (.mp4, .webm, .mov, .m4v, .mkv)";
constexpr const char* kNotWhole = "the video did not arrive whole (empty or too large)";

struct VideoType {
  std::string_view ext, mime;
};
// Lookups compare exactly, so extensions stand here in lower case with their dot. A new one must
// also fit servedName, at most five letters or digits after the dot, or its uploads would be
// stored and then refused.
constexpr VideoType kVideoTypes[] = {
    {".mp4", "video/mp4"},        {".m4v", "video/x-m4v"},        {".webm", "video/webm"},
    {".mov", "video/quicktime"}, {".mkv", "video/x-matroska"}, {".ogv", "video/ogg"},
};

// The lock guards both members. An empty address means the server has not started; an empty home
// means the system lookup is used.
struct Media {
  std::mutex mu;
  std::string address;
  std::function<base::Result<std::string>()> home;
};
Media& media() {
  static Media m;
  return m;
}

// Atomic because uploads read it without taking the media lock.
std::atomic<uint64_t> videoMax{kVideoMax};

std::string mediaDir() { return core::DataDir() + "/tv-media"; }

bool videoExtOK(std::string_view ext) {
  for (const auto& t : kVideoTypes) {
    if (t.ext == ext) return true;
  }
  return false;
}

std::string_view mimeOfName(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    for (const auto& t : kVideoTypes) {
      if (t.ext == name.substr(dot)) return t.mime;
    }
  }
  return "application/octet-stream";
}

// ^[0-9a-f]{32}(\.[a-z0-9]{1,5})?$
bool servedName(std::string_view name) {
  // Nothing but hex digits, one dot and a short extension gets through, so a name cannot hold a
  // slash or ".." and lead out of the media folder. The limit of 6 counts the dot plus five
  // characters.
  if (name.size() < 32) return false;
  for (char c : name.substr(0, 32)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  std::string_view rest = name.substr(32);
  if (rest.empty()) return true;
  if (rest[0] != '.' || rest.size() < 2 || rest.size() > 6) return false;
  for (char c : rest.substr(1)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// Takes the address in host byte order. The middle test compares the top 12 bits: 172.20.x.x gives
// 172 * 16 + 1 = 2753 and matches, while 172.32.x.x gives 2754 and does not.
bool privateV4(uint32_t a) {
  return (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1) || (a >> 16) == ((192u << 8) | 168);
}

base::Result<std::string> systemHomeAddress() {
  constexpr const char* kNoNetwork = "this computer has no network";
  constexpr const char* kNotHome = "this computer is not on a home network (a private address) the TV can reach";
  // Connecting a UDP socket sends nothing: the system only picks the
  // address it would send from.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail(kNoNetwork);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  ::inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // The local address is filled in only once connect has chosen a route, so getsockname must come
  // second.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0;
  ::close(fd);
  if (!ok) return base::fail(kNoNetwork);
  in_addr v4 = local.sin_addr;
  if (!privateV4(ntohl(v4.s_addr))) return base::fail(kNotHome);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &v4, text, sizeof text);
  return std::string(text);
}

std::string httpDate(time_t t) {
  tm g{};
  ::gmtime_r(&t, &g);
  char out[64];
  std::strftime(out, sizeof out, "%a, %d %b %Y %H:%M:%S GMT", &g);
  return out;
}

// Accepts just the form httpDate writes, with nothing after it. Any other date gives nullopt, and
// the caller then serves the file as if no condition had been sent.
std::optional<time_t> parseHTTPDate(const std::string& s) {
  tm g{};
  const char* end = ::strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &g);
  if (!end || *end) return std::nullopt;
  return ::timegm(&g);
}

struct ByteRange {
  uint64_t from, length;
};

// One range of "bytes=a-b", "bytes=a-" or "bytes=-n" within `size`. None
// means: serve the whole file (no range, or several); unsatisfiable sets
// `bad`.
std::optional<ByteRange> parseRange(const std::string& header, uint64_t size, bool& bad) {
  bad = false;
  if (!header.starts_with("bytes=")) return std::nullopt;
  std::string spec(base::trimSpace(header.substr(6)));
  if (spec.find(',') != std::string::npos) return std::nullopt;
  size_t dash = spec.find('-');
  if (dash == std::string::npos) {
    bad = true;
    return std::nullopt;
  }
  auto number = [](std::string_view t, uint64_t& out) {
    // Nineteen digits at most, since the largest such number still fits in 64 bits; a twentieth
    // could overflow.
    if (t.empty() || t.size() > 19) return false;
    out = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return false;
      out = out * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
  };
  std::string_view a = base::trimSpace(std::string_view(spec).substr(0, dash));
  std::string_view b = base::trimSpace(std::string_view(spec).substr(dash + 1));
  uint64_t first = 0, last = 0;
  // The suffix form counts from the end: with size 1000, "bytes=-200" gives from 800, length 200,
  // and "bytes=-5000" is cut to the whole file.
  if (a.empty()) {
    if (!number(b, last) || last == 0 || size == 0) {
      bad = true;
      return std::nullopt;
    }
    uint64_t n = std::min(last, size);
    return ByteRange{size - n, n};
  }
  // An empty file always ends here, as any first is >= 0, so size - 1 below cannot wrap around.
  if (!number(a, first) || first >= size) {
    bad = true;
    return std::nullopt;
  }
  if (b.empty()) return ByteRange{first, size - first};
  if (!number(b, last) || last < first) {
    bad = true;
    return std::nullopt;
  }
  // An end past the file is cut, not refused: with size 1000, "bytes=900-4999" becomes last 999
  // and length 100.
  last = std::min(last, size - 1);
  return ByteRange{first, last - first + 1};
}

base::Response notFound() { return base::plainAnswer(404, kNotFound); }

}  // namespace

std::string videoExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  // A dot in a folder name is not an extension: "clips.old/movie" gives an empty result.
  if (name.find_first_of("/\\", dot) != std::string_view::npos) return "";
  return base::toLowerASCII(name.substr(dot));
}

base::Result<std::string> homeAddress() {
  std::function<base::Result<std::string>()> fn;
  {
    // The hook is copied under the lock and called after it is released, so a slow lookup does not
    // hold up other threads.
    std::lock_guard lock(media().mu);
    fn = media().home;
  }
  return fn ? fn() : systemHomeAddress();
}

base::Response tvMediaAnswer(const base::Request& r) {
  if (!r.path.starts_with("/tv/")) return notFound();
  std::string name = r.path.substr(4);
  if (!servedName(name) || (r.method != "GET" && r.method != "HEAD")) return notFound();
  std::string path = mediaDir() + "/" + name;
  int fd = ::open(path.c_str(), base::kRegularReadFlags);
  if (fd < 0) return notFound();
  // The descriptor goes to the FileBody before the checks, which is why the early returns below do
  // not close it. The size stays 0 until the part to send is known.
  auto owned = std::make_shared<base::FileBody>(fd, 0);
  struct ::stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return notFound();
  int64_t modifiedMs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  // Age is checked here as well because the sweep runs only on uploads, so an expired file may
  // still lie in the folder.
  if (base::nowMs() - modifiedMs > kVideoKeepMs) return notFound();
  // A descriptor opened without blocking reads like any other for a file.
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

  auto size = static_cast<uint64_t>(st.st_size);
  std::string modified = httpDate(st.st_mtim.tv_sec);
  base::Response w;
  w.setHeader("cache-control", "no-store");
  w.setHeader("accept-ranges", "bytes");
  w.setHeader("last-modified", modified);
  w.setHeader("content-type", std::string(mimeOfName(name)));
  if (auto since = r.header("if-modified-since")) {
    auto t = parseHTTPDate(*since);
    // Compared in whole seconds, because the date sent as last-modified carries no fraction.
    if (t && st.st_mtim.tv_sec <= *t) {
      w.status = 304;
      return w;
    }
  }
  std::string range = r.headerOr("range");
  // The condition must equal our last-modified text exactly. Otherwise the range is dropped and
  // the whole file goes out, so the TV does not join pieces of different versions.
  if (auto ifRange = r.header("if-range"); ifRange && *ifRange != modified) range.clear();
  bool bad = false;
  auto part = range.empty() ? std::nullopt : parseRange(range, size, bad);
  if (bad) {
    // Replaces the video content type set above, as the body is now a line of text.
    w.status = 416;
    w.setHeader("content-range", base::format("bytes */%d", static_cast<int64_t>(size)));
    w.setHeader("content-type", "text/plain; charset=utf-8");
    w.body = "invalid range: failed to overlap\n";
    return w;
  }
  owned->size = size;
  if (part) {
    // The end in the header is inclusive: from 800 with length 200 of 1000 reads "bytes
    // 800-999/1000".
    base::sendFileFrom(*owned, part->from);
    w.status = 206;
    owned->size = part->length;
    w.setHeader("content-range",
                base::format("bytes %d-%d/%d", static_cast<int64_t>(part->from),
                             static_cast<int64_t>(part->from + part->length - 1), static_cast<int64_t>(size)));
  }
  w.file = std::move(owned);
  return w;
}

base::Result<std::string> tvMediaServe() {
  auto& m = media();
  // Held through the whole start, so two first uploads cannot start two servers. A failure leaves
  // the address empty and the next upload tries again.
  std::lock_guard lock(m.mu);
  if (!m.address.empty()) return m.address;
  // Repeats the choice homeAddress makes instead of calling it, since that would take the same
  // non-recursive lock again and deadlock.
  std::string home = TRY(m.home ? m.home() : systemHomeAddress());
  base::ServerOptions opts;
  opts.name = "tv";
  // Binds to the home address alone, and port 0 lets the system pick a free port, which is read
  // back after listening.
  opts.binds = {home + ":0"};
  opts.headerTimeout = kHeaderWait;
  opts.ioThreads = 2;
  auto server = TRY(base::HttpServer::listen(std::move(opts)));
  int port = server->ports().at(0);
  base::HttpHandlers handlers;
  handlers.route = [](const base::Request&) {
    base::RouteInfo info;
    info.maxBody = 0;
    // A file answer never waits on anything but this computer's disk.
    info.inlineHandler = true;
    return info;
  };
  handlers.handle = tvMediaAnswer;
  server->start(std::move(handlers));
  // It serves until the program ends.
  (void)server.release();
  // Set last, so a non-empty address means the server has been started.
  m.address = home + ":" + std::to_string(port);
  base::Logf("tv: serving videos for the TVs at http://%s/tv/…", m.address);
  return m.address;
}

void tvMediaSweep() {
  std::string dir = mediaDir();
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  int64_t now = base::nowMs();
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct ::stat st {};
    // Judges a symbolic link by its own age, not its target's. A file still being uploaded stays
    // young because each write renews its time.
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    int64_t modifiedMs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    if (now - modifiedMs > kVideoKeepMs) (void)::unlinkat(::dirfd(d), name.c_str(), 0);
  }
  ::closedir(d);
}

base::Response tvVideoAPI(apphost::Desk& desk, const base::Request& r) {
  if (r.method != "POST") return builder::errorAnswer(200, "POST the file");
  auto tv = findTV(r.query("tv"));
  if (!tv) return builder::errorAnswer(200, "no such TV");
  std::string ext = videoExtension(r.query("name"));
  if (!videoExtOK(ext)) return builder::errorAnswer(200, kNotVideo);
  auto address = tvMediaServe();
  if (!address) return builder::errorAnswer(200, address.error().message());
  tvMediaSweep();
  std::string dir = mediaDir();
  if (auto made = base::makeDirs(dir, 0700); !made) return builder::errorAnswer(200, made.error().message());
  const uint64_t cap = videoMax.load();
  // A length declared past the cap is refused before a byte is written.
  if (r.contentLength && *r.contentLength > cap) return builder::errorAnswer(200, kNotWhole);

  std::string name = base::randHex(16) + ext;
  std::string path = dir + "/" + name;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return builder::errorAnswer(200, std::strerror(errno));
  uint64_t total = 0;
  std::string copyError;
  auto put = [&](const char* data, size_t n) {
    while (n > 0) {
      ssize_t k = ::write(fd, data, n);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) {
        copyError = base::format("write %s: %s", path, std::strerror(errno));
        return false;
      }
      data += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  };
  if (auto reader = base::pulledBody(r)) {
    std::vector<char> piece(kCopyPiece);
    while (total <= cap) {
      // At most cap + 1 bytes are read: one past the cap is enough to know.
      size_t want = static_cast<size_t>(std::min<uint64_t>(piece.size(), cap + 1 - total));
      auto got = reader->read(piece.data(), want);
      if (!got) {
        copyError = got.error().message();
        break;
      }
      if (*got == 0) break;
      total += *got;
      if (total > cap) break;
      if (!put(piece.data(), *got)) break;
    }
  } else if (r.bodyTooLarge) {
    total = cap + 1;
  } else {
    total = r.body.size();
    if (total <= cap) (void)put(r.body.data(), r.body.size());
  }
  if (::close(fd) != 0 && copyError.empty()) copyError = std::strerror(errno);
  if (!copyError.empty() || total == 0 || total > cap) {
    ::unlink(path.c_str());
    return builder::errorAnswer(
        200, base::format("the video did not arrive whole (%s)", copyError.empty() ? "empty or too large" : copyError));
  }
  std::string url = "http://" + *address + "/tv/" + name;
  // The video took its time: the TV as it is paired now gets its address.
  bool paired = false;
  auto sent = tvSendTo(tv->ID, [&](const TVRecord& now) {
    paired = true;
    return tvPost(now, base::json{{"kind", "video"}, {"url", url}}, desk.cfg());
  });
  if (!sent) {
    // Forgotten meanwhile: no one will ask for the file.
    if (!paired) ::unlink(path.c_str());
    return builder::errorAnswer(200, sent.error().message());
  }
  base::Logf("tv: a %d MB video from this computer on %s", static_cast<int64_t>(total / 1'048'576), tv->Name);
  return builder::okAnswer({{"url", url}});
}

namespace detail {
void setHomeAddress(std::function<base::Result<std::string>()> fn) {
  std::lock_guard lock(media().mu);
  media().home = std::move(fn);
}
// Applies from the next upload on.
void setVideoMax(uint64_t max) { videoMax = max == 0 ? kVideoMax : max; }
}  // namespace detail

}  // namespace tessary::phone
