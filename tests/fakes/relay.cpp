/*
 * Runs a relay on one I/O thread: each connection has one HTTP request read, which is then
 * answered and closed, or upgraded to the hub's websocket. Plain requests go to the mailbox code
 * or to FakeBoards, or are refused. State is split in two: the current session, its write queue
 * and the held answers belong to the I/O thread, while counters, frames and mailbox records are
 * guarded by mu. Test threads read the guarded part, often waiting on cv, and reach the other part
 * by posting work to io.
 */
#include "fakes/relay.h"

#include <cstdlib>
#include <cstdio>
#include <functional>
#include <set>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/sys/digest.h"
#include "base/text/encoding.h"
#include "base/text/text.h"

namespace tessary::fakes {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using base::json;

}  // namespace

struct FakeRelay::Impl {
  // One connection. Each pending handler holds a shared_ptr to it, so it lives as long as an
  // operation is under way, or while current or a held answer refers to it, and its socket closes
  // when the last of these goes.
  struct Session : std::enable_shared_from_this<Session> {
    Session(Impl* m, tcp::socket s) : m(m), ws(std::move(s)) {}
    Impl* m;
    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    // A member because async_write uses the message until it completes, long after answer() has
    // returned.
    std::shared_ptr<http::response<http::string_body>> refusal;
    std::deque<std::string> out;
    bool writing = false;

    void readRequest() {
      http::async_read(ws.next_layer(), buf, req, [self = shared_from_this()](beast::error_code ec, size_t) {
        if (!ec) self->opened();
      });
    }

    void refuse(http::status status, std::string body) {
      answer(static_cast<int>(status), std::move(body), "text/plain");
    }

    void answer(int status, std::string body, const char* type = "application/json") {
      refusal = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
      refusal->set(http::field::content_type, type);
      refusal->body() = std::move(body);
      refusal->keep_alive(false);
      // Has to follow the body, since it works out Content-Length from it.
      refusal->prepare_payload();
      http::async_write(ws.next_layer(), *refusal, [self = shared_from_this()](beast::error_code, size_t) {
        beast::error_code ignored;
        self->ws.next_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
      });
    }

    void mail(const std::map<std::string, std::string>& headers) {
      std::string method(req.method_string());
      std::string target(req.target());
      std::pair<int, std::string> out;
      bool hold = false;
      {
        std::lock_guard lock(m->mu);
        m->mail.push_back({method, target, req.body(), headers});
        // Just GETs are held, and their answer is worked out now: a reply added while the fetch is
        // held will not be in it.
        hold = m->holding && method == "GET";
        // A fixed answer skips serveMail, so the call is recorded but no drop, inbox or board post
        // changes.
        out = m->mailAnswer != 0 ? std::make_pair(m->mailAnswer, m->mailBody) : m->serveMail(method, target, headers, req.body());
      }
      m->cv.notify_all();
      if (hold) {
        // No lock is needed here: this runs on the I/O thread, as does the job in releaseFetches()
        // that empties the list.
        m->held.push_back([self = shared_from_this(), out] { self->answer(out.first, out.second); });
        return;
      }
      answer(out.first, out.second);
    }

    // Sorts the request once it has been read. The order counts: the attempt is recorded first, so
    // refused and plain HTTP requests are in attempts too, and a set refusal wins over every
    // route. Plain mailbox and board requests come next, and what remains must be an upgrade with
    // the right target and token.
    void opened() {
      std::map<std::string, std::string> headers;
      for (const auto& h : req) headers[base::toLowerASCII(std::string(h.name_string()))] = std::string(h.value());
      std::string target(req.target());
      int refuseWith;
      {
        std::lock_guard lock(m->mu);
        m->lastHeaders = headers;
        m->lastTarget = target;
        ++m->attempts;
        refuseWith = m->refuse;
      }
      m->cv.notify_all();
      if (refuseWith != 0) return refuse(static_cast<http::status>(refuseWith), "the relay is refusing\n");
      // A board takes answers by POST (the TVs' mailboxes) and is read by GET.
      bool boardPost = target.starts_with("/b/") && req.method() == http::verb::post;
      if (!websocket::is_upgrade(req) && (target == "/drop" || target.starts_with("/i/") || boardPost)) {
        return mail(headers);
      }
      if (!websocket::is_upgrade(req) && target.starts_with("/b/")) {
        auto [status, body] = m->boards.serve(std::string(req.method_string()), target, headers);
        return answer(status, std::move(body));
      }
      if (!websocket::is_upgrade(req)) return refuse(http::status::bad_request, "not a websocket\n");
      if (target != "/hub/" + m->hubID) return refuse(http::status::not_found, "unknown hub\n");
      // A missing header reads as "" here and so gets the same 401 as a wrong token.
      if (headers["authorization"] != "Bearer " + m->token) {
        return refuse(http::status::unauthorized, "  wrong token for this hub  \n");
      }
      ws.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
        if (ec) return;
        bool stall;
        {
          std::lock_guard lock(self->m->mu);
          ++self->m->accepted;
          // Reads and clears the flag in one step, so it stalls a single connection.
          stall = std::exchange(self->m->stallNext, false);
        }
        // Beast calls this while a read is running, so a stalled session counts no pings. It
        // captures m and not self, because a session holding a callback that owns the session
        // would never be freed.
        self->ws.control_callback([m = self->m](websocket::frame_type kind, beast::string_view) {
          if (kind != websocket::frame_type::ping) return;
          {
            std::lock_guard lock(m->mu);
            ++m->pings;
          }
          m->cv.notify_all();
        });
        // The newest connection takes over as the target of sendText() and drop(). A test woken by
        // accepted before this line is still in time, since its posted work runs after this
        // handler.
        self->m->current = self;
        self->m->cv.notify_all();
        // The buffer served the HTTP read and now collects websocket messages, so it must start
        // empty.
        self->buf.consume(self->buf.size());
        // Without a read, the client's frames, pings and close get no reaction, though the
        // connection stays open and sendText() can still write to it.
        if (!stall) self->readNext();
      });
    }

    void readNext() {
      ws.async_read(buf, [self = shared_from_this()](beast::error_code ec, size_t) {
        if (ec) {
          // Set after a proper websocket close, not when the connection just breaks, so
          // waitClose() tells the two apart.
          if (ec == websocket::error::closed) {
            std::lock_guard lock(self->m->mu);
            self->m->closed = std::make_pair(static_cast<int>(self->ws.reason().code),
                                             std::string(self->ws.reason().reason.c_str()));
          }
          self->m->cv.notify_all();
          // A newer connection may have taken over already; clearing without this check would cut
          // it off from sendText().
          if (self->m->current == self) self->m->current.reset();
          return;
        }
        std::string text = beast::buffers_to_string(self->buf.data());
        // async_read appends to the buffer, so the old message must go before the next read.
        self->buf.consume(self->buf.size());
        json v = json::parse(text, nullptr, false);
        {
          std::lock_guard lock(self->m->mu);
          // Text that is no valid JSON is kept as a JSON string, so a test can still see it
          // through nextFrame().
          self->m->frames.push_back(v.is_discarded() ? json(text) : v);
        }
        self->m->cv.notify_all();
        self->readNext();
      });
    }

    // Sends the queue one message at a time, as a websocket stream allows one write at once. The
    // front stays queued until its write completes, because the buffer points into it; sendText()
    // may append meanwhile, which leaves references into a deque valid.
    void writeNext() {
      if (out.empty()) {
        writing = false;
        return;
      }
      writing = true;
      ws.text(true);
      ws.async_write(asio::buffer(out.front()), [self = shared_from_this()](beast::error_code, size_t) {
        self->out.pop_front();
        self->writeNext();
      });
    }
  };

  // Declared before the acceptor and the sessions, whose sockets are tied to it, so that it is
  // destroyed after them.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::string hubID, token;
  std::shared_ptr<Session> current;  // I/O thread only

  std::mutex mu;
  std::condition_variable cv;
  int accepted = 0, attempts = 0, refuse = 0, pings = 0;
  bool stallNext = false;
  std::optional<std::pair<int, std::string>> closed;
  std::map<std::string, std::string> lastHeaders;
  std::string lastTarget;
  std::deque<json> frames;

  // The read token is kept as given, the write token as its SHA-256 in hex. Numbers start at 1, so
  // since=0 means all replies.
  struct Inbox {
    std::string read, writeHash;
    std::map<int64_t, std::pair<double, std::string>> replies;  // seq -> at, body
    int64_t next = 1;
  };
  std::vector<MailCall> mail;
  FakeBoards boards;
  std::map<std::string, KeptDrop> drops;
  std::map<std::string, std::vector<std::string>> tvBoards;
  std::set<std::string> goneBoards;
  std::map<std::string, Inbox> inboxes;
  // 0 means that requests are served normally.
  int mailAnswer = 0;
  std::string mailBody;
  bool holding = false;
  std::vector<std::function<void()>> held;  // I/O thread only

  static std::pair<int, std::string> err(int status, const char* code) {
    return {status, std::string("{\"error\":\"") + code + "\"}"};
  }

  // Under mu.
  std::pair<int, std::string> serveMail(const std::string& method, const std::string& target,
                                        const std::map<std::string, std::string>& headers, const std::string& body) {
    auto header = [&headers](const char* k) {
      auto it = headers.find(k);
      return it == headers.end() ? std::string() : it->second;
    };
    std::string bearer = header("authorization");
    if (bearer.starts_with("Bearer ")) bearer = bearer.substr(7);
    if (target.starts_with("/b/")) {
      // /b/<tv>/a?rid=<16 hex>
      std::string rest = target.substr(3);
      size_t slash = rest.find('/');
      if (method != "POST" || slash == std::string::npos) return err(405, "method");
      // For "/b/tv1/a?rid=" and 16 characters, tv is "tv1" and tail is 7 + 16 = 23 long. The
      // length is checked, not whether the digits are hex.
      std::string tv = rest.substr(0, slash);
      std::string tail = rest.substr(slash);
      if (!tail.starts_with("/a?rid=") || tail.size() != 7 + 16) return err(400, "bad_rid");
      if (goneBoards.count(tv)) return err(404, "no_board");
      tvBoards[tv].push_back(body);
      return {200, "{}"};
    }
    if (target == "/drop") {
      if (method != "POST") return err(405, "method");
      std::string id = header("x-drop-id"), token = header("x-drop-token");
      if (id.size() != 20 || token.size() != 43) return err(400, "bad_drop");
      drops[id] = {token, body};
      return {200, "{}"};
    }
    // What gets here starts with "/i/", as opened() lets no other target through. "/i/abc?since=4"
    // gives iid "abc" and query "since=4"; "/i/abc/7" gives iid "abc" and seqText "7".
    std::string rest = target.substr(3);
    std::string query;
    if (auto q = rest.find('?'); q != std::string::npos) {
      query = rest.substr(q + 1);
      rest = rest.substr(0, q);
    }
    std::string iid = rest, seqText;
    if (auto slash = rest.find('/'); slash != std::string::npos) {
      iid = rest.substr(0, slash);
      seqText = rest.substr(slash + 1);
    }
    if (method == "PUT" && seqText.empty()) {
      auto v = json::parse(body, nullptr, false);
      if (!v.is_object() || !v.contains("write") || !v["write"].is_string()) return err(400, "bad_request");
      // The bearer of the PUT becomes the read token. Repeating it for the same id drops the old
      // replies and starts again at 1.
      inboxes[iid] = Inbox{bearer, v["write"].get<std::string>(), {}, 1};
      return {200, "{\"ok\":true}"};
    }
    auto it = inboxes.find(iid);
    if (it == inboxes.end()) return err(404, "no_inbox");
    Inbox& box = it->second;
    if (method == "POST" && seqText.empty()) {
      // Posting takes the write token, so this branch must return before the read token check that
      // guards the fetches and deletes below.
      if (base::sha256Hex(bearer) != box.writeHash) return err(401, "bad_token");
      int64_t seq = box.next++;
      double at = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
      box.replies[seq] = {at, body};
      return {200, "{\"seq\":" + std::to_string(seq) + "}"};
    }
    if (bearer != box.read) return err(401, "bad_token");
    if (method == "GET" && seqText.empty()) {
      // The number starts after the 6 characters of "since="; text that is no number counts as 0
      // and lists everything.
      int64_t since = query.starts_with("since=") ? std::atoll(query.c_str() + 6) : 0;
      json list = json::array();
      for (const auto& [seq, r] : box.replies) {
        // Strictly greater, so a client passes the last number it has seen: with replies 1 to 3,
        // since=2 lists just 3. Base64 lets a body hold bytes that JSON text could not.
        if (seq > since) list.push_back({{"seq", seq}, {"at", r.first}, {"body", base::base64Encode(r.second)}});
      }
      return {200, base::toJSON(json{{"replies", list}})};
    }
    if (method == "DELETE") {
      // Erasing the inbox ends the life of it and box, so neither may be used after this. Deleting
      // a reply that is not there still answers 200.
      if (seqText.empty()) inboxes.erase(it);
      else box.replies.erase(std::atoll(seqText.c_str()));
      return {200, "{}"};
    }
    return err(405, "method");
  }

  // Accepts one connection and then asks for the next; an error ends the chain. The session is
  // kept alive by the handler that readRequest() starts.
  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket s) {
      if (ec) return;
      std::make_shared<Session>(this, std::move(s))->readRequest();
      accept();
    });
  }
};

FakeRelay::FakeRelay(std::string hubID, std::string token) : impl_(std::make_unique<Impl>()) {
  impl_->hubID = std::move(hubID);
  impl_->token = std::move(token);
  beast::error_code ec;
  // Port 0 lets the system pick a free one, which is read back once the socket is bound.
  tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(at.protocol(), ec);
  if (!ec) impl_->acceptor.bind(at, ec);
  if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "fake relay: %s\n", ec.message().c_str());
    std::abort();
  }
  port_ = impl_->acceptor.local_endpoint().port();
  // Comes before the thread starts, because io.run() returns at once when it has no work.
  impl_->accept();
  impl_->thread = std::thread([m = impl_.get()] { m->io.run(); });
}

// The join must come before impl_ is freed, as the thread runs on it. Handlers still pending never
// run; they are destroyed with io and let their sessions go.
FakeRelay::~FakeRelay() {
  impl_->io.stop();
  impl_->thread.join();
}

FakeBoards& FakeRelay::boards() { return impl_->boards; }

std::string FakeRelay::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Counts the upgrades since the start, not the open connections, so a second connection is awaited
// with n = 2.
bool FakeRelay::waitConnections(int n, std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->accepted >= n; });
}

int FakeRelay::connections() {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

int FakeRelay::attempts() {
  std::lock_guard lock(impl_->mu);
  return impl_->attempts;
}

bool FakeRelay::waitAttempts(int n, std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->attempts >= n; });
}

bool FakeRelay::waitPings(int n, std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->pings >= n; });
}

// Gives nullopt on time-out. The value is not used up: once a close has been seen, later calls
// return the latest one at once.
std::optional<std::pair<int, std::string>> FakeRelay::waitClose(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait_for(lock, limit, [&] { return impl_->closed.has_value(); });
  return impl_->closed;
}

std::map<std::string, std::string> FakeRelay::lastHeaders() {
  std::lock_guard lock(impl_->mu);
  return impl_->lastHeaders;
}

std::string FakeRelay::lastTarget() {
  std::lock_guard lock(impl_->mu);
  return impl_->lastTarget;
}

void FakeRelay::sendText(const std::string& text) {
  asio::post(impl_->io, [m = impl_.get(), text] {
    if (!m->current) return;
    m->current->out.push_back(text);
    // When a write is running, its handler picks the new text up; starting a second one would
    // break the rule of one write at a time.
    if (!m->current->writing) m->current->writeNext();
  });
}

std::optional<json> FakeRelay::nextFrame(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  if (!impl_->cv.wait_for(lock, limit, [&] { return !impl_->frames.empty(); })) return std::nullopt;
  json f = std::move(impl_->frames.front());
  impl_->frames.pop_front();
  return f;
}

namespace {

// The type check comes first because value() throws on anything but an object, and frames may hold
// plain strings.
bool isOf(const json& f, const std::string& id) { return f.is_object() && f.value("id", "") == id; }

}  // namespace

// Takes the matching frames out in arrival order and leaves the others for nextFrame().
std::vector<json> FakeRelay::takeFramesOf(const std::string& id) {
  std::lock_guard lock(impl_->mu);
  std::vector<json> out;
  auto& fs = impl_->frames;
  for (auto it = fs.begin(); it != fs.end();) {
    if (isOf(*it, id)) {
      out.push_back(std::move(*it));
      it = fs.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

bool FakeRelay::waitFrame(const std::string& id, const std::string& t, std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] {
    for (const auto& f : impl_->frames) {
      if (isOf(f, id) && f.value("t", "") == t) return true;
    }
    return false;
  });
}

// The result of the wait is ignored on purpose: after a time-out the frames that did arrive are
// returned, without an "end".
std::vector<json> FakeRelay::framesOf(const std::string& id, std::chrono::milliseconds limit) {
  (void)waitFrame(id, "end", limit);
  return takeFramesOf(id);
}

// Ends the connection without a close frame, so the client sees it break and waitClose() is not
// satisfied by it.
void FakeRelay::drop() {
  asio::post(impl_->io, [m = impl_.get()] {
    if (!m->current) return;
    beast::error_code ignored;
    auto& sock = beast::get_lowest_layer(m->current->ws).socket();
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
    m->current.reset();
  });
}

void FakeRelay::stallNext() {
  std::lock_guard lock(impl_->mu);
  impl_->stallNext = true;
}

// Applies to requests read from now on, 0 ending it; a websocket that is already open stays.
void FakeRelay::refuseWith(int status) {
  std::lock_guard lock(impl_->mu);
  impl_->refuse = status;
}

std::vector<FakeRelay::MailCall> FakeRelay::mailCalls() {
  std::lock_guard lock(impl_->mu);
  return impl_->mail;
}

bool FakeRelay::waitMailCalls(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->mail.size() >= n; });
}

std::optional<FakeRelay::KeptDrop> FakeRelay::keptDrop(const std::string& id) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->drops.find(id);
  if (it == impl_->drops.end()) return std::nullopt;
  return it->second;
}

bool FakeRelay::hasInbox(const std::string& iid) {
  std::lock_guard lock(impl_->mu);
  return impl_->inboxes.contains(iid);
}

std::map<int64_t, std::string> FakeRelay::replies(const std::string& iid) {
  std::lock_guard lock(impl_->mu);
  std::map<int64_t, std::string> out;
  if (auto it = impl_->inboxes.find(iid); it != impl_->inboxes.end()) {
    for (const auto& [seq, r] : it->second.replies) out[seq] = r.second;
  }
  return out;
}

// Adds a reply directly, with no token check and a time of the test's choosing. An unknown iid
// gets a new inbox with empty tokens.
int64_t FakeRelay::addReply(const std::string& iid, std::string body, double atSeconds) {
  std::lock_guard lock(impl_->mu);
  auto& box = impl_->inboxes[iid];
  int64_t seq = box.next++;
  box.replies[seq] = {atSeconds, std::move(body)};
  return seq;
}

// Later posts to this board get 404; the earlier ones stay in boardPosts().
void FakeRelay::boardGone(const std::string& tv) {
  std::lock_guard lock(impl_->mu);
  impl_->goneBoards.insert(tv);
}

std::vector<std::string> FakeRelay::boardPosts(const std::string& tv) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->tvBoards.find(tv);
  return it == impl_->tvBoards.end() ? std::vector<std::string>{} : it->second;
}

bool FakeRelay::waitBoardPosts(const std::string& tv, size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] {
    auto it = impl_->tvBoards.find(tv);
    return it != impl_->tvBoards.end() && it->second.size() >= n;
  });
}

void FakeRelay::mailboxAnswer(int status, std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->mailAnswer = status;
  impl_->mailBody = std::move(body);
}

void FakeRelay::holdFetches() {
  std::lock_guard lock(impl_->mu);
  impl_->holding = true;
}

void FakeRelay::releaseFetches() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->holding = false;
  }
  // The flag is cleared first and the job runs on the I/O thread, so a GET that still saw holding
  // set has stored its answer before this empties the list, and none is left behind.
  asio::post(impl_->io, [m = impl_.get()] {
    auto held = std::move(m->held);
    m->held.clear();
    for (auto& f : held) f();
  });
}

}  // namespace tessary::fakes
