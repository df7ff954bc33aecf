// The desk's shell route with a hub running in the test's process: the rows
// of the service, the log ring and the marketplace sync.
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/sys/env.h"
#include "base/sys/log.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "hub/apphost/market.h"
#include "hub/apphost/shell_fns.h"
#include "hub/builder/log_ring.h"
#include "hub/core/build_settings.h"
#include "hub/core/config.h"
#include "hub/core/dirs.h"
#include "hub/core/identity.h"
#include "hub/core/runner.h"
#include "hub/core/shell_api.h"
#include "test_support.h"

namespace tessary::builder {
namespace {

using base::json;

// One hub serves the whole suite. The runner and the sync answer are static, so a setting that one
// test saves is still there for the next. A new test should read the present settings or set what
// it needs, not count on defaults.
class ShellRows : public ::testing::Test {
 protected:
  // The order matters: shell functions, hooks, environment and settings file are all in place
  // before the runner is prepared and started. A failed ASSERT here returns from this function
  // only.
  static void SetUpTestSuite() {
    core::registerCoreShellFns();
    apphost::registerShellFns();
    registerLogShellFns();
    startLogRing();
    auto& hooks = core::runnerHooks();
    // A desk that is there for SyncApps, and a sync the test decides.
    hooks.startDesk = [](core::Hub&, const core::Config&, std::stop_token) {
      // Only an address is handed back; the hook starts no server. Tests can check how the address
      // is rewritten, but can't fetch a page from it.
      core::RunnerHooks::Started s;
      s.deskURL = "http://127.0.0.1:1/desk/";
      return s;
    };
    // sync_ is a static member, so the lambda needs no capture and reads it at call time. A test
    // assigns sync_ first and then calls SyncApps.
    hooks.syncApps = [](core::Hub&, std::stop_token) { return sync_; };
    // A free port lets the suite run beside other hubs on the same machine.
    base::setEnv("CORVANE_PORT", std::to_string(tessary::testing::freeLoopbackPort()));
    base::setEnv("CORVANE_BIND", "127.0.0.1");
    tessary::testing::writeAll(core::configPath(),
                               R"({"desk_port":1,"library_port":0,"relay":"","tls":false})");
    runner_ = new core::Runner;
    ASSERT_TRUE(runner_->Prepare().has_value());
    ASSERT_TRUE(runner_->Start().has_value());
  }
  // The runner is stopped before it is deleted. The hooks belong to the process, not to this
  // fixture, so they are cleared for whatever suite runs next.
  static void TearDownTestSuite() {
    runner_->Stop();
    delete runner_;
    core::runnerHooks().startDesk = nullptr;
    core::runnerHooks().syncApps = nullptr;
  }

  // Calls the shell handler directly, without a socket. The host header is therefore whatever the
  // test claims, and need not match the port the hub listens on.
  static base::Response call(const std::string& body, const std::string& host = "127.0.0.1:8898") {
    base::Request r;
    r.method = "POST";
    r.headers = {{"host", host}};
    r.body = body;
    return core::shellAPI(r);
  }
  // A refusal by a shell function also comes with status 200, so this checks the transport only. A
  // body that doesn't parse gives a null value, which then fails the caller's comparison.
  static json answer(const json& body, const std::string& host = "127.0.0.1:8898") {
    auto a = call(base::toJSON(body), host);
    EXPECT_EQ(a.status, 200) << a.body;
    auto v = base::parseJSON(a.body);
    return v ? *v : json();
  }
  // For calls that must succeed: it checks "ok" and unwraps "value". Use answer() where a refusal
  // is expected.
  static json value(const std::string& fn, json args = json::array()) {
    json v = answer({{"fn", fn}, {"args", args}});
    EXPECT_EQ(v["ok"], true) << fn << ": " << v.dump();
    return v["value"];
  }

  // A POST of `body` to the running hub's `path`, with the hub's token.
  static base::Response hubPost(const std::string& path, const json& body) {
    auto hub = runner_->hub();
    auto ident = core::LoadIdentity(false);
    if (!hub || !ident) {
      // The function returns a value, so a fatal ASSERT can't be used in it. The failure is
      // recorded and an empty response goes back.
      ADD_FAILURE() << "no running hub or no identity";
      return {};
    }
    auto token = core::AuthToken(*ident);
    if (!token) {
      ADD_FAILURE() << token.error().message();
      return {};
    }
    base::Request r;
    r.method = "POST";
    r.target = r.path = path;
    r.body = body.dump();
    // ServeHTTP is called without an HTTP parser in front of it, so the length a parser would have
    // filled in is set by hand.
    r.contentLength = r.body.size();
    r.headers.emplace_back("authorization", "Bearer " + *token);
    return hub->ServeHTTP(r);
  }

  static inline core::Runner* runner_ = nullptr;
  static inline core::RunnerHooks::AppsSync sync_;
};

TEST_F(ShellRows, WindowOnlyNamesAndBadSettingsAreRefused) {
  for (const char* fn : {"Start", "Stop", "OpenURL", "CaptureScreen", "PickFolder", "ApplyUpdate", "OpenLocal"}) {
    EXPECT_EQ(answer({{"fn", fn}}), json({{"ok", false}, {"error", std::string("not in a window on a server: ") + fn}}));
  }
  // An empty list, a text, a number and a null: none of them is an object of settings, and all get
  // the same answer.
  for (json args : {json::array(), json::array({"text"}), json::array({42}), json::array({nullptr})}) {
    EXPECT_EQ(answer({{"fn", "SetConfig"}, {"args", args}}), json({{"ok", false}, {"error", "no settings"}}))
        << args.dump();
  }
  EXPECT_EQ(answer({{"fn", "SetConfig"}}), json({{"ok", false}, {"error", "no settings"}}));
  // A settings field of the wrong type does not decode either.
  EXPECT_EQ(answer({{"fn", "SetConfig"}, {"args", {{{"port", "many"}}}}})["error"], "no settings");
  // One byte over the limit of 200,000. Spaces aren't valid JSON either, so the error about size
  // shows that the length is judged before the body is parsed.
  auto big = call(std::string(200'001, ' '));
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(base::parseJSON(big.body)->at("error"), "request too large");
}

TEST_F(ShellRows, SettingsGoThroughTheRunner) {
  // The full settings make a round trip with one field changed, as a page does that loads, edits
  // and saves them.
  json cfg = value("GetConfig");
  ASSERT_TRUE(cfg.is_object());
  cfg["model"] = "model-from-the-desk";
  EXPECT_EQ(value("SetConfig", json::array({cfg})), "");
  EXPECT_EQ(runner_->config().Model, "model-from-the-desk");
  EXPECT_EQ(value("GetConfig")["model"], "model-from-the-desk");
  // A part of the settings changes that part only.
  int port = runner_->config().Port;
  EXPECT_EQ(value("SetConfig", json::array({{{"build_max_turns", 7}}})), "");
  EXPECT_EQ(runner_->config().BuildMaxTurns, 7);
  EXPECT_EQ(runner_->config().Model, "model-from-the-desk");
  EXPECT_EQ(runner_->config().Port, port);
}

// Two tabs that save two different settings at the same moment: both stay,
// on the runner and in the file.
TEST_F(ShellRows, TwoSettingsSavedAtOnceBothStay) {
  // The values differ in every round, so a lost save shows as the round before. If round 5's turns
  // were written back with old settings, the model would still read "model-4".
  for (int round = 1; round <= 20; ++round) {
    std::string model = "model-" + std::to_string(round);
    std::atomic<int> ready{0};
    // Each thread counts itself in and spins until both are there, so the two saves start as close
    // together as possible.
    auto save = [&ready](json part) {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      EXPECT_EQ(value("SetConfig", json::array({part})), "");
    };
    std::thread a(save, json{{"model", model}});
    std::thread b(save, json{{"build_max_turns", round}});
    a.join();
    b.join();
    EXPECT_EQ(runner_->config().Model, model) << "round " << round;
    EXPECT_EQ(runner_->config().BuildMaxTurns, round) << "round " << round;
    // The runner's copy was checked above; this reads the file, which could differ from it.
    auto stored = core::Load();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->Model, model) << "round " << round;
    EXPECT_EQ(stored->BuildMaxTurns, round) << "round " << round;
    // One bad round is enough, and later ones would only repeat the message.
    if (::testing::Test::HasFailure()) break;
  }
}

// The agent switch and a settings change at the same moment: neither undoes
// the other, and a later change keeps the switched agent.
TEST_F(ShellRows, TheAgentSwitchAndASettingsChangeAtOnceBothStay) {
  auto switchTo = [](const std::string& agent) { return hubPost("/hub/agent", {{"agent", agent}}); };
  // Alone, it changes the settings the pages read as well as the file.
  for (std::string agent : {"claude", "auto"}) {
    EXPECT_EQ(switchTo(agent).status, 200);
    EXPECT_EQ(value("GetConfig")["agent"], agent);
  }
  for (int round = 1; round <= 20; ++round) {
    // Odd rounds ask for "auto" and even ones for "claude", so from round 2 on each switch is a
    // real change and an undone one is visible.
    std::string agent = round % 2 ? "auto" : "claude";
    std::string model = "switch-model-" + std::to_string(round);
    std::atomic<int> ready{0};
    auto together = [&ready] {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
    };
    std::thread a([&] {
      together();
      (void)switchTo(agent);
    });
    std::thread b([&] {
      together();
      // The two changes take different ways in: the switch goes through the hub's own route, this
      // one through the shell function.
      EXPECT_EQ(value("SetConfig", json::array({{{"model", model}}})), "");
    });
    a.join();
    b.join();
    auto stored = core::Load();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->Agent, agent) << "round " << round;
    EXPECT_EQ(stored->Model, model) << "round " << round;
    if (::testing::Test::HasFailure()) break;
  }
}

// A switch saved while the service runs acts at once on what the phone and
// the apps ask, not only in the settings file.
TEST_F(ShellRows, ASwitchSavedWhileRunningActsAtOnce) {
  auto askAI = [] { return json::parse(hubPost("/hub/ai", {{"prompt", "hello"}}).body); };
  const std::string refused =
      "this computer is not answering AI calls from mini-apps (Vellumark Tessary → what this computer does)";
  EXPECT_EQ(value("SetConfig", json::array({{{"allow_ai", false}}})), "");
  EXPECT_EQ(askAI().value("text", ""), refused);
  EXPECT_EQ(value("SetConfig", json::array({{{"allow_ai", true}}})), "");
  // With the switch on, the reply may be any other text or error. Only this one refusal must be
  // gone.
  EXPECT_NE(askAI().value("text", ""), refused);
}

TEST_F(ShellRows, StatusNamesTheAskedHostAndPathsThisComputer) {
  json s = answer({{"fn", "Status"}}, "box.localhost:18960")["value"];
  EXPECT_EQ(s["desk_url"], "http://box.localhost:18960/desk/");
  EXPECT_EQ(s["running"], true);
  char host[256] = {};
  // One byte is held back because gethostname need not end a cut name with a zero; the zeroed last
  // byte does.
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(value("Paths"), json({{"home", core::HomeDir()}, {"data", core::DataDir()}, {"host", host}}));
  EXPECT_EQ(value("KeepAwake"), false);
  json pairing = value("Pairing");
  EXPECT_EQ(pairing["url"], runner_->PairingURL());
  EXPECT_TRUE(base::startsWith(pairing["png"].get<std::string>(), "data:image/png;base64,"));
  json phone = value("GetCorvane");
  EXPECT_EQ(phone["url"], core::kPhoneAppPage);
  EXPECT_TRUE(base::startsWith(phone["png"].get<std::string>(), "data:image/png;base64,"));
  EXPECT_EQ(value("DriveStatus")["available"], false);
}

TEST_F(ShellRows, LogsAfterPollsTheRing) {
  base::logLine("shell rows: one");
  json all = value("LogsAfter", json::array({0}));
  // The number to hand in at the next poll: only lines logged after it come back.
  int64_t seq = all["seq"].get<int64_t>();
  EXPECT_EQ(all["lines"].size(), detail::ringSize());
  // Nothing new gives an empty list and the same number. This holds only while nothing else logs
  // between the two calls.
  EXPECT_EQ(value("LogsAfter", json::array({seq})), json({{"seq", seq}, {"ring", all["ring"]}, {"lines", json::array()}}));
  base::logLine("shell rows: two");
  json next = value("LogsAfter", json::array({seq}));
  ASSERT_EQ(next["lines"].size(), 1u);
  EXPECT_NE(next["lines"][0].get<std::string>().find("shell rows: two"), std::string::npos);
  // Not a number: from the start.
  EXPECT_EQ(value("LogsAfter", json::array({"7"}))["lines"].size(), detail::ringSize());
  json logs = value("Logs");
  EXPECT_NE(logs.back().get<std::string>().find("shell rows: two"), std::string::npos);
}

TEST_F(ShellRows, SyncAppsSaysWhatChanged) {
  struct Case {
    apphost::MarketResult result;
    base::Status status;
    std::string want;
  } cases[] = {
      {{}, {}, "Tessary's apps are up to date"},
      {{{"a", "b"}, {}, {"old"}, {"bad"}}, {}, "installed a, b"},
      {{{"a"}, {"c"}, {}, {}}, {}, "installed a · updated c"},
      {{{}, {"c"}, {}, {}}, {}, "updated c"},
      {{{"a"}, {}, {}, {}}, base::fail("the feed is down"), "the feed is down"},
  };
  // A failed status wins over what was installed, as in the last row, yet the call still answers
  // ok with the error as its value. The third and fourth lists ("old", "bad") are not named in the
  // sentence.
  for (const auto& c : cases) {
    // Both fields are set for every case, so no status is left over from the one before.
    sync_.result = c.result.toJSON();
    sync_.status = c.status;
    EXPECT_EQ(answer({{"fn", "SyncApps"}}), json({{"ok", true}, {"value", c.want}}));
  }
}

// A plain TEST, without the fixture, so no runner is started. The unknown name "nothing" gets the
// same answer as the real ones: the running hub is checked before the name.
TEST(ShellRowsStopped, EveryNameIsRefusedWithoutARunningHub) {
  core::registerCoreShellFns();
  for (const char* fn : {"Status", "Logs", "SetConfig", "Start", "nothing"}) {
    base::Request r;
    r.method = "POST";
    r.body = base::toJSON(json{{"fn", fn}});
    auto a = core::shellAPI(r);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(*base::parseJSON(a.body), json({{"ok", false}, {"error", "Tessary is not running here"}})) << fn;
  }
}

}  // namespace
}  // namespace tessary::builder
