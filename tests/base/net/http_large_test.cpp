// Bodies too large to hold: a request body the handler pulls as it
// arrives (with a length, chunked, cut off, left unread), and an answer's
// file sent from an offset, over plain TCP and TLS.
#include "base/net/http_large.h"

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "base/net/http_client.h"
#include "base/net/http_server.h"
#include "base/sys/process.h"
#include "test_support.h"

namespace tessary::base {
namespace {

using namespace std::chrono_literals;
using tessary::testing::readAll;
using tessary::testing::TempDir;
using tessary::testing::writeAll;

// The product repeats every 256 bytes and the shift changes every 512, so a lost or repeated block
// shows up in a comparison. Byte 0 is 0, while byte 512 is (67072 ^ 1) cut to 8 bits, which is 1.
std::string patternedBinary(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131) ^ (i >> 9));
  return s;
}

// What the handler of /pull saw.
struct Pulled {
  // Guards both vectors, which handlers fill on the server's threads and the tests read on their
  // own.
  std::mutex mu;
  std::vector<std::string> bodies;
  std::vector<std::string> errors;
  // A promise can be set only once, so a test may cause at most one failed read.
  std::promise<void> failed;
};

class Large : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions o;
    o.binds = {"127.0.0.1:0"};
    o.ioThreads = 2;
    auto s = HttpServer::listen(std::move(o));
    ASSERT_TRUE(s.has_value());
    server = std::move(*s);
    // Picks streamed requests by their head alone. /small does not match, so it shows how an
    // ordinary route behaves beside the streamed ones.
    streamBodies(*server, [](const Request& head) { return head.path.starts_with("/pull"); });
    HttpHandlers h;
    h.route = [](const Request&) {
      RouteInfo info;
      info.maxBody = 100;  // the streamed route is not held to it
      return info;
    };
    h.handle = [this](const Request& r) { return handle(r); };
    server->start(std::move(h));
  }
  // The handler uses `this`, and `seen` is destroyed before `server` because it is declared after
  // it. Stopping here comes before either is destroyed.
  void TearDown() override { server->stop(200ms); }

  Response handle(const Request& r) {
    // Answers before asking for a reader, so the body stays unread on the connection.
    if (r.path == "/pull/none") return plainAnswer(200, "not read");
    auto reader = pulledBody(r);
    if (r.path == "/small") {
      return plainAnswer(200, (reader ? "reader" : "no reader") + std::string(" ") + r.body);
    }
    std::string got;
    std::string error;
    if (reader) {
      // Smaller than the bodies sent, so one body takes several reads: 3145728 bytes need at least
      // 11.
      std::vector<char> piece(300'000);
      for (;;) {
        // A read ends in one of three ways: an error, 0 at the end of the body, or a count that
        // may be less than the buffer holds.
        auto n = reader->read(piece.data(), piece.size());
        if (!n) {
          error = n.error().message();
          break;
        }
        if (*n == 0) break;
        got.append(piece.data(), *n);
      }
    }
    // Taken only after the last read, so a slow body does not hold up another handler or the test.
    std::lock_guard lock(seen.mu);
    if (!error.empty()) {
      seen.errors.push_back(error);
      // Set after the error is stored, so a test woken by it finds errors[0] once it gets the
      // lock.
      seen.failed.set_value();
      return plainAnswer(400, error);
    }
    seen.bodies.push_back(got);
    // The answer also tells whether the body was held in the request as well as pulled through the
    // reader.
    return plainAnswer(200, std::to_string(got.size()) + (r.body.empty() ? " body empty" : " body held"));
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server->ports()[0]) + path;
  }

  // curl with its arguments; its output.
  std::string curl(std::vector<std::string> args) {
    RunOptions o;
    o.spawn.argv = {"curl", "-sS", "--max-time", "60"};
    o.spawn.argv.insert(o.spawn.argv.end(), args.begin(), args.end());
    // Longer than curl's own 60 seconds, so curl normally gives up first and its message reaches
    // the output.
    o.timeout = 90s;
    auto r = runProcess(o);
    EXPECT_TRUE(r.has_value());
    if (!r) return "";
    EXPECT_EQ(r->exitCode, 0) << r->output;
    return r->output;
  }

  TempDir tmp;
  std::unique_ptr<HttpServer> server;
  Pulled seen;
};

TEST_F(Large, APulledBodyArrivesWholeAndTheConnectionGoesOn) {
  std::string body = patternedBinary(3 << 20);
  writeAll(tmp.file("body"), body);
  // Declared length, then chunked, each followed by another request on the
  // same connection.
  std::string out = curl({"--data-binary", "@" + tmp.file("body"), "-H", "Expect:", url("/pull/a"), url("/pull/b"),
                          "-w", " %{num_connects}\n"});
  // num_connects is 1 when a transfer opened a connection and 0 when it reused one, so the 0 shows
  // that the first body was consumed exactly to its end.
  EXPECT_EQ(out, "3145728 body empty\n 1\n3145728 body empty\n 0\n");
  // -T alone would send a PUT, hence -X POST. This is a new curl process, so its count starts at 1
  // again.
  out = curl({"-T", tmp.file("body"), "-X", "POST", "-H", "Transfer-Encoding: chunked", "-H", "Expect:",
              url("/pull/c"), "-w", " %{num_connects}\n"});
  EXPECT_EQ(out, "3145728 body empty\n 1\n");
  std::lock_guard lock(seen.mu);
  ASSERT_EQ(seen.bodies.size(), 3u);
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes of binary.
  for (const auto& b : seen.bodies) EXPECT_TRUE(b == body);

  // Other routes keep their limits and their bodies.
  HttpRequest small;
  small.method = "POST";
  small.url = url("/small");
  small.body = "tiny";
  EXPECT_EQ(httpRequest(small)->body, "no reader tiny\n");
}

TEST_F(Large, ABodyLeftUnreadEndsTheConnectionAfterTheAnswer) {
  writeAll(tmp.file("body"), patternedBinary(1 << 20));
  std::string out = curl({"--data-binary", "@" + tmp.file("body"), "-H", "Expect:", url("/pull/none"),
                          url("/pull/after"), "-w", " %{num_connects}\n"});
  // The second request needed a connection of its own.
  EXPECT_EQ(out, "not read\n 1\n1048576 body empty\n 1\n");
}

TEST_F(Large, AClientThatGoesAwayMidBodyFailsTheRead) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(server->ports()[0]));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  // Declares 10,000,000 bytes, of which 500,000 are sent before the close. The read has to fail
  // instead of reporting a normal end.
  std::string head = "POST /pull/cut HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n";
  std::string part = head + patternedBinary(500'000);
  ASSERT_EQ(::send(fd, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
  ::close(fd);
  // Waits for the handler before looking at `errors`, with a bound so that a read that never fails
  // cannot hang the test.
  ASSERT_EQ(seen.failed.get_future().wait_for(30s), std::future_status::ready);
  std::lock_guard lock(seen.mu);
  EXPECT_TRUE(seen.errors[0].starts_with("the body did not arrive whole: ") ||
              seen.errors[0] == "the client went away")
      << seen.errors[0];
}

// An answer's file from an offset, whole files around it unaffected.
TEST(LargeFiles, AFileSentFromAnOffset) {
  TempDir tmp;
  std::string data = patternedBinary(200'000);
  writeAll(tmp.file("f"), data);
  HttpHandlers h;
  h.route = [](const Request&) { return RouteInfo{}; };
  h.handle = [&](const Request& r) {
    Response w;
    int fd = ::open(tmp.file("f").c_str(), O_RDONLY | O_CLOEXEC);
    // Zero doubles as "no offset" below: /part gives bytes 70,000 to 70,999, any other path the
    // whole file.
    uint64_t from = r.path == "/part" ? 70'000 : 0;
    w.file = std::make_shared<FileBody>(fd, from ? 1000 : data.size());
    if (from) sendFileFrom(*w.file, from);
    return w;
  };
  RunOptions o;
  o.spawn.argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                  "-days", "1", "-subj", "/CN=test", "-keyout", tmp.file("k.pem"), "-out", tmp.file("c.pem")};
  ASSERT_EQ(runProcess(o)->exitCode, 0);
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    ServerOptions so;
    so.binds = {"127.0.0.1:0"};
    if (tls) so.tls = TlsIdentity{readAll(tmp.file("c.pem")), readAll(tmp.file("k.pem"))};
    auto s = HttpServer::listen(so);
    ASSERT_TRUE(s.has_value());
    (*s)->start(h);
    std::string base = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string((*s)->ports()[0]);
    // The whole file is asked for again after the part, to show that the offset does not carry
    // over to a later answer.
    for (const char* path : {"/whole", "/part", "/whole"}) {
      HttpRequest req;
      req.url = base + path;
      // The certificate is self-signed, so the client has to be given it to accept the server.
      req.tls.pinnedCertPEM = tls ? readAll(tmp.file("c.pem")) : "";
      auto a = httpRequest(req);
      ASSERT_TRUE(a.has_value()) << a.error().message();
      EXPECT_TRUE(a->body == (std::string(path) == "/part" ? data.substr(70'000, 1000) : data)) << path;
    }
    (*s)->stop(200ms);
  }
}

}  // namespace
}  // namespace tessary::base
