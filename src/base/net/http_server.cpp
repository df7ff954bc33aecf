#include "base/net/http_server.h"

#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "base/net/http_large.h"
#include "base/net/tls_socket.h"
#include "base/net/worker_pool.h"
#include "base/sys/file_watch.h"
#include "base/sys/log.h"
#include "base/sys/processors.h"
#include "base/sys/sys.h"
#include "base/text/format.h"
#include "base/text/text.h"

namespace tessary::base {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
// Each connection lives on one I/O thread's context: its executor type is
// known, which spares every operation a type-erased executor's copies.
using IoExecutor = net::io_context::executor_type;
using PlainStream = beast::basic_stream<tcp, IoExecutor>;
using TlsStream = detail::TlsSocket<PlainStream>;
using IoTimer = net::steady_timer::rebind_executor<IoExecutor>::other;

constexpr size_t kHeaderLimit = 64 * 1024;
// What a kept-alive connection reads first after it waited: most requests
// fit, and the parser asks for more when one does not.
constexpr size_t kFirstRead = 1024;
// Set by a handler of this I/O thread that finished a quick answer and
// now waits for the connection's next request.
thread_local bool tAnswered = false;
// The largest answer after which its I/O thread polls for the next request.
// A client takes this in within about what waking a sleeping thread costs;
// a bigger one keeps it reading for longer, so its next request comes after
// the poll would have ended, which would only have burnt the processor.
constexpr uint64_t kQuickAnswer = 64 * 1024;
// What a file answer sends in one turn of its I/O thread before the other
// connections there get theirs.
constexpr uint64_t kFileTurn = 4 << 20;
// The most plain text one TLS record carries.
constexpr size_t kTlsRecord = 16 * 1024;

struct ServerCore;

// What a session offers its stream and its watchers, independent of the
// socket type.
class SessionBase : public std::enable_shared_from_this<SessionBase> {
 public:
  virtual ~SessionBase();
  virtual void closeNow() = 0;
  // Since when the connection waits for a request (steady clock ticks);
  // 0 while one is read or answered.
  std::atomic<int64_t> idleSince{std::chrono::steady_clock::now().time_since_epoch().count()};
  // Its handler asked for its own server's stop: the stop neither waits for
  // this answer nor closes the connection, which ends once the answer is
  // out. Cleared when the answer is done.
  std::atomic<bool> spared{false};
  // A spared connection holds its server's core, I/O threads and workers
  // until it is gone.
  std::shared_ptr<ServerCore> keep;
};

// The request whose handler runs on this thread, while it runs.
struct Handling {
  ServerCore* core = nullptr;
  SessionBase* session = nullptr;
};
thread_local Handling tHandling;

struct HandlingScope {
  HandlingScope(ServerCore* core, SessionBase* session) : was(tHandling) { tHandling = {core, session}; }
  ~HandlingScope() { tHandling = was; }
  Handling was;
};

int64_t steadyTicks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// The connection cap when the options leave it open.
size_t defaultMaxConnections() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 4096;
  return std::clamp<size_t>(static_cast<size_t>(lim.rlim_cur) / 4, 64, 4096);
}

// The I/O threads that may poll at once. Polling pays when a client answers
// at once (one connection, or a few), where the wake-up would be most of the
// wait; with many connections the threads have work anyway, and more than a
// few polling would only take CPUs the clients and the workers need.
struct Spinners {
  std::atomic<int> now{0};
  int most = 1;
};

struct ServerCore : std::enable_shared_from_this<ServerCore> {
  ServerOptions options;
  HttpHandlers handlers;
  std::vector<std::unique_ptr<net::io_context>> contexts;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::optional<ssl::context> tlsContext;
  WorkerPool pool;
  // TLS handshakes, as many at once as there are I/O threads (made by open).
  std::unique_ptr<WorkerPool> handshakes;
  std::atomic<size_t> next{0};
  std::atomic<bool> stopping{false};
  Spinners spinners;
  std::stop_source stopSource;  // fires at stop: every request's gone token too
  // Which requests stream their bodies (http_large.h); none when empty.
  std::function<bool(const Request&)> streams;

  std::mutex sessionsMu;
  std::set<std::weak_ptr<SessionBase>, std::owner_less<std::weak_ptr<SessionBase>>> sessions;
  // Requests whose answers are not finished, counted per I/O thread: one
  // shared count would be written by every thread at every request.
  struct alignas(64) Busy {
    std::atomic<int> n{0};
  };
  std::unique_ptr<Busy[]> busy;
  int busyNow() const {
    int sum = 0;
    for (size_t i = 0; i < contexts.size(); ++i) sum += busy[i].n.load();
    return sum;
  }

  // Of those, the spared ones (SessionBase::spared): the stop's grace
  // waits for the others.
  std::atomic<int> sparedBusy{0};

  // The context for a new connection, and its busy count.
  std::pair<net::io_context*, std::atomic<int>*> pick() {
    size_t i = next++ % contexts.size();
    return {contexts[i].get(), &busy[i].n};
  }

  // Everything the I/O threads touch lives here, so a core kept past its
  // server's end by a spared answer stays whole; its end stops the loops.
  ~ServerCore() { endLoops(); }

  // When this thread runs one of this server's handlers, spares its request.
  void spareCaller();
  // Ends the I/O loops once the closes posted before have run, and waits
  // for their threads.
  void endLoops();
  // Closes the listeners and returns once they are closed, so the port is
  // free for a new server.
  void closeAcceptors();

  void accept(tcp::acceptor& acc);
  void acceptFailed(tcp::acceptor& acc, error_code ec);
  bool makeRoom();
  void closeOldestIdle();
  bool closeOldestIdleLocked();
  void remember(const std::shared_ptr<SessionBase>& s);

  size_t maxConnections = 0;
  std::chrono::milliseconds acceptDelay{0};
};

SessionBase::~SessionBase() {
  if (!keep) return;
  // Gone on an I/O thread or a worker of that very core: the core's end,
  // which waits for both, runs on a thread of its own.
  try {
    std::thread([core = std::move(keep)]() mutable { core.reset(); }).detach();
  } catch (const std::system_error&) {
    keep.reset();
  }
}

void ServerCore::spareCaller() {
  if (tHandling.core != this || !tHandling.session) return;
  std::lock_guard lock(sessionsMu);
  SessionBase* s = tHandling.session;
  if (s->spared) return;
  s->keep = shared_from_this();
  s->spared = true;
  sparedBusy++;
}

void ServerCore::endLoops() {
  for (auto& c : contexts) {
    net::post(*c, [ctx = c.get()] { ctx->stop(); });
  }
  for (auto& t : threads) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
  threads.clear();
}

void ServerCore::closeAcceptors() {
  auto closeAll = [this] {
    for (auto& a : acceptors) {
      error_code ec;
      a->close(ec);
    }
  };
  // Before start nothing runs the listeners' context.
  if (threads.empty()) return closeAll();
  std::promise<void> closed;
  auto done = closed.get_future();
  net::post(*contexts[0], [&] {
    closeAll();
    closed.set_value();
  });
  done.wait();
}


bool isLoopback(const net::ip::address& a) {
  if (a.is_loopback()) return true;
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) return net::ip::make_address_v4(net::ip::v4_mapped, v6).is_loopback();
  }
  return false;
}

// The status as written: one a status line cannot carry reads as 500.
unsigned wireStatus(int status) {
  return status >= 100 && status <= 999 ? static_cast<unsigned>(status) : 500;
}

// 1xx, 204 and 304 answers never carry a body.
bool mayHaveBody(unsigned status) { return status >= 200 && status != 204 && status != 304; }

std::string_view trimSpaceTab(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

enum class Framing { length, chunked };

// The status line and header block of an answer: the handler's headers in
// their order, a name given twice written once with its last value;
// "text/plain" for a body without a type; then "Connection: close" when the
// connection ends, and the body's length or the chunked encoding. The
// framing headers are the layer's own: a handler's Content-Length,
// Transfer-Encoding or Connection is dropped.
std::string answerHead(const Response& r, bool keepAlive, Framing framing = Framing::length) {
  std::string out;
  size_t size = 96;
  for (const auto& [name, value] : r.headers) size += name.size() + value.size() + 4;
  out.reserve(size);
  unsigned status = wireStatus(r.status);
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  bool hasType = false;
  const auto& hs = r.headers;
  for (size_t i = 0; i < hs.size(); ++i) {
    const auto& [name, value] = hs[i];
    if (equalFoldASCII(name, "content-length") || equalFoldASCII(name, "transfer-encoding") ||
        equalFoldASCII(name, "connection")) {
      continue;
    }
    bool later = std::any_of(hs.begin() + static_cast<std::ptrdiff_t>(i) + 1, hs.end(),
                             [&](const auto& h) { return equalFoldASCII(h.first, name); });
    if (later) continue;
    if (name == "content-type") hasType = true;
    out += name;
    out += ": ";
    out += trimSpaceTab(value);
    out += "\r\n";
  }
  if (!hasType && (!r.body.empty() || r.file) && mayHaveBody(status)) {
    out += "Content-Type: text/plain; charset=utf-8\r\n";
  }
  if (!keepAlive) out += "Connection: close\r\n";
  if (framing == Framing::chunked) {
    out += "Transfer-Encoding: chunked\r\n\r\n";
    return out;
  }
  out += "Content-Length: ";
  out += std::to_string(mayHaveBody(status) ? (r.file ? r.file->size : r.body.size()) : 0);
  out += "\r\n\r\n";
  return out;
}

// One stream per streamed answer; lives while the session writes it.
class StreamImpl : public ResponseStream, public std::enable_shared_from_this<StreamImpl> {
 public:
  using Sink = std::function<void(std::string data, bool last)>;
  using Delivered = std::function<void(std::function<void(bool)>)>;

  StreamImpl(net::any_io_executor ex, std::weak_ptr<ServerCore> core, Sink sink, Delivered delivered,
             std::stop_token serverStop)
      : ex_(std::move(ex)),
        core_(core),
        sink_(std::move(sink)),
        delivered_(std::move(delivered)),
        stopWatch_(serverStop, [this] { markGone(); }) {}

  bool write(std::string data) override {
    if (gone()) return false;
    std::lock_guard lock(mu_);
    if (ended_) return false;
    net::post(ex_, [sink = sink_, d = std::move(data)]() mutable { sink(std::move(d), false); });
    return true;
  }

  void end() override {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    net::post(ex_, [sink = sink_] { sink(std::string(), true); });
  }

  bool gone() const override { return goneSource_.stop_requested(); }
  std::stop_token goneToken() const override { return goneSource_.get_token(); }

  // After the writes queued before it, on the I/O thread. A look dropped
  // unrun (the server stopping) answers false.
  void whenDelivered(std::function<void(bool)> fn) override {
    if (gone()) return fn(false);
    struct Once {
      std::function<void(bool)> fn;
      ~Once() {
        if (fn) fn(false);
      }
    };
    auto once = std::make_shared<Once>(std::move(fn));
    net::post(ex_, [look = delivered_, once] {
      look([once](bool had) {
        if (auto f = std::exchange(once->fn, nullptr)) f(had);
      });
    });
  }

  std::function<void()> after(std::chrono::milliseconds delay, std::function<void()> fn) override {
    auto timer = std::make_shared<net::steady_timer>(ex_, delay);
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    timer->async_wait([timer, cancelled, core = core_, fn = std::move(fn)](error_code ec) mutable {
      if (ec || *cancelled) return;
      if (auto c = core.lock()) c->pool.post(std::move(fn));
    });
    return [timer, cancelled, ex = ex_] {
      *cancelled = true;
      net::post(ex, [timer] { timer->cancel(); });
    };
  }

  // After the server has gone, nothing runs.
  void post(std::function<void()> fn) override {
    if (auto c = core_.lock()) c->pool.post(std::move(fn));
  }

  void markGone() { goneSource_.request_stop(); }

 private:
  net::any_io_executor ex_;
  std::weak_ptr<ServerCore> core_;
  Sink sink_;
  Delivered delivered_;
  std::mutex mu_;
  bool ended_ = false;
  std::stop_source goneSource_;
  std::stop_callback<std::function<void()>> stopWatch_;
};

// The bodies being pulled, by their request's connection: a connection
// carries one request at a time.
std::mutex& pulledMu() {
  static std::mutex mu;
  return mu;
}
std::map<const ConnectionFacts*, std::weak_ptr<BodyReader>>& pulledBodies() {
  static std::map<const ConnectionFacts*, std::weak_ptr<BodyReader>> m;
  return m;
}

// A streamed request body: the handler's read asks the session for the
// next piece and waits for it. The bytes land in a buffer of its own, so a
// handler that stops waiting (its client gone) leaves nothing pointing into
// its memory.
class PulledBody final : public BodyReader {
 public:
  using Start = std::function<void(std::shared_ptr<PulledBody>)>;
  // A read returns once this much has arrived, or the body ended.
  static constexpr size_t kPieceMin = 256 * 1024;
  static constexpr size_t kPieceMax = 1 << 20;

  PulledBody(Start start, std::stop_token gone) : start_(std::move(start)), gone_(std::move(gone)) {}

  Result<size_t> read(char* buf, size_t n) override {
    std::unique_lock lock(mu_);
    if (failed_) return fail(*failed_);
    if (ended_ || n == 0) return size_t{0};
    want_ = std::min(n, kPieceMax);
    if (space_.size() < want_) space_.resize(want_);
    ready_ = false;
    lock.unlock();
    start_(std::static_pointer_cast<PulledBody>(shared_from_this()));
    lock.lock();
    if (!cv_.wait(lock, gone_, [this] { return ready_; })) {
      failed_ = "the client went away";
      return fail(*failed_);
    }
    if (failed_) return fail(*failed_);
    std::memcpy(buf, space_.data(), got_);
    return got_;
  }

  // The I/O thread's side.
  char* space() { return space_.data(); }
  size_t want() const { return want_; }
  void complete(size_t got, bool ended, std::optional<std::string> error) {
    {
      std::lock_guard lock(mu_);
      got_ = got;
      if (ended) ended_ = true;
      if (error) failed_ = std::move(error);
      ready_ = true;
    }
    cv_.notify_all();
  }
  bool ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }

  std::shared_ptr<PulledBody> shared_from_this() { return self_.lock(); }
  void setSelf(const std::shared_ptr<PulledBody>& self) { self_ = self; }

 private:
  Start start_;
  std::stop_token gone_;
  std::weak_ptr<PulledBody> self_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<char> space_;
  size_t want_ = 0, got_ = 0;
  bool ready_ = false, ended_ = false;
  std::optional<std::string> failed_;
};

template <typename Stream>
class Session : public SessionBase {
 public:
  Session(ServerCore* core, std::atomic<int>* busy, Stream stream, bool tls, tcp::endpoint peer,
          tcp::endpoint local)
      : core_(core), busy_(busy), stream_(std::move(stream)), tls_(tls),
        peer_(peer.address().to_string()),
        peerPort_(peer.port()), peerLoopback_(isLoopback(peer.address())),
        local_(local.address().to_string()), localPort_(local.port()),
        recheck_(stream_.get_executor()), idle_(stream_.get_executor()) {}

  IoExecutor stream_executor() { return stream_.get_executor(); }

  void start() {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      setDeadline(core_->options.headerTimeout);
      awaitHandshake(tcp::socket::wait_read);
    } else {
      readHeader();
    }
  }

  void closeNow() override {
    net::dispatch(stream_.get_executor(), [self = shared()] {
      if (self->closed_) return;
      self->closed_ = true;
      self->idle_.cancel();
      self->endGone();
      error_code ec;
      beast::get_lowest_layer(self->stream_).socket().shutdown(tcp::socket::shutdown_both, ec);
      // A handshake step still uses the descriptor: it closes it on return.
      if (!self->handshaking_) beast::get_lowest_layer(self->stream_).close();
    });
  }

 private:
  std::shared_ptr<Session> shared() {
    return std::static_pointer_cast<Session>(shared_from_this());
  }

  void endGone() {
    requestGone_.request_stop();
    if (stream_ptr_) stream_ptr_->markGone();
  }

  // The TLS handshake: the I/O thread waits for the client's bytes, and a
  // step that makes keys (the key exchange, the signature: milliseconds with
  // some groups) runs on the handshake threads. On the I/O thread it would
  // hold up every request of the connections this thread serves, and a
  // client opening many connections at once would hold them up for long.
  // What is left once the server has sent its Finished (reading the
  // client's; in TLS 1.3 the server then waits in the early data state) is
  // quick, and goes on here: the client's first request follows it at once,
  // and waits behind no other connection's keys.
  void awaitHandshake(tcp::socket::wait_type want) {
    beast::get_lowest_layer(stream_).socket().async_wait(want, [self = shared()](error_code ec) {
      if (ec || self->closed_) return self->closeNow();
      self->handshakeStep();
    });
  }

  void handshakeStep() {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      SSL* ssl = stream_.native_handle();
      auto state = SSL_get_state(ssl);
      if (state == TLS_ST_EARLY_DATA || state == TLS_ST_SW_FINISHED) {
        return handshakeStepped(handshakeStepNow(ssl));
      }
      handshaking_ = true;
      core_->handshakes->post([self = shared(), ssl] {
        int err = handshakeStepNow(ssl);
        net::post(self->stream_executor(), [self, err] { self->handshakeStepped(err); });
      });
    }
  }

  // One step of the handshake: what OpenSSL says of it.
  static int handshakeStepNow(SSL* ssl) {
    ERR_clear_error();
    int n = SSL_do_handshake(ssl);
    int err = n == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, n);
    // OpenSSL's errors stay with the thread that met them.
    ERR_clear_error();
    return err;
  }

  void handshakeStepped(int err) {
    handshaking_ = false;
    if (closed_) return beast::get_lowest_layer(stream_).close();
    if (err == SSL_ERROR_NONE) return readHeader();
    if (err == SSL_ERROR_WANT_READ) return awaitHandshake(tcp::socket::wait_read);
    if (err == SSL_ERROR_WANT_WRITE) return awaitHandshake(tcp::socket::wait_write);
    closeNow();
  }

  // The answer in progress is over (sent, failed, or its client left).
  void doneAnswering() {
    if (!answering_) return;
    answering_ = false;
    if (spared.exchange(false)) core_->sparedBusy--;
    (*busy_)--;
  }

  // A kept-alive connection may stay quiet for the idle time; once a request
  // begins, its header has the header time like the first one. The wait is
  // a read of whatever comes first (a wait for readability alone would
  // re-arm the socket's events in the kernel at every request).
  void readHeader() {
    if (closed_ || core_->stopping) return closeNow();
    idleSince = steadyTicks();
    bool waiting = !first_ && buffer_.size() == 0;
    bool pipelined = !first_ && buffer_.size() > 0;
    first_ = false;
    // What the last exchange held goes now: a kept-alive connection may
    // stay idle for long, and there can be thousands of them.
    std::string().swap(outBody_);
    request_ = Request{};
    parser_.reset();
    bodyParser_.reset();
    pulled_.reset();
    // A request that came with the last one is taken on a turn of its own:
    // answered at once (a file sent whole), each would be taken inside the
    // one before, a read's worth of requests deep.
    if (pipelined) return net::post(stream_.get_executor(), [self = shared()] { self->readHeaderNow(); });
    if (!waiting) return readHeaderNow();
    if (quick_) tAnswered = true;
    buffer_.shrink_to_fit();
    setDeadline(core_->options.idleTimeout);
    stream_.async_read_some(buffer_.prepare(kFirstRead),
                            [self = shared()](error_code ec, size_t n) {
                              if (ec || self->closed_) return self->closeNow();
                              self->buffer_.commit(n);
                              self->readHeaderNow();
                            });
  }

  void readHeaderNow() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    // The route decides the body's limit once the header is known.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    setDeadline(core_->options.headerTimeout);
    // A header already here is parsed here: the asynchronous read would
    // only pass it back through the thread's queue, one more turn of the
    // loop and one more poll of the sockets.
    if (buffer_.size() > 0) {
      error_code ec;
      buffer_.consume(parser_->put(buffer_.data(), ec));
      if (ec != http::error::need_more) return onHeader(ec);
    }
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared()](error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(error_code ec) {
    if (ec) return closeNow();
    idleSince = 0;
    auto& msg = parser_->get();
    request_ = Request{};
    auto method = msg.method_string();
    auto target = msg.target();
    request_.method = std::string(method.data(), method.size());
    request_.target = std::string(target.data(), target.size());
    auto q = request_.target.find('?');
    request_.path = request_.target.substr(0, q);
    if (q != std::string::npos) request_.rawQuery = request_.target.substr(q + 1);
    for (const auto& field : msg) {
      auto name = field.name_string();
      auto value = field.value();
      auto& key = request_.headers
                      .emplace_back(std::string(name.data(), name.size()),
                                    std::string(value.data(), value.size()))
                      .first;
      for (char& c : key) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    }
    if (parser_->content_length()) request_.contentLength = *parser_->content_length();
    request_.remoteAddress = peer_;
    request_.remotePort = peerPort_;
    request_.localAddress = local_;
    request_.localPort = localPort_;
    request_.connection = facts_;
    request_.remoteLoopback = peerLoopback_;
    request_.tls = tls_;
    requestGone_ = std::stop_source();
    request_.gone = requestGone_.get_token();

    keepAlive_ = msg.keep_alive();
    // Two Host headers would let one check read the first and another the
    // second.
    if (std::count_if(request_.headers.begin(), request_.headers.end(),
                      [](const auto& h) { return h.first == "host"; }) > 1) {
      return refuse(plainAnswer(400, "bad request: more than one Host header"));
    }
    RouteInfo info = core_->handlers.route ? core_->handlers.route(request_) : RouteInfo{};
    if (info.refusal) return refuse(std::move(*info.refusal));
    bool streams = core_->streams && core_->streams(request_);
    inline_ = info.inlineHandler && !streams;
    if (streams) {
      if (parser_->is_done()) return dispatchHandler();
      return startPulledBody();
    }
    if (request_.contentLength && *request_.contentLength > info.maxBody) {
      // Not read: the answer ends the connection.
      request_.bodyTooLarge = true;
      keepAlive_ = false;
      drain_ = true;
      return dispatchHandler();
    }
    if (parser_->is_done()) return dispatchHandler();
    parser_->body_limit(info.maxBody);
    readBody();
  }

  // The idle time runs afresh at each piece of the body: a large upload
  // over a slow link keeps arriving past it, a client that stops sending
  // does not.
  void readBody() {
    setDeadline(core_->options.idleTimeout);
    http::async_read_some(stream_, buffer_, *parser_, [self = shared()](error_code ec, size_t) {
      if (ec == http::error::body_limit) {
        self->request_.bodyTooLarge = true;
        self->keepAlive_ = false;
        self->drain_ = true;
        return self->dispatchHandler();
      }
      if (ec || self->closed_) return self->closeNow();
      if (!self->parser_->is_done()) return self->readBody();
      self->request_.body = std::move(self->parser_->get().body());
      self->dispatchHandler();
    });
  }

  // The handler runs now and pulls the body as it goes.
  void startPulledBody() {
    bodyParser_.emplace(std::move(*parser_));
    bodyParser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    // Each read takes at most the buffer's free room: a connection's small
    // buffer would read a big body a few hundred bytes at a time.
    buffer_.reserve(buffer_.size() + PulledBody::kPieceMin);
    std::weak_ptr<Session> weak = shared();
    auto pulled = std::make_shared<PulledBody>(
        [weak, ex = stream_.get_executor()](std::shared_ptr<PulledBody> p) {
          net::post(ex, [weak, p = std::move(p)]() mutable {
            auto self = weak.lock();
            if (!self) return p->complete(0, false, "the connection closed");
            self->readBodyPiece(std::move(p), 0);
          });
        },
        request_.gone);
    pulled->setSelf(pulled);
    pulled_ = pulled;
    {
      std::lock_guard lock(pulledMu());
      pulledBodies()[request_.connection.get()] = pulled;
    }
    dispatchHandler();
  }

  void readBodyPiece(std::shared_ptr<PulledBody> p, size_t have) {
    if (closed_ || !bodyParser_) return p->complete(0, false, "the connection closed");
    auto& body = bodyParser_->get().body();
    body.data = p->space() + have;
    body.size = p->want() - have;
    body.more = true;
    setDeadline(core_->options.idleTimeout);
    http::async_read_some(stream_, buffer_, *bodyParser_, [self = shared(), p](error_code ec, size_t) mutable {
      self->deadline_ = Clock::time_point::max();
      if (!self->bodyParser_) return p->complete(0, false, "the connection closed");
      if (ec == http::error::need_buffer) ec = {};
      size_t total = p->want() - self->bodyParser_->get().body().size;
      if (ec) return p->complete(0, false, "the body did not arrive whole: " + ec.message());
      bool done = self->bodyParser_->is_done();
      if (!done && total < std::min(p->want(), PulledBody::kPieceMin)) {
        return self->readBodyPiece(std::move(p), total);
      }
      p->complete(total, done, std::nullopt);
    });
  }

  void beginAnswer() {
    deadline_ = Clock::time_point::max();
    (*busy_)++;
    answering_ = true;
  }

  // Answers from the headers alone: the body stays unread and the
  // connection closes after the answer.
  void refuse(Response r) {
    beginAnswer();
    keepAlive_ = false;
    drain_ = true;
    respond(std::move(r));
  }

  void dispatchHandler() {
    beginAnswer();
    auto self = shared();
    if (inline_) {
      Response r = runHandler(request_);
      if (!r.later) return respond(std::move(r));
      // The handler must wait after all: the rest goes to the pool.
      watchForClose();
      core_->pool.post([self, later = std::move(r.later)] {
        Response done = self->runLater(self->request_, later);
        net::post(self->stream_.get_executor(),
                  [self, done = std::move(done)]() mutable { self->respond(std::move(done)); });
      });
      return;
    }
    // While a body is pulled, its reads tell when the client goes away.
    if (!pulled_) watchForClose();
    core_->pool.post([self] {
      Response r = self->runHandler(self->request_);
      if (r.later) r = self->runLater(self->request_, std::move(r.later));
      net::post(self->stream_.get_executor(),
                [self, r = std::move(r)]() mutable { self->respond(std::move(r)); });
    });
  }

  // On the I/O thread (an inline handler) or a worker.
  Response runHandler(const Request& req) {
    base::FileWatch::Scope lookups;
    HandlingScope handling(core_, this);
    return guarded(req, [&] { return core_->handlers.handle(req); });
  }

  // Runs `later`, and whatever later work its answer names in turn.
  Response runLater(const Request& req, std::function<Response()> later) {
    HandlingScope handling(core_, this);
    Response r = guarded(req, [&] { return later(); });
    while (r.later) {
      auto next = std::move(r.later);
      r = guarded(req, [&] { return next(); });
    }
    return r;
  }

  template <typename Fn>
  Response guarded(const Request& req, Fn fn) {
    try {
      return fn();
    } catch (const std::exception& e) {
      Logf("%s: WARNING: handler failed on %s %s: %s", core_->options.name, req.method, req.path,
           e.what());
      Response r;
      r.status = 500;
      r.setHeader("content-type", "text/plain; charset=utf-8");
      r.body = "internal error";
      return r;
    }
  }

  // While a handler runs, a wait for input tells when the client goes away.
  // Bytes that arrive (a pipelined request) stay for the next read.
  void watchForClose() {
    if (watching_) return;
    watching_ = true;
    auto& sock = beast::get_lowest_layer(stream_).socket();
    sock.async_wait(tcp::socket::wait_read, [self = shared()](error_code ec) {
      self->watching_ = false;
      if (ec) return;
      self->checkClosed();
    });
  }

  // The peer has shut its side when the kernel says so, also with bytes
  // still unread (a TLS close alert, a pipelined request): those bytes stay
  // for the next read, and the check is repeated while the answer is due.
  void checkClosed() {
    if (closed_ || !answering_) return;
    auto& s = beast::get_lowest_layer(stream_).socket();
    pollfd p{s.native_handle(), POLLIN | POLLRDHUP, 0};
    bool hungUp = ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
    if (!hungUp && (p.revents & POLLIN)) {
      char probe;
      ssize_t n = ::recv(s.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
      hungUp = n == 0;
    }
    if (hungUp) {
      endGone();
      if (stream_ptr_) {
        doneAnswering();
        closeNow();
      }
      return;
    }
    if (!(p.revents & POLLIN)) return watchForClose();
    recheck_.expires_after(std::chrono::milliseconds(250));
    recheck_.async_wait([self = shared()](error_code ec) {
      if (!ec) self->checkClosed();
    });
  }

  void respond(Response r) {
    if (pulled_) {
      std::lock_guard lock(pulledMu());
      pulledBodies().erase(request_.connection.get());
    }
    if (closed_) {
      doneAnswering();
      return;
    }
    if (r.close || core_->stopping || spared) keepAlive_ = false;
    if (pulled_ && !pulled_->ended()) {
      // The rest of the body is not read: the connection ends after this.
      keepAlive_ = false;
      drain_ = true;
    }
    if (r.stream) return startStream(std::move(r));
    if (r.file) return startFile(std::move(r));
    outHead_ = answerHead(r, keepAlive_);
    outBody_ = std::move(r.body);
    if (request_.method == "HEAD" || !mayHaveBody(wireStatus(r.status))) outBody_.clear();
    quick_ = outBody_.size() <= kQuickAnswer;
    auto answered = [self = shared()](error_code ec, size_t) {
      self->doneAnswering();
      if (ec || !self->keepAlive_) return self->closeGracefully();
      self->readHeader();
    };
    // Head and body in one gathered write: one system call for both.
    std::array<net::const_buffer, 2> parts{net::buffer(outHead_), net::buffer(outBody_)};
    beast::buffers_suffix<decltype(parts)> rest(parts);
    if constexpr (!std::is_same_v<Stream, TlsStream>) {
      // Over plain TCP straight into the socket, as far as it takes them:
      // the asynchronous write would pass its end back through the thread's
      // queue, one more turn of the loop and one more poll of the sockets.
      auto sent = sendNow(outHead_, outBody_, 0);
      if (!sent) return answered(sent.error(), 0);
      if (*sent == outHead_.size() + outBody_.size()) return answered({}, *sent);
      rest.consume(*sent);
    }
    writeAll(rest, std::move(answered));
  }

  // Sends what the socket takes of `a` then `b` now, without waiting: the
  // bytes it took (0 when it is full).
  std::expected<size_t, error_code> sendNow(std::string_view a, std::string_view b, int flags) {
    iovec parts[2] = {{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}};
    msghdr m{};
    m.msg_iov = parts;
    m.msg_iovlen = b.empty() ? 1 : 2;
    ssize_t n;
    do {
      n = ::sendmsg(beast::get_lowest_layer(stream_).socket().native_handle(), &m,
                    flags | MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EAGAIN) return size_t{0};
    return std::unexpected(error_code(errno, boost::system::system_category()));
  }

  // A file body: the head, then the file in pieces. Over plain TCP the
  // kernel copies it (sendfile); the I/O thread waits for room in the
  // socket like any other write, so other connections go on meanwhile.
  void startFile(Response r) {
    outHead_ = answerHead(r, keepAlive_);
    file_ = std::move(r.file);
    fileSent_ = 0;
    // A byte range starts later in the file.
    fileStart_ = fileOffset(*file_);
    // The body itself stays as it is: other answers may be sending it too.
    fileSize_ = file_->size;
    if (request_.method == "HEAD" || !mayHaveBody(wireStatus(r.status))) fileSize_ = 0;
    quick_ = fileSize_ <= kQuickAnswer;
    size_t headSent = 0;
    if constexpr (!std::is_same_v<Stream, TlsStream>) {
      if (fileSize_ > 0) {
        // The head waits in the socket for the file's first bytes: a small
        // file goes out in one segment with it, and the client wakes once,
        // where the head alone would be a packet and a wake-up of its own.
        // A large file is sent corked to its end, so the kernel makes only
        // full segments of it rather than one per piece it takes.
        if (!quick_) setCork(true);
        auto sent = sendNow(outHead_, {}, quick_ ? MSG_MORE : 0);
        if (!sent) return fileDone(sent.error());
        if (*sent == outHead_.size()) return sendFilePiece();
        headSent = *sent;
      }
    }
    writeAll(net::buffer(outHead_.data() + headSent, outHead_.size() - headSent),
             [self = shared()](error_code ec, size_t) {
      if (ec) return self->fileDone(ec);
      self->sendFilePiece();
    });
  }

  void sendFilePiece() {
    if (closed_) return fileDone(net::error::operation_aborted);
    uint64_t rest = fileSize_ - fileSent_;
    if (rest == 0) return fileDone({});
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      if (!scratch_) scratch_ = std::make_unique<std::array<char, 16384>>();
      ssize_t n = ::pread(file_->fd, scratch_->data(), std::min<uint64_t>(rest, scratch_->size()),
                          static_cast<off_t>(fileStart_ + fileSent_));
      if (n <= 0) return fileDone(net::error::eof);  // the file shrank
      fileSent_ += static_cast<uint64_t>(n);
      writeAll(net::buffer(scratch_->data(), static_cast<size_t>(n)),
               [self = shared()](error_code ec, size_t) {
                 if (ec) return self->fileDone(ec);
                 self->sendFilePiece();
               });
    } else {
      auto& sock = stream_.socket();
      // Once per connection: setting it is a system call each time.
      if (!nonBlocking_) {
        error_code ec;
        sock.native_non_blocking(true, ec);
        nonBlocking_ = true;
      }
      // Each call asks for the rest of the turn and the socket takes what
      // room it has, until it has none (EAGAIN): then one wait for room.
      uint64_t turnEnd = std::min(fileSize_, fileSent_ + kFileTurn);
      while (fileSent_ < turnEnd) {
        off_t at = static_cast<off_t>(fileStart_ + fileSent_);
        ssize_t n = ::sendfile(sock.native_handle(), file_->fd, &at,
                               static_cast<size_t>(turnEnd - fileSent_));
        if (n > 0) {
          fileSent_ += static_cast<uint64_t>(n);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
          return sock.async_wait(tcp::socket::wait_write, [self = shared()](error_code we) {
            if (we) return self->fileDone(we);
            self->sendFilePiece();
          });
        }
        return fileDone(n == 0 ? net::error::eof : error_code(errno, boost::system::system_category()));
      }
      if (fileSent_ == fileSize_) return fileDone({});
      // The turn is over: the others on this thread get theirs first.
      net::post(stream_.get_executor(), [self = shared()] { self->sendFilePiece(); });
    }
  }

  void setCork(bool on) {
    if constexpr (!std::is_same_v<Stream, TlsStream>) {
      int v = on ? 1 : 0;
      ::setsockopt(stream_.socket().native_handle(), IPPROTO_TCP, TCP_CORK, &v, sizeof v);
      corked_ = on;
    }
  }

  void fileDone(error_code ec) {
    // Uncorked, the rest of the file goes at once.
    if (corked_ && !ec) setCork(false);
    file_.reset();
    doneAnswering();
    if (ec) return closeNow();
    if (!keepAlive_) return closeGracefully();
    readHeader();
  }

  void startStream(Response r) {
    // A stream lasts as long as its handler writes.
    quick_ = false;
    // Its client may vanish without a word: bytes it never acknowledges end
    // the connection, and the stream learns it is gone.
    auto ackLimit = static_cast<unsigned>(core_->options.streamAckLimit.count());
    ::setsockopt(beast::get_lowest_layer(stream_).socket().native_handle(), IPPROTO_TCP, TCP_USER_TIMEOUT,
                 &ackLimit, sizeof ackLimit);
    outHead_ = answerHead(r, keepAlive_, Framing::chunked);
    auto self = shared();
    std::weak_ptr<Session> weak = self;
    stream_ptr_ = std::make_shared<StreamImpl>(
        stream_.get_executor(), core_->weak_from_this(),
        [weak](std::string data, bool last) {
          if (auto s = weak.lock()) s->queueChunk(std::move(data), last);
        },
        [weak](std::function<void(bool)> fn) {
          if (auto s = weak.lock()) return s->awaitDelivered(std::move(fn));
          fn(false);
        },
        core_->stopSource.get_token());
    writeAll(net::buffer(outHead_), [self, body = std::move(r.stream)](error_code ec, size_t) {
      if (ec) {
        self->endGone();
        self->doneAnswering();
        return self->closeNow();
      }
      self->watchForClose();
      auto stream = self->stream_ptr_;
      self->core_->pool.post([body, stream] { body(stream); });
    });
  }

  // Looks again until nothing written waits for the client's acknowledgement
  // or the connection has ended (at the latest when the kernel gives up on
  // the unacknowledged bytes: streamAckLimit).
  void awaitDelivered(std::function<void(bool)> fn) {
    if (closed_) return fn(false);
    int unacked = 0;
    auto fd = beast::get_lowest_layer(stream_).socket().native_handle();
    bool waiting = writing_ || !pending_.empty() || (::ioctl(fd, SIOCOUTQ, &unacked) == 0 && unacked > 0);
    if (!waiting) return fn(true);
    auto look = std::make_shared<IoTimer>(stream_.get_executor());
    look->expires_after(std::chrono::milliseconds(5));
    look->async_wait([self = shared(), look, fn = std::move(fn)](error_code) mutable {
      self->awaitDelivered(std::move(fn));
    });
  }

  void queueChunk(std::string data, bool last) {
    if (closed_) return;
    if (!data.empty()) pending_.push_back({std::move(data), false});
    if (last) pending_.push_back({std::string(), true});
    if (!writing_) writeNext();
  }

  void writeNext() {
    if (pending_.empty() || closed_) {
      writing_ = false;
      return;
    }
    writing_ = true;
    auto item = std::make_shared<Pending>(std::move(pending_.front()));
    pending_.pop_front();
    auto done = [self = shared(), item](error_code ec, size_t) {
      if (ec) {
        self->writing_ = false;
        self->endGone();
        self->doneAnswering();
        return self->closeNow();
      }
      if (item->last) {
        self->writing_ = false;
        self->stream_ptr_.reset();
        self->doneAnswering();
        if (!self->keepAlive_) return self->closeGracefully();
        return self->readHeader();
      }
      self->writeNext();
    };
    if (item->last) {
      writeAll(http::make_chunk_last(), std::move(done));
    } else {
      writeAll(http::make_chunk(net::buffer(item->data)), std::move(done));
    }
  }

  // Writes all of `buffers` (which must stay valid until `done` runs). The
  // TLS stream of this Boost stalls for good when one write hands it more
  // than one record's worth of bytes, so over TLS the bytes go at most one
  // record at a time.
  template <typename Buffers, typename Done>
  void writeAll(const Buffers& buffers, Done done) {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      auto rest = std::make_shared<beast::buffers_suffix<Buffers>>(buffers);
      writeRecords(std::move(rest), 0, std::move(done));
    } else {
      net::async_write(stream_, buffers, std::move(done));
    }
  }

  template <typename Rest, typename Done>
  void writeRecords(std::shared_ptr<Rest> rest, size_t sent, Done done) {
    if (beast::buffer_bytes(*rest) == 0) return done(error_code{}, sent);
    auto piece = beast::buffers_prefix(kTlsRecord, *rest);
    size_t parts = 0;
    net::const_buffer record;
    for (auto it = net::buffer_sequence_begin(piece); it != net::buffer_sequence_end(piece); ++it) {
      net::const_buffer b(*it);
      if (b.size() == 0) continue;
      ++parts;
      record = b;
    }
    // A record's worth spread over buffers (a head and its body) goes as
    // one record: one write, one packet, one wake-up of the client, where
    // a write per buffer would send each alone.
    if (parts > 1) {
      record_.resize(beast::buffer_bytes(piece));
      net::buffer_copy(net::buffer(record_), piece);
      record = net::buffer(record_);
    }
    stream_.async_write_some(
        record,
        [self = shared(), rest, sent, done = std::move(done)](error_code ec, size_t n) mutable {
          if (ec) return done(ec, sent + n);
          rest->consume(n);
          self->writeRecords(std::move(rest), sent + n, std::move(done));
        });
  }

  // A wait for input may last until `deadline_`. One timer per connection,
  // moved only when it fires early or would fire late: setting it afresh at
  // every request would re-arm the kernel's timer every time.
  void setDeadline(std::chrono::milliseconds d) {
    deadline_ = Clock::now() + d;
    if (idleArmed_ && idleAt_ <= deadline_) return;
    armIdle();
  }

  void armIdle() {
    idleArmed_ = true;
    idleAt_ = deadline_;
    // A wait this replaces ends with operation_aborted and leaves the rest be.
    idle_.expires_at(idleAt_);
    idle_.async_wait([self = shared()](error_code ec) {
      if (ec || self->closed_) return;
      self->idleArmed_ = false;
      if (self->deadline_ == Clock::time_point::max()) return;  // answering
      if (Clock::now() < self->deadline_) return self->armIdle();
      self->closeNow();
    });
  }

  void closeGracefully() {
    if (closed_) return;
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      setDeadline(std::chrono::seconds(2));
      stream_.async_shutdown([self = shared()](error_code) { self->closeNow(); });
    } else {
      error_code ec;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
      if (!drain_) return closeNow();
      // Closing with the client's bytes unread would reset the connection,
      // and the client might lose the answer: read a little of what it still
      // sends, for a short while, then close.
      setDeadline(std::chrono::seconds(2));
      drainSome(0);
    }
  }

  void drainSome(size_t seen) {
    constexpr size_t kDrainMost = 4 << 20;
    if (closed_ || seen > kDrainMost) return closeNow();
    if (!scratch_) scratch_ = std::make_unique<std::array<char, 16384>>();
    stream_.socket().async_read_some(
        net::buffer(*scratch_), [self = shared(), seen](error_code ec, size_t n) {
          if (ec) return self->closeNow();
          self->drainSome(seen + n);
        });
  }

  struct Pending {
    std::string data;
    bool last;
  };

  ServerCore* core_;
  std::atomic<int>* busy_;  // its I/O thread's count
  Stream stream_;
  bool tls_;
  // The connection's ends, written out once for all its requests.
  std::string peer_;
  int peerPort_;
  bool peerLoopback_;
  std::string local_;
  int localPort_;
  std::shared_ptr<ConnectionFacts> facts_ = std::make_shared<ConnectionFacts>();
  IoTimer recheck_;
  using Clock = std::chrono::steady_clock;
  IoTimer idle_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point idleAt_;
  bool idleArmed_ = false;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::request_parser<http::buffer_body>> bodyParser_;
  std::shared_ptr<PulledBody> pulled_;
  Request request_;
  std::stop_source requestGone_;
  bool first_ = true;
  bool inline_ = false;
  bool keepAlive_ = true;
  bool closed_ = false;
  // A handshake step runs on the handshake threads.
  bool handshaking_ = false;
  bool watching_ = false;
  bool writing_ = false;
  bool answering_ = false;
  bool nonBlocking_ = false;  // the socket set so for sendfile
  // The last answer was small enough for its client to ask again at once.
  bool quick_ = true;
  bool corked_ = false;  // TCP_CORK is on for a large file's answer
  // The client may still be sending a body that is not read.
  bool drain_ = false;
  std::unique_ptr<std::array<char, 16384>> scratch_;
  std::deque<Pending> pending_;
  // The answer being written; kept here until the write completes.
  std::string outHead_;
  // One TLS record gathered from several buffers, while it is written.
  std::string record_;
  std::string outBody_;
  std::shared_ptr<StreamImpl> stream_ptr_;
  std::shared_ptr<FileBody> file_;
  uint64_t fileSent_ = 0;
  uint64_t fileStart_ = 0;
  uint64_t fileSize_ = 0;
};

// An I/O thread's loop: the handlers as they come; after a quick answer,
// for `spin`, it polls rather than sleeps until the next, while it holds one
// of the few places to poll. Each poll comes after a yield, so the peer just
// woken (often queued on this very CPU) has sent its next request by then:
// one poll per answer, where polling first would find nothing and poll
// again. Other waits (room in a socket for the rest of a big file, the
// next request after a big answer) get no polling: that would only burn the
// CPU.
void runLoop(net::io_context& ctx, std::chrono::microseconds spin, Spinners& spinners) {
  if (spin.count() <= 0) {
    ctx.run();
    return;
  }
  using Clock = std::chrono::steady_clock;
  struct Place {
    Spinners& s;
    bool held = false;
    bool take() {
      if (held) return true;
      int n = s.now.load(std::memory_order_relaxed);
      while (n < s.most) {
        if (s.now.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) return held = true;
      }
      return false;
    }
    void give() {
      if (held) s.now.fetch_sub(1, std::memory_order_relaxed);
      held = false;
    }
    ~Place() { give(); }
  } place{spinners};
  std::optional<Clock::time_point> until;
  while (!ctx.stopped()) {
    tAnswered = false;
    if (until && Clock::now() < *until && place.take()) {
      std::this_thread::yield();
      if (ctx.poll() == 0) continue;
    } else {
      place.give();
      until.reset();
      if (ctx.run_one() == 0) break;
    }
    if (tAnswered) until = Clock::now() + spin;
  }
}

class ServerImpl : public HttpServer {
 public:
  explicit ServerImpl(ServerOptions o) : coreHolder_(std::make_shared<ServerCore>()), core_(*coreHolder_) {
    core_.options = std::move(o);
    core_.maxConnections = core_.options.maxConnections ? core_.options.maxConnections : defaultMaxConnections();
  }
  ~ServerImpl() override { stop(std::chrono::milliseconds(0)); }

  Status open() {
    int n = core_.options.ioThreads;
    if (n <= 0) n = std::clamp(usableProcessors(), 1, 8);
    for (int i = 0; i < n; ++i) {
      core_.contexts.push_back(std::make_unique<net::io_context>(1));
    }
    core_.busy = std::make_unique<ServerCore::Busy[]>(static_cast<size_t>(n));
    core_.spinners.most = std::max(1, n / 4);
    if (core_.options.tls) {
      core_.tlsContext.emplace(ssl::context::tls_server);
      auto& ctx = *core_.tlsContext;
      SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
      // OpenSSL's record buffers are let go while a connection is idle.
      SSL_CTX_set_mode(ctx.native_handle(), SSL_MODE_RELEASE_BUFFERS);
      ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                      ssl::context::no_sslv3 | ssl::context::single_dh_use);
      error_code ec;
      const auto& t = *core_.options.tls;
      ctx.use_certificate_chain(net::buffer(t.certPEM), ec);
      if (!ec) ctx.use_private_key(net::buffer(t.keyPEM), ssl::context::pem, ec);
      if (ec) return fail(Error("tls: " + ec.message()));
      core_.handshakes = std::make_unique<WorkerPool>(std::chrono::seconds(60), static_cast<size_t>(n));
    }
    for (const auto& bind : core_.options.binds) {
      auto colon = bind.rfind(':');
      if (colon == std::string::npos) return fail(Error("listen: bad address " + bind));
      std::string host = bind.substr(0, colon);
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
      }
      int64_t port = 0;
      if (!parseInt(bind.substr(colon + 1), port) || port < 0 || port > 65535) {
        return fail(Error("listen: bad port in " + bind));
      }
      error_code ec;
      auto addr = host.empty() ? net::ip::address(net::ip::address_v4::any())
                               : net::ip::make_address(host, ec);
      if (ec) return fail(Error("listen tcp " + bind + ": " + ec.message()));
      tcp::endpoint ep(addr, static_cast<unsigned short>(port));
      auto acc = std::make_unique<tcp::acceptor>(*core_.contexts[0]);
      acc->open(ep.protocol(), ec);
      if (!ec) sys::keepFromChildren(acc->native_handle());
      if (!ec) acc->set_option(net::socket_base::reuse_address(true), ec);
      if (!ec && addr.is_v6()) acc->set_option(net::ip::v6_only(true), ec);
      if (!ec) acc->bind(ep, ec);
      if (!ec) acc->listen(net::socket_base::max_listen_connections, ec);
      if (ec) {
        return fail(Error("listen tcp " + bind + ": bind: " + ec.message()));
      }
      core_.acceptors.push_back(std::move(acc));
    }
    return {};
  }

  std::vector<int> ports() const override {
    std::vector<int> out;
    for (const auto& a : core_.acceptors) {
      error_code ec;
      out.push_back(a->local_endpoint(ec).port());
    }
    return out;
  }

  int ioThreads() const override { return static_cast<int>(core_.contexts.size()); }

  void setStreams(std::function<bool(const Request&)> which) { core_.streams = std::move(which); }

  void start(HttpHandlers handlers) override {
    core_.handlers = std::move(handlers);
    for (auto& c : core_.contexts) core_.guards.push_back(net::make_work_guard(*c));
    for (auto& a : core_.acceptors) core_.accept(*a);
    for (auto& c : core_.contexts) {
      core_.threads.emplace_back([ctx = c.get(), spin = core_.options.spin, name = core_.options.name,
                                  spinners = &core_.spinners] {
        // The files a handler here looks up are watched, not stat'ed.
        FileWatch::enableHere();
        // A failure inside one handler (no descriptor for a timer, no
        // thread for the pool) costs that connection, never the program.
        while (true) {
          try {
            runLoop(*ctx, spin, *spinners);
            return;
          } catch (const std::exception& e) {
            Logf("%s: WARNING: I/O thread: %s", name, e.what());
          }
        }
      });
    }
  }

  void stop(std::chrono::milliseconds grace) override {
    core_.spareCaller();
    if (core_.stopping.exchange(true)) return;
    core_.closeAcceptors();
    auto until = std::chrono::steady_clock::now() + grace;
    while (core_.busyNow() > core_.sparedBusy.load() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    core_.stopSource.request_stop();
    {
      std::lock_guard lock(core_.sessionsMu);
      for (auto& w : core_.sessions) {
        if (auto s = w.lock(); s && !s->spared) s->closeNow();
      }
    }
    core_.guards.clear();
    // A spared answer still needs its I/O thread: then the core's end, once
    // that answer is out, ends the loops.
    if (core_.sparedBusy.load() == 0) core_.endLoops();
  }

  void spareCaller() override { core_.spareCaller(); }

 private:
  std::shared_ptr<ServerCore> coreHolder_;
  ServerCore& core_;
};

void ServerCore::accept(tcp::acceptor& acc) {
  auto [context, busy] = pick();
  acc.async_accept(context->get_executor(), [this, &acc, busy](error_code ec, PlainStream::socket_type sock) {
    if (ec) {
      if (stopping || ec == net::error::operation_aborted) return;
      return acceptFailed(acc, ec);
    }
    acceptDelay = std::chrono::milliseconds(0);
    sys::keepFromChildren(sock.native_handle());
    if (stopping) return;
    if (!makeRoom()) {
      error_code ce;
      sock.close(ce);
      return accept(acc);
    }
    error_code pe;
    auto peer = sock.remote_endpoint(pe);
    auto local = sock.local_endpoint(pe);
    sock.set_option(tcp::no_delay(true), pe);
    std::shared_ptr<SessionBase> session;
    if (tlsContext) {
      auto s = std::make_shared<Session<TlsStream>>(
          this, busy, TlsStream(PlainStream(std::move(sock)), tlsContext->native_handle()),
          true, peer, local);
      session = s;
      remember(session);
      net::dispatch(s->stream_executor(), [s] { s->start(); });
    } else {
      auto s = std::make_shared<Session<PlainStream>>(
          this, busy, PlainStream(std::move(sock)), false, peer, local);
      session = s;
      remember(session);
      net::dispatch(s->stream_executor(), [s] { s->start(); });
    }
    accept(acc);
  });
}

// An accept that fails at once would fail again at once: out of
// descriptors, it waits (longer each time) and makes room meanwhile.
void ServerCore::acceptFailed(tcp::acceptor& acc, error_code ec) {
  bool noFiles = ec == net::error::no_descriptors || ec.value() == ENFILE;
  if (noFiles) closeOldestIdle();
  acceptDelay = std::clamp(acceptDelay * 2, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
  if (noFiles && acceptDelay == std::chrono::milliseconds(10)) {
    Logf("%s: WARNING: out of open files, new connections wait (%s)", options.name, ec.message());
  }
  auto timer = std::make_shared<net::steady_timer>(acc.get_executor(), acceptDelay);
  timer->async_wait([this, &acc, timer](error_code te) {
    if (te || stopping) return;
    accept(acc);
  });
}

// Below the cap a new connection is simply taken; at it, the one that has
// waited longest for a request goes. False when every one is busy.
bool ServerCore::makeRoom() {
  std::lock_guard lock(sessionsMu);
  for (auto it = sessions.begin(); it != sessions.end();) {
    it = it->expired() ? sessions.erase(it) : std::next(it);
  }
  if (sessions.size() < maxConnections) return true;
  return closeOldestIdleLocked();
}

void ServerCore::closeOldestIdle() {
  std::lock_guard lock(sessionsMu);
  closeOldestIdleLocked();
}

bool ServerCore::closeOldestIdleLocked() {
  std::shared_ptr<SessionBase> oldest;
  int64_t since = 0;
  for (auto it = sessions.begin(); it != sessions.end();) {
    auto s = it->lock();
    if (!s) {
      it = sessions.erase(it);
      continue;
    }
    int64_t t = s->idleSince.load();
    if (t != 0 && (!oldest || t < since)) {
      oldest = s;
      since = t;
    }
    ++it;
  }
  if (!oldest) return false;
  oldest->idleSince = 0;  // not picked twice while its close is queued
  sessions.erase(oldest);
  oldest->closeNow();
  return true;
}

void ServerCore::remember(const std::shared_ptr<SessionBase>& s) {
  std::lock_guard lock(sessionsMu);
  sessions.insert(s);
}

}  // namespace

bool isAddrInUse(const Error& e) {
  std::string m = toLowerASCII(e.message());
  return m.find("address already in use") != std::string::npos ||
         m.find("only one usage") != std::string::npos;
}

Result<std::unique_ptr<HttpServer>> HttpServer::listen(ServerOptions options) {
  auto s = std::make_unique<ServerImpl>(std::move(options));
  TRY(s->open());
  return std::unique_ptr<HttpServer>(std::move(s));
}

void serveUntil(std::stop_token stop, HttpServer& server, HttpHandlers handlers,
                std::chrono::milliseconds grace) {
  std::mutex m;
  std::condition_variable cv;
  bool stopped = false;
  {
    // A stop source's callbacks run on the thread that fires it: when that
    // is one of this server's handlers, its request is spared before the
    // stop below can begin. Registered before the first handler can run.
    std::stop_callback onStop(stop, [&] {
      server.spareCaller();
      std::lock_guard lock(m);
      stopped = true;
      cv.notify_one();
    });
    server.start(std::move(handlers));
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return stopped; });
  }
  server.stop(grace);
}

void streamBodies(HttpServer& server, std::function<bool(const Request& head)> which) {
  if (auto* impl = dynamic_cast<ServerImpl*>(&server)) impl->setStreams(std::move(which));
}

std::shared_ptr<BodyReader> pulledBody(const Request& r) {
  std::lock_guard lock(pulledMu());
  auto it = pulledBodies().find(r.connection.get());
  return it == pulledBodies().end() ? nullptr : it->second.lock();
}

Response streamResponse(int status, std::vector<std::pair<std::string, std::string>> headers,
                        StreamBody body) {
  Response r;
  r.status = status;
  r.headers = std::move(headers);
  r.stream = std::move(body);
  return r;
}

}  // namespace tessary::base
