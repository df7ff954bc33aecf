// A stand-in HTTP/1.1 server for tests: listens on 127.0.0.1 with a port of
// its own, answers from routes given as lambdas and records every request.
// One thread accepts, one thread serves each connection, so handlers of
// different connections run at the same time; any thread may call the
// public methods. The destructor stops the server and joins its threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tessary::fakes {

class FakeHttpServer;

struct FakeRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // the target without its query
  std::string query;   // after "?", without it
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;    // chunked bodies arrive decoded

  // The header's value, "" when absent; `name` in any case.
  std::string header(std::string_view name) const;
};

// An answer body sent piece by piece (one chunk per write).
class FakeStream {
 public:
  // False once the client has gone or the server stops.
  bool write(std::string_view chunk);
  // Waits; false (at once) when the server stops.
  bool sleep(std::chrono::milliseconds d);
  // Drops the connection without the body's last chunk, as a broken
  // connection would: the client sees a failed read part way.
  void cut() { ok_ = false; }

 private:
  friend class FakeHttpServer;
  FakeStream(FakeHttpServer& server, int fd) : server_(server), fd_(fd) {}
  FakeHttpServer& server_;
  int fd_;
  bool ok_ = true;
};

struct FakeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Waited before anything is sent (a slow answer); a stop cuts it short.
  std::chrono::milliseconds delay{0};
  // When set, the answer is chunked: `body` first (if any), then whatever
  // this writes. For slow, endless or big answers.
  std::function<void(FakeStream&)> stream;
  // Close the connection without answering.
  bool hangUp = false;
  // Ends the connection right after `body` and the stream's writes, with
  // no last chunk: by closing it, or by resetting it (an RST). With a
  // Content-Length header longer than `body`, the body arrives short.
  enum class Cut { none, close, reset };
  Cut cut = Cut::none;

  static FakeResponse text(int status, std::string body);
  static FakeResponse json(int status, std::string body);
  // `location` may be relative or absolute.
  static FakeResponse redirect(int status, std::string location);
  static FakeResponse slow(std::chrono::milliseconds delay, FakeResponse then);
};

using FakeHandler = std::function<FakeResponse(const FakeRequest&)>;

class FakeHttpServer {
 public:
  // Starts listening at once; aborts the test binary if it cannot.
  FakeHttpServer();
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  // `method` "*" takes any method; a `path` ending in "*" takes every path
  // with that prefix. An exact path wins over a prefix, a longer prefix over
  // a shorter one; registering the same pair again replaces the handler.
  // Unrouted requests get 404 "no route".
  void route(std::string method, std::string path, FakeHandler handler);
  // A fixed answer.
  void route(std::string method, std::string path, FakeResponse response);

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "") const;

  // Every request so far, in arrival order. A request is recorded as soon as
  // it has been read, before its handler runs.
  std::vector<FakeRequest> requests() const;
  // The recorded requests for one path (the query ignored).
  std::vector<FakeRequest> requestsTo(std::string_view path) const;
  // Waits until at least `n` requests have arrived; false on time-out.
  bool waitForRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Closes the listener and every connection, wakes delays and streams, and
  // joins the threads. Idempotent; the destructor calls it.
  void stop();

 private:
  friend class FakeStream;
  struct Route {
    std::string method, path;
    FakeHandler handler;
  };
  struct Conn {
    int fd = -1;
    std::thread thread;
    bool done = false;  // under mu_
  };

  void acceptLoop();
  void serve(Conn* conn);
  FakeResponse dispatch(const FakeRequest& req);
  bool sendAll(int fd, std::string_view bytes);
  bool waitStopped(std::chrono::milliseconds d);  // true when stopped
  void reapFinished();

  int listenFd_ = -1;
  int wakeFd_ = -1;  // eventfd that wakes the accept loop on stop
  int port_ = 0;
  std::thread acceptThread_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<Route> routes_;
  std::vector<FakeRequest> log_;
  std::list<std::unique_ptr<Conn>> conns_;
};

}  // namespace tessary::fakes
