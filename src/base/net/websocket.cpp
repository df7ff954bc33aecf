/*
 * A blocking and asynchronous WebSocket client over Boost.Beast, plain or TLS. dial runs the whole
 * opening on the caller's thread, then starts one I/O thread that owns the stream. The other
 * methods post their work to that thread, which is why the queue and flags need no lock. send,
 * ping and close then wait on a condition variable for the outcome, while incoming messages and
 * the end of the connection reach the callbacks given to start.
 */
#include "base/net/websocket.h"

#include <openssl/ssl.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/sys/sys.h"
#include "base/text/format.h"

namespace tessary::base {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// `host` has no brackets, as the resolver and the certificate check need it; `authority` stays as
// written, for the handshake's Host header.
struct WsAddress {
  bool secure = false;
  std::string host, port, authority, target;
};

std::optional<WsAddress> splitWsAddress(const std::string& url) {
  WsAddress a;
  std::string rest;
  if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else if (url.starts_with("wss://")) {
    a.secure = true;
    rest = url.substr(6);
  } else {
    return std::nullopt;
  }
  size_t end = rest.find_first_of("/?#");
  a.authority = rest.substr(0, end);
  a.target = end == std::string::npos ? "/" : rest.substr(end);
  if (a.target.starts_with("?")) a.target = "/" + a.target;
  if (size_t hash = a.target.find('#'); hash != std::string::npos) a.target.resize(hash);
  if (a.target.empty()) a.target = "/";
  std::string_view hp = a.authority;
  if (hp.starts_with("[")) {
    size_t close = hp.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    a.host = std::string(hp.substr(1, close - 1));
    if (close + 1 < hp.size()) {
      if (hp[close + 1] != ':') return std::nullopt;
      a.port = std::string(hp.substr(close + 2));
    }
  } else {
    // Without a colon both calls see npos and the whole text is the host; "h:" leaves the port
    // empty, so the default below applies.
    size_t colon = hp.rfind(':');
    a.host = std::string(hp.substr(0, colon));
    if (colon != std::string_view::npos) a.port = std::string(hp.substr(colon + 1));
  }
  if (a.host.empty()) return std::nullopt;
  if (a.port.empty()) a.port = a.secure ? "443" : "80";
  return a;
}

}  // namespace

// `io` is declared before the streams and timers that use it, so it is destroyed after them. dial
// fills exactly one of `plain` and `secure`.
struct WebSocket::Impl {
  using Plain = websocket::stream<beast::tcp_stream>;
  using Secure = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  std::optional<Plain> plain;
  std::optional<Secure> secure;
  asio::steady_timer dropTimer{io};
  // Keeps the I/O thread's run() from returning while nothing is pending.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::thread thread;

  // Touched on the I/O thread only.
  beast::flat_buffer in;
  // The front entry is the one being written. A deque does not move its elements when others are
  // added at the back, so the buffer given to async_write stays valid.
  std::deque<std::pair<std::string, std::function<void(const std::string&)>>> out;
  bool writing = false;
  bool pinging = false;
  // A close asked for while a ping was being written: sent right after it.
  std::function<void()> afterPing;
  bool dropped = false;
  std::function<void(Message&&)> onMessage;
  std::function<void(const std::string&)> onEnd;

  std::mutex mu;  // guards pongs
  std::condition_variable_any cv;
  // A count rather than a flag: each ping compares it with the value it saw before it was sent.
  uint64_t pongs = 0;

  template <class F>
  void with(F&& f) {
    if (secure) f(*secure);
    else f(*plain);
  }
  beast::tcp_stream& tcp() {
    return secure ? beast::get_lowest_layer(*secure) : beast::get_lowest_layer(*plain);
  }

  // Cuts the connection without a close frame. Pending reads and writes then complete with an
  // error, which is how onEnd and the waiting senders hear of it. Errors are ignored, so a second
  // call does no harm.
  void dropNow() {
    dropped = true;
    beast::error_code ec;
    auto& sock = tcp().socket();
    sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    sock.close(ec);
    dropTimer.cancel();
  }

  // Reads one message, hands it on and starts the next read. onMessage runs on the I/O thread, so
  // a slow one holds up reads and writes alike.
  void readNext() {
    with([this](auto& ws) {
      ws.async_read(in, [this, &ws](beast::error_code ec, size_t) {
        if (ec) {
          // Moved out first, so the end is told at most once.
          auto end = std::move(onEnd);
          if (end) end(ec.message());
          return;
        }
        Message m{beast::buffers_to_string(in.data()), ws.got_text()};
        // Without this the next message would be appended to this one.
        in.consume(in.size());
        if (onMessage) onMessage(std::move(m));
        readNext();
      });
    });
  }

  // Beast allows one message write at a time, so each completion starts the next. After a failure
  // the remaining entries are still tried, so each `done` gets its answer.
  void writeNext() {
    if (out.empty()) {
      writing = false;
      return;
    }
    writing = true;
    with([this](auto& ws) {
      ws.text(true);
      ws.async_write(asio::buffer(out.front().first), [this](beast::error_code ec, size_t) {
        auto done = std::move(out.front().second);
        out.pop_front();
        if (done) done(ec ? ec.message() : std::string());
        writeNext();
      });
    });
  }
};

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The drop makes pending operations finish, and without the guard run() then returns and the join
// ends. Callbacks may still run until then. It must not be called from one of them, since the
// thread would join itself.
WebSocket::~WebSocket() {
  asio::post(impl_->io, [m = impl_.get()] { m->dropNow(); });
  impl_->guard.reset();
  if (impl_->thread.joinable()) impl_->thread.join();
}

// The steps are chained: resolve, connect, TLS handshake if secure, upgrade. Their handlers refer
// to locals here, which holds because run() returns only when no handler is left.
Result<std::unique_ptr<WebSocket>> WebSocket::dial(const std::string& url, Options options,
                                                   Refusal* refused) {
  auto addr = splitWsAddress(url);
  if (!addr) return fail(format("not a websocket address: %q", url));
  auto impl = std::make_unique<Impl>();
  Impl* m = impl.get();
  if (addr->secure) {
    m->tls.set_default_verify_paths();
    m->tls.set_verify_mode(asio::ssl::verify_peer);
    m->secure.emplace(m->io, m->tls);
    // The name is sent in the TLS hello, so a server with several certificates can choose the
    // right one; the callback below checks that the certificate is for it.
    SSL_set_tlsext_host_name(m->secure->next_layer().native_handle(), addr->host.c_str());
    m->secure->next_layer().set_verify_callback(asio::ssl::host_name_verification(addr->host));
  } else {
    m->plain.emplace(m->io);
  }
  auto headers = options.headers;
  m->with([&](auto& ws) {
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
  });

  auto limit = Clock::now() + options.openLimit;
  beast::error_code failed = asio::error::would_block;
  websocket::response_type answer;
  asio::ip::tcp::resolver resolver(m->io);
  asio::steady_timer openTimer(m->io);
  // The stream's own expiry does not cover the resolver, so a second timer with the same limit
  // does.
  m->tcp().expires_at(limit);
  openTimer.expires_at(limit);
  openTimer.async_wait([&](beast::error_code ec) {
    if (ec) return;
    resolver.cancel();
    beast::error_code ignored;
    m->tcp().socket().close(ignored);
  });
  // A stop may fire after the opening: its handler then finds `opening`
  // false and leaves the (by then gone) resolver alone.
  auto opening = std::make_shared<bool>(true);
  // Under this lock a stop either posts while the opening is still on or sees that it is over.
  std::mutex stopMu;
  std::stop_callback onStop(options.stop, [&, opening] {
    std::lock_guard lock(stopMu);
    if (!*opening) return;
    asio::post(m->io, [opening, &resolver, m] {
      if (!*opening) return;
      resolver.cancel();
      beast::error_code ignored;
      m->tcp().socket().close(ignored);
    });
  });
  auto upgrade = [&] {
    m->with([&](auto& ws) {
      ws.async_handshake(answer, addr->authority, addr->target, [&](beast::error_code ec) {
        failed = ec;
        // Each way out cancels the timer; otherwise run() would stay until the limit even after a
        // quick success.
        openTimer.cancel();
      });
    });
  };
  resolver.async_resolve(addr->host, addr->port, [&](beast::error_code ec, asio::ip::tcp::resolver::results_type found) {
    if (ec) {
      // The resolver is aborted by the limit or by a stop; the checks after run() tell the two
      // apart.
      failed = ec == asio::error::operation_aborted ? beast::error::timeout : ec;
      openTimer.cancel();
      return;
    }
    m->tcp().async_connect(found, [&](beast::error_code ec2, const asio::ip::tcp::endpoint&) {
      if (ec2) {
        failed = ec2;
        openTimer.cancel();
        return;
      }
      sys::keepFromChildren(m->tcp().socket().native_handle());
      if (!m->secure) return upgrade();
      m->secure->next_layer().async_handshake(asio::ssl::stream_base::client, [&](beast::error_code ec3) {
        if (ec3) {
          failed = ec3;
          openTimer.cancel();
          return;
        }
        upgrade();
      });
    });
  });
  m->io.run();
  {
    std::lock_guard lock(stopMu);
    *opening = false;
  }
  // A context that ran out of work counts as stopped, and the I/O thread's run() would return at
  // once.
  m->io.restart();
  if (failed == websocket::error::upgrade_declined) {
    if (refused) *refused = Refusal{static_cast<int>(answer.result_int()), std::string(answer.reason()), answer.body()};
    return fail(format("refused: %d %s", static_cast<int>(answer.result_int()), std::string(answer.reason())));
  }
  if (failed && options.stop.stop_requested()) return fail(Error::cancelled("cancelled"));
  if (failed) return fail(Clock::now() >= limit ? std::string("timed out") : failed.message());

  // The opening's limit would otherwise cut the open connection; the WebSocket's own time-outs
  // take over.
  m->tcp().expires_never();
  m->with([&](auto& ws) {
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    ws.read_message_max(options.messageMax);
    // Beast calls this from within a read, so pongs are counted only while the read loop of
    // start() is running.
    ws.control_callback([m](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::pong) return;
      {
        std::lock_guard lock(m->mu);
        ++m->pongs;
      }
      m->cv.notify_all();
    });
  });
  m->guard.emplace(asio::make_work_guard(m->io));
  m->thread = std::thread([m] { m->io.run(); });
  return std::unique_ptr<WebSocket>(new WebSocket(std::move(impl)));
}

// Call it once: Beast allows one read at a time. What arrives earlier stays unread until then.
void WebSocket::start(std::function<void(Message&&)> onMessage, std::function<void(const std::string&)> onEnd) {
  asio::post(impl_->io, [m = impl_.get(), onMessage = std::move(onMessage), onEnd = std::move(onEnd)]() mutable {
    m->onMessage = std::move(onMessage);
    m->onEnd = std::move(onEnd);
    m->readNext();
  });
}

void WebSocket::sendAsync(std::string text, std::function<void(const std::string&)> done) {
  asio::post(impl_->io, [m = impl_.get(), text = std::move(text), done = std::move(done)]() mutable {
    m->out.emplace_back(std::move(text), std::move(done));
    // If a write is under way, its completion picks this entry up, so texts leave in the order
    // they were posted.
    if (!m->writing) m->writeNext();
  });
}

namespace {

// One outcome handed from the I/O thread to a waiting caller.
struct WsOutcome {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  std::string error;
  void set(const std::string& e) {
    {
      std::lock_guard lock(mu);
      done = true;
      error = e;
    }
    cv.notify_all();
  }
};

}  // namespace

// A time-out drops the whole connection, since part of the message may be out already. A stop ends
// only the wait. Not for use in a callback: the I/O thread would wait for itself.
Status WebSocket::send(std::string text, std::chrono::milliseconds limit, std::stop_token stop) {
  auto o = std::make_shared<WsOutcome>();
  sendAsync(std::move(text), [o](const std::string& e) { o->set(e); });
  std::unique_lock lock(o->mu);
  if (!o->cv.wait_for(lock, stop, limit, [&] { return o->done; })) {
    if (stop.stop_requested()) return fail(Error::cancelled("cancelled"));
    lock.unlock();
    cancel();
    return fail(Error::timeout("write timed out"));
  }
  if (!o->error.empty()) return fail(o->error);
  return {};
}

Status WebSocket::ping(std::chrono::milliseconds limit, std::stop_token stop) {
  Impl* m = impl_.get();
  struct Failed {
    bool yes = false;
    std::string error;
  };
  auto failed = std::make_shared<Failed>();
  auto note = [m, failed](std::string e) {
    {
      std::lock_guard lock(m->mu);
      failed->yes = true;
      failed->error = std::move(e);
    }
    m->cv.notify_all();
  };
  // Read before the ping is posted, so its pong cannot be missed: with 3 counted before, the wait
  // ends at 4.
  uint64_t before;
  {
    std::lock_guard lock(m->mu);
    before = m->pongs;
  }
  asio::post(m->io, [m, note] {
    // One ping is written at a time; a second one meanwhile fails at once.
    if (m->pinging || m->dropped) return note("not connected");
    m->pinging = true;
    m->with([m, note](auto& ws) {
      ws.async_ping({}, [m, note](beast::error_code ec) {
        m->pinging = false;
        if (ec) note(ec.message());
        if (auto next = std::exchange(m->afterPing, nullptr)) next();
      });
    });
  });
  std::unique_lock lock(m->mu);
  m->cv.wait_for(lock, stop, limit, [&] { return m->pongs > before || failed->yes; });
  // A pong that came wins over an error or a stop seen in the same wait.
  if (m->pongs > before) return {};
  if (failed->yes) return fail(failed->error);
  if (stop.stop_requested()) return fail(Error::cancelled("cancelled"));
  return fail(Error::timeout("no pong in time"));
}

// Waits up to `limit` for the closing handshake, then drops the connection whatever the outcome.
void WebSocket::close(int code, const std::string& reason, std::chrono::milliseconds limit) {
  Impl* m = impl_.get();
  auto o = std::make_shared<WsOutcome>();
  asio::post(m->io, [m, o, code, reason] {
    auto start = [m, o, code, reason] {
      // Checked when it runs, as the connection may have been dropped while the close waited
      // behind a ping.
      if (m->dropped) return o->set("");
      m->with([&](auto& ws) {
        websocket::close_reason why(static_cast<websocket::close_code>(code), reason);
        ws.async_close(why, [o](beast::error_code ec) { o->set(ec ? ec.message() : ""); });
      });
    };
    // A ping being written holds the control frames' turn: the close goes
    // out right after it rather than not at all.
    if (m->pinging) m->afterPing = start;
    else start();
  });
  {
    std::unique_lock lock(o->mu);
    o->cv.wait_for(lock, limit, [&] { return o->done; });
  }
  cancel();
}

// Returns at once; the drop happens later on the I/O thread.
void WebSocket::cancel() {
  asio::post(impl_->io, [m = impl_.get()] { m->dropNow(); });
}

void WebSocket::cancelAt(Clock::time_point when) {
  asio::post(impl_->io, [m = impl_.get(), when] {
    if (m->dropped) return;
    // Setting a new time cancels the former wait, whose handler gets an error and does not drop.
    // So a call for 20 seconds ahead replaces one for 10.
    m->dropTimer.expires_at(when);
    m->dropTimer.async_wait([m](beast::error_code ec) {
      if (!ec) m->dropNow();
    });
  });
}

}  // namespace tessary::base
