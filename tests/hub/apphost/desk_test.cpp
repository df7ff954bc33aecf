/*
 * Checks which HTTP requests the desk accepts, where it routes them and what it answers, at two
 * levels. The first tests build requests in memory and call the desk's checks directly, with no
 * socket. The DeskServer tests go through a real loopback server, which a fixture starts on its
 * own thread and stops after each test, so header parsing and the order of the checks count too.
 * The last test starts the desk on a port that is already taken.
 */
#include "hub/apphost/desk.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/net/http_client.h"
#include "base/sys/process.h"
#include "test_support.h"

namespace tessary::apphost {
namespace {

using base::HttpRequest;
using base::Request;
using tessary::testing::LogCapture;
using tessary::testing::TempDir;

// The request never passes through the HTTP parser, so the cases write header names in lower case
// themselves.
Request withHeaders(std::string method, std::vector<std::pair<std::string, std::string>> headers) {
  Request r;
  r.method = std::move(method);
  r.path = r.target = "/x";
  r.headers = std::move(headers);
  return r;
}

TEST(DeskChecks, TheHostMustNameALoopbackAddress) {
  struct Case {
    const char* host;
    bool pass;
  };
  // The name is matched from its end: x.localhost passes, localhost.evil.com does not. Letter case
  // and a missing port make no difference, other 127.x.x.x addresses count as loopback, and an
  // empty host is refused.
  const Case cases[] = {
      {"127.0.0.1:8898", true}, {"localhost:8898", true}, {"[::1]:8898", true},
      {"::1:8898", true},       {"x.localhost:8898", true}, {"X.LOCALHOST", true},
      {".localhost", true},     {"127.9.9.9", true},        {"192.168.1.5:8898", false},
      {"example.com", false},   {"localhost.evil.com", false}, {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(Desk::loopbackHost(withHeaders("GET", {{"host", c.host}})), c.pass);
  }
}

TEST(DeskChecks, StateChangingRequestsMustComeFromTheSameSite) {
  core::Config cfg;
  cfg.DeskPort = 8898;
  auto desk = Desk::NewDesk(cfg);
  struct Case {
    const char* name;
    const char* method;
    std::vector<std::pair<std::string, std::string>> headers;
    bool pass;
  };
  const Case cases[] = {
      {"GET from another site", "GET", {{"host", "127.0.0.1:8898"}, {"sec-fetch-site", "cross-site"}}, true},
      {"POST from another site", "POST", {{"host", "127.0.0.1:8898"}, {"sec-fetch-site", "cross-site"}}, false},
      {"POST same-origin", "POST", {{"host", "127.0.0.1:8898"}, {"sec-fetch-site", "same-origin"}}, true},
      {"command-line client", "POST", {{"host", "127.0.0.1:8898"}}, true},
      {"origin on the desk port", "POST", {{"host", "127.0.0.1:8898"}, {"origin", "http://localhost:8898"}}, true},
      {"origin on another port", "POST", {{"host", "127.0.0.1:8898"}, {"origin", "http://localhost:5173"}}, false},
      {"https origin", "POST", {{"host", "127.0.0.1:8898"}, {"origin", "https://localhost:8898"}}, false},
      {"another app's origin", "POST", {{"host", "a.localhost:8898"}, {"origin", "http://b.localhost:8898"}}, false},
      {"the app's own origin", "POST", {{"host", "a.localhost:8898"}, {"origin", "http://a.localhost:8898"}}, true},
      {"a foreign site", "POST", {{"host", "127.0.0.1:8898"}, {"origin", "http://evil.example"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(desk->sameOrigin(withHeaders(c.method, c.headers)), c.pass);
  }
}

TEST(DeskChecks, OnlyReadsOfFilesRunOnTheIOThread) {
  core::Config cfg;
  cfg.DeskPort = 8898;
  auto desk = Desk::NewDesk(cfg);
  const std::string team = "room--t-0123456789abcdef01234567.localhost:8898";
  struct Case {
    const char* method;
    std::string host;
    const char* path;
    bool inlined;
  };
  // Method, path and host all matter. Turning GET into POST on the same notes file takes it off
  // the IO thread, and so does asking for an /app/ path on the room--t- host, although it is a
  // GET.
  const Case cases[] = {
      {"GET", "notes.localhost:8898", "/app/notes/index.html", true},
      {"HEAD", "notes.localhost:8898", "/kit/1/kit.js", true},
      {"GET", "127.0.0.1:8898", "/desk/desk.js", true},
      {"GET", "127.0.0.1:8898", "/ostrel-shim.js", true},
      {"POST", "notes.localhost:8898", "/app/notes/index.html", false},
      {"POST", "notes.localhost:8898", "/bridge/notes/kvGet", false},
      {"GET", "127.0.0.1:8898", "/api/plugins", false},
      {"GET", team, "/app/room--t-0123456789abcdef01234567/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.host + c.path);
    Request r = withHeaders(c.method, {{"host", c.host}});
    // Path and target are replaced together so that the two never disagree about what is being
    // routed.
    r.path = r.target = c.path;
    EXPECT_EQ(desk->route(r).inlineHandler, c.inlined);
  }
}

// Each test gets a fresh server, desk and temporary folder, so nothing a test leaves in these
// members reaches the next one.
class DeskServer : public ::testing::Test {
 protected:
  void SetUp() override {
    core::Config cfg = core::Defaults();
    // Port 0 lets the system pick a free port, which is read back once the server listens. The
    // desk is built while the setting is still 0, so the port expected in redirects is the bound
    // one, not the configured one.
    cfg.DeskPort = 0;
    cfg.PluginsRepo = tmp.file("plugins");
    cfg.AppsDir = tmp.file("apps");
    desk = Desk::NewDesk(cfg);
    auto s = ListenDesk(cfg);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    server = std::move(*s);
    port = server->ports()[0];
    // The thread uses this fixture's server, desk and stop source through the captured pointer, so
    // it must end before they are destroyed.
    serving = std::thread([this] { (void)ServeDesk(stop.get_token(), *server, desk); });
  }
  void TearDown() override {
    stop.request_stop();
    // The stop request has to come first, or the join would wait on a server still serving.
    // Destroying a thread that was not joined would end the whole test program.
    serving.join();
  }

  base::HttpResponse send(std::string method, std::string path,
                          std::vector<std::pair<std::string, std::string>> headers = {},
                          std::string host = "") {
    HttpRequest r;
    r.method = std::move(method);
    r.url = "http://127.0.0.1:" + std::to_string(port) + path;
    // Redirects are not followed, so tests can see the 302 itself and its location.
    r.redirects = base::RedirectMode::none;
    r.headers = std::move(headers);
    if (!host.empty()) r.headers.emplace_back("Host", host);
    auto a = base::httpRequest(r);
    // A fatal assertion cannot be used in a function that returns a value, so a failed exchange is
    // recorded here and an empty response goes back to the caller.
    EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().message());
    return a ? *a : base::HttpResponse{};
  }
  std::string at(const char* host) { return std::string(host) + ":" + std::to_string(port); }

  TempDir tmp;
  std::shared_ptr<Desk> desk;
  std::unique_ptr<base::HttpServer> server;
  int port = 0;
  std::stop_source stop;
  std::thread serving;
};

TEST_F(DeskServer, RefusesWhatTheChecksRefuse) {
  auto lan = send("GET", "/", {}, at("192.168.1.5"));
  EXPECT_EQ(lan.status, 403);
  EXPECT_EQ(lan.body, "refused: not a loopback address\n");
  auto cross = send("POST", "/api/install", {{"Sec-Fetch-Site", "cross-site"}});
  EXPECT_EQ(cross.status, 403);
  EXPECT_EQ(cross.body, "refused: this request came from another site\n");
  // Refused from its headers alone: the declared upload is never waited for.
  std::string upload = tessary::testing::rawExchange(
      port, "POST /api/install HTTP/1.1\r\nHost: " + at("127.0.0.1") +
                "\r\nSec-Fetch-Site: cross-site\r\nContent-Length: 100000000\r\n\r\nxx");
  // Only two of the 100000000 declared bytes are sent, so a server that read the body first could
  // not give this answer.
  EXPECT_TRUE(upload.starts_with("HTTP/1.1 403 Forbidden\r\n")) << upload;
  EXPECT_TRUE(upload.ends_with("refused: this request came from another site\n")) << upload;
  auto v6 = send("GET", "/", {}, at("[::1]"));
  EXPECT_EQ(v6.status, 302);
  EXPECT_EQ(v6.header("location"), "/desk/");
}

TEST_F(DeskServer, AnotherUserOfThisComputerIsRefused) {
  // Switching to another account with runuser needs root, so the test skips itself for ordinary
  // users.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  base::RunOptions o;
  o.spawn.argv = {"runuser", "-u", "nobody", "--", "curl", "-s",
                  "http://127.0.0.1:" + std::to_string(port) + "/desk"};
  o.timeout = std::chrono::seconds(10);
  auto r = base::runProcess(o);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // With -s and no other output option, curl prints just the body, so the refusal is recognised by
  // its text rather than by a status.
  EXPECT_EQ(r->output, "local apps are for the browser on this computer\n");
  EXPECT_EQ(send("GET", "/desk").status, 302);  // the same user passes
}

TEST_F(DeskServer, TheDeskOriginsRoutes) {
  auto app = send("GET", "/app/notes/index.html?x=1");
  EXPECT_EQ(app.status, 302);
  // The app id moves into the host name, while path and query are kept: /app/notes/index.html?x=1
  // goes to the same path on notes.localhost.
  EXPECT_EQ(app.header("location"),
            "http://notes.localhost:" + std::to_string(port) + "/app/notes/index.html?x=1");
  // An id with a capital or a dot gets no redirect, and /api/install is not found for GET although
  // the path exists for POST.
  for (const char* bad : {"/app/Notes/", "/app/no.tes/", "/api/install", "/nothing"}) {
    SCOPED_TRACE(bad);
    auto w = send("GET", bad);
    EXPECT_EQ(w.status, 404);
    EXPECT_EQ(w.body, "not found\n");
  }
  // This Origin equals the desk's own address, so it passes the same-site check and is refused by
  // the bridge's own rule. The next request sends no Origin and gets as far as the op name, where
  // the hyphen in kv-get makes it unknown.
  auto page = send("POST", "/bridge/notes/kvGet", {{"Origin", at("http://127.0.0.1")}});
  EXPECT_EQ(page.status, 403);
  EXPECT_EQ(page.body, "refused: apps call their bridge from their own origin (http://<id>.localhost)\n");
  auto badOp = send("POST", "/bridge/notes/kv-get");
  EXPECT_EQ(badOp.status, 404);
  EXPECT_EQ(badOp.body, "unknown bridge route\n");

  auto maker = send("OPTIONS", "/api/plugins", {{"Origin", kMakerOrigin}});
  EXPECT_EQ(maker.status, 204);
  EXPECT_EQ(maker.header("access-control-allow-origin"), kMakerOrigin);
  EXPECT_EQ(maker.header("access-control-allow-private-network"), "true");
  EXPECT_EQ(maker.header("vary"), "origin");
  auto other = send("OPTIONS", "/api/plugins", {{"Origin", "https://evil.example"}});
  // An unknown origin gets the same 204; the missing allow-origin header is what makes a browser
  // block the call.
  EXPECT_EQ(other.status, 204);
  EXPECT_EQ(other.header("access-control-allow-origin"), "");
}

// The video upload's op hears every method; other ops only POST.
TEST_F(DeskServer, EveryMethodOfTheVideoUploadReachesItsOp) {
  // The route table is shared beyond this fixture, so the real handler is kept and put back at the
  // end. The checks in between are non-fatal, so a failure still reaches that last line.
  auto saved = deskRoutes().appsAPI;
  deskRoutes().appsAPI = [](Desk&, const base::Request& r, const std::string& op) {
    // The stub echoes the method and op it received, so the body proves what was passed on. The
    // query is not part of the op: tv_video?tv=a&name=b.mp4 arrives as tv_video.
    return base::plainAnswer(200, r.method + " " + op);
  };
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/api/apps/tv_video?tv=a&name=b.mp4", 200, "GET tv_video\n"},
      {"PUT", "/api/apps/tv_video", 200, "PUT tv_video\n"},
      {"POST", "/api/apps/tv_video", 200, "POST tv_video\n"},
      {"GET", "/api/apps/tv", 404, "not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto w = send(c.method, c.path);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
  }
  // The host check still comes before the replaced handler, which would have answered 200.
  auto lan = send("GET", "/api/apps/tv_video", {}, at("192.168.1.5"));
  EXPECT_EQ(lan.status, 403);
  deskRoutes().appsAPI = saved;
}

TEST(DeskStart, ABusyPortLogsTheWarningAndServesNothing) {
  TempDir tmp;
  base::ServerOptions o;
  o.binds = {"127.0.0.1:0"};
  // This listener stays alive until the test ends, which keeps its port busy while the desk tries
  // to bind the same one.
  auto taken = base::HttpServer::listen(o);
  ASSERT_TRUE(taken.has_value());
  core::Config cfg = core::Defaults();
  cfg.DeskPort = (*taken)->ports()[0];
  cfg.PluginsRepo = tmp.file("plugins");
  cfg.AppsDir = tmp.file("apps");
  core::Hub hub("token", false, cfg);
  LogCapture::get().take();
  std::stop_source stop;
  auto started = startDesk(hub, cfg, stop.get_token());
  // An empty URL is how the caller learns that nothing is being served; startDesk still returns
  // normally.
  EXPECT_EQ(started.deskURL, "");
  EXPECT_NE(hub.Desk, nullptr);  // the hub keeps the desk
  EXPECT_TRUE(LogCapture::get().contains(
      "WARNING: port " + std::to_string(cfg.DeskPort) +
      " for Tessary's apps is in use — the apps are off (pick another port for apps in Settings)"));
}

}  // namespace
}  // namespace tessary::apphost
