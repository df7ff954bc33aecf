/*
 * Exercises the outgoing HTTP request an app makes through its bridge, and the desk's own AI
 * route. The address and header-name functions are checked as tables; whole requests then go to
 * small servers on the loopback interface, either through the desk's bridge route or straight to
 * the handler. The JSON that comes back is compared with what the server sent or saw. A refused or
 * failed request still has HTTP status 200 and says ok false in its body, so the tests read the
 * body. The AI tests put hooks into shared route tables and clear them in TearDown.
 */
#include "hub/apphost/bridge_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app_host_fixture.h"
#include "fakes/http_server.h"
#include "hub/core/hub.h"

namespace tessary::apphost {
namespace {

using base::json;
using fakes::FakeHttpServer;
using fakes::FakeRequest;
using fakes::FakeResponse;
using testing::AppHostServer;

constexpr int kDesk = 8898, kHub = 8899, kLibrary = 8897;

TEST(BridgeAddress, SchemeAndHostAreComparedAsTheClientReadsThem) {
  const std::vector<int> own = {kDesk, kHub, kLibrary};
  const std::string httpsOnly = "https only";
  const std::string ownServer =
      "refused: that address is one of Tessary's own servers on this computer";
  struct Case {
    const char* url;
    std::string error;  // empty: allowed
  };
  const Case cases[] = {
      {"https://example.com/x?y=1", ""},
      {"HTTPS://Example.COM/", ""},
      {"http://127.0.0.1:5000/", ""},
      {"http://localhost:5000/a", ""},
      {"http://LOCALHOST:5000/", ""},
      {"http://127.0.0.1/", ""},  // port 80 is not the program's
      {"http://example.com/", httpsOnly},
      {"http://localhost.evil.example/", httpsOnly},
      {"http://localhost@evil.example/", httpsOnly},
      {"http://127.0.0.1@evil.example:5000/", httpsOnly},
      {"http://127.0.0.1.example.com/", httpsOnly},
      {"http://127.0.0.2:5000/", httpsOnly},
      {"http://[::1]:5000/", httpsOnly},
      {"http://a.localhost:5000/", httpsOnly},
      {"ftp://example.com/", httpsOnly},
      {"file:///etc/passwd", httpsOnly},
      {"example.com", httpsOnly},
      {"", httpsOnly},
      {"http://127.0.0.1:8898/", ownServer},
      {"http://localhost:8898/bridge/notes/kvGet", ownServer},
      {"http://127.0.0.1:8899/health", ownServer},
      {"http://localhost:8897/library/", ownServer},
      {"https://127.0.0.1:8898/", ownServer},
      {"https://localhost:8899/", ownServer},
      {"https://notes.localhost:8898/", ownServer},
      {"https://[::1]:8898/", ownServer},
      {"https://[::ffff:127.0.0.1]:8899/", ownServer},
      {"https://0.0.0.0:8899/", ownServer},
      {"https://127.9.9.9:8897/", ownServer},
      {"https://example.com:8898/", ""},  // another computer's port
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto st = bridgeAddressAllowed(c.url, own);
    if (c.error.empty()) {
      // The message is streamed only when the expectation fails, so error() is not read from a
      // result that holds a value.
      EXPECT_TRUE(st.has_value()) << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
  // The scheme's default port counts as the address's port.
  EXPECT_FALSE(bridgeAddressAllowed("http://localhost/", {80}).has_value());
  EXPECT_FALSE(bridgeAddressAllowed("https://localhost/", {443}).has_value());
}

// The first letter and each letter after a hyphen go upper case, the others lower: X-API-KEY
// becomes X-Api-Key. A name with a space is no valid header name and comes back untouched.
TEST(BridgeAddress, HeaderNamesInCanonicalForm) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"content-type", "Content-Type"},
      {"X-API-KEY", "X-Api-Key"},
      {"accept", "Accept"},
      {"x--y", "X--Y"},
      {"etag", "Etag"},
      {"bad name", "bad name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(canonicalHeaderKey(c.in), c.out);
  }
}

// Packs text into one complete gzip stream in memory. The buffer has the size deflateBound gives,
// so a single deflate call can finish, and total_out then trims it to the bytes really written.
std::string gzipped(const std::string& text) {
  z_stream zs{};
  // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer instead of its
  // own wrapper, which is what content-encoding gzip promises.
  EXPECT_EQ(deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY),
            Z_OK);
  std::string out(deflateBound(&zs, text.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // Z_STREAM_END says that all input and the trailer were written. Z_OK would mean the output ran
  // full, leaving a cut stream.
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// The app "web" declares the net permission, because the http op is refused without it.
class BridgeHTTP : public AppHostServer {
 protected:
  void SetUp() override {
    AppHostServer::SetUp();
    // A fatal failure inside the base SetUp only returns from that function, so it has to be asked
    // for here before going on.
    if (HasFatalFailure()) return;
    addApp(mineDir(), "web", R"({"permissions": ["net"]})");
  }
  // Takes the whole way through the desk's route as the app "web". Status 200 is expected for
  // refusals too.
  json http(const json& body) {
    auto w = call("web", "http", body.dump());
    EXPECT_EQ(w.status, 200);
    return json::parse(w.body);
  }
  // Straight to the handler, for answers larger than the test's client takes.
  json direct(const json& body) {
    base::Request r;
    r.localPort = port;
    // No app is passed here, so the permission in the manifest plays no part on this path.
    auto w = bridgeHTTP(*desk, r, body);
    EXPECT_EQ(w.status, 200);
    return json::parse(w.body);
  }
  FakeHttpServer fake;
};

// The echo route answers with what it received, so the rows check the request as it arrived and
// not as the app wrote it.
TEST_F(BridgeHTTP, SendsToThisComputersOtherPorts) {
  fake.route("*", "/echo", [](const FakeRequest& r) {
    json seen = {{"method", r.method},
                 {"body", r.body},
                 {"type", r.header("content-type")},
                 {"key", r.header("x-api-key")},
                 {"host", r.header("host")},
                 {"encoding", r.header("accept-encoding")}};
    auto a = FakeResponse::json(200, seen.dump());
    a.headers.emplace_back("x-thing", "1");
    return a;
  });
  struct Case {
    const char* name;
    json body;
    json seen;  // what the server got
  };
  std::string url = fake.url("/echo");
  std::string host = "127.0.0.1:" + std::to_string(fake.port());
  // In the row with headers, the app's own host is replaced by the real one, its Accept-Encoding
  // takes the place of the usual gzip, and the number 12 arrives as the text "12".
  const Case cases[] = {
      {"a plain GET",
       {{"url", url}},
       {{"method", "GET"},
        {"body", ""},
        {"type", ""},
        {"key", ""},
        {"host", host},
        {"encoding", "gzip"}}},
      {"an empty method is GET",
       {{"url", url}, {"method", ""}},
       {{"method", "GET"},
        {"body", ""},
        {"type", ""},
        {"key", ""},
        {"host", host},
        {"encoding", "gzip"}}},
      {"a method that is no text is GET",
       {{"url", url}, {"method", 5}},
       {{"method", "GET"},
        {"body", ""},
        {"type", ""},
        {"key", ""},
        {"host", host},
        {"encoding", "gzip"}}},
      {"a body and headers",
       {{"url", url},
        {"method", "PUT"},
        {"body", "{\"a\":1}"},
        {"headers",
         {{"content-type", "application/json"},
          {"X-API-KEY", 12},
          {"host", "evil"},
          {"Accept-Encoding", "identity"}}}},
       {{"method", "PUT"},
        {"body", "{\"a\":1}"},
        {"type", "application/json"},
        {"key", "12"},
        {"host", host},
        {"encoding", "identity"}}},
      {"a body that is no text is not sent",
       {{"url", url}, {"method", "POST"}, {"body", {{"a", 1}}}},
       {{"method", "POST"},
        {"body", ""},
        {"type", ""},
        {"key", ""},
        {"host", host},
        {"encoding", "gzip"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json a = http(c.body);
    ASSERT_EQ(a["ok"], true) << a.dump();
    EXPECT_EQ(a["status"], 200);
    // The answer's text is itself JSON and is parsed a second time, which also leaves the order of
    // keys out of the comparison.
    EXPECT_EQ(json::parse(a["text"].get<std::string>()), c.seen);
    EXPECT_EQ(a["headers"]["X-Thing"], "1");
    EXPECT_EQ(a["headers"]["Content-Type"], "application/json");
  }
  // localhost as well.
  json a = http({{"url", "http://localhost:" + std::to_string(fake.port()) + "/echo"}});
  EXPECT_EQ(a["ok"], true) << a.dump();
}

// The ok field says that an answer came, not that it was a good one: a 404 is ok true with its
// status and text.
TEST_F(BridgeHTTP, AnyStatusIsAnAnswer) {
  fake.route("GET", "/gone", FakeResponse::text(404, "not here"));
  json a = http({{"url", fake.url("/gone")}});
  EXPECT_EQ(a["ok"], true);
  EXPECT_EQ(a["status"], 404);
  EXPECT_EQ(a["text"], "not here");
}

TEST_F(BridgeHTTP, RefusesOtherHostsOverPlainHttpAndTheProgramsOwnServers) {
  // This text hides the fixture's desk member for the rest of the test.
  std::string desk = std::to_string(port);
  const std::string ownServer =
      "refused: that address is one of Tessary's own servers on this computer";
  // Hops that lead to a refused address: the refusal is the answer.
  fake.route("GET", "/to-desk", FakeResponse::redirect(302, "http://127.0.0.1:" + desk + "/desk/"));
  // Names under .invalid never resolve, so "https only" must come from the check of the address
  // and not from a failed lookup.
  fake.route("GET", "/to-plain", FakeResponse::redirect(301, "http://example.invalid/"));
  fake.route("GET", "/to-hub", FakeResponse::redirect(307, "http://localhost:8899/health"));
  // The fake has the same path as the desk. If only the path of the redirect were followed and its
  // port lost, the request would show up in requestsTo below.
  fake.route("GET", "/desk/", FakeResponse::text(200, "the fake's own page"));
  struct Case {
    const char* name;
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"another host over http", "http://example.invalid/", "https only"},
      {"a name that begins like this computer's", "http://127.0.0.1.example.com/", "https only"},
      {"a name after a user part", "http://localhost@example.invalid/", "https only"},
      {"the desk", "http://127.0.0.1:" + desk + "/desk/", ownServer},
      {"the desk as localhost", "http://localhost:" + desk + "/api/plugins", ownServer},
      {"the hub", "http://127.0.0.1:8899/health", ownServer},
      {"a redirect to the desk", fake.url("/to-desk"), ownServer},
      {"a redirect to plain http elsewhere", fake.url("/to-plain"), "https only"},
      {"a redirect to the hub", fake.url("/to-hub"), ownServer},
      {"no address", "", "https only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole object is compared, so a refusal carries no status, headers or text from the hop
    // that led to it.
    EXPECT_EQ(http({{"url", c.url}}), json({{"ok", false}, {"error", c.error}}));
  }
  // The refused hops were never asked for.
  EXPECT_TRUE(fake.requestsTo("/desk/").empty());

  // A redirect within what is allowed is followed.
  fake.route("GET", "/hop", FakeResponse::redirect(302, "/gone"));
  fake.route("GET", "/gone", FakeResponse::text(200, "here"));
  // The redirect target /gone has no host and is resolved against the fake's own address, which
  // plain http may reach.
  json a = http({{"url", fake.url("/hop")}});
  EXPECT_EQ(a["text"], "here");
}

TEST_F(BridgeHTTP, FailuresAreAnswersWithTheReason) {
  // A server is started and dropped at once to learn a port that was free a moment ago, so that
  // connecting there is refused.
  int closed = 0;
  {
    FakeHttpServer gone;
    closed = gone.port();
  }
  json a = http({{"url", "http://127.0.0.1:" + std::to_string(closed) + "/"}});
  EXPECT_EQ(a["ok"], false);
  EXPECT_NE(a["error"].get<std::string>().find("connection refused"), std::string::npos)
      << a.dump();
  // Spaces separate the parts of a request line, so a method that holds one cannot be sent.
  json bad = http({{"url", fake.url("/")}, {"method", "GE T"}});
  EXPECT_EQ(bad, json({{"ok", false}, {"error", "invalid method \"GE T\""}}));
}

// A server that writes `answer` as it stands to the first connection, then
// hangs up: for answers the HTTP stand-in will not send.
class RawServer {
 public:
  // The socket listens before the thread starts, so url() works as soon as the constructor
  // returns: an early client waits in the backlog until accept4 takes it.
  explicit RawServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    // The port was left at 0, which lets the kernel pick a free one at bind. It is read back here
    // in network byte order.
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // This is the way out when the destructor shuts the socket down before a client came.
      if (c < 0) return;
      std::string got;
      char buf[4096];
      // One read may bring only part of the request, so it goes on to the blank line that ends the
      // headers. Closing with bytes unread could reset the connection before the client has the
      // answer.
      while (got.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      (void)!::write(c, answer_.data(), answer_.size());
      ::close(c);
    });
  }
  // The shutdown wakes a thread still waiting in accept4; without it the join would hang when
  // nobody connected. The descriptor is closed last, so the thread cannot meet a closed or reused
  // one.
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  // The thread reads this without a lock, since it is set before the thread starts and not changed
  // afterwards.
  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// The header promises 100 bytes and three arrive before the connection closes. The app gets those
// three with status and headers, and ok stays true.
TEST_F(BridgeHTTP, ABodyCutShortAnswersWithWhatCame) {
  RawServer server("HTTP/1.1 201 Created\r\nContent-Length: 100\r\nX-Part: 1\r\n\r\nabc");
  json a = http({{"url", server.url()}});
  EXPECT_EQ(a["ok"], true) << a.dump();
  EXPECT_EQ(a["status"], 201);
  EXPECT_EQ(a["text"], "abc");
  EXPECT_EQ(a["headers"]["X-Part"], "1");
}

TEST_F(BridgeHTTP, GzipIsUnpackedUnlessTheAppChoseItsEncoding) {
  std::string text = "hello " + std::string(10000, 'x');
  fake.route("GET", "/z", [&](const FakeRequest&) {
    FakeResponse a = FakeResponse::text(200, gzipped(text));
    a.headers.emplace_back("content-encoding", "gzip");
    return a;
  });
  json a = direct({{"url", fake.url("/z")}});
  EXPECT_EQ(a["text"], text);
  // Both headers described the packed bytes and would be wrong for the unpacked text.
  EXPECT_FALSE(a["headers"].contains("Content-Encoding"));
  EXPECT_FALSE(a["headers"].contains("Content-Length"));

  json raw = direct({{"url", fake.url("/z")}, {"headers", {{"accept-encoding", "gzip"}}}});
  EXPECT_EQ(raw["headers"]["Content-Encoding"], "gzip");
  // A gzip stream is not valid UTF-8 and cannot arrive unchanged in a JSON text, so the test asks
  // only that it was not unpacked.
  EXPECT_NE(raw["text"], text);
}

// The server offers 30 chunks of 1,000,000 bytes. The text must stop at exactly the cap, and the
// cut answer still counts as ok.
TEST_F(BridgeHTTP, AnswersAreCutAt20MB) {
  fake.route("GET", "/big", [](const FakeRequest&) {
    FakeResponse a;
    a.stream = [](fakes::FakeStream& s) {
      std::string chunk(1'000'000, 'a');
      for (int i = 0; i < 30; ++i) {
        if (!s.write(chunk)) return;
      }
    };
    return a;
  });
  json a = direct({{"url", fake.url("/big")}});
  // Only the start of the answer goes into a failure message, as the whole is many megabytes.
  ASSERT_EQ(a["ok"], true) << a.dump().substr(0, 200);
  EXPECT_EQ(a["text"].get<std::string>().size(), kBridgeHTTPBodyCap);

  // A gzip answer that unpacks to more is cut the same.
  std::string packed = gzipped(std::string(30'000'000, 'b'));
  // Thirty million equal letters pack very small, so a cap on the bytes received would not stop
  // them: the unpacked text has to be counted.
  fake.route("GET", "/bomb", [&](const FakeRequest&) {
    FakeResponse z = FakeResponse::text(200, packed);
    z.headers.emplace_back("content-encoding", "gzip");
    return z;
  });
  json b = direct({{"url", fake.url("/bomb")}});
  EXPECT_EQ(b["text"].get<std::string>().size(), kBridgeHTTPBodyCap);
}

// The byte 0xff cannot occur in UTF-8, so it becomes U+FFFD, the three bytes EF BF BD. The
// literals are split because a hex escape would take the following b as one more digit.
TEST_F(BridgeHTTP, InvalidUTF8ReachesTheAppAsReplacementCharacters) {
  fake.route("GET", "/bytes",
             FakeResponse::text(200, std::string("a\xff"
                                                 "b")));
  EXPECT_EQ(http({{"url", fake.url("/bytes")}})["text"],
            "a\xEF\xBF\xBD"
            "b");
}

class DeskAI : public AppHostServer {
 protected:
  void SetUp() override {
    AppHostServer::SetUp();
    deskRoutes().deskAI = [](Desk& d, const base::Request& r, const std::string&) {
      return deskAI(d, r);
    };
  }
  // The tables outlive the fixture, and the oneShot hook holds a reference to a local of the test,
  // so both entries are cleared.
  void TearDown() override {
    deskRoutes().deskAI = nullptr;
    core::hubRoutes().oneShot = nullptr;
    AppHostServer::TearDown();
  }
  base::HttpResponse ask(const std::string& body) {
    return send("POST", "/desk/ai", at("127.0.0.1"), body);
  }
};

// Field names match in any case, and missing images reach the hook as an empty list, not as null.
TEST_F(DeskAI, OnePromptToThisComputersAI) {
  json seen;
  core::hubRoutes().oneShot = [&seen](const std::string& prompt, const std::string& system,
                                      const std::string& model, const json& images,
                                      const core::Config&) {
    seen = {{"prompt", prompt}, {"system", system}, {"model", model}, {"images", images}};
    return json{{"ok", true}, {"text", "hello"}};
  };
  auto w = ask(R"({"Prompt": "hi", "SYSTEM": "be brief", "model": "m1"})");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, R"({"ok":true,"text":"hello"})");
  EXPECT_EQ(
      seen,
      json({{"prompt", "hi"}, {"system", "be brief"}, {"model", "m1"}, {"images", json::array()}}));
  // The exact name wins over another spelling.
  ask(R"({"prompt": "exact", "PROMPT": "other"})");
  EXPECT_EQ(seen["prompt"], "exact");
}

TEST_F(DeskAI, BadBodiesAndBlankPromptsAre400) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  };
  // An empty body counts as an object without fields, so it fails for its missing prompt and not
  // as bad JSON. A prompt of white space alone counts as missing.
  const Case cases[] = {
      {"a blank prompt", R"({"prompt": "  \n\t"})", "prompt is required"},
      {"no prompt", R"({"system": "x"})", "prompt is required"},
      {"an empty body", "", "prompt is required"},
      {"a list", "[1]", "the body is not a JSON object"},
      {"a prompt that is no text", R"({"prompt": 5})", "prompt must be a text"},
      {"too large", json({{"prompt", std::string(2'000'001, 'p')}}).dump(), "request too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = ask(c.body);
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(json::parse(w.body), json({{"ok", false}, {"error", c.error}}));
  }
}

// No oneShot hook is set here. The answer keeps the hook's shape, ok and text, so the reason
// stands in text and not in error.
TEST_F(DeskAI, WithoutTheAgentsTheAIIsNotAvailable) {
  auto w = ask(R"({"prompt": "hi"})");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(json::parse(w.body),
            json({{"ok", false},
                  {"text",
                   "this computer's AI is not available: the AI back-ends are not part "
                   "of this build yet"}}));
}

}  // namespace
}  // namespace tessary::apphost
