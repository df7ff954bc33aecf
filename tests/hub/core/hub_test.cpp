/*
 * Checks the hub's routes, token rule, size limits and error texts, mostly by handing hand-built
 * requests straight to Hub::ServeHTTP with no socket involved. The HubTest fixture gives each test
 * a new hub over its own temporary folder, and answers are compared byte for byte, key order
 * included. The settings file is the one state that can outlive a test, so the fixture deletes it
 * before building a hub. The last two tests leave the fixture and open real loopback ports, one to
 * provoke a busy port and one to read a streamed answer through Serve.
 */
#include "hub/core/hub.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/net/http_client.h"
#include "hub/core/dirs.h"
#include "test_support.h"

namespace tessary::core {
namespace {

using tessary::testing::TempDir;
using tessary::testing::writeAll;

// Two refused tokens in TheTokenCheck are variants of this one, the first lacking its last digit
// and the second in capitals, so change them together.
const char* const kToken = "tok-123456789";

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No settings file of an earlier test (some leave a broken one).
    ::unlink(configPath().c_str());
    cfg = Defaults();
    // The repository sits one level down because the hub reads its registry from the neighbouring
    // data/apps.json, which keeps both inside the temporary folder.
    cfg.PluginsRepo = tmp.file("data/plugins");
    hub = std::make_unique<Hub>(kToken, false, cfg);
  }

  // Splits the target at the first question mark: "/hub/sync/file?plugin=notes&path=x" gives the
  // path "/hub/sync/file" and the raw query "plugin=notes&path=x". Without one, find returns npos,
  // substr takes the whole target and rawQuery stays empty. Nothing is percent-decoded.
  base::Request req(std::string method, std::string target, std::string body = "",
              bool withToken = true) {
    base::Request r;
    r.method = std::move(method);
    r.target = target;
    auto q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
    r.body = std::move(body);
    // Taken from r.body, since body has been moved from by now.
    r.contentLength = r.body.size();
    if (withToken) r.headers.emplace_back("authorization", std::string("Bearer ") + kToken);
    return r;
  }

  // The text is pasted in unescaped, so it must hold no quotes or backslashes.
  static std::string errorBody(const std::string& text) {
    return R"({"error":{"message":")" + text + R"(","type":"hub_error"},"type":"error"})";
  }

  // Members are destroyed in reverse order, so the hub goes before the folder its paths point
  // into.
  TempDir tmp;
  Config cfg;
  std::unique_ptr<Hub> hub;
};

TEST_F(HubTest, HealthNeedsNoTokenAndTellsTheAgentToThoseWithOne) {
  auto open = hub->ServeHTTP(req("GET", "/health", "", false));
  EXPECT_EQ(open.status, 200);
  EXPECT_EQ(open.body, R"({"corvane":true,"ok":true})");
  auto withToken = hub->ServeHTTP(req("GET", "/health"));
  EXPECT_EQ(withToken.body,
            R"({"agent":"claude","agent_label":"Claude Code","corvane":true,"ok":true})");
  // Only GET is open to callers without a token; HEAD on the same path is refused.
  auto head = hub->ServeHTTP(req("HEAD", "/health", "", false));
  EXPECT_EQ(head.status, 401);
}

TEST_F(HubTest, TheTokenCheck) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // A second blank after the scheme is not skipped, so the token no longer matches. A bearer
  // header decides alone: a correct x-api-key beside a wrong one does not rescue the request.
  const Case cases[] = {
      {"bearer", {{"authorization", std::string("Bearer ") + kToken}}, 200},
      {"scheme word in capitals", {{"authorization", std::string("BEARER ") + kToken}}, 200},
      {"two blanks", {{"authorization", std::string("Bearer  ") + kToken}}, 401},
      {"api key header", {{"x-api-key", kToken}}, 200},
      {"api key ignored beside a bearer",
       {{"authorization", "Bearer wrong"}, {"x-api-key", kToken}}, 401},
      {"wrong token", {{"authorization", "Bearer tok-12345678"}}, 401},
      {"token is case-sensitive", {{"x-api-key", "TOK-123456789"}}, 401},
      {"none", {}, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Request r = req("GET", "/hub/apps", "", false);
    r.headers = c.headers;
    auto w = hub->ServeHTTP(r);
    EXPECT_EQ(w.status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(w.body, errorBody("wrong or missing token — re-pair the phone"));
    }
  }
}

TEST_F(HubTest, RefusedTokensFromOnePeerAreLoggedOnceAMinute) {
  auto& logs = tessary::testing::LogCapture::get();
  // Empties the capture, so that lines logged earlier do not count below.
  logs.take();
  for (int i = 0; i < 50; ++i) {
    base::Request r = req("GET", "/hub/apps", "", false);
    // No other test here uses this peer, so its fifty refusals start from a clean count and leave
    // a single line.
    r.remoteAddress = "192.0.2.77";
    EXPECT_EQ(hub->ServeHTTP(r).status, 401);
  }
  EXPECT_EQ(logs.take(),
            std::vector<std::string>{"401 wrong or missing token — re-pair the phone"});
}

TEST_F(HubTest, RoutesAndTheirErrors) {
  struct Case {
    const char* method;
    const char* target;
    std::string body;
    int status;
    std::string answer;
  };
  // A known path with the wrong method is an unknown route, 404 and not 405. A prompt of blanks
  // counts as missing, and an empty body to /hub/build gives that same answer instead of "bad
  // json".
  const Case cases[] = {
      {"GET", "/nope", "", 404, errorBody("unknown route")},
      {"PUT", "/hub/apps", "", 404, errorBody("unknown route")},
      {"GET", "/hub/apps", "", 200, R"({"apps":[]})"},
      {"GET", "/hub/build/abc/tools", "", 404, errorBody("no such build")},
      {"POST", "/hub/build/abc/call/", "{}", 404, errorBody("no such build")},
      {"GET", "/hub/repo/tree?path=x", "", 404, errorBody("this hub has no apps_repo configured")},
      {"POST", "/hub/build", "", 400, errorBody("prompt is required")},
      {"POST", "/hub/build", R"({"prompt":"  "})", 400, errorBody("prompt is required")},
      {"POST", "/hub/shared", "{}", 200, R"({"off":true,"ok":false})"},
      {"POST", "/hub/agent", "{", 400, errorBody("bad json")},
      {"POST", "/hub/agent", R"({"agent":"nobody"})", 400, errorBody("no such agent")},
      {"POST", "/hub/ai", R"({"Prompt":" "})", 400, errorBody("prompt is required")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto w = hub->ServeHTTP(req(c.method, c.target, c.body));
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.answer);
  }
}

TEST_F(HubTest, BodyLimitsAreThoseOfTheRoute) {
  EXPECT_EQ(hub->route(req("POST", "/hub/build")).maxBody, 5'000'000u);
  // The limit follows from the shape of the path alone; no build x exists.
  EXPECT_EQ(hub->route(req("POST", "/hub/build/x/call")).maxBody, 50'000'000u);
  EXPECT_EQ(hub->route(req("POST", "/hub/sync/push")).maxBody, 200'000'000u);
  EXPECT_TRUE(hub->route(req("GET", "/health")).inlineHandler);
  base::Request big = req("POST", "/hub/build", "");
  // One byte over the limit, with the flag set by hand so no large body is needed. The body is
  // empty, so the answer below also shows that size is checked before the prompt.
  big.contentLength = 5'000'001;
  big.bodyTooLarge = true;
  auto w = hub->ServeHTTP(big);
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, errorBody("request too large"));
}

TEST_F(HubTest, AIOffAnswersWithTheSentence) {
  cfg.AllowAI = false;
  // A second hub is needed because the fixture's was built before AllowAI changed. The refusal
  // comes with status 200 and ok false.
  Hub off(kToken, false, cfg);
  auto w = off.ServeHTTP(req("POST", "/hub/ai", R"({"prompt":"hi"})"));
  EXPECT_EQ(w.status, 200);
  // The x delimiter is required: the sentence ends in a parenthesis followed by a quote, which
  // would close a plain raw string.
  EXPECT_EQ(w.body,
            R"x({"ok":false,"text":"this computer is not answering AI calls from mini-apps (Vellumark Tessary → what this computer does)"})x");
}

TEST_F(HubTest, TheRegistryIsServedAsItIs) {
  writeAll(tmp.file("data/apps.json"), R"({"apps":[{"id":"a"}]})");
  auto w = hub->ServeHTTP(req("GET", "/hub/apps"));
  EXPECT_EQ(w.body, R"({"apps":[{"id":"a"}]})");
  EXPECT_EQ(*w.header("content-type"), "application/json");
}

TEST_F(HubTest, SyncRoutesUseThePluginsRepository) {
  ASSERT_TRUE(hub->PluginsRepo.Ensure().has_value());
  // Pushed files travel as base64 and are served back as raw bytes, here "hi".
  std::string push =
      R"({"message":"from phone","plugins":{"notes":{"files":{"index.html":"aGk="}}}})";
  auto w = hub->ServeHTTP(req("POST", "/hub/sync/push", push));
  EXPECT_EQ(w.status, 200) << w.body;
  auto file = hub->ServeHTTP(req("GET", "/hub/sync/file?plugin=notes&path=index.html"));
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "hi");
  auto missing = hub->ServeHTTP(req("GET", "/hub/sync/file?plugin=notes&path=none.html"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, errorBody("no such file"));
  // A path that climbs out gets 400, distinct from the 404 for a file that is merely absent.
  auto escape = hub->ServeHTTP(req("GET", "/hub/sync/file?plugin=notes&path=../def/x"));
  EXPECT_EQ(escape.status, 400);
  EXPECT_EQ(escape.body, errorBody("path escapes the repository: ../def/x"));
}

TEST_F(HubTest, TheAgentSwitchSavesTheSetting) {
  // Blanks and capitals are normalised before saving: " AUTO " is read back from the settings file
  // as "auto".
  auto w = hub->ServeHTTP(req("POST", "/hub/agent", R"({"agent":" AUTO "})"));
  EXPECT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.body, R"({"agents":[],"ok":true})");
  auto saved = Load();
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->Agent, "auto");
  // Tests outside this fixture do not run its SetUp, so the saved setting is cleared here.
  std::filesystem::remove(configPath());
}

TEST(HubListen, AddressesAndTheBusyPortSentence) {
  EXPECT_EQ(hubAddress("::", 8899), "[::]:8899");
  EXPECT_EQ(hubAddress("0.0.0.0", 8899), "0.0.0.0:8899");
  base::ServerOptions o;
  // Port 0 lets the system choose; taken then holds that port until the test ends, so Listen must
  // fail on it.
  o.binds = {"127.0.0.1:0"};
  auto taken = base::HttpServer::listen(o);
  ASSERT_TRUE(taken.has_value());
  int port = (*taken)->ports()[0];
  Config cfg = Defaults();
  cfg.Bind = "127.0.0.1";
  cfg.Port = port;
  auto busy = Listen(std::nullopt, cfg);
  ASSERT_FALSE(busy.has_value());
  // Searched separately from Listen's own search, so the texts agree only while no other program
  // takes that port in between.
  int free = freePort("127.0.0.1", port);
  EXPECT_EQ(busy.error().message(),
            "port " + std::to_string(port) +
                " is already in use on this machine (another hub, or some other service); pick a "
                "free one in Settings — it rides in the pairing link, so phones that paired "
                "before must scan again (" +
                std::to_string(free) + " is free)");
  EXPECT_GT(free, port);
}

TEST(HubServe, AStandInBuildStreamsStartItsEventsAndDone) {
  TempDir tmp;
  Config cfg = Defaults();
  cfg.Bind = "127.0.0.1";
  cfg.Port = 0;
  cfg.PluginsRepo = tmp.file("plugins");
  auto hub = std::make_shared<Hub>(kToken, false, cfg);
  auto server = Listen(std::nullopt, cfg);
  ASSERT_TRUE(server.has_value());
  int port = (*server)->ports()[0];
  std::stop_source stop;
  // Serve occupies its thread until the stop is requested, while the request runs on this one.
  std::thread serving([&] { (void)Serve(stop.get_token(), **server, hub); });

  base::HttpRequest r;
  r.method = "POST";
  r.url = "http://127.0.0.1:" + std::to_string(port) + "/hub/build";
  r.headers = {{"authorization", std::string("Bearer ") + kToken}};
  r.body = R"({"prompt":"make a timer","build_id":"b1234567890"})";
  auto answer = base::httpRequest(r);
  stop.request_stop();
  // Joined before any assertion can return early: destroying a thread that is still joinable ends
  // the whole program.
  serving.join();
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(answer->header("content-type"), "application/x-ndjson; charset=utf-8");
  // One JSON object per line. The caller's build_id is echoed in the start event, and done follows
  // even after an error.
  EXPECT_EQ(answer->body,
            "{\"build_id\":\"b1234567890\",\"type\":\"start\"}\n"
            "{\"message\":\"builds are not part of this build yet\",\"type\":\"error\"}\n"
            "{\"type\":\"done\"}\n");
}

}  // namespace
}  // namespace tessary::core
