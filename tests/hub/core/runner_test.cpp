#include "hub/core/runner.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/net/http_client.h"
#include "base/net/http_server.h"
#include "base/sys/env.h"
#include "base/sys/log.h"
#include "base/text/format.h"
#include "hub/core/builds.h"
#include "hub/core/dirs.h"
#include "hub/core/identity.h"
#include "test_support.h"

namespace tessary::core {
namespace {

using namespace std::chrono_literals;
using tessary::testing::writeAll;

using tessary::testing::freeLoopbackPort;
using tessary::testing::LogCapture;

bool wasLogged(const std::string& text) { return LogCapture::get().contains(text); }

// Gives -1 when no answer came at all, so callers can tell a refused key (401) from a port where
// nothing listens (-1). Certificate checks are off, so the request goes through with whatever
// certificate the runner serves on the loopback address.
int get(int port, const std::string& token) {
  base::HttpRequest r;
  r.url = "https://127.0.0.1:" + std::to_string(port) + "/hub/apps";
  r.tls.verify = base::TlsVerify::skip;
  r.headers = {{"x-api-key", token}};
  auto a = base::httpRequest(r);
  return a ? a->status : -1;
}

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Emptied here because wasLogged looks through all that was captured, and a line from an
    // earlier case would count as a match.
    LogCapture::get().take();
    port = freeLoopbackPort();
    base::setEnv("CORVANE_PORT", std::to_string(port));
    base::setEnv("CORVANE_BIND", "127.0.0.1");
    writeAll(configPath(), R"({"desk_port":0,"library_port":0,"relay":""})");
  }
  void TearDown() override {
    base::unsetEnv("CORVANE_PORT");
    base::unsetEnv("CORVANE_BIND");
  }
  int port = 0;
};

TEST_F(RunnerTest, ANeverPreparedRunnerIsStoppedWithEmptyIds) {
  Runner r;
  auto s = r.Status();
  EXPECT_FALSE(s["running"].get<bool>());
  EXPECT_EQ(s["hub_id"], "");
  EXPECT_EQ(s["agent"], "claude");
  EXPECT_EQ(s["desk_url"], "");
  // The text is compared too: its start pins the order of the keys, which lookups by name cannot
  // show.
  EXPECT_TRUE(base::toJSON(s).starts_with(R"({"running":false,"hub_id":"","lan_url":)"));
}

// The library's server stops on a thread of its own, which may run only
// once the stop waits for it: a library that closes its listener that late
// still finds its port free at each start of a restart.
TEST_F(RunnerTest, ARestartStartsTheLibraryOnceTheOldOneLetGoOfItsPort) {
  const int library = freeLoopbackPort();
  writeAll(configPath(), base::format(R"({"desk_port":0,"library_port":%d,"relay":""})", library));
  std::vector<std::string> starts;
  std::vector<std::shared_ptr<base::HttpServer>> open;
  auto saved = runnerHooks().startLibrary;
  runnerHooks().startLibrary = [&](const Config& cfg, Hub&, std::stop_token) {
    base::ServerOptions o;
    o.binds = {base::format("127.0.0.1:%d", cfg.LibraryPort)};
    auto listened = base::HttpServer::listen(o);
    // The outcome is noted rather than asserted. A port that is still held puts its error text in
    // the place of that start, and the comparison at the end shows which start met it.
    starts.push_back(listened ? "listening" : listened.error().message());
    RunnerHooks::Started started;
    if (!listened) return started;
    std::shared_ptr<base::HttpServer> server = std::move(*listened);
    // This second reference keeps each server alive after the runner drops its callback, so the
    // port comes free through the stop in "stopped" and not by a destructor.
    open.push_back(server);
    started.stopped = [server] { server->stop(0ms); };
    return started;
  };
  {
    // The inner scope ends the Runner while the hook and the two vectors it refers to still exist.
    Runner r;
    ASSERT_TRUE(r.Prepare().has_value());
    ASSERT_TRUE(r.Start().has_value());
    // Each Rotate restarts the library, so one Start and two Rotates make the three entries
    // expected in starts.
    ASSERT_TRUE(r.Rotate().has_value());
    ASSERT_TRUE(r.Rotate().has_value());
    r.Stop();
  }
  runnerHooks().startLibrary = saved;
  EXPECT_EQ(starts, (std::vector<std::string>{"listening", "listening", "listening"}));
}

// The stand-in builder, telling which agent settings it was handed.
class AgentSettingsSeen final : public Builder {
 public:
  std::shared_ptr<Build> start(LocalTools tools, BuildRequest request) override {
    return inner_->start(std::move(tools), std::move(request));
  }
  std::shared_ptr<Build> Get(const std::string& id) override { return inner_->Get(id); }
  std::shared_ptr<Build> Active() override { return inner_->Active(); }
  std::vector<std::shared_ptr<Build>> Running() override { return inner_->Running(); }
  std::shared_ptr<Build> Side() override { return inner_->Side(); }
  void Finish(const std::shared_ptr<Build>& build) override { inner_->Finish(build); }
  AgentChoice agent() override { return inner_->agent(); }
  base::json Agents() override { return inner_->Agents(); }
  bool switchAgent(const std::string& id) override { return inner_->switchAgent(id); }
  void useAgentSettings(const Config& cfg) override {
    std::lock_guard lock(mu_);
    seen_.push_back(cfg.Agent + " " + cfg.Models.at("codex") + " " + std::to_string(cfg.BuildMaxTurns));
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::shared_ptr<Builder> inner_ = standInBuilder(Config{});
  std::mutex mu_;
  std::vector<std::string> seen_;
};

// The agent saved while the service runs is the one the next build takes,
// not only the file's; a save while stopped reaches the next start.
TEST_F(RunnerTest, TheAgentSavedWhileRunningReachesTheBuilds) {
  auto builder = std::make_shared<AgentSettingsSeen>();
  setBuilderFactory([&](const std::string&, const std::string&, const Config&) { return builder; });
  {
    Runner r;
    ASSERT_TRUE(r.UpdateConfig([](Config& c) { return c.Agent = "claude", base::Status{}; }).has_value());
    EXPECT_TRUE(builder->seen().empty());
    ASSERT_TRUE(r.Prepare().has_value());
    ASSERT_TRUE(r.Start().has_value());
    ASSERT_TRUE(r.UpdateConfig([](Config& c) {
                  c.Agent = "codex";
                  c.Models["codex"] = "gpt-x";
                  c.BuildMaxTurns = 7;
                  return base::Status{};
                }).has_value());
    EXPECT_EQ(builder->seen(), std::vector<std::string>{"codex gpt-x 7"});
    r.Stop();
  }
  setBuilderFactory(nullptr);
}

TEST_F(RunnerTest, StartsStopsAndRotatesTheKeyAtOnce) {
  Runner r;
  ASSERT_TRUE(r.Prepare().has_value());
  ASSERT_TRUE(r.Start().has_value());
  EXPECT_EQ(activeRunner(), &r);
  EXPECT_TRUE(r.Start().has_value());  // running: nothing changes
  auto s = r.Status();
  EXPECT_TRUE(s["running"].get<bool>());
  EXPECT_TRUE(s["lan_url"].get<std::string>().starts_with("https://"));
  EXPECT_TRUE(s["pairing_url"].get<std::string>().find("#pair?") != std::string::npos);
  EXPECT_TRUE(wasLogged("builds via claude in " + DataDir() + "/builds; relay off (LAN only)"));

  // A copy, since Rotate changes what hub()->Token reads and the old key is still needed to see it
  // refused.
  std::string oldToken = r.hub()->Token;
  EXPECT_EQ(get(port, oldToken), 200);
  ASSERT_TRUE(r.Rotate().has_value());
  std::string newToken = r.hub()->Token;
  EXPECT_NE(newToken, oldToken);
  EXPECT_EQ(get(port, oldToken), 401);
  EXPECT_EQ(get(port, newToken), 200);

  auto sync = r.SyncApps({});
  // A failed sync still carries a result: the status holds the error while "installed" is an empty
  // array.
  ASSERT_FALSE(sync.status.has_value());
  EXPECT_EQ(sync.result["installed"], base::json::array());
  EXPECT_EQ(sync.status.error().message(),
            "Tessary's apps are not running — start Tessary (and set a port for apps in Settings)");

  // Emptied before each Stop, so the first is seen to log "hub stopped" itself and the second, on
  // a runner already stopped, to log nothing.
  LogCapture::get().take();
  r.Stop();
  EXPECT_EQ(activeRunner(), nullptr);
  EXPECT_TRUE(wasLogged("hub stopped"));
  LogCapture::get().take();
  r.Stop();
  EXPECT_TRUE(LogCapture::get().take().empty());
  EXPECT_EQ(get(port, newToken), -1);
}

TEST_F(RunnerTest, TheStartWarnsOfAnAgentOlderThanTheListNeeds) {
  struct Case {
    const char* version;
    const char* minimum;
    bool warned;
  };
  // A warning needs both versions and a real difference: 1.9.9 is below 2.0.0, 2.0 counts as equal
  // to 2.0.0, and an empty version or minimum gives none.
  const Case cases[] = {
      {"1.9.9", "2.0.0", true}, {"2.0", "2.0.0", false}, {"2.1.0", "2.0.0", false},
      {"", "2.0.0", false},     {"1.0.0", "", false},
  };
  auto saved = runnerHooks().pickAgent;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " / " + c.minimum);
    std::string version = c.version;
    // The inner callback holds its own copy of the version. The reference to c is good only during
    // this round of the loop, and the Runner made below ends with the same round.
    runnerHooks().pickAgent = [&c, version](const Config&) {
      return RunnerHooks::Agent{"codex", "ChatGPT (Codex)", "sh", true, c.minimum,
                                [version] { return version; }, nullptr, false};
    };
    LogCapture::get().take();
    Runner r;
    ASSERT_TRUE(r.Prepare().has_value());
    ASSERT_TRUE(r.Start().has_value());
    r.Stop();
    EXPECT_TRUE(wasLogged("agent: ChatGPT (Codex) (sh)"));
    // Compared with the expected flag, so the cases without a warning check that the line is
    // absent.
    EXPECT_EQ(wasLogged(base::format("WARNING: ChatGPT (Codex) is version %s; the hub needs %s or newer "
                               "— builds may fail until it is updated",
                               c.version, c.minimum)),
              c.warned);
  }
  runnerHooks().pickAgent = saved;
}

TEST_F(RunnerTest, ABusyPortFailsTheStartAndIsShownInStatus) {
  base::ServerOptions o;
  o.binds = {"127.0.0.1:" + std::to_string(port)};
  // Holds the port until the case ends, so the runner's own listen has to fail.
  auto taken = base::HttpServer::listen(o);
  ASSERT_TRUE(taken.has_value());
  Runner r;
  ASSERT_TRUE(r.Prepare().has_value());
  auto st = r.Start();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("port " + std::to_string(port) + " is already"));
  // The failed start leaves its message in Status, so the reason can still be read after the call
  // has returned.
  EXPECT_EQ(r.Status()["error"], st.error().message());
  EXPECT_FALSE(r.Status()["running"].get<bool>());
}

TEST_F(RunnerTest, TLSOffServesPlainHTTPWithoutAFingerprint) {
  // Replaces the fixture's config and must come before Prepare.
  writeAll(configPath(), R"({"desk_port":0,"library_port":0,"relay":"","tls":false})");
  Runner r;
  ASSERT_TRUE(r.Prepare().has_value());
  ASSERT_TRUE(r.Start().has_value());
  EXPECT_TRUE(r.Status()["lan_url"].get<std::string>().starts_with("http://"));
  EXPECT_EQ(r.PairingURL().find("fp="), std::string::npos);
  // Sent without a key: /health answers without one, unlike /hub/apps.
  auto h = base::httpGet("http://127.0.0.1:" + std::to_string(port) + "/health");
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->body, R"({"corvane":true,"ok":true})");
  r.Stop();
}


// Two new keys asked at once (two tabs, or a tab and the window): the
// service ends up running with the key that identity.json and the pairing
// link hold, so a phone that scans the link is let in (it was refused with
// "wrong or missing token" when the second key landed during the first's
// restart).
TEST_F(RunnerTest, TwoRotationsAtOnceLeaveTheServiceOnTheLinksKey) {
  Runner r;
  ASSERT_TRUE(r.Prepare().has_value());
  ASSERT_TRUE(r.Start().has_value());
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::thread> both;
    std::mutex mu;
    std::vector<std::string> refusals;
    for (int i = 0; i < 2; ++i) {
      both.emplace_back([&] {
        if (auto st = r.Rotate(); !st) {
          std::lock_guard lock(mu);
          refusals.push_back(st.error().message());
        }
      });
    }
    for (auto& t : both) t.join();
    // One makes the key; the other may be told it is being made.
    ASSERT_LE(refusals.size(), 1u);
    for (const auto& why : refusals) EXPECT_EQ(why, "a new pairing key is being made already");
    auto stored = LoadIdentity(false);
    ASSERT_TRUE(stored);
    auto token = AuthToken(*stored);
    ASSERT_TRUE(token);
    auto s = r.Status();
    ASSERT_TRUE(s["running"].get<bool>());
    EXPECT_NE(s["pairing_url"].get<std::string>().find("key=" + stored->Key), std::string::npos);
    ASSERT_TRUE(r.hub());
    EXPECT_EQ(r.hub()->Token, *token);
    EXPECT_EQ(get(port, *token), 200);
  }
  r.Stop();
}

// A new key made by another process while the service is stopped (the
// command line's "--pair --new" beside a window whose service is off): the
// next start serves it, and the link shows it, not the key read when the
// window opened.
TEST_F(RunnerTest, AStartServesTheKeyMadeElsewhereWhileStopped) {
  Runner r;
  ASSERT_TRUE(r.Prepare().has_value());
  ASSERT_TRUE(r.Start().has_value());
  std::string oldToken = r.hub()->Token;
  r.Stop();
  auto made = LoadIdentity(true);
  ASSERT_TRUE(made);
  auto token = AuthToken(*made);
  ASSERT_TRUE(token);
  ASSERT_TRUE(r.Start().has_value());
  EXPECT_EQ(r.hub()->Token, *token);
  EXPECT_EQ(get(port, *token), 200);
  EXPECT_EQ(get(port, oldToken), 401);
  EXPECT_NE(r.PairingURL().find("key=" + made->Key), std::string::npos) << r.PairingURL();
  EXPECT_EQ(r.Status()["hub_id"], made->HubID);
  r.Stop();
}

// A new key asked while a settings save prepares the service again (the
// window's New key and a desk tab's Save at one moment): the service ends
// on the key identity.json holds, not on the one the save read before the
// new key was written; else the link shows the old key, which stays in
// force, and every phone that scans it is refused after the next start.
TEST_F(RunnerTest, ANewKeyDuringASettingsSaveIsTheOneInForce) {
  Runner r;
  ASSERT_TRUE(r.Prepare().has_value());
  // An unreadable certificate gives a log line between the save's read of
  // the identity and its use.
  writeAll(certPath(), "not a certificate");
  std::mutex mu;
  std::condition_variable cv;
  bool rotated = false;
  std::thread rotate;
  tessary::testing::onNextLog("certificate unreadable", [&] {
    rotate = std::thread([&] {
      auto st = r.Rotate();
      EXPECT_TRUE(st.has_value()) << st.error().message();
      std::lock_guard lock(mu);
      rotated = true;
      cv.notify_all();
    });
    // The new key lands here unless it waits for this save to end.
    std::unique_lock lock(mu);
    cv.wait_for(lock, 3s, [&] { return rotated; });
  });
  auto saved = r.UpdateConfig([](Config& c) {
    c.Model = "another";
    return base::Status{};
  });
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  ASSERT_TRUE(rotate.joinable());
  rotate.join();
  auto stored = LoadIdentity(false);
  ASSERT_TRUE(stored);
  EXPECT_NE(r.PairingURL().find("key=" + stored->Key), std::string::npos) << r.PairingURL();
  EXPECT_EQ(r.Status()["hub_id"], stored->HubID);
}

// A new key asked while the service starts (New key pressed in one tab as
// Start runs from another, or the window's): the start took the old token
// before the new key was prepared and then ran on it, so the link showed a
// key whose token was refused and the old one stayed in force.
TEST_F(RunnerTest, ANewKeyDuringAStartIsTheOneInForce) {
  Runner r;
  ASSERT_TRUE(r.Prepare().has_value());
  auto before = LoadIdentity(false);
  ASSERT_TRUE(before);
  auto oldToken = AuthToken(*before);
  ASSERT_TRUE(oldToken);
  std::mutex mu;
  std::condition_variable cv;
  bool rotated = false, waiting = false;
  base::Status st;
  std::thread rotate;
  detail::setStartWaitHook([&] {
    std::lock_guard lock(mu);
    waiting = true;
    cv.notify_all();
  });
  // Logged once the start holds its token, before it runs.
  tessary::testing::onNextLog("corvane hub ", [&] {
    rotate = std::thread([&] {
      auto got = r.Rotate();
      std::lock_guard lock(mu);
      st = got;
      rotated = true;
      cv.notify_all();
    });
    // The new key is made here, unless it waits for this start to end.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return rotated || waiting; });
  });
  auto started = r.Start();
  ASSERT_TRUE(rotate.joinable());
  rotate.join();
  detail::setStartWaitHook({});
  ASSERT_TRUE(started.has_value()) << started.error().message();
  ASSERT_TRUE(st.has_value()) << st.error().message();
  auto stored = LoadIdentity(false);
  ASSERT_TRUE(stored);
  ASSERT_NE(stored->Key, before->Key);
  auto token = AuthToken(*stored);
  ASSERT_TRUE(token);
  EXPECT_NE(r.PairingURL().find("key=" + stored->Key), std::string::npos) << r.PairingURL();
  ASSERT_TRUE(r.hub());
  EXPECT_EQ(r.hub()->Token, *token);
  EXPECT_EQ(get(port, *token), 200);
  EXPECT_EQ(get(port, *oldToken), 401);
  r.Stop();
}

// The fingerprint in the pairing link, which a phone pins.
std::string linkFingerprint(const Runner& r) {
  std::string url = r.PairingURL();
  auto at = url.find("fp=");
  if (at == std::string::npos) return "";
  at += 3;
  return url.substr(at, url.find('&', at) - at);
}

// /health over TLS, trusting only the certificate `pem` (as a phone trusts
// only the fingerprint of the link it scanned).
int pinnedHealth(int port, const std::string& pem) {
  base::HttpRequest r;
  r.url = "https://127.0.0.1:" + std::to_string(port) + "/health";
  r.tls.pinnedCertPEM = pem;
  auto a = base::httpRequest(r);
  return a ? a->status : -1;
}

// A certificate made again while the service starts or runs (its key file
// gone, so a Prepare makes a new pair): the link carries the fingerprint of
// the certificate the hub serves, so a phone that scans it gets in; the new
// one is served, and shown, from the next start. The link used to show a
// certificate that was not served.
TEST_F(RunnerTest, TheLinkCarriesTheCertificateTheHubServes) {
  Runner r;
  ASSERT_TRUE(r.Prepare().has_value());
  // Made again between the Prepare and the Start.
  std::filesystem::remove(keyPath());
  ASSERT_TRUE(r.Start().has_value());
  std::string served = tessary::testing::readAll(certPath());
  auto pair = detail::loadCertPair(certPath(), keyPath());
  ASSERT_TRUE(pair) << pair.error().message();
  EXPECT_EQ(linkFingerprint(r), pair->fingerprint);
  EXPECT_EQ(pinnedHealth(port, served), 200);

  // Made again while it runs, by a settings save's Prepare.
  std::filesystem::remove(keyPath());
  auto saved = r.UpdateConfig([](Config& c) {
    c.Model = "another";
    return base::Status{};
  });
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  auto remade = detail::loadCertPair(certPath(), keyPath());
  ASSERT_TRUE(remade) << remade.error().message();
  ASSERT_NE(remade->fingerprint, pair->fingerprint);
  EXPECT_EQ(linkFingerprint(r), pair->fingerprint);
  EXPECT_EQ(pinnedHealth(port, served), 200);

  r.Stop();
  ASSERT_TRUE(r.Start().has_value());
  EXPECT_EQ(linkFingerprint(r), remade->fingerprint);
  EXPECT_EQ(pinnedHealth(port, remade->certPEM), 200);
  EXPECT_EQ(pinnedHealth(port, served), -1);
  r.Stop();
}

// TLS switched on while the hub serves plain HTTP: the link says http until
// the restart, which serves the certificate the link then pins.
TEST_F(RunnerTest, TLSSwitchedOnWhileRunningIsServedFromTheRestart) {
  writeAll(configPath(), R"({"desk_port":0,"library_port":0,"relay":"","tls":false})");
  Runner r;
  ASSERT_TRUE(r.Prepare().has_value());
  ASSERT_TRUE(r.Start().has_value());
  auto on = r.UpdateConfig([](Config& c) {
    c.TLS = true;
    return base::Status{};
  });
  ASSERT_TRUE(on.has_value()) << on.error().message();
  EXPECT_EQ(linkFingerprint(r), "");
  EXPECT_TRUE(r.Status()["lan_url"].get<std::string>().starts_with("http://"));
  r.Stop();
  ASSERT_TRUE(r.Start().has_value());
  auto pair = detail::loadCertPair(certPath(), keyPath());
  ASSERT_TRUE(pair) << pair.error().message();
  EXPECT_EQ(linkFingerprint(r), pair->fingerprint);
  EXPECT_TRUE(r.Status()["lan_url"].get<std::string>().starts_with("https://"));
  EXPECT_EQ(pinnedHealth(port, pair->certPEM), 200);
  r.Stop();
}

// A Start while another is under way (the window's Start pressed while the
// service starts on its own): the second waits and finds it running, so it
// answers as started; it used to fail with "port ... is already in use" at
// the first one's port, and show that as the service's error.
TEST_F(RunnerTest, ASecondStartMeanwhileFindsTheServiceStarted) {
  Runner r;
  ASSERT_TRUE(r.Prepare().has_value());
  std::mutex mu;
  std::condition_variable cv;
  bool waits = false, done = false;
  base::Status second;
  std::thread other;
  detail::setStartWaitHook([&] {
    std::lock_guard lock(mu);
    waits = true;
    cv.notify_all();
  });
  auto kept = runnerHooks().startMemorySetup;
  // Called by the first Start once it serves, before it counts as running.
  runnerHooks().startMemorySetup = [&](const Config&) {
    if (other.joinable()) return;
    other = std::thread([&] {
      auto st = r.Start();
      std::lock_guard lock(mu);
      second = st;
      done = true;
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return waits || done; });
  };
  auto first = r.Start();
  if (other.joinable()) other.join();
  runnerHooks().startMemorySetup = kept;
  detail::setStartWaitHook({});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(done);
  EXPECT_TRUE(second.has_value()) << second.error().message();
  auto s = r.Status();
  EXPECT_TRUE(s["running"].get<bool>());
  EXPECT_EQ(s["error"], "");
  EXPECT_EQ(get(port, r.hub()->Token), 200);
  r.Stop();
}

}  // namespace
}  // namespace tessary::core
