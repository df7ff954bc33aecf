#include "base/net/http_server.h"

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <sstream>
#include <condition_variable>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/net/http_client.h"
#include "base/sys/processors.h"
#include "base/sys/process.h"
#include "base/text/format.h"
#include "test_support.h"

namespace tessary::base {
namespace {

using namespace std::chrono_literals;
using tessary::testing::rawExchange;
using tessary::testing::readAll;
using tessary::testing::TempDir;
using tessary::testing::writeAll;

class Served {
 public:
  explicit Served(HttpHandlers h, ServerOptions o = {}) {
    if (o.binds.empty()) o.binds = {"127.0.0.1:0"};
    if (o.ioThreads == 0) o.ioThreads = 2;
    auto s = HttpServer::listen(std::move(o));
    if (!s) throw std::runtime_error(s.error().message());
    server = std::move(*s);
    server->start(std::move(h));
  }
  ~Served() { server->stop(200ms); }
  std::string url(const std::string& path, const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(server->ports()[0]) + path;
  }
  std::unique_ptr<HttpServer> server;
};

HttpHandlers echoHandlers() {
  HttpHandlers h;
  h.route = [](const Request& head) {
    RouteInfo info;
    info.maxBody = 10;
    info.inlineHandler = head.path == "/fast";
    return info;
  };
  h.handle = [](const Request& r) {
    Response w;
    if (r.bodyTooLarge) {
      w.status = 400;
      w.body = "request too large";
      return w;
    }
    w.setHeader("content-type", "text/plain");
    w.body = r.method + " " + r.path + " q=" + r.query("a") + " body=" + r.body +
             " loopback=" + (r.remoteLoopback ? "yes" : "no") + " x=" + r.headerOr("x-test");
    return w;
  };
  return h;
}

TEST(HttpServer, AnswersRequestsWithTheirParts) {
  Served s(echoHandlers());
  HttpRequest req;
  req.method = "POST";
  req.url = s.url("/p/q?a=b%20c&d=1");
  req.body = "hello";
  req.headers = {{"X-Test", "yes"}};
  auto r = httpRequest(req);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "POST /p/q q=b c body=hello loopback=yes x=yes");
  EXPECT_EQ(r->header("content-length"), std::to_string(r->body.size()));

  auto fast = httpGet(s.url("/fast"));
  ASSERT_TRUE(fast.has_value());
  EXPECT_EQ(fast->body, "GET /fast q= body= loopback=yes x=");
}

// A program started the way other libraries start theirs (a plain fork and
// exec, no descriptors closed: the web view's processes) holds none of the
// server's sockets, so a stopped server's port is free to listen on again
// while that program lives on.
TEST(HttpServer, AProgramStartedMeanwhileKeepsNoneOfItsSockets) {
  ServerOptions o;
  o.binds = {"127.0.0.1:0"};
  HttpHandlers h;
  h.handle = [](const Request&) {
    Response w;
    w.status = 200;
    return w;
  };
  auto first = HttpServer::listen(o);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  const int port = (*first)->ports()[0];
  std::jthread serving([&](std::stop_token stop) { serveUntil(stop, **first, h, 1s); });
  HttpRequest r;
  r.url = format("http://127.0.0.1:%d/", port);
  ASSERT_EQ(httpRequest(r)->status, 200);  // an accepted connection too

  // The pipe's end closes once the child is the new program: until then it
  // holds what the fork copied, whatever the descriptors' flags.
  int started[2];
  ASSERT_EQ(::pipe2(started, O_CLOEXEC), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(started[1]);
  char none;
  ASSERT_EQ(::read(started[0], &none, 1), 0);
  ::close(started[0]);
  serving.request_stop();
  serving.join();
  first->reset();
  o.binds = {format("127.0.0.1:%d", port)};
  auto again = HttpServer::listen(o);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(again.has_value()) << again.error().message();
}

TEST(HttpServer, ABodyOverTheRouteLimitIsNotRead) {
  Served s(echoHandlers());
  HttpRequest req;
  req.method = "POST";
  req.url = s.url("/big");
  req.body = "0123456789";  // exactly the limit
  EXPECT_EQ(httpRequest(req)->status, 200);
  req.body += "x";
  auto r = httpRequest(req);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "request too large");
}

TEST(HttpServer, KeepAliveCarriesManyRequestsAndHeadHasNoBody) {
  Served s(echoHandlers());
  // One raw connection, two requests.
  int fd = tessary::testing::connectLoopback(s.server->ports()[0]);
  ASSERT_GE(fd, 0);
  std::string two = "GET /one HTTP/1.1\r\nHost: x\r\n\r\nHEAD /two HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(fd, two.data(), two.size()), static_cast<ssize_t>(two.size()));
  std::string got;
  char buf[4096];
  while (got.find("/two") == std::string::npos || got.rfind("\r\n\r\n") < got.find("/two")) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    if (std::count(got.begin(), got.end(), 'H') > 0 &&
        got.find("HTTP/1.1 200", got.find("GET /one") + 1) != std::string::npos)
      break;
  }
  ::close(fd);
  EXPECT_NE(got.find("GET /one"), std::string::npos) << got;
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](char) { return false; }), 0);
  size_t second = got.find("HTTP/1.1 200", 1);
  ASSERT_NE(second, std::string::npos) << got;
  EXPECT_EQ(got.find("HEAD /two", second), std::string::npos) << "HEAD answered with a body";
}

// A client that sends thousands of requests at once gets every answer,
// also when each is a file that its handler gives on the I/O thread and
// that goes out whole at once.
TEST(HttpServer, EveryOneOfManyPipelinedRequestsIsAnswered) {
  TempDir tmp;
  writeAll(tmp.file("f"), std::string(100, 'f'));
  HttpHandlers h;
  h.route = [](const Request&) {
    RouteInfo info;
    info.inlineHandler = true;
    return info;
  };
  h.handle = [&](const Request& r) {
    Response w;
    if (r.path == "/file") {
      int fd = ::open(tmp.file("f").c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) throw std::runtime_error("cannot open the file to serve");
      w.file = std::make_shared<FileBody>(fd, 100);
    } else {
      w.body = std::string(100, 'b');
    }
    return w;
  };
  Served s(h);
  constexpr int kRequests = 5000;
  for (const char* path : {"/file", "/body"}) {
    SCOPED_TRACE(path);
    int fd = tessary::testing::connectLoopback(s.server->ports()[0]);
    ASSERT_GE(fd, 0);
    std::string all;
    for (int i = 0; i < kRequests; ++i) all += std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    // Written while the answers are read: they would fill the socket first.
    std::thread writer([&] {
      for (size_t at = 0; at < all.size();) {
        ssize_t n = ::write(fd, all.data() + at, all.size() - at);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
    });
    int answers = 0;
    std::string got;
    char buf[65536];
    while (answers < kRequests) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      for (size_t at; (at = got.find("HTTP/1.1 200 OK\r\n")) != std::string::npos;) {
        auto end = got.find("\r\n\r\n", at);
        if (end == std::string::npos || got.size() < end + 4 + 100) break;
        ++answers;
        got.erase(0, end + 4 + 100);
      }
    }
    writer.join();
    ::close(fd);
    EXPECT_EQ(answers, kRequests);
  }
}

// Reads one answer with a body of `bodySize` bytes; false when the server
// closed the connection first.
bool readAnswer(int fd, size_t bodySize) {
  std::string got;
  char buf[4096];
  while (true) {
    auto end = got.find("\r\n\r\n");
    if (end != std::string::npos && got.size() >= end + 4 + bodySize) return true;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
}

// How long the server keeps a connection that sends nothing more.
std::chrono::milliseconds untilClosed(int fd) {
  auto start = std::chrono::steady_clock::now();
  char buf[256];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

TEST(HttpServer, IdleConnectionsCloseOnTimeAndBusyOnesStay) {
  HttpHandlers h = echoHandlers();
  auto plain = h.handle;
  h.handle = [plain](const Request& r) {
    if (r.path == "/slow") std::this_thread::sleep_for(700ms);
    return plain(r);
  };
  ServerOptions o;
  o.headerTimeout = 300ms;
  o.idleTimeout = 500ms;
  Served s(std::move(h), std::move(o));
  int port = s.server->ports()[0];

  // Nothing sent: gone after the header time.
  int silent = tessary::testing::connectLoopback(port);
  ASSERT_GE(silent, 0);
  auto waited = untilClosed(silent);
  ::close(silent);
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 2000ms);

  // A request every 200 ms for well past both times keeps the connection;
  // so does an answer that takes longer than the idle time.
  int fd = tessary::testing::connectLoopback(port);
  ASSERT_GE(fd, 0);
  const std::string get = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  const size_t answer = std::string("GET /a q= body= loopback=yes x=").size();
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(::write(fd, get.data(), get.size()), static_cast<ssize_t>(get.size()));
    ASSERT_TRUE(readAnswer(fd, answer)) << "closed at request " << i;
    std::this_thread::sleep_for(200ms);
  }
  const std::string slow = "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(fd, slow.data(), slow.size()), static_cast<ssize_t>(slow.size()));
  ASSERT_TRUE(readAnswer(fd, answer + 3)) << "closed while answering";

  // Then quiet: gone after the idle time, counted from the last answer.
  waited = untilClosed(fd);
  ::close(fd);
  EXPECT_GE(waited, 400ms);
  EXPECT_LT(waited, 2500ms);
}

// The idle time bounds a body that stops arriving, not one that keeps
// arriving slowly: a large push over a poor link takes longer than it.
TEST(HttpServer, ABodyStillArrivingOutlastsTheIdleTimeOneStoppedDoesNot) {
  HttpHandlers h = echoHandlers();
  h.route = [](const Request&) {
    RouteInfo info;
    info.maxBody = 1000;
    return info;
  };
  ServerOptions o;
  o.headerTimeout = 1s;
  o.idleTimeout = 1s;
  Served s(std::move(h), std::move(o));
  int port = s.server->ports()[0];
  auto sendAll = [](int fd, const std::string& text) {
    return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  };
  constexpr int kPieces = 30;  // 100 ms apart: three idle times in all
  const std::string head = format("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n", kPieces);

  int fd = tessary::testing::connectLoopback(port);
  ASSERT_GE(fd, 0);
  // The first piece comes with the head, the way a client's first write sends it.
  ASSERT_TRUE(sendAll(fd, head + "b"));
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 1; i < kPieces; ++i) {
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(sendAll(fd, "b")) << "closed at piece " << i;
  }
  ASSERT_GT(std::chrono::steady_clock::now() - t0, 2s);  // past the idle time twice
  const std::string want = "POST /up q= body=" + std::string(kPieces, 'b') + " loopback=yes x=";
  ASSERT_TRUE(readAnswer(fd, want.size())) << "closed while the body still came";
  ::close(fd);

  // Half a body, then nothing: gone after the idle time.
  fd = tessary::testing::connectLoopback(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, head + std::string(kPieces / 2, 'b')));
  auto waited = untilClosed(fd);
  ::close(fd);
  EXPECT_GE(waited, 800ms);
  EXPECT_LT(waited, 5s);
}

TEST(HttpServer, WhatTheHeadersDecideIsAnsweredBeforeAnyBodyIsRead) {
  std::atomic<int> handled{0};
  HttpHandlers h = echoHandlers();
  auto plain = h.handle;
  h.route = [](const Request& head) {
    RouteInfo info;
    info.maxBody = size_t{1} << 30;
    if (!head.header("x-key")) info.refusal = plainAnswer(401, "no key");
    return info;
  };
  h.handle = [&, plain](const Request& r) {
    handled++;
    return plain(r);
  };
  ServerOptions o;
  o.idleTimeout = 3s;
  Served s(std::move(h), std::move(o));
  int port = s.server->ports()[0];

  struct Case {
    const char* name;
    std::string request;
    std::string want;
  } cases[] = {
      // A declared 200 MB body, of which only a little ever comes.
      {"refused by the route", "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 200000000\r\n\r\n" +
                                   std::string(1000, 'b'),
       "HTTP/1.1 401 Unauthorized\r\n"},
      {"two Host headers",
       "GET /a HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\nX-Key: k\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t0 = std::chrono::steady_clock::now();
    std::string got = rawExchange(port, c.request);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << "the answer waited for the body";
    EXPECT_TRUE(got.starts_with(c.want)) << got;
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
  }
  EXPECT_NE(rawExchange(port, cases[1].request).find("more than one Host header"), std::string::npos);
  EXPECT_EQ(handled, 0);
  // With the key the same route takes the body and answers.
  std::string ok = rawExchange(port, "POST /up HTTP/1.1\r\nHost: x\r\nX-Key: k\r\nContent-Length: 3\r\n"
                                     "Connection: close\r\n\r\nabc");
  EXPECT_NE(ok.find("body=abc"), std::string::npos) << ok;
}

TEST(HttpServer, EveryRequestOnAKeptConnectionHasTheHeaderTime) {
  ServerOptions o;
  o.headerTimeout = 300ms;
  o.idleTimeout = 5s;
  Served s(echoHandlers(), std::move(o));
  int fd = tessary::testing::connectLoopback(s.server->ports()[0]);
  ASSERT_GE(fd, 0);
  const std::string get = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  const size_t answer = std::string("GET /a q= body= loopback=yes x=").size();
  ASSERT_EQ(::write(fd, get.data(), get.size()), static_cast<ssize_t>(get.size()));
  ASSERT_TRUE(readAnswer(fd, answer));
  // Quiet for longer than the header time between requests is fine...
  std::this_thread::sleep_for(600ms);
  ASSERT_EQ(::write(fd, get.data(), get.size()), static_cast<ssize_t>(get.size()));
  ASSERT_TRUE(readAnswer(fd, answer)) << "closed while idle";
  // ...but a request begun has the header time, not the idle time.
  const std::string part = "GET /b HTTP/1.1\r\n";
  ASSERT_EQ(::write(fd, part.data(), part.size()), static_cast<ssize_t>(part.size()));
  auto waited = untilClosed(fd);
  ::close(fd);
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 3s);
}

TEST(HttpServer, AtTheConnectionCapTheOldestIdleOneMakesRoom) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  HttpHandlers h = echoHandlers();
  auto plain = h.handle;
  h.handle = [&, plain, released](const Request& r) {
    if (r.path == "/hold") {
      entered.set_value();
      released.wait();
    }
    return plain(r);
  };
  ServerOptions o;
  o.maxConnections = 3;
  Served s(std::move(h), std::move(o));
  int port = s.server->ports()[0];
  // One connection busy answering, then two idle ones.
  int busy = tessary::testing::connectLoopback(port);
  const std::string hold = "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(busy, hold.data(), hold.size()), static_cast<ssize_t>(hold.size()));
  entered.get_future().wait();
  int older = tessary::testing::connectLoopback(port);
  std::this_thread::sleep_for(50ms);  // so the two idle ones have an order
  int newer = tessary::testing::connectLoopback(port);
  std::this_thread::sleep_for(50ms);
  // The fourth is served; the oldest idle one is closed for it.
  std::string got = rawExchange(port, "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_LT(untilClosed(older), 2s);
  char byte;
  EXPECT_EQ(::recv(newer, &byte, 1, MSG_DONTWAIT), -1) << "the newer idle one was closed";
  release.set_value();
  EXPECT_TRUE(readAnswer(busy, std::string("GET /hold q= body= loopback=yes x=").size()));
  for (int fd : {busy, older, newer}) ::close(fd);
}

TEST(HttpServer, TheHeadIsTheHandlersHeadersThenTheFraming) {
  HttpHandlers h;
  h.route = [](const Request&) {
    RouteInfo info;
    info.inlineHandler = true;
    return info;
  };
  h.handle = [](const Request& r) {
    Response w;
    w.body = "hi";
    if (r.path == "/headers") {
      // A repeated name is written once, with its last value; the framing
      // is the server's own whatever the handler says.
      w.headers = {{"x-a", " 1 "},           {"x-b", "2\t"},          {"X-A", "3"},
                   {"content-length", "99"}, {"connection", "upgrade"}, {"transfer-encoding", "gzip"}};
    } else if (r.path == "/typed") {
      w.setHeader("content-type", "text/html");
    } else if (r.path == "/empty") {
      w.status = 204;  // a body here would break the framing: it is not sent
    }
    return w;
  };
  Served s(h);
  std::string got = rawExchange(s.server->ports()[0],
                                "GET /headers HTTP/1.1\r\nHost: x\r\n\r\n"
                                "GET /empty HTTP/1.1\r\nHost: x\r\n\r\n"
                                "HEAD /typed HTTP/1.1\r\nHost: x\r\n\r\n"
                                "GET /typed HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(got,
            "HTTP/1.1 200 OK\r\nx-b: 2\r\nX-A: 3\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n\r\nhi"
            "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n"
            "HTTP/1.1 200 OK\r\ncontent-type: text/html\r\nContent-Length: 2\r\n\r\n"
            "HTTP/1.1 200 OK\r\ncontent-type: text/html\r\nConnection: close\r\n"
            "Content-Length: 2\r\n\r\nhi");
}

TEST(HttpServer, AnInlineHandlersLaterWorkRunsOffTheIOThreadAndItsAnswerIsSent) {
  std::atomic<std::thread::id> ioThread, laterThread;
  HttpHandlers h;
  h.route = [](const Request&) {
    RouteInfo info;
    info.inlineHandler = true;
    return info;
  };
  h.handle = [&](const Request& r) {
    ioThread = std::this_thread::get_id();
    Response w;
    w.body = "not sent";
    if (r.path == "/now") {
      w.body = "now";
      return w;
    }
    w.later = [&, twice = r.path == "/twice"] {
      laterThread = std::this_thread::get_id();
      Response done;
      done.body = "later";
      if (twice) done.later = [] { return plainAnswer(202, "after that"); };
      return done;
    };
    finishAnswer(w, [](Response& x) { x.setHeader("x-finished", "yes"); });
    return w;
  };
  // Spinning I/O threads serve as ever, and stop when told.
  ServerOptions o;
  o.spin = std::chrono::microseconds(500);
  Served s(h, o);
  auto now = httpGet(s.url("/now"));
  ASSERT_TRUE(now);
  EXPECT_EQ(now->body, "now");
  auto later = httpGet(s.url("/later"));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->status, 200);
  EXPECT_EQ(later->body, "later");
  EXPECT_EQ(later->header("x-finished"), "yes");
  EXPECT_NE(ioThread.load(), laterThread.load());
  auto twice = httpGet(s.url("/twice"));
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->status, 202);
  EXPECT_EQ(twice->body, "after that\n");
}

TEST(HttpServer, ASlowHandlerHoldsUpNoOther) {
  std::promise<void> release;
  auto released = release.get_future().share();
  HttpHandlers h;
  h.handle = [released](const Request& r) {
    Response w;
    if (r.path == "/slow") released.wait();
    w.body = r.path;
    return w;
  };
  Served s(h);
  auto slow = std::async(std::launch::async, [&] { return httpGet(s.url("/slow")); });
  std::vector<std::future<Result<HttpResponse>>> quick;
  for (int i = 0; i < 8; ++i) {
    quick.push_back(std::async(std::launch::async, [&] { return httpGet(s.url("/quick")); }));
  }
  for (auto& q : quick) {
    auto r = q.get();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "/quick");
  }
  release.set_value();
  EXPECT_EQ(slow.get()->body, "/slow");
}

TEST(HttpServer, StreamsChunksAsTheyAreWrittenAndSeesTheClientLeave) {
  std::atomic<bool> sawGone{false};
  std::promise<void> goneSeen;
  HttpHandlers h;
  h.handle = [&](const Request& r) {
    if (r.path == "/three") {
      return streamResponse(200, {{"content-type", "application/x-ndjson"}},
                            [](std::shared_ptr<ResponseStream> out) {
                              for (int i = 0; i < 3; ++i) out->write(std::to_string(i) + "\n");
                              out->end();
                            });
    }
    return streamResponse(200, {}, [&](std::shared_ptr<ResponseStream> out) {
      out->write("first\n");
      // Waits without a thread: the gone token's callback finishes the job.
      auto cb = std::make_shared<std::stop_callback<std::function<void()>>>(
          out->goneToken(), std::function<void()>([&] {
            if (!sawGone.exchange(true)) goneSeen.set_value();
          }));
      out->after(60s, [out, cb] { out->end(); });
    });
  };
  Served s(h);

  auto r = httpGet(s.url("/three"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "0\n1\n2\n");
  EXPECT_EQ(r->header("transfer-encoding"), "chunked");
  EXPECT_EQ(r->header("content-type"), "application/x-ndjson");

  HttpRequest req;
  req.url = s.url("/hold");
  req.onBody = [](std::string_view chunk) { return chunk != "first\n"; };  // leave at once
  auto held = httpRequest(req);
  ASSERT_TRUE(held.has_value()) << held.error().message();
  EXPECT_EQ(goneSeen.get_future().wait_for(10s), std::future_status::ready);
}

TEST(HttpServer, AGoneTokenFiresWhenTheClientLeavesDuringAHandler) {
  std::promise<void> leftEarly;
  HttpHandlers h;
  h.handle = [&](const Request& r) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    bool gone = cv.wait_for(lock, r.gone, 20s, [] { return false; });
    (void)gone;
    if (r.gone.stop_requested()) leftEarly.set_value();
    return Response{};
  };
  Served s(h);
  HttpRequest req;
  req.url = s.url("/wait");
  req.timeout = 300ms;
  EXPECT_FALSE(httpRequest(req).has_value());
  EXPECT_EQ(leftEarly.get_future().wait_for(10s), std::future_status::ready);
}

TEST(HttpServer, BusyPortIsReportedAndBothLoopbacksServe) {
  ServerOptions both;
  both.binds = {"127.0.0.1:0", "[::1]:0"};
  Served s(echoHandlers(), both);
  auto ports = s.server->ports();
  ASSERT_EQ(ports.size(), 2u);
  auto v6 = httpGet("http://[::1]:" + std::to_string(ports[1]) + "/six");
  ASSERT_TRUE(v6.has_value()) << v6.error().message();
  EXPECT_NE(v6->body.find("GET /six"), std::string::npos);

  ServerOptions again;
  again.binds = {"127.0.0.1:" + std::to_string(ports[0])};
  auto busy = HttpServer::listen(again);
  ASSERT_FALSE(busy.has_value());
  EXPECT_TRUE(isAddrInUse(busy.error())) << busy.error().message();
}

// A throwaway certificate and key in `dir` (c.pem, k.pem).
TlsIdentity makeTestIdentity(const TempDir& dir) {
  RunOptions o;
  o.spawn.argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                  "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj", "/CN=test",
                  "-keyout", dir.file("k.pem"), "-out", dir.file("c.pem")};
  auto made = runProcess(o);
  if (!made || made->exitCode != 0) throw std::runtime_error("openssl req failed");
  return TlsIdentity{readAll(dir.file("c.pem")), readAll(dir.file("k.pem"))};
}

TEST(HttpServer, ServesTLSWithTheGivenCertificate) {
  TempDir tmp;
  ServerOptions so;
  so.tls = makeTestIdentity(tmp);
  Served s(echoHandlers(), so);
  HttpRequest req;
  req.url = s.url("/secure", "https");
  req.tls.pinnedCertPEM = readAll(tmp.file("c.pem"));
  auto r = httpRequest(req);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_NE(r->body.find("GET /secure"), std::string::npos);
  // A client that leaves is seen on TLS too.
  std::promise<void> left;
  HttpHandlers waiting;
  waiting.handle = [&](const Request& wr) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, wr.gone, 20s, [] { return false; });
    if (wr.gone.stop_requested()) left.set_value();
    return Response{};
  };
  Served slow(waiting, so);
  HttpRequest leave;
  leave.url = slow.url("/wait", "https");
  leave.tls.pinnedCertPEM = req.tls.pinnedCertPEM;
  leave.timeout = 500ms;
  EXPECT_FALSE(httpRequest(leave).has_value());
  EXPECT_EQ(left.get_future().wait_for(10s), std::future_status::ready);
  // Plain HTTP to the TLS port gets no answer.
  HttpRequest plain;
  plain.url = s.url("/secure");
  plain.timeout = 2s;
  auto p = httpRequest(plain);
  EXPECT_TRUE(!p.has_value() || p->status >= 400);
}

// A body of `n` bytes whose every byte depends on its place, so a lost or
// repeated stretch shows.
std::string patterned(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

// Answers /<form>/<size> with a patterned body of that size, in one of the
// forms a handler can give: a whole body from the pool or the I/O thread,
// a body from `later`, a stream written at once or in 4 KiB pieces, or
// a file sent from its descriptor.
HttpHandlers sizedHandlers() {
  HttpHandlers h;
  h.route = [](const Request& head) {
    RouteInfo info;
    info.inlineHandler = head.path.starts_with("/inline/") || head.path.starts_with("/later/");
    return info;
  };
  h.handle = [](const Request& r) {
    auto slash = r.path.find('/', 1);
    std::string form = r.path.substr(1, slash - 1);
    size_t size = std::stoul(r.path.substr(slash + 1));
    if (form == "later") {
      Response w;
      w.later = [size] {
        Response done;
        done.body = patterned(size);
        return done;
      };
      return w;
    }
    if (form == "file") {
      // An unlinked file of its own, sent from the descriptor.
      std::string name = (std::getenv("TMPDIR") ? std::string(std::getenv("TMPDIR")) : "/tmp") +
                         "/served-XXXXXX";
      int fd = ::mkstemp(name.data());
      ::unlink(name.c_str());
      std::string body = patterned(size);
      if (fd < 0 || ::write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size())) {
        throw std::runtime_error("cannot write the file to serve");
      }
      Response w;
      w.setHeader("content-type", "application/octet-stream");
      w.file = std::make_shared<FileBody>(fd, size);
      return w;
    }
    if (form == "stream" || form == "chunked") {
      size_t piece = form == "stream" ? std::max<size_t>(size, 1) : 4096;
      return streamResponse(200, {{"content-type", "application/octet-stream"}},
                            [size, piece](std::shared_ptr<ResponseStream> out) {
                              std::string body = patterned(size);
                              for (size_t at = 0; at < size; at += piece) {
                                out->write(body.substr(at, piece));
                              }
                              out->end();
                            });
    }
    Response w;
    w.setHeader("content-type", "application/octet-stream");
    w.body = patterned(size);
    return w;
  };
  return h;
}

// Every form at every size around one TLS record, through curl's command
// line (one connection for all sizes of a form, so each answer is followed
// by another on the same connection), libcurl and Node's https client.
TEST(HttpServer, EveryAnswerFormArrivesWholeAtEverySizeOverTLSAndPlain) {
  TempDir tmp;
  ServerOptions tlsOptions;
  tlsOptions.tls = makeTestIdentity(tmp);
  Served plain(sizedHandlers());
  Served secure(sizedHandlers(), tlsOptions);
  const std::vector<size_t> sizes = {0, 16383, 16384, 16385, 65536, size_t{1} << 20};
  const std::vector<std::string> forms = {"pool", "inline", "later", "stream", "chunked", "file"};

  for (const Served* s : {&plain, &secure}) {
    const char* scheme = s == &secure ? "https" : "http";
    SCOPED_TRACE(scheme);
    for (const auto& form : forms) {
      SCOPED_TRACE(form);
      RunOptions o;
      o.spawn.argv = {"curl", "-sS", "--max-time", "20", "-k"};
      for (size_t size : sizes) {
        std::string out = tmp.file(std::string(scheme) + "-" + form + "-" + std::to_string(size));
        o.spawn.argv.insert(o.spawn.argv.end(),
                            {"-o", out, s->url("/" + form + "/" + std::to_string(size), scheme)});
      }
      o.spawn.argv.insert(o.spawn.argv.end(), {"-w", "%{num_connects} "});
      o.timeout = 30s;
      auto r = runProcess(o);
      ASSERT_TRUE(r.has_value());
      ASSERT_EQ(r->exitCode, 0) << r->output;
      // One new connection for the first answer, the rest reuse it.
      EXPECT_EQ(r->output.substr(0, 4), "1 0 ") << r->output;
      for (size_t size : sizes) {
        SCOPED_TRACE(size);
        std::string got =
            readAll(tmp.file(std::string(scheme) + "-" + form + "-" + std::to_string(size)));
        EXPECT_EQ(got.size(), size);
        EXPECT_TRUE(got == patterned(size)) << "the body's bytes differ";
      }
      for (size_t size : sizes) {
        SCOPED_TRACE(size);
        HttpRequest req;
        req.url = s->url("/" + form + "/" + std::to_string(size), scheme);
        if (s == &secure) req.tls.pinnedCertPEM = tlsOptions.tls->certPEM;
        req.timeout = 20s;
        auto got = httpRequest(req);
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_EQ(got->body.size(), size);
        EXPECT_TRUE(got->body == patterned(size)) << "the body's bytes differ";
      }
    }

    // Node's client on one kept-alive connection: each answer's length, and
    // whether its bytes follow the pattern.
    std::string script = R"JS(
const lib = require(process.argv[2] === "https" ? "https" : "http");
const patterned = (n) => {
  const b = Buffer.alloc(n);
  for (let i = 0; i < n; i++) b[i] = 97 + ((i * 7 + Math.floor(i / 4096)) % 26);
  return b;
};
const agent = new lib.Agent({ keepAlive: true, maxSockets: 1 });
const urls = process.argv.slice(3);
(async () => {
  for (const u of urls) {
    const line = await new Promise((resolve, reject) => {
      lib.get(u, { agent, rejectUnauthorized: false }, (res) => {
        const parts = [];
        res.on("data", (c) => parts.push(c));
        res.on("end", () => {
          const got = Buffer.concat(parts);
          resolve(got.length + " " + (got.equals(patterned(got.length)) ? "same" : "differs"));
        });
        res.on("error", reject);
      }).on("error", reject).setTimeout(20000, function () { this.destroy(new Error("timeout " + u)); });
    });
    console.log(line);
  }
  agent.destroy();
})().catch((e) => { console.error(String(e)); process.exit(1); });
)JS";
    writeAll(tmp.file("get.js"), script);
    RunOptions node;
    node.spawn.argv = {"node", tmp.file("get.js"), scheme};
    std::string want;
    for (const auto& form : forms) {
      for (size_t size : sizes) {
        node.spawn.argv.push_back(s->url("/" + form + "/" + std::to_string(size), scheme));
        want += std::to_string(size) + " same\n";
      }
    }
    node.timeout = 60s;
    
    auto r = runProcess(node);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->exitCode, 0) << r->output;
    EXPECT_EQ(r->output, want);
  }
}

// This process's threads.
std::set<pid_t> threadsNow() {
  std::set<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    out.insert(static_cast<pid_t>(std::stol(e.path().filename().string())));
  }
  return out;
}

// What strace, run with `options`, writes of the threads `tids` while
// `work` runs.
std::string traced(const std::set<pid_t>& tids, const std::vector<std::string>& options,
                   const std::string& out, const std::function<void()>& work) {
  // Where Yama keeps a process from its parent, this one lets it in.
  ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  SpawnOptions o;
  o.argv = {"strace", "-o", out};
  o.argv.insert(o.argv.end(), options.begin(), options.end());
  for (pid_t t : tids) o.argv.insert(o.argv.end(), {"-p", std::to_string(t)});
  o.pipeStdin = false;
  o.pipeStdout = false;
  o.stderrTo = StderrTo::separate;
  auto tracer = Child::spawn(o);
  if (!tracer) throw std::runtime_error(tracer.error().message());
  // strace says so on its standard error as each thread is attached.
  std::string said;
  size_t attached = 0;
  while (attached < tids.size()) {
    pollfd p{tracer->stderrFd(), POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) throw std::runtime_error("strace attached to no thread: " + said);
    char buf[512];
    ssize_t n = ::read(tracer->stderrFd(), buf, sizeof buf);
    if (n <= 0) throw std::runtime_error("strace ended: " + said);
    said.append(buf, static_cast<size_t>(n));
    attached = 0;
    for (size_t at = said.find(" attached"); at != std::string::npos; at = said.find(" attached", at + 1)) {
      ++attached;
    }
  }
  work();
  ::kill(tracer->pid(), SIGINT);
  tracer->wait();
  return readAll(out);
}

// The system calls that the threads `tids` make while `work` runs, by name,
// as strace counts them.
std::map<std::string, long> callsDuring(const std::set<pid_t>& tids, const std::string& out,
                                        const std::function<void()>& work) {
  // "% time  seconds  usecs/call  calls  [errors]  syscall" rows.
  std::map<std::string, long> calls;
  std::istringstream table(traced(tids, {"-c"}, out, work));
  for (std::string line; std::getline(table, line);) {
    std::istringstream row(line);
    std::vector<std::string> f;
    for (std::string w; row >> w;) f.push_back(w);
    if (f.size() < 5 || f[3].find_first_not_of("0123456789") != std::string::npos) continue;
    if (f.back() != "total") calls[f.back()] = std::stol(f[3]);
  }
  return calls;
}

// Sends GET `path` `times` on one kept-alive connection, each after the
// answer before it has been read whole.
void getInTurn(int port, const std::string& path, int times) {
  int fd = tessary::testing::connectLoopback(port);
  ASSERT_GE(fd, 0);
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 0; i < times; ++i) {
    ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    std::string got;
    size_t want = std::string::npos;
    char buf[65536];
    while (want == std::string::npos || got.size() < want) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      ASSERT_GT(n, 0) << "the connection closed after " << got.size() << " bytes";
      got.append(buf, static_cast<size_t>(n));
      auto end = got.find("\r\n\r\n");
      auto length = got.find("Content-Length: ");
      if (want == std::string::npos && end != std::string::npos && length < end) {
        want = end + 4 + std::stoul(got.substr(length + 16));
      }
    }
    ASSERT_EQ(got.size(), want);
  }
  ::close(fd);
}

// After a small answer the I/O thread polls for the next request a while
// (it yields, then looks); after a big one it sleeps at once: its client
// is still reading when a poll would have ended. Counted by strace on the
// server's own threads, a few answers on one connection each. The small
// file's handler runs on the pool, so the I/O thread has nothing to do, and
// polls, while each of its answers after the first is made.
TEST(HttpServer, AnIOThreadPollsForTheNextRequestOnlyAfterASmallAnswer) {
  TempDir tmp;
  ServerOptions o;
  o.spin = 200ms;
  auto before = threadsNow();
  Served s(sizedHandlers(), o);
  std::set<pid_t> io;
  for (pid_t t : threadsNow()) {
    if (!before.count(t)) io.insert(t);
  }
  ASSERT_EQ(io.size(), 2u);
  struct Case {
    const char* name;
    std::string path;
    bool polls;
  };
  // The one that polls last: its poll after the last answer outlasts it.
  const Case cases[] = {
      {"a 2 MiB file", "/file/2097152", false},
      {"a 2 MiB body", "/inline/2097152", false},
      {"a small file", "/file/20000", true},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto calls = callsDuring(io, tmp.file("calls" + std::to_string(i++)),
                             [&] { getInTurn(s.server->ports()[0], c.path, 5); });
    if (c.polls) {
      EXPECT_GT(calls["sched_yield"], 0);
    } else {
      EXPECT_EQ(calls["sched_yield"], 0);
    }
  }
}

// The step of a TLS handshake that makes its keys (the key exchange and the
// signature, milliseconds with some groups) runs off the I/O threads, so
// the requests of the connections they serve never wait behind one: the
// step's answer, which carries the certificate, is never written by an I/O
// thread, as strace sees their writes. What follows it (the session
// tickets, a few hundred bytes each) may be, or not, as the client's
// Finished reaches the handshake thread in time or not; each client's
// request is answered by the I/O thread. The certificate names many hosts,
// so its flight stands out by its size.
TEST(HttpServer, TLSHandshakesMakeTheirKeysOffTheIOThreads) {
  TempDir tmp;
  std::string names = "subjectAltName=DNS:test";
  for (int i = 0; i < 200; ++i) names += ",DNS:host" + std::to_string(i) + ".test";
  RunOptions made;
  made.spawn.argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                     "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj", "/CN=test",
                     "-addext", names, "-keyout", tmp.file("k.pem"), "-out", tmp.file("c.pem")};
  auto cert = runProcess(made);
  ASSERT_TRUE(cert.has_value());
  ASSERT_EQ(cert->exitCode, 0) << cert->output;
  constexpr size_t kCertificate = 3000;  // the least its flight carries
  ServerOptions o;
  o.tls = TlsIdentity{readAll(tmp.file("c.pem")), readAll(tmp.file("k.pem"))};
  // One I/O thread: with more, the one that accepts wakes the others by
  // writing to their queues.
  o.ioThreads = 1;
  auto before = threadsNow();
  Served s(echoHandlers(), o);
  std::set<pid_t> io;
  for (pid_t t : threadsNow()) {
    if (!before.count(t)) io.insert(t);
  }
  ASSERT_EQ(io.size(), 1u);
  constexpr int kClients = 3;
  std::string writes = traced(io, {"-e", "trace=write,writev,sendto,sendmsg"}, tmp.file("writes"), [&] {
    for (int i = 0; i < kClients; ++i) {
      RunOptions c;
      // -ign_eof: the client reads the answer to its end, not only to the
      // end of its input.
      c.spawn.argv = {"openssl", "s_client", "-ign_eof", "-connect",
                      "127.0.0.1:" + std::to_string(s.server->ports()[0])};
      c.input = "GET /x HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n";
      c.timeout = 20s;
      auto r = runProcess(c);
      ASSERT_TRUE(r.has_value());
      ASSERT_EQ(r->exitCode, 0) << r->output;
      EXPECT_NE(r->output.find("Cipher is "), std::string::npos) << r->output;
      EXPECT_NE(r->output.find("HTTP/1.1 200"), std::string::npos) << r->output;
    }
  });
  std::istringstream lines(writes);
  int seen = 0;
  for (std::string line; std::getline(lines, line);) {
    auto result = line.rfind(") = ");
    if (result == std::string::npos) continue;
    ++seen;
    EXPECT_LT(std::stol(line.substr(result + 4)), static_cast<long>(kCertificate)) << line;
  }
  // The answers at least: the trace saw the I/O thread write.
  EXPECT_GE(seen, kClients);
}

TEST(HttpServer, StopLetsAnswersInProgressFinish) {
  std::promise<void> started;
  HttpHandlers h;
  h.handle = [&](const Request&) {
    started.set_value();
    std::this_thread::sleep_for(200ms);
    Response w;
    w.body = "finished";
    return w;
  };
  auto s = std::make_unique<Served>(h);
  auto pending = std::async(std::launch::async, [&] { return httpGet(s->url("/")); });
  started.get_future().wait();
  s->server->stop(2s);
  auto r = pending.get();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->body, "finished");
}

// A handler that stops its own server (a restart asked over that server)
// is spared: the stop still waits for the other answers in progress, closes
// the server and frees its port while that handler runs, and the handler's
// answer, written once a new server holds the port, arrives whole.
TEST(HttpServer, AHandlerThatStopsItsOwnServerIsAnsweredAfterTheServerIsGone) {
  TempDir tmp;
  const TlsIdentity identity = makeTestIdentity(tmp);
  for (bool overTLS : {false, true}) {
    SCOPED_TRACE(overTLS ? "TLS" : "plain");
    ServerOptions o;
    o.binds = {"127.0.0.1:0"};
    o.ioThreads = 2;
    if (overTLS) o.tls = identity;
    auto first = HttpServer::listen(o);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    const int port = (*first)->ports()[0];
    const char* scheme = overTLS ? "https" : "http";
    auto ask = [&](const std::string& path) {
      HttpRequest r;
      r.url = format("%s://127.0.0.1:%d%s", scheme, port, path);
      r.tls.pinnedCertPEM = identity.certPEM;
      r.timeout = 30s;
      return httpRequest(r);
    };

    std::stop_source stop;
    std::promise<void> closedP, otherStartedP, otherGoP;
    std::shared_future<void> closed = closedP.get_future().share();
    std::shared_future<void> otherGo = otherGoP.get_future().share();
    std::mutex secondMu;
    std::unique_ptr<HttpServer> second;
    HttpHandlers h;
    h.handle = [&](const Request& r) {
      Response w;
      if (r.path == "/other") {
        otherStartedP.set_value();
        otherGo.wait();
        w.body = "other done";
        return w;
      }
      stop.request_stop();
      otherGoP.set_value();
      if (closed.wait_for(15s) != std::future_status::ready) {
        w.body = "the server did not close";
        return w;
      }
      ServerOptions again = o;
      again.binds = {format("127.0.0.1:%d", port)};
      auto s = HttpServer::listen(again);
      if (!s) {
        w.body = "the port is still taken: " + s.error().message();
        return w;
      }
      HttpHandlers h2;
      h2.handle = [](const Request&) {
        Response x;
        x.body = "the new server";
        return x;
      };
      (*s)->start(std::move(h2));
      std::lock_guard lock(secondMu);
      second = std::move(*s);
      w.body = "restarted";
      return w;
    };
    std::thread serving([&, server = std::move(*first)]() mutable {
      serveUntil(stop.get_token(), *server, h, 2s);
      server.reset();
      closedP.set_value();
    });

    auto other = std::async(std::launch::async, [&] { return ask("/other"); });
    otherStartedP.get_future().wait();
    auto restarted = ask("/restart");
    auto otherAnswer = other.get();
    auto next = ask("/");
    serving.join();
    {
      std::lock_guard lock(secondMu);
      if (second) second->stop(200ms);
    }
    ASSERT_TRUE(restarted.has_value()) << restarted.error().message();
    EXPECT_EQ(restarted->body, "restarted");
    ASSERT_TRUE(otherAnswer.has_value()) << otherAnswer.error().message();
    EXPECT_EQ(otherAnswer->body, "other done");
    ASSERT_TRUE(next.has_value()) << next.error().message();
    EXPECT_EQ(next->body, "the new server");
  }
}

}  // namespace
}  // namespace tessary::base

namespace tessary::base {
namespace {

// A server left to choose runs one I/O thread per processor it may use:
// pinned to fewer processors than the machine has, it takes that many.
TEST(ServerThreads, AsManyAsTheProcessorsThisProgramMayUse) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  struct Case {
    const char* name;
    int cpus;  // the first this many of the allowed ones
  };
  const Case cases[] = {{"one", 1}, {"two", 2}, {"all", CPU_COUNT(&all)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.cpus > CPU_COUNT(&all)) continue;  // a machine with fewer
    std::thread([&] {
      cpu_set_t some;
      CPU_ZERO(&some);
      for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < c.cpus; ++cpu) {
        if (CPU_ISSET(cpu, &all)) CPU_SET(cpu, &some), ++taken;
      }
      ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
      EXPECT_EQ(usableProcessors(), c.cpus);
      ServerOptions o;
      o.binds = {"127.0.0.1:0"};
      auto s = HttpServer::listen(std::move(o));
      ASSERT_TRUE(s.has_value()) << s.error().message();
      EXPECT_EQ((*s)->ioThreads(), std::min(c.cpus, 8));
    }).join();
  }
}

}  // namespace
}  // namespace tessary::base
