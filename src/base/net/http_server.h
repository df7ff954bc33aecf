// The one HTTP server layer under every server of the program. Asynchronous
// I/O threads read and write; handlers are plain functions that run on a
// worker pool (they may block), or on the I/O thread when the route says it
// never blocks. Keep-alive, TLS, body limits, header and idle time-outs, and
// streamed answers that hold no thread while they wait. All methods are
// thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "base/sys/result.h"

namespace tessary::base {

// A streamed answer's body. Writes never block: they are queued and sent by
// the I/O thread, each one flushed as it goes. After the client has gone,
// write() answers false and the gone token fires.
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  virtual bool write(std::string data) = 0;
  // Ends the answer; the connection may then carry the next request.
  virtual void end() = 0;
  virtual bool gone() const = 0;
  virtual std::stop_token goneToken() const = 0;
  // Runs `fn` on the worker pool after `delay` unless cancelled first (the
  // returned function cancels; calling it after the run does nothing).
  virtual std::function<void()> after(std::chrono::milliseconds delay,
                                      std::function<void()> fn) = 0;
  // Runs `fn` on the worker pool soon.
  virtual void post(std::function<void()> fn) = 0;
  // Calls `fn` once, from any thread: true when every byte written so far has
  // reached the client (its side acknowledged it), false when the client went
  // first. A line that only sits in a dead connection's buffers is not had.
  virtual void whenDelivered(std::function<void(bool)> fn) { fn(!gone()); }
};

// What the layer needs to know of a request before its body is read.
struct RouteInfo {
  size_t maxBody = 1 << 20;
  // The handler never blocks (no locks held long, no I/O): it runs on the
  // I/O thread and saves a hop to the pool.
  bool inlineHandler = false;
  // An answer the headers alone decide (a missing token, a foreign peer):
  // sent before any of the body is read, and the connection then closes.
  std::optional<Response> refusal;
};

struct HttpHandlers {
  // From the request line and headers (no body yet).
  std::function<RouteInfo(const Request& head)> route;
  std::function<Response(const Request& request)> handle;
};

// An answer whose body is streamed: set as Response::stream, it is called
// (on the worker pool) once the status and headers are sent. The answer uses
// chunked transfer encoding.
using StreamBody = std::function<void(std::shared_ptr<ResponseStream>)>;

struct TlsIdentity {
  std::string certPEM;
  std::string keyPEM;
};

struct ServerOptions {
  std::string name = "http";        // for log lines
  std::vector<std::string> binds;   // "0.0.0.0:8899", "[::1]:8898", "127.0.0.1:0"
  std::optional<TlsIdentity> tls;   // TLS 1.2 or newer with this one certificate
  std::chrono::milliseconds headerTimeout{std::chrono::seconds(30)};
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(120)};
  // How long the bytes of a streamed answer may go unacknowledged before its
  // client is taken as gone. A laptop asleep or a phone off the network sends
  // no FIN and no RST, and the kernel would resend for a quarter of an hour;
  // a stream's own pings keep bytes on the way, so such a cut shows.
  std::chrono::milliseconds streamAckLimit{std::chrono::seconds(60)};
  int ioThreads = 0;  // 0: one per processor this program may use, at most 8
  // After its last piece of work an I/O thread keeps polling this long
  // before it sleeps, so a request that follows soon costs no wake-up (on a
  // virtual machine waking an idle CPU costs tens of microseconds). 0: it
  // sleeps at once.
  std::chrono::microseconds spin{0};
  // The most connections open at once; at the cap the oldest one waiting
  // for a request is closed to make room. 0: a quarter of the open-file
  // limit, between 64 and 4096.
  size_t maxConnections = 0;
};

// The error of a listen that failed because the port is taken.
bool isAddrInUse(const Error& e);

class HttpServer {
 public:
  // Opens the listeners now, so a busy port is known before anything else
  // starts. The error names the address.
  [[nodiscard]] static Result<std::unique_ptr<HttpServer>> listen(ServerOptions options);
  virtual ~HttpServer() = default;

  // The ports the listeners got (useful with port 0), in the order of binds.
  virtual std::vector<int> ports() const = 0;
  // Starts serving on the I/O threads and returns.
  virtual void start(HttpHandlers handlers) = 0;
  // Stops accepting (the port is free once it returns), lets answers in
  // progress finish within `grace`, then closes every connection and waits
  // for the I/O threads. Called from one of this server's handlers, it
  // spares that request first.
  virtual void stop(std::chrono::milliseconds grace) = 0;
  // Called from one of this server's handlers (else it does nothing): the
  // stop neither waits for that request nor closes its connection, which
  // keeps an I/O thread and ends once the answer is out, also after the
  // server itself is gone. A handler that restarts the service it runs in
  // answers so, once the restart is done.
  virtual void spareCaller() = 0;
  virtual int ioThreads() const = 0;
};

// Starts `server` with `handlers`, serves until `stop` fires, then stops it
// with `grace` for the answers in progress. A handler of this server that
// fires `stop` itself is spared (spareCaller): the stop goes on without
// waiting for it.
void serveUntil(std::stop_token stop, HttpServer& server, HttpHandlers handlers,
                std::chrono::milliseconds grace);

// A Response that streams: status and headers as given, the body from `body`.
Response streamResponse(int status, std::vector<std::pair<std::string, std::string>> headers,
                        StreamBody body);

}  // namespace tessary::base
