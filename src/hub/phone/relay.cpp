#include "hub/phone/relay.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstring>
#include <optional>
#include <thread>

#include "base/net/http_client.h"
#include "base/net/url.h"
#include "base/net/websocket.h"
#include "base/sys/digest.h"
#include "base/sys/files.h"
#include "base/sys/gcm.h"
#include "base/sys/log.h"
#include "base/sys/sys.h"
#include "base/text/encoding.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "base/text/text.h"

namespace tessary::phone {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMessageMax = 24u << 20;
constexpr auto kWriteLimit = 60s;
constexpr auto kLocalTimeout = 15min;
constexpr auto kMaxDelay = 60s;
constexpr auto kCloseLimit = 2s;
constexpr size_t kPiece = 256u << 10;      // a plain body's chunk, at most
constexpr size_t kLineMax = size_t{64} << 20;  // one event line, at most
constexpr size_t kRefusalBytes = 200;
// The seen file: this magic, a tag of the key, then one nonce after another.
constexpr std::string_view kSeenMagic = "tessary-seen";
static_assert(kSeenMagic.size() == base::kGcmNonce, "the head is whole records");
// The most of it read: about 22 million requests. Each nonce read stays in
// memory for the run, so a file grown past this (or swapped for another)
// is left as it is and logged, not taken whole.
constexpr size_t kSeenMostBytes = size_t{256} << 20;
constexpr const char* kUserAgent = "corvane-hub";
constexpr const char* kDecryptFailed = R"({"error":"e2e_decrypt_failed"})";

// An HTTP method is a token.
bool validMethod(std::string_view m) {
  if (m.empty()) return false;
  for (unsigned char c : m) {
    bool tchar = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!tchar) return false;
  }
  return true;
}

// A path the request line can carry as it is.
bool validPath(std::string_view p) {
  if (!p.starts_with('/')) return false;
  for (unsigned char c : p) {
    if (c <= 0x20 || c == 0x7f || c == '#') return false;
  }
  return true;
}

// The seen file's first two records: the magic and the key's tag, which
// tells the key without holding it.
std::string seenHead(std::string_view key) {
  std::string head(kSeenMagic);
  head += base::sha256("tessary relay seen\n" + std::string(key)).substr(0, base::kGcmNonce);
  return head;
}

std::string lengthPrefixed(std::string_view envelope) {
  std::string out;
  out.reserve(4 + envelope.size());
  uint32_t n = static_cast<uint32_t>(envelope.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  out.append(envelope);
  return out;
}

}  // namespace

std::string encodeFrame(const RelayFrame& f) {
  base::ordered_json j = base::ordered_json::object();
  j["t"] = f.t;
  if (!f.id.empty()) j["id"] = f.id;
  if (!f.method.empty()) j["method"] = f.method;
  if (!f.path.empty()) j["path"] = f.path;
  if (!f.headers.empty()) {
    base::ordered_json h = base::ordered_json::object();
    for (const auto& [k, v] : f.headers) h[k] = v;
    j["headers"] = std::move(h);
  }
  if (!f.body.empty()) j["body"] = f.body;
  if (f.status != 0) j["status"] = f.status;
  return base::toJSON(j);
}

base::Result<RelayFrame> decodeFrame(const std::string& text) {
  auto v = base::parseJSON(text);
  if (!v || !v->is_object()) return base::fail("not a frame");
  RelayFrame f;
  auto str = [&](const char* key, std::string& out) -> bool {
    auto it = v->find(key);
    if (it == v->end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!str("t", f.t) || !str("id", f.id) || !str("method", f.method) || !str("path", f.path) ||
      !str("body", f.body)) {
    return base::fail("not a frame");
  }
  if (auto it = v->find("headers"); it != v->end() && !it->is_null()) {
    if (!it->is_object()) return base::fail("not a frame");
    for (const auto& [k, val] : it->items()) {
      if (!val.is_string()) return base::fail("not a frame");
      f.headers[k] = val.get<std::string>();
    }
  }
  if (auto it = v->find("status"); it != v->end() && !it->is_null()) {
    if (!it->is_number_integer()) return base::fail("not a frame");
    f.status = it->get<int>();
  }
  return f;
}

static_assert(NonceSet::kSize == base::kGcmNonce);

bool NonceSet::insert(std::string_view nonce) {
  Slot s{};
  std::copy_n(nonce.data(), std::min(nonce.size(), kSize), s.begin());
  if ((count_ + 1) * 4 > slots_.size() * 3) grow();
  for (size_t i = home(s);; i = (i + 1) & (slots_.size() - 1)) {
    if (!used_[i]) {
      slots_[i] = s;
      used_[i] = true;
      ++count_;
      return true;
    }
    if (slots_[i] == s) return false;
  }
}

size_t NonceSet::home(const Slot& s) const {
  // Nonces are random, and only the key's holders make ones that open:
  // their first bytes, mixed, spread well enough.
  uint64_t h = 0;
  std::memcpy(&h, s.data(), sizeof h);
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return static_cast<size_t>(h) & (slots_.size() - 1);
}

void NonceSet::grow() {
  std::vector<Slot> old = std::move(slots_);
  std::vector<bool> oldUsed = std::move(used_);
  slots_.assign(old.empty() ? 1024 : old.size() * 2, Slot{});
  used_.assign(slots_.size(), false);
  count_ = 0;
  for (size_t i = 0; i < old.size(); ++i) {
    if (oldUsed[i]) (void)insert(std::string_view(old[i].data(), kSize));
  }
}

namespace detail {

EventLines::Fed EventLines::feed(std::string_view piece,
                                 const std::function<bool(std::string_view)>& onLine) {
  // Only the new bytes are searched: what is kept holds no line end.
  size_t from = 0, look = pending_.size();
  pending_.append(piece);
  for (size_t nl; (nl = pending_.find('\n', look)) != std::string::npos; from = look = nl + 1) {
    scanned_ += nl + 1 - look;
    if (!onLine(std::string_view(pending_).substr(from, nl - from))) return Fed::refused;
  }
  scanned_ += pending_.size() - look;
  pending_.erase(0, from);
  if (pending_.size() > most_) return Fed::tooLong;
  return Fed::more;
}

}  // namespace detail

Relay::Relay(RelaySettings settings) : s_(std::move(settings)) {}

void Relay::ensureSeen() {
  std::lock_guard lock(seenMu_);
  if (seenLoaded_) return;
  seenLoaded_ = true;
  loadSeen();
}

void Relay::loadSeen() {
  if (s_.seenFile.empty()) return;
  const std::string head = seenHead(s_.key);
  // A regular file only, and no link: a FIFO at the name must not hold the
  // start (nor a stop), and nothing is read through a link swapped in.
  struct ::stat st{};
  int fd = base::openRegular(s_.seenFile, base::kRegularReadFlags | O_NOFOLLOW, st);
  const int err = errno;
  std::optional<std::string> bytes;
  if (fd >= 0) {
    bytes = base::readRegularFd(fd, st, kSeenMostBytes);
    ::close(fd);
  }
  std::string_view records;
  bool rewrite = true;
  if (fd < 0 && err != ENOENT) {
    // What it holds still counts after this run, and is never overwritten.
    std::string why = err == ENXIO || err == ELOOP ? s_.seenFile + " is not a regular file"
                                                   : base::Error::fromErrno("open", s_.seenFile, err).message();
    base::Logf("relay: the seen requests could not be read: %v", why);
    return;
  } else if (fd >= 0 && !bytes) {
    base::Logf("relay: the seen requests could not be read: %v",
               base::format("%s is not a regular file of at most %d bytes", s_.seenFile, kSeenMostBytes));
    return;
  } else if (!bytes) {
    // Nothing kept yet: the file starts under this key.
  } else if (bytes->starts_with(kSeenMagic)) {
    // Another key's nonces are dropped with it.
    if (bytes->starts_with(head)) {
      records = std::string_view(*bytes).substr(head.size());
      rewrite = records.size() % base::kGcmNonce != 0;
    }
  } else {
    // An older file holds bare nonces, of this key as far as anyone knows.
    records = *bytes;
  }
  // Whole records only: a write cut short by a kill leaves a part of one.
  size_t n = records.size() / base::kGcmNonce;
  for (size_t i = 0; i < n; ++i) (void)seen_.insert(records.substr(i * base::kGcmNonce, base::kGcmNonce));
  if (!rewrite) return;
  std::string all = head;
  all.append(records.substr(0, n * base::kGcmNonce));
  if (auto st = base::writeFileAtomic(s_.seenFile, all, 0600); !st) {
    base::Logf("relay: the seen requests could not be kept: %v", st.error().message());
  }
}

Relay::~Relay() = default;

bool Relay::Online() const {
  std::lock_guard lock(mu_);
  return online_;
}

base::Result<Relay::Address> Relay::wsURL() const {
  std::string url = s_.url;
  // The address parser knows only the web schemes.
  if (url.starts_with("wss://")) url = "https://" + url.substr(6);
  else if (url.starts_with("ws://")) url = "http://" + url.substr(5);
  auto p = base::parseURL(url);
  if (!p) return base::fail(base::format("relay: not an address: %q", s_.url));
  std::string scheme = p->scheme == "https" ? "wss" : "ws";
  // The hub's bearer token travels in the opening request: in the clear
  // only to this computer.
  if (scheme != "wss" && !base::isLoopbackHost(p->host)) {
    return base::fail(base::format("relay: %q is not a secure address: the relay takes https:// or wss://", s_.url));
  }
  std::string path = p->path;
  while (path.ends_with('/')) path.pop_back();
  path += "/hub/" + s_.hubID;
  return Address{scheme + "://" + p->authority + path, p->authority + path};
}

void Relay::Run(std::stop_token stop) {
  // Read here, on the relay's own thread, before any request can come.
  ensureSeen();
  auto delay = std::chrono::milliseconds(1000);
  while (!stop.stop_requested()) {
    auto ended = session(stop);
    {
      std::lock_guard lock(mu_);
      online_ = false;
      conn_.reset();
    }
    if (stop.stop_requested()) return;
    std::string why = ended ? std::string("the session ended") : ended.error().message();
    base::Logf("relay: %s — retrying in %s", why,
               base::formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count()));
    if (!s_.wait(stop, delay)) return;
    delay = std::min<std::chrono::milliseconds>(delay * 2, kMaxDelay);
  }
}

base::Status Relay::session(std::stop_token stop) {
  Address addr = TRY(wsURL());
  base::WebSocket::Options o;
  o.headers = {{"Authorization", "Bearer " + s_.token}, {"User-Agent", kUserAgent}};
  o.openLimit = s_.openLimit;
  o.messageMax = kMessageMax;
  o.stop = stop;  // a stop must not wait out a slow opening
  base::WebSocket::Refusal refusal;
  auto dialed = base::WebSocket::dial(addr.url, o, &refusal);
  if (!dialed) {
    if (refusal.status != 0) {
      std::string line = base::format("%d %s", refusal.status, refusal.reason);
      if (refusal.reason.empty()) line = base::statusLine(refusal.status);
      std::string body(base::trimSpace(std::string_view(refusal.body).substr(0, kRefusalBytes)));
      return base::fail(base::format("relay refused: %s %s", line, body));
    }
    return base::fail(dialed.error());
  }
  std::shared_ptr<base::WebSocket> conn(std::move(*dialed));
  {
    std::lock_guard lock(mu_);
    conn_ = conn;
    online_ = true;
  }
  base::Logf("relay: online at %s", addr.log);

  std::stop_source live;
  std::stop_callback follow(stop, [&live] { live.request_stop(); });
  struct End {
    std::mutex mu;
    std::condition_variable_any cv;
    bool ended = false;
    std::string why;
    std::string lost;  // the pinger's reason for leaving the socket
  };
  auto end = std::make_shared<End>();
  std::stop_token sessionStop = live.get_token();
  conn->start(
      [this, sessionStop](base::WebSocket::Message&& m) {
        if (m.text) onMessage(sessionStop, std::move(m.data));
      },
      [end](const std::string& why) {
        {
          std::lock_guard lock(end->mu);
          end->ended = true;
          end->why = why;
        }
        end->cv.notify_all();
      });
  std::jthread pinger([this, conn, sessionStop, end] {
    while (base::waitFor(sessionStop, s_.pingEvery)) {
      auto pong = conn->ping(s_.pongLimit, sessionStop);
      if (pong) continue;
      if (sessionStop.stop_requested()) return;
      // A relay that hangs may keep the socket open for good, and reading
      // would never fail: the session is left so that the next one starts.
      {
        std::lock_guard lock(end->mu);
        end->lost = pong.error().message();
      }
      conn->cancel();
      return;
    }
  });

  {
    std::unique_lock lock(end->mu);
    end->cv.wait(lock, stop, [&] { return end->ended; });
  }
  live.request_stop();
  conn->close(1000, "bye", kCloseLimit);
  std::string why;
  {
    std::unique_lock lock(end->mu);
    end->cv.wait(lock, [&] { return end->ended; });
    why = end->lost.empty() ? end->why : end->lost;
  }
  pinger.join();
  {
    std::unique_lock lock(workMu_);
    workCv_.wait(lock, [&] { return working_ == 0; });
  }
  return base::fail(why);
}

void Relay::onMessage(std::stop_token session, std::string&& text) {
  auto f = decodeFrame(text);
  if (!f) return;
  if (f->t == "req") {
    {
      std::lock_guard lock(workMu_);
      ++working_;
    }
    // Tracked here, in the frames' order, so that an abort read right after
    // finds the request even before its thread got going.
    auto inf = track(f->id);
    std::thread([this, session, inf, frame = std::move(*f)] {
      serve(session, frame, inf);
      {
        std::lock_guard lock(workMu_);
        --working_;
      }
      workCv_.notify_all();
    }).detach();
  } else if (f->t == "abort") {
    std::vector<std::shared_ptr<Inflight>> taken;
    {
      std::lock_guard lock(mu_);
      auto [from, to] = inflight_.equal_range(f->id);
      for (auto it = from; it != to; ++it) {
        it->second->tracked = false;
        taken.push_back(std::move(it->second));
      }
      inflight_.erase(from, to);
    }
    for (const auto& inf : taken) inf->cancel.request_stop();
  }
}

base::Status Relay::send(std::stop_token stop, const RelayFrame& frame) {
  std::shared_ptr<base::WebSocket> conn;
  {
    std::lock_guard lock(mu_);
    conn = conn_;
  }
  if (!conn) return base::fail("relay: not connected");
  return conn->send(encodeFrame(frame), kWriteLimit, stop);
}

base::Status Relay::chunk(std::stop_token stop, const std::string& id, const std::string& aad,
                          std::string_view bytes) {
  std::string envelope = TRY(base::Seal(s_.key, aad, bytes));
  RelayFrame f("chunk", id);
  f.body = base::base64Encode(lengthPrefixed(envelope));
  return send(stop, f);
}

std::shared_ptr<Relay::Inflight> Relay::track(const std::string& id) {
  auto inf = std::make_shared<Inflight>();
  std::lock_guard lock(mu_);
  inflight_.emplace(id, inf);
  return inf;
}

bool Relay::aborted(const Inflight& inf) {
  std::lock_guard lock(mu_);
  return !inf.tracked;
}

void Relay::done(const std::string& id, const std::shared_ptr<Inflight>& inf) {
  {
    std::lock_guard lock(mu_);
    if (inf->tracked) {
      auto [from, to] = inflight_.equal_range(id);
      auto it = std::find_if(from, to, [&](const auto& entry) { return entry.second == inf; });
      if (it != to) inflight_.erase(it);
      inf->tracked = false;
    }
  }
  inf->cancel.request_stop();
}

bool Relay::freshNonce(std::string_view envelope) {
  std::string_view nonce = envelope.substr(0, base::kGcmNonce);
  std::lock_guard lock(seenMu_);
  // A request handled without Run (its tests) reads the kept ones first.
  if (!seenLoaded_) {
    seenLoaded_ = true;
    loadSeen();
  }
  if (!seen_.insert(nonce)) return false;
  if (s_.seenFile.empty()) return true;
  // Kept before the request runs; a failure to keep it costs only the
  // check after a restart, so the request still runs.
  // Nonces of one size follow each other unseparated: a cut one would shift
  // every later one, so it is taken back.
  base::Status kept = base::appendRecord(s_.seenFile, nonce, 0600, false);
  if (!kept) base::Logf("relay: the request's nonce could not be kept: %v", kept.error().message());
  return true;
}

void Relay::failDecrypt(std::stop_token stop, const std::string& id, const std::string& aad) {
  auto res = RelayFrame::res(id, 400, {{"content-type", "application/json"}});
  if (!send(stop, res)) return;
  (void)chunk(stop, id, aad, kDecryptFailed);
  (void)send(stop, RelayFrame("end", id));
}

void Relay::handle(std::stop_token session, const RelayFrame& frame) {
  serve(session, frame, track(frame.id));
}

void Relay::serve(std::stop_token session, const RelayFrame& f, std::shared_ptr<Inflight> inf) {
  const std::string path = f.path.empty() ? "/" : f.path;
  const std::string aad = path.substr(0, path.find('?'));
  // A request the phone gave up on meanwhile gets no answer.
  auto refuse = [&] {
    bool gone = aborted(*inf);
    done(f.id, inf);
    if (!gone) failDecrypt(session, f.id, aad);
  };
  std::string body;
  if (!f.body.empty()) {
    auto raw = base::base64Decode(f.body);
    if (!raw) return refuse();
    if (!raw->empty()) {
      auto opened = base::Open(s_.key, aad, *raw);
      // A body seen before is a replay of a captured envelope.
      if (!opened || !freshNonce(*raw)) return refuse();
      body = std::move(*opened);
    }
  }

  std::stop_callback follow(session, [inf] { inf->cancel.request_stop(); });
  if (aborted(*inf)) return;
  const std::string method = f.method.empty() ? "GET" : f.method;
  if (!validMethod(method) || !validPath(path)) return done(f.id, inf);

  base::HttpRequest req;
  req.method = method;
  req.url = base::format("%s://127.0.0.1:%d%s", s_.localTLS ? "https" : "http", s_.localPort, path);
  for (const auto& [k, v] : f.headers) {
    if (base::equalFoldASCII(k, "authorization")) {
      std::erase_if(req.headers, [](const auto& h) { return h.first == "Authorization"; });
      req.headers.emplace_back("Authorization", v);
    }
  }
  if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
  req.body = std::move(body);
  req.timeout = kLocalTimeout;
  req.maxBytes = base::kNoLimit;
  req.redirects = base::RedirectMode::none;
  req.proxy = base::ProxyUse::none;
  req.tls.pinnedCertPEM = s_.certPEM;
  req.receiveBuffer = kPiece;
  req.stop = inf->cancel.get_token();

  bool headSent = false, headFailed = false, sendFailed = false, tooLong = false, ndjson = false;
  detail::EventLines lines(kLineMax);
  auto sendLine = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (base::trimSpace(line).empty()) return true;
    std::string piece(line);
    piece.push_back('\n');
    return static_cast<bool>(chunk(session, f.id, aad, piece));
  };
  req.onHead = [&](int status, const auto& headers) {
    std::string ct;
    if (auto it = headers.find("content-type"); it != headers.end()) ct = it->second;
    ndjson = ct.starts_with("application/x-ndjson");
    auto res = RelayFrame::res(f.id, status, {{"content-type", ct}, {"x-corvane-e2e", "1"}});
    headSent = true;
    headFailed = !send(session, res);
  };
  req.onBody = [&](std::string_view piece) {
    if (headFailed) return false;
    if (!ndjson) {
      for (size_t at = 0; at < piece.size(); at += kPiece) {
        if (!chunk(session, f.id, aad, piece.substr(at, kPiece))) {
          sendFailed = true;
          return false;
        }
      }
      return true;
    }
    switch (lines.feed(piece, sendLine)) {
      case detail::EventLines::Fed::more:
        return true;
      case detail::EventLines::Fed::refused:
        sendFailed = true;
        return false;
      case detail::EventLines::Fed::tooLong:
        tooLong = true;
        return false;
    }
    return false;
  };

  auto answer = base::httpRequest(req);
  if (!headSent) {
    if (!answer) {
      if (aborted(*inf)) return;
      std::string why = answer.error().message();
      base::Logf("relay: local request failed: %s", why);
      base::ordered_json err = base::ordered_json::object();
      err["error"] = "hub_local_error";
      err["message"] = why;
      auto res = RelayFrame::res(f.id, 502, {{"content-type", "application/json"}});
      if (send(session, res)) (void)chunk(session, f.id, aad, base::toJSON(err));
      done(f.id, inf);
      (void)send(session, RelayFrame("end", f.id));
      return;
    }
    // A HEAD answer has no body to announce its head.
    req.onHead(answer->status, answer->headers);
  }
  if (headFailed) return done(f.id, inf);
  bool whole = answer && !sendFailed && !tooLong;
  // The last line of a stream that ended without a line end.
  if (whole && ndjson && !lines.rest().empty()) whole = sendLine(lines.rest());
  // An answer that broke off gets no "end": the phone would take the pieces
  // it has for the whole answer. Only the phone's own abort still ends it.
  if (!whole && !aborted(*inf)) {
    std::string why = tooLong      ? std::string("a line longer than the tunnel carries")
                      : sendFailed ? std::string("a piece could not be sent")
                      : !answer    ? answer.error().message()
                                   : std::string("its last line could not be sent");
    base::Logf("relay: the answer to %s broke off: %s", aad, why);
    return done(f.id, inf);
  }
  done(f.id, inf);
  (void)send(session, RelayFrame("end", f.id));
}

}  // namespace tessary::phone
