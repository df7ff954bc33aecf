/*
 * Checks the HTTP client and its file download over real local connections. A typical test sets
 * routes on a FakeHttpServer, sends a request, and compares both the result and the requests the
 * server recorded, so that what was sent, and what was held back, is proved from the other end.
 * Failures go through expectError, which looks at the error's kind and part of its text. Slow or
 * endless answers are paired with an upper time bound, which shows that the client gave up by
 * itself. The TLS test needs python3, as it runs its server in a child process.
 */
#include "base/net/http_client.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/sys/digest.h"
#include "base/sys/env.h"
#include "base/sys/process.h"
#include "base/text/encoding.h"
#include "base/text/json.h"
#include "fakes/http_server.h"
#include "test_support.h"

namespace tessary::base {
namespace {

using namespace std::chrono_literals;
using fakes::FakeHttpServer;
using fakes::FakeRequest;
using fakes::FakeResponse;
using fakes::FakeStream;
using Clock = std::chrono::steady_clock;

// Takes a fragment of the message, not the whole of it. ASSERT_FALSE returns from this helper
// only, which keeps error() from being read on a success; the calling test goes on. The kinds are
// compared as integers so that a mismatch prints as numbers.
template <typename T>
void expectError(const Result<T>& r, ErrorKind kind, std::string_view text) {
  ASSERT_FALSE(r.has_value()) << "expected an error containing: " << text;
  EXPECT_EQ(static_cast<int>(r.error().kind()), static_cast<int>(kind)) << r.error().message();
  EXPECT_NE(r.error().message().find(text), std::string::npos) << r.error().message();
}

std::vector<std::string> paths(const std::vector<FakeRequest>& reqs) {
  std::vector<std::string> out;
  for (const auto& r : reqs) out.push_back(r.path);
  return out;
}

// Built on the steady clock, so a change of the system time cannot upset the time bounds. The cast
// drops fractions: 299.9 ms counts as 299.
std::chrono::milliseconds since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t);
}

// Writes chunks until the client goes away (or the server stops).
void endless(FakeStream& s) {
  std::string chunk(16384, 'x');
  // A failed write is the one way out of this loop, so a test using it finishes only if the client
  // really drops the connection.
  while (s.write(chunk)) {
  }
}

using base::sha256Hex;

TEST(HttpClient, GetSendsHeadersAndReturnsTheAnswer) {
  FakeHttpServer server;
  server.route("GET", "/hello", [](const FakeRequest&) {
    auto r = FakeResponse::json(200, R"({"hi":1})");
    // The same name in two spellings: the client must fold them into one lower-case key and join
    // the values in the order they came, giving "a, b".
    r.headers.push_back({"X-Thing", "a"});
    r.headers.push_back({"x-thing", "b"});
    return r;
  });
  HttpRequest opts;
  opts.headers = {{"X-Client", "test"}};
  auto r = httpGet(server.url("/hello?q=1"), opts);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"hi":1})");
  EXPECT_EQ(r->header("Content-Type"), "application/json");
  EXPECT_EQ(r->headers.at("x-thing"), "a, b");
  EXPECT_EQ(r->finalUrl, server.url("/hello?q=1"));

  // The server's own record shows what went over the wire; the query is kept apart from the path
  // there.
  auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].query, "q=1");
  EXPECT_EQ(got[0].header("x-client"), "test");
  EXPECT_TRUE(got[0].header("user-agent").starts_with("vellumark-tessary/")) << got[0].header("user-agent");
}

TEST(HttpClient, PostJSONUsesOurEncoderAndContentType) {
  FakeHttpServer server;
  // Echoes the raw body, so the answer's text is exactly the bytes the client encoded.
  server.route("POST", "/echo", [](const FakeRequest& req) { return FakeResponse::json(201, req.body); });
  HttpRequest opts;
  opts.headers = {{"Authorization", "Bearer t0k"}};
  auto r = httpPostJSON(server.url("/echo"), json{{"b", 1}, {"a", "<x>"}}, opts);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, R"({"a":"\u003cx\u003e","b":1})");
  auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header("content-type"), "application/json");
  EXPECT_EQ(got[0].header("authorization"), "Bearer t0k");
  // An absent header reads as "". curl can add an Expect header to a POST by itself, which would
  // make the client wait for an interim answer before it sends the body.
  EXPECT_EQ(got[0].header("expect"), "");
}

TEST(HttpClient, MethodsCarryTheirBodies) {
  struct Case {
    const char* method;
    std::string body;
    const char* wantLength;  // the Content-Length the server saw
  };
  // An empty POST must still state a length of 0, while DELETE and HEAD without a body state none.
  // The PATCH body is 3 << 20 = 3,145,728 bytes, large enough to need many writes.
  const Case cases[] = {
      {"POST", "", "0"},
      {"PUT", "put body", "8"},
      {"PATCH", std::string(3 << 20, 'p'), "3145728"},
      {"DELETE", "", ""},
      {"HEAD", "", ""},
  };
  FakeHttpServer server;
  server.route("*", "/m", [](const FakeRequest& req) {
    return FakeResponse::text(200, req.method + " " + std::to_string(req.body.size()));
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    HttpRequest req;
    req.method = c.method;
    req.url = server.url("/m");
    req.body = c.body;
    auto r = httpRequest(req);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    // An answer to HEAD carries no body, so there is no text to compare; the request checks below
    // still apply.
    if (std::string(c.method) != "HEAD") {
      EXPECT_EQ(r->body, std::string(c.method) + " " + std::to_string(c.body.size()));
    }
    // One server records the requests of all the cases, so the last entry is the one just made.
    auto got = server.requests().back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.header("content-length"), c.wantLength);
    // curl's default form type must not be made up for a body without one.
    EXPECT_EQ(got.header("content-type"), "");
  }
}

TEST(HttpClient, AnyStatusIsAnAnswer) {
  struct Case {
    int status;
    std::string body;
  };
  const Case cases[] = {{404, "not here"}, {500, "boom"}, {204, ""}, {401, "who are you"}};
  FakeHttpServer server;
  for (const auto& c : cases) {
    server.route("GET", "/s" + std::to_string(c.status), FakeResponse::text(c.status, c.body));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto r = httpGet(server.url("/s" + std::to_string(c.status)));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    // The integer division groups by hundreds: 204 / 100 is 2 and counts as ok, while 401, 404 and
    // 500 do not, though they too arrive as results and not as errors.
    EXPECT_EQ(r->ok(), c.status / 100 == 2);
  }

  // Not following gives the redirect itself.
  server.route("GET", "/moved", FakeResponse::redirect(302, "/elsewhere"));
  HttpRequest opts;
  opts.redirects = RedirectMode::none;
  auto r = httpGet(server.url("/moved"), opts);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("location"), "/elsewhere");
  // The last path asked is still /moved, so the Location was reported but not followed.
  EXPECT_EQ(paths(server.requests()).back(), "/moved");
}

TEST(HttpClient, TimesOutNearTheLimit) {
  struct Case {
    const char* name;
    FakeResponse answer;
  };
  FakeResponse slowBody;
  // Part of the body arrives at once, so this case shows that the limit covers the whole transfer
  // and not just the wait for the head.
  slowBody.stream = [](FakeStream& s) {
    s.write("partial");
    s.sleep(10s);
  };
  const Case cases[] = {
      {"slow head", FakeResponse::slow(10s, FakeResponse::text(200, "late"))},
      {"slow body", slowBody},
  };
  FakeHttpServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.route("GET", "/slow", c.answer);
    HttpRequest opts;
    opts.timeout = 300ms;
    auto start = Clock::now();
    auto r = httpGet(server.url("/slow"), opts);
    auto took = since(start);
    expectError(r, ErrorKind::timeout, "GET " + server.url("/slow") + ": timed out after 300ms");
    // The lower bound leaves 10 ms for timer rounding under the 300 ms limit; the upper one stays
    // well below the server's 10 seconds, so waiting for the server would fail.
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 3s);
  }
}

// Answers that end early or stop coming: an error however the body is
// taken (buffered, streamed, downloaded), and a download leaves nothing.
TEST(HttpClient, CutOrStalledAnswersAreErrors) {
  struct Case {
    const char* name;
    FakeResponse answer;
    ErrorKind kind;
    std::string text;
  };
  const std::string whole(200'000, 'w');
  auto shortBody = FakeResponse::text(200, whole.substr(0, 1000));
  // Promises 200,000 bytes, sends 1,000 and closes. The client can notice the loss only by
  // comparing the two counts.
  shortBody.headers = {{"Content-Length", std::to_string(whole.size())}};
  shortBody.cut = FakeResponse::Cut::close;
  FakeResponse noLastChunk;
  // No length is given here; the missing final chunk is the only sign that the answer is
  // incomplete.
  noLastChunk.stream = [&](FakeStream& s) { s.write(whole.substr(0, 1000)); };
  noLastChunk.cut = FakeResponse::Cut::close;
  auto reset = shortBody;
  reset.cut = FakeResponse::Cut::reset;
  FakeResponse stallInBody;
  // Sends 1,000 bytes and then pauses for 30 seconds, far beyond the 500 ms stall limit, with the
  // connection still open.
  stallInBody.stream = [&](FakeStream& s) {
    s.write(whole.substr(0, 1000));
    if (s.sleep(30s)) s.write(whole.substr(1000));
  };
  const Case cases[] = {
      {"shorter than its length", shortBody, ErrorKind::other, "transfer closed with"},
      {"chunked without its last chunk", noLastChunk, ErrorKind::other, "transfer closed with"},
      {"reset mid-body", reset, ErrorKind::other, ": "},
      {"stalls within the body", stallInBody, ErrorKind::timeout, "nothing arrived for 500ms"},
      {"stalls before its head", FakeResponse::slow(30s, FakeResponse::text(200, whole)), ErrorKind::timeout,
       "nothing arrived for 500ms"},
  };
  enum class Way { buffered, streamed, downloaded };
  testing::TempDir dir;
  std::string target = dir.file("got.bin");
  // Makes the same request in one of three ways and gives the body back as a string, so one set of
  // expectations serves them all. A failure is passed on with its kind and message unchanged.
  auto fetch = [&](const std::string& url, Way way) -> Result<std::string> {
    HttpRequest req;
    req.url = url;
    req.timeout = 0ms;  // the stall limit alone holds it
    req.stallTimeout = 500ms;
    std::string streamed;
    if (way == Way::streamed) {
      req.onBody = [&](std::string_view chunk) {
        streamed.append(chunk);
        return true;
      };
    }
    if (way == Way::downloaded) {
      auto r = httpDownload(req, target);
      if (!r) return fail(r.error());
      return testing::readAll(target);
    }
    auto r = httpRequest(req);
    if (!r) return fail(r.error());
    // With onBody set the bytes go to the callback, so the collected copy is returned in place of
    // r->body.
    return way == Way::streamed ? streamed : r->body;
  };
  for (const auto& c : cases) {
    FakeHttpServer server;
    server.route("GET", "/cut", c.answer);
    for (Way way : {Way::buffered, Way::streamed, Way::downloaded}) {
      SCOPED_TRACE(std::string(c.name) + " / way " + std::to_string(static_cast<int>(way)));
      // The target is shared by every round; without this a file from an earlier one could hide
      // what this download did.
      std::filesystem::remove(target);
      auto start = Clock::now();
      auto r = fetch(server.url("/cut"), way);
      // Two looks at one error: the first for the method and address at its start, the second for
      // the cause.
      expectError(r, c.kind, "GET " + server.url("/cut") + ": ");
      expectError(r, c.kind, c.text);
      EXPECT_LT(since(start), 10s);
      EXPECT_FALSE(std::filesystem::exists(target));
      // The partial copy lives beside the target under this name, and a failed download has to
      // remove it as well.
      EXPECT_FALSE(std::filesystem::exists(target + ".tmp"));
    }
  }

  // Whole answers, and one that pauses less than the stall limit each time.
  FakeResponse steady;
  steady.stream = [&](FakeStream& s) {
    // Twenty pieces of 10,000 bytes with a 50 ms pause after each take about a second, twice the
    // stall limit. It passes only if the stall clock starts again whenever bytes arrive.
    for (size_t at = 0; at < whole.size(); at += whole.size() / 20) {
      s.write(whole.substr(at, whole.size() / 20));
      s.sleep(50ms);
    }
  };
  FakeHttpServer server;
  server.route("GET", "/whole", FakeResponse::text(200, whole));
  server.route("GET", "/steady", steady);
  for (const char* path : {"/whole", "/steady"}) {
    for (Way way : {Way::buffered, Way::streamed, Way::downloaded}) {
      SCOPED_TRACE(std::string(path) + " / way " + std::to_string(static_cast<int>(way)));
      auto r = fetch(server.url(path), way);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, whole);
    }
  }
}

TEST(HttpClient, ConnectionRefusedIsASentence) {
  int port;
  {
    // The inner scope ends the server, leaving a port number on which it no longer listens, so the
    // connection is refused and does not time out.
    FakeHttpServer gone;
    port = gone.port();
  }
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  expectError(httpGet(url), ErrorKind::other, "GET " + url + ": connection refused");
}

TEST(HttpClient, BodyLimitAbortsTheTransfer) {
  struct Case {
    const char* name;
    const char* path;
    size_t limit;
    bool streamed;  // through onBody instead of the buffer
    bool wantOk;
  };
  // The limit is inclusive: 1,000 bytes pass a limit of 1,000. The endless rows have no declared
  // length to judge by, so the client has to count bytes as they come.
  const Case cases[] = {
      {"declared length over the limit", "/big", 1000, false, false},
      {"endless chunked answer", "/endless", 100000, false, false},
      {"endless answer streamed", "/endless", 100000, true, false},
      {"exactly at the limit", "/exact", 1000, false, true},
  };
  FakeHttpServer server;
  server.route("GET", "/big", FakeResponse::text(200, std::string(100000, 'b')));
  server.route("GET", "/exact", FakeResponse::text(200, std::string(1000, 'e')));
  FakeResponse forever;
  forever.stream = endless;
  server.route("GET", "/endless", forever);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest opts;
    opts.maxBytes = c.limit;
    opts.timeout = 20s;
    size_t streamed = 0;
    if (c.streamed) {
      // The callback always agrees to go on, so it is the size limit and not the callback that
      // ends this transfer.
      opts.onBody = [&](std::string_view chunk) {
        streamed += chunk.size();
        return true;
      };
    }
    auto start = Clock::now();
    auto r = httpGet(server.url(c.path), opts);
    if (c.wantOk) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->body.size(), c.limit);
      continue;
    }
    expectError(r, ErrorKind::tooLarge, "answer too large (more than " + std::to_string(c.limit) + " bytes)");
    // The callback must not be handed bytes past the limit, even from the chunk that crosses it.
    // For the buffered rows the count stays 0.
    EXPECT_LE(streamed, c.limit);
    EXPECT_LT(since(start), 5s);  // aborted, not read to the end or the time-out
  }
}

TEST(HttpClient, RedirectsChangeOrKeepTheMethod) {
  struct Case {
    int status;
    const char* wantMethod;
    const char* wantBody;
  };
  // After 301, 302 and 303 the POST becomes a GET without its body; 307 and 308 repeat the method
  // and the body.
  const Case cases[] = {
      {301, "GET", ""}, {302, "GET", ""}, {303, "GET", ""}, {307, "POST", "payload"}, {308, "POST", "payload"},
  };
  FakeHttpServer server;
  server.route("*", "/to", [](const FakeRequest& req) { return FakeResponse::text(200, req.method + ":" + req.body); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    std::string from = "/from/" + std::to_string(c.status);
    // A relative target, resolved against the address just asked: ../to from /from/301 is /to.
    server.route("POST", from, FakeResponse::redirect(c.status, "../to"));
    HttpRequest req;
    req.method = "POST";
    req.url = server.url(from);
    req.body = "payload";
    req.headers = {{"Content-Type", "text/plain"}};
    auto r = httpRequest(req);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->finalUrl, server.url("/to"));
    EXPECT_EQ(r->body, std::string(c.wantMethod) + ":" + c.wantBody);
    auto landed = server.requestsTo("/to").back();
    EXPECT_EQ(landed.method, c.wantMethod);
    EXPECT_EQ(landed.body, c.wantBody);
    // Tests the first character of wantBody, which is the terminating zero for "". Once the body
    // is dropped its content type must go too, so nothing describes a body that is not there.
    EXPECT_EQ(landed.header("content-type"), *c.wantBody ? "text/plain" : "");
  }
}

TEST(HttpClient, HopCheckRefusesBeforeTheRequest) {
  FakeHttpServer server;
  server.route("GET", "/a", FakeResponse::redirect(302, "/b"));
  server.route("GET", "/b", FakeResponse::redirect(302, server.url("/forbidden")));
  server.route("GET", "/forbidden", FakeResponse::text(200, "should not be asked"));

  std::vector<std::string> checked;
  HttpRequest opts;
  // Called with the full address of each hop. Refusing the third one leaves three addresses
  // checked but two requested, which proves that the check comes before the request.
  opts.checkURL = [&](const std::string& url) -> Status {
    checked.push_back(url);
    if (url.ends_with("/forbidden")) return fail("refused: not an allowed address");
    return {};
  };
  expectError(httpGet(server.url("/a"), opts), ErrorKind::other,
              "GET " + server.url("/forbidden") + ": refused: not an allowed address");
  EXPECT_EQ(checked, (std::vector<std::string>{server.url("/a"), server.url("/b"), server.url("/forbidden")}));
  EXPECT_EQ(paths(server.requests()), (std::vector<std::string>{"/a", "/b"}));

  // Only HTTP(S) hops are taken, whatever the check says.
  server.route("GET", "/to-file", FakeResponse::redirect(302, "file:///etc/passwd"));
  // With no check set, the refusal of the file address has to come from the client's own limit on
  // schemes.
  opts.checkURL = nullptr;
  expectError(httpGet(server.url("/to-file"), opts), ErrorKind::other,
              "GET file:///etc/passwd: unsupported protocol scheme \"file\"");
  // The three are /a, /b and /to-file; the file hop added no request.
  EXPECT_EQ(server.requests().size(), 3u);

  // The first address is checked too; its error kind is kept.
  opts.checkURL = [](const std::string&) -> Status { return fail(Error::badRequest("https only")); };
  expectError(httpGet(server.url("/a"), opts), ErrorKind::badRequest, "https only");
  // Still three: the check turned down the first address before anything was sent.
  EXPECT_EQ(server.requests().size(), 3u);
}

// A name is judged by where it led: the check sees the address and port
// each hop connected to, and a refusal sends nothing there.
TEST(HttpClient, PeerCheckSeesWhereANameLedBeforeTheRequest) {
  FakeHttpServer server, other;
  server.route("GET", "/a", FakeResponse::redirect(302, "http://elsewhere.example:" + std::to_string(other.port()) + "/b"));
  other.route("GET", "/b", FakeResponse::text(200, "should not be asked"));
  const std::string port = std::to_string(server.port()), otherPort = std::to_string(other.port());
  HttpRequest opts;
  // Entries in curl's form, host:port:connect-host:connect-port. They lead both made-up names to
  // this machine without a name lookup, while the addresses and error texts keep the names.
  opts.connectTo = {"named.example:" + port + ":127.0.0.1:" + port,
                    "elsewhere.example:" + otherPort + ":127.0.0.1:" + otherPort};
  std::vector<std::pair<std::string, int>> seen;
  opts.checkPeer = [&](const std::string& ip, int p) -> Status {
    seen.emplace_back(ip, p);
    if (p == other.port()) return fail(Error::badRequest("refused: that is this computer"));
    return {};
  };
  const std::string named = "http://named.example:" + port + "/a";
  expectError(httpGet(named, opts), ErrorKind::badRequest,
              "GET http://elsewhere.example:" + otherPort + "/b: refused: that is this computer");
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{{"127.0.0.1", server.port()}, {"127.0.0.1", other.port()}}));
  EXPECT_EQ(paths(server.requests()), (std::vector<std::string>{"/a"}));
  // The second server was connected to, since its address was seen, yet it got no request.
  EXPECT_TRUE(other.requests().empty());
}

TEST(HttpClient, RedirectHopsAreCounted) {
  FakeHttpServer server;
  // /chain/N redirects N more times, then answers.
  server.route("GET", "/chain/*", [](const FakeRequest& req) {
    int n = std::stoi(req.path.substr(std::string("/chain/").size()));
    if (n == 0) return FakeResponse::text(200, "end");
    return FakeResponse::redirect(302, "/chain/" + std::to_string(n - 1));
  });
  HttpRequest opts;
  opts.maxRedirects = 3;
  auto r = httpGet(server.url("/chain/3"), opts);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "end");
  // Three redirects and the final answer: /chain/3, 2, 1 and 0.
  EXPECT_EQ(server.requests().size(), 4u);

  // /chain/4, 3, 2 and 1 are asked; the redirect given by /chain/1 would be the fourth, so the
  // error names that address.
  expectError(httpGet(server.url("/chain/4"), opts), ErrorKind::other,
              "GET " + server.url("/chain/1") + ": stopped after 3 redirects");
  EXPECT_EQ(server.requests().size(), 8u);  // the fourth hop is never asked

  server.route("GET", "/loop", FakeResponse::redirect(307, "/loop"));
  expectError(httpGet(server.url("/loop")), ErrorKind::other, "stopped after 10 redirects");
  // No limit is set here, so the default of 10 applies: the first request and ten followed
  // redirects make 11.
  EXPECT_EQ(server.requestsTo("/loop").size(), 11u);
}

TEST(HttpClient, CredentialsStayWithTheirOrigin) {
  FakeHttpServer home, other;
  home.route("GET", "/local", FakeResponse::redirect(302, "/landed"));
  // The two servers differ in port, which is enough to make them different origins.
  home.route("GET", "/away", FakeResponse::redirect(302, other.url("/landed")));
  home.route("GET", "/landed", FakeResponse::text(200, "home"));
  other.route("GET", "/landed", FakeResponse::text(200, "other"));
  HttpRequest opts;
  opts.headers = {{"Authorization", "Bearer secret"}, {"Cookie", "s=1"}, {"X-Trace", "t"}};

  // The redirect stays on one server here, so the credentials must survive it; a client that
  // dropped them at every redirect would fail the next checks.
  ASSERT_TRUE(httpGet(home.url("/local"), opts));
  auto same = home.requestsTo("/landed").back();
  EXPECT_EQ(same.header("authorization"), "Bearer secret");
  EXPECT_EQ(same.header("cookie"), "s=1");

  auto r = httpGet(home.url("/away"), opts);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "other");
  auto cross = other.requestsTo("/landed").back();
  EXPECT_EQ(cross.header("authorization"), "");
  EXPECT_EQ(cross.header("cookie"), "");
  // An ordinary header still crosses over, so the client removes the credentials and not the
  // caller's headers as a whole.
  EXPECT_EQ(cross.header("x-trace"), "t");
}

TEST(HttpClient, LoopbackBypassesTheEnvironmentsProxy) {
  FakeHttpServer proxy, server;
  // A client asks a proxy with the full address as the request target, so echoing it shows which
  // address was wanted.
  proxy.route("*", "*", [](const FakeRequest& req) { return FakeResponse::text(200, "proxied " + req.target); });
  server.route("GET", "/direct", FakeResponse::text(200, "direct"));
  setEnv("http_proxy", proxy.url());
  auto direct = httpGet(server.url("/direct"));
  // A name that never resolves: the proxy answers for it, nothing is looked up.
  auto viaProxy = httpGet("http://tessary-test.invalid/via");
  // Unset before the first assertion, because a failing ASSERT leaves the test at once and would
  // pass the variable on to later tests.
  unsetEnv("http_proxy");

  ASSERT_TRUE(direct) << direct.error().message();
  EXPECT_EQ(direct->body, "direct");
  ASSERT_TRUE(viaProxy) << viaProxy.error().message();
  EXPECT_EQ(viaProxy->body, "proxied http://tessary-test.invalid/via");
  // Just the .invalid request went through the proxy; the loopback one passed it by although the
  // variable was set.
  EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST(HttpClient, BodyCallbackGetsChunksAsTheyArrive) {
  // The server sends its second chunk only once the client has seen the
  // first: a client that buffered would never get there in time.
  std::mutex mu;
  // The state used by the server's stream is declared before the server, so it is destroyed after
  // it.
  std::condition_variable cv;
  bool sawFirst = false;
  bool serverWaitedInVain = false;
  FakeHttpServer server;
  FakeResponse twoStep;
  twoStep.stream = [&](FakeStream& s) {
    s.write("first|");
    std::unique_lock lk(mu);
    // wait_for returns the predicate's last value, so true is stored here only when five seconds
    // pass without the client reporting the first part.
    serverWaitedInVain = !cv.wait_for(lk, 5s, [&] { return sawFirst; });
    // Released before writing, because the callback takes the same mutex again when the second
    // part arrives.
    lk.unlock();
    s.write("second");
  };
  server.route("GET", "/events", twoStep);

  std::string got;
  HttpRequest opts;
  opts.onBody = [&](std::string_view chunk) {
    got.append(chunk);
    // Searches all the text so far, since the first part may come split over several chunks.
    if (got.find("first|") != std::string::npos) {
      std::lock_guard lk(mu);
      sawFirst = true;
      cv.notify_all();
    }
    return true;
  };
  auto r = httpGet(server.url("/events"), opts);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  // Bytes given to the callback are not kept in the answer as well.
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(got, "first|second");
  EXPECT_FALSE(serverWaitedInVain);
}

TEST(HttpClient, BodyCallbackStopsTheTransfer) {
  FakeHttpServer server;
  FakeResponse lines;
  lines.stream = [](FakeStream& s) {
    for (int i = 0; s.write("line " + std::to_string(i) + "\n"); ++i) {
    }
  };
  server.route("GET", "/lines", lines);
  std::string got;
  HttpRequest opts;
  opts.timeout = 20s;
  opts.onBody = [&](std::string_view chunk) {
    got.append(chunk);
    // Counts the newlines received so far and returns false at the third. Stopping this way is a
    // success, unlike a size limit or a stop token, so the result still has its status.
    return std::count(got.begin(), got.end(), '\n') < 3;
  };
  auto start = Clock::now();
  auto r = httpGet(server.url("/lines"), opts);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  // Only the start is compared: the chunk that holds the third line may already hold some of the
  // next ones.
  EXPECT_TRUE(got.starts_with("line 0\nline 1\nline 2\n")) << got.substr(0, 100);
  EXPECT_LT(since(start), 5s);
}

TEST(HttpClient, StopTokenAbortsAtOnce) {
  FakeResponse slowBody;
  slowBody.stream = [](FakeStream& s) {
    s.write("some");
    s.sleep(20s);
  };
  struct Case {
    const char* name;
    FakeResponse answer;
  };
  const Case cases[] = {
      {"waiting for the head", FakeResponse::slow(20s, FakeResponse::text(200, "late"))},
      {"waiting for the body", slowBody},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    server.route("GET", "/slow", c.answer);
    std::stop_source source;
    // Waits until the server has the request, so the stop lands in the middle of a transfer. The
    // jthread is declared after the server and the source and joins before they are destroyed.
    std::jthread stopper([&] {
      if (server.waitForRequests(1)) source.request_stop();
    });
    HttpRequest opts;
    opts.timeout = 30s;
    opts.stop = source.get_token();
    auto start = Clock::now();
    auto r = httpGet(server.url("/slow"), opts);
    // The error must be the cancelled kind. Both the server's 20 second wait and the 30 second
    // limit lie far beyond the 3 seconds allowed below.
    expectError(r, ErrorKind::cancelled, "GET " + server.url("/slow") + ": cancelled");
    EXPECT_LT(since(start), 3s);
  }

  // Stopped before it starts: nothing is sent.
  FakeHttpServer server;
  std::stop_source source;
  source.request_stop();
  HttpRequest opts;
  opts.stop = source.get_token();
  expectError(httpGet(server.url("/any"), opts), ErrorKind::cancelled, "cancelled");
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, BadHeadersAreRefused) {
  FakeHttpServer server;
  HttpRequest opts;
  // The line break in the value would start a second header on the wire. The whole request is
  // refused, with the header named, and nothing is sent.
  opts.headers = {{"X-Evil", "a\r\nX-Injected: 1"}};
  expectError(httpGet(server.url("/h"), opts), ErrorKind::badRequest, "invalid header \"X-Evil\"");
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpDownload, WritesTheFileWhenTheSumMatches) {
  testing::TempDir dir;
  const std::string content = "the bytes of a bundle\n";
  FakeHttpServer server;
  server.route("GET", "/file", FakeResponse::text(200, content));
  std::string target = dir.file("sub/bundle.zip");
  size_t progress = 0;
  HttpRequest req;
  req.url = server.url("/file");
  // A callback set on a download sees the bytes too, while the file is still written in full.
  req.onBody = [&](std::string_view chunk) {
    progress += chunk.size();
    return true;
  };
  std::string want = sha256Hex(content);
  std::string upper = want;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The expected sum is given in capitals, while the result is compared with the form sha256Hex
  // gives, so matching must ignore case.
  auto r = httpDownload(req, target, upper);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->sha256, want);
  EXPECT_EQ(r->bytes, content.size());
  EXPECT_EQ(progress, content.size());
  EXPECT_EQ(testing::readAll(target), content);
  EXPECT_FALSE(std::filesystem::exists(target + ".tmp"));
}

TEST(HttpDownload, WritesNothingThroughALinkLeftAtItsCopysName) {
  testing::TempDir dir;
  FakeHttpServer server;
  server.route("GET", "/file", FakeResponse::text(200, "downloaded"));
  std::string target = dir.file("model.bin"), elsewhere = dir.file("elsewhere");
  testing::writeAll(elsewhere, "theirs");
  // Opening the temporary name in the usual way would follow this link and overwrite the other
  // file.
  std::filesystem::create_symlink(elsewhere, target + ".tmp");
  HttpRequest req;
  req.url = server.url("/file");
  auto r = httpDownload(req, target, sha256Hex("downloaded"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(testing::readAll(target), "downloaded");
  EXPECT_EQ(testing::readAll(elsewhere), "theirs");
  // Renaming the link into place would leave the target as a link; it has to be a file of its own.
  EXPECT_FALSE(std::filesystem::is_symlink(target));
}

TEST(HttpDownload, FailuresLeaveTheTargetUntouched) {
  struct Case {
    const char* name;
    const char* path;
    std::string expectedSHA;
    size_t maxBytes;
    ErrorKind kind;
    std::string wantText;
  };
  const std::string content = "new content";
  const std::string wrong(64, 'a');
  // The wrong sum has the right length, so it fails in the comparison and not as malformed input.
  // /missing has no route, and its 404 is an error for a download although a plain request accepts
  // it. A limit of 4 is below the 11 bytes served.
  const Case cases[] = {
      {"sum differs", "/file", wrong, kNoLimit, ErrorKind::other,
       "SHA-256 mismatch: got " + sha256Hex(content) + ", want " + wrong},
      {"not found", "/missing", "", kNoLimit, ErrorKind::other, ": status 404"},
      {"too large", "/file", "", 4, ErrorKind::tooLarge, "answer too large"},
  };
  FakeHttpServer server;
  server.route("GET", "/file", FakeResponse::text(200, content));
  testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string target = dir.file("keep.bin");
    // Written afresh for each case, so the check after the download shows what that download alone
    // did.
    testing::writeAll(target, "old content");
    HttpRequest req;
    req.url = server.url(c.path);
    req.maxBytes = c.maxBytes;
    auto r = httpDownload(req, target, c.expectedSHA);
    expectError(r, c.kind, c.wantText);
    EXPECT_EQ(testing::readAll(target), "old content");
    EXPECT_FALSE(std::filesystem::exists(target + ".tmp"));
  }
}

// A self-signed certificate that names no host and has expired, like an
// old hub certificate: pinning must still accept it.
struct TestCert {
  std::string certPEM, keyPEM;
};

// Each call makes a new key, so two certificates differ even with the same name and serial number.
// That lets the TLS test tell a matching pin from a stranger's.
TestCert makeCert() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // The field counts from zero, so 2 means X.509 version 3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from two hours ago until one hour ago, and so already expired when it is served.
  X509_gmtime_adj(X509_getm_notBefore(x), -7200);
  X509_gmtime_adj(X509_getm_notAfter(x), -3600);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("corvane-hub"),
                             -1, -1, 0);
  // The issuer is the certificate's own subject and the signature below uses its own key, which
  // makes it self-signed.
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  X509_sign(x, key, EVP_sha256());
  auto pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    // The pointer leads into memory owned by the BIO, so the text is copied into a string before
    // the BIO is freed.
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
  };
  TestCert c;
  c.certPEM = pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
  // No cipher and no passphrase are given, so the key is written unencrypted and the server can
  // load it without asking.
  c.keyPEM = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(x);
  EVP_PKEY_free(key);
  return c;
}

// Binds port 0, so the system picks a free port, and prints the number as its first line. The
// flush matters: output to a pipe is buffered, and the test would otherwise wait for a line that
// stays inside Python.
constexpr const char* kTlsServer = R"(
import http.server, ssl, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        b = b"secure"
        self.send_response(200)
        self.send_header("Content-Length", str(len(b)))
        self.end_headers()
        self.wfile.write(b)
    def log_message(self, *a):
        pass
s = http.server.HTTPServer(("127.0.0.1", 0), H)
c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
c.load_cert_chain(sys.argv[1], sys.argv[2])
s.socket = c.wrap_socket(s.socket, server_side=True)
print(s.server_address[1], flush=True)
s.serve_forever()
)";

TEST(HttpClient, TlsVerifiesPinsOrSkipsAsAsked) {
  testing::TempDir dir;
  TestCert served = makeCert();
  TestCert stranger = makeCert();
  testing::writeAll(dir.file("hub.crt"), served.certPEM);
  testing::writeAll(dir.file("hub.key"), served.keyPEM);

  SpawnOptions so;
  // With -c Python counts "-c" as argument 0, so the certificate is sys.argv[1] and the key
  // sys.argv[2].
  so.argv = {"python3", "-c", kTlsServer, dir.file("hub.crt"), dir.file("hub.key")};
  so.pipeStdin = false;
  so.stderrTo = StderrTo::discard;
  auto child = Child::spawn(so);
  ASSERT_TRUE(child) << child.error().message();
  // The server runs until it is killed. As a destructor this also works when an ASSERT leaves the
  // test early, and the wait after the kill collects the ended process.
  struct Kill {
    Child& c;
    ~Kill() {
      c.killTree();
      c.wait();
    }
  } kill{*child};
  std::string line;
  // One read may bring only part of the number, so pieces are gathered until the newline. A read
  // of 0 means that the child closed its output, which fails at once.
  while (line.find('\n') == std::string::npos) {
    pollfd p{child->stdoutFd(), POLLIN, 0};
    // Python's start and its ssl import take seconds on a busy machine.
    ASSERT_GT(::poll(&p, 1, 60000), 0) << "the TLS server did not start";
    char buf[64];
    ssize_t n = ::read(child->stdoutFd(), buf, sizeof buf);
    ASSERT_GT(n, 0) << "the TLS server did not start";
    line.append(buf, static_cast<size_t>(n));
  }
  std::string url = "https://127.0.0.1:" + line.substr(0, line.find('\n')) + "/";

  struct Case {
    const char* name;
    HttpTls tls;
    bool wantOk;
    std::string wantText;
  };
  // The same expired, self-signed certificate is served throughout; only the client's settings
  // change. A matching pin is enough to accept it, while another certificate's pin and a pin that
  // cannot be read fail with different messages.
  const Case cases[] = {
      {"verified by default", {}, false, "certificate not trusted: "},
      {"pinned to the served certificate", {TlsVerify::on, "", served.certPEM}, true, ""},
      {"pinned to another certificate", {TlsVerify::on, "", stranger.certPEM}, false,
       "the server's certificate is not the pinned one"},
      {"pin that is no certificate", {TlsVerify::on, "", "not a pem"}, false, "not a PEM certificate"},
      {"verification skipped", {TlsVerify::skip, "", ""}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest opts;
    opts.tls = c.tls;
    opts.timeout = 30s;
    auto r = httpGet(url, opts);
    if (c.wantOk) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->body, "secure");
    } else {
      expectError(r, ErrorKind::other, c.wantText);
    }
  }
}

// Addresses whose answer decides what code runs: https, or this computer.
TEST(SecureHop, Table) {
  struct Row {
    const char* url;
    bool ok;
  };
  // The scheme's case does not matter, and a user name before the host is skipped. Plain http
  // passes only if the host itself is this computer: 127.example.com and 127.0.0.1.example.com are
  // names that anyone's server may answer, and an address in the query says nothing about the
  // host. ftp is refused even for 127.0.0.1.
  const Row rows[] = {
      {"https://example.com/x", true},   {"HTTPS://example.com", true},
      {"http://127.0.0.1:8080/dl", true}, {"http://localhost/dl", true},
      {"http://[::1]:9/x", true},         {"http://user@127.0.0.2/x", true},
      {"http://example.com/x", false},    {"http://127.example.com/x", false},
      {"http://127.0.0.1.example.com/", false}, {"http://[::1].example.com/", false},
      {"ftp://127.0.0.1/x", false},       {"http://example.com/?127.0.0.1", false},
  };
  for (const auto& r : rows) {
    auto st = secureHop(r.url);
    EXPECT_EQ(st.has_value(), r.ok) << r.url;
    // Read for refusals alone, since an accepted address has no error to look at. The message
    // repeats the address as it was given.
    if (!r.ok) {
      EXPECT_EQ(st.error().message(), std::string("refused: ") + r.url + " is not an https address");
    }
  }
}

}  // namespace
}  // namespace tessary::base
