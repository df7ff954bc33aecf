#include "hub/agents/builder.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "agents_fixture.h"
#include "hub/agents/services.h"
#include "hub/core/hub.h"

namespace tessary::agents {
namespace {

using namespace testing;

const char* const kThreeApps =
    "3 apps are being built on this computer at once, the most it runs: try again when one "
    "finishes";

// Builds with an agent that is not there end at once, but keep their slot
// until Finish: admission can be looked at without any agent.
class Admission : public ::testing::Test {
 protected:
  void SetUp() override { builder_ = make("opencode"); }
  void TearDown() override {
    // The builds' threads read the services: they end first.
    for (auto& b : started_) builder_->Finish(b);
    agentServices() = {};
  }

  std::shared_ptr<Builder> make(const std::string& agent) {
    core::Config cfg = core::Defaults();
    cfg.Agent = agent;
    cfg.OpenCode = "/nonexistent/opencode";
    return Builder::make("tok", "http", cfg, "/bin/false");
  }

  std::shared_ptr<core::Build> app(const std::string& id) { return local("desk-app:" + id); }
  std::shared_ptr<core::Build> local(const std::string& project) {
    BuildRequest req;
    req.Project = project;
    auto b = builder_->StartLocal(noTools(), req);
    if (b) started_.push_back(b);
    return b;
  }
  std::shared_ptr<core::Build> phone(const std::string& project = "") {
    BuildRequest req;
    req.Project = project;
    auto b = builder_->Start(req);
    if (b) started_.push_back(b);
    return b;
  }
  static LocalTools noTools() {
    return [](const std::string&, const json&) { return json{{"ok", false}, {"text", "no"}}; };
  }

  std::shared_ptr<Builder> builder_;
  std::vector<std::shared_ptr<core::Build>> started_;
};

TEST_F(Admission, AtMostThreeAppsEachOnce) {
  EXPECT_EQ(builder_->WhyBusy("desk-app:a"), "");
  ASSERT_TRUE(app("a"));
  EXPECT_EQ(app("a"), nullptr);
  EXPECT_EQ(builder_->WhyBusy("desk-app:a"), kAppBusy);
  ASSERT_TRUE(app("b"));
  ASSERT_TRUE(app("c"));
  EXPECT_EQ(app("d"), nullptr);
  EXPECT_EQ(builder_->WhyBusy("desk-app:d"), kThreeApps);
  EXPECT_EQ(builder_->WhyBusy("desk-app:b"), kAppBusy) << "its own build comes first";
  EXPECT_EQ(builder_->Running().size(), 3u);
  EXPECT_EQ(builder_->ActiveFor("desk-app:b"), started_[1]);
  EXPECT_EQ(builder_->Active(), started_[2]) << "the latest started";

  builder_->Finish(started_[0]);
  EXPECT_EQ(builder_->WhyBusy("desk-app:d"), "");
  EXPECT_EQ(builder_->Get(started_[0]->ID()), nullptr);
  EXPECT_TRUE(app("d"));
}

TEST_F(Admission, AnythingButAnAppBuildRunsAlone) {
  ASSERT_TRUE(app("a"));
  EXPECT_EQ(phone(), nullptr);
  EXPECT_EQ(builder_->WhyBusy("general"), kAgentBusy);
  EXPECT_EQ(builder_->WhyBusy(""), kAgentBusy);
  builder_->Finish(started_[0]);

  auto p = phone();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Project(), "general");
  EXPECT_EQ(app("a"), nullptr);
  EXPECT_EQ(builder_->WhyBusy("desk-app:a"), kAgentBusy);
  EXPECT_EQ(local("desk-space:home"), nullptr);
}

TEST_F(Admission, AnAgentThatSharesSetUpRunsEveryBuildAlone) {
  builder_ = make("gemini");
  // The hooks are set before any build's thread reads them; the test moves
  // what they answer.
  std::atomic<bool> starter{false};
  agentServices().useStarter = [&starter](const core::Config&) { return starter.load(); };
  ASSERT_TRUE(app("a"));
  EXPECT_EQ(app("b"), nullptr);
  EXPECT_EQ(builder_->WhyBusy("desk-app:b"), kAgentBusy);

  // Served by the starter AI, the agent's set-up is not used.
  starter = true;
  EXPECT_TRUE(app("b"));
  EXPECT_TRUE(app("c"));
  EXPECT_EQ(builder_->WhyBusy("desk-app:d"), kThreeApps);
}

TEST_F(Admission, TheSideBuildOfSuchAnAgentRunsAloneToo) {
  builder_ = make("gemini");
  std::atomic<bool> starter{false};
  agentServices().useStarter = [&starter](const core::Config&) { return starter.load(); };
  BuildRequest req;
  req.Project = "desk-space:home";
  ASSERT_TRUE(app("a"));
  EXPECT_EQ(builder_->StartSide(noTools(), req), nullptr);
  builder_->Finish(started_[0]);

  auto side = builder_->StartSide(noTools(), req);
  ASSERT_TRUE(side);
  started_.push_back(side);
  EXPECT_EQ(builder_->WhyBusy("desk-app:b"), kAgentBusy);
  EXPECT_EQ(app("b"), nullptr);
  EXPECT_EQ(phone(), nullptr);

  starter = true;
  EXPECT_TRUE(app("b")) << "served by the starter AI, nothing is shared";
}

TEST_F(Admission, AnOwnKeyFreesSuchAnAgentOnlyOnceBuildsRunInTheProgram) {
  builder_ = make("gemini");
  agentServices().activeOwnAI = [](const core::Config&) { return true; };
  ASSERT_TRUE(app("a"));
  EXPECT_EQ(app("b"), nullptr) << "the agent command line still runs the builds";

  // The hook changes once the first build's thread, which reads it, has
  // ended; the build still holds its place until it is finished.
  ASSERT_TRUE(waitFinished(*started_[0]));
  agentServices().runInProcess = [](const core::Config&, Build&, const BuildRequest&) {};
  EXPECT_TRUE(app("b"));
}

TEST_F(Admission, TheSideBuildStandsApart) {
  ASSERT_TRUE(app("a"));
  BuildRequest req;
  req.Project = "desk-doctor:x";
  auto side = builder_->StartSide(noTools(), req);
  ASSERT_TRUE(side);
  started_.push_back(side);
  EXPECT_EQ(builder_->StartSide(noTools(), req), nullptr);
  EXPECT_TRUE(app("b")) << "a side build counts for nothing";
  EXPECT_EQ(builder_->Side(), side);
  EXPECT_EQ(builder_->Get(side->ID()), side);
  EXPECT_EQ(builder_->ActiveFor("desk-doctor:x"), nullptr);
  EXPECT_EQ(builder_->Running().size(), 2u);
  builder_->Finish(side);
  EXPECT_EQ(builder_->Side(), nullptr);
  EXPECT_EQ(builder_->Get(side->ID()), nullptr);
}

TEST_F(Admission, AfterStopWaitsOnlyForAStoppedBuild) {
  auto a = app("a");
  ASSERT_TRUE(a);
  // An unstopped build of the app: the refusal stands, no wait.
  auto start = std::chrono::steady_clock::now();
  builder_->AfterStop("desk-app:a", 12s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  a->Cancel();
  std::thread finisher([&] { builder_->Finish(a); });
  builder_->AfterStop("desk-app:a", 12s);
  EXPECT_EQ(builder_->WhyBusy("desk-app:a"), "") << "it returns once the stopped build is gone";
  finisher.join();

  // A phone build that was not stopped blocks an app: no wait either.
  ASSERT_TRUE(phone());
  start = std::chrono::steady_clock::now();
  builder_->AfterStop("desk-app:a", 12s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(builder_->WhyBusy("desk-app:a"), kAgentBusy);
}

TEST_F(Admission, AnAgentThatIsNotThereEndsItsBuildsWithASentence) {
  auto b = phone();
  ASSERT_TRUE(b);
  auto events = eventsUntilDone(*b);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (json{{"type", "error"},
                             {"message",
                              "could not start GitHub Copilot or any key (OpenCode): exec: "
                              "\"/nonexistent/opencode\": No such file or directory"}}));
  EXPECT_EQ(events[1], (json{{"type", "done"}, {"changed_plugins", false}, {"session_id", ""}}));
  EXPECT_TRUE(waitFinished(*b));
}

TEST_F(Admission, TheMemoryNoteAndTheShellToolReachTheRequest) {
  std::vector<std::string> servers;
  agentServices().sessionMemory = [&](BuildRequest& req, const std::string& server,
                                      const core::Config&) {
    servers.push_back(server);
    req.System += "\n\nmemory note";
  };
  int wrapped = 0;
  agentServices().withShell = [&](BuildRequest& req, LocalTools tools) {
    ++wrapped;
    EXPECT_TRUE(req.Local);
    return tools;
  };
  ASSERT_TRUE(app("a"));
  EXPECT_EQ(wrapped, 1);
  builder_->Finish(started_[0]);
  ASSERT_TRUE(phone());
  EXPECT_EQ(wrapped, 1) << "phone builds get no shell tool";
  EXPECT_EQ(servers, (std::vector<std::string>{"corvane", "corvane"}));
}

TEST_F(Admission, ToolInputsAreMaskedInTheHubsLog) {
  core::Config cfg = core::Defaults();
  tessary::testing::TempDir tmp;
  cfg.PluginsRepo = tmp.file("plugins");
  core::Hub hub("tok", false, cfg);
  hub.builder = builder_;
  ASSERT_TRUE(app("notes"));
  auto build = started_[0];
  tessary::testing::LogCapture::get().take();

  base::Request r;
  r.method = "POST";
  r.path = r.target = "/hub/build/" + build->ID() + "/call";
  r.body = R"({"name":"write_file","input":{"content":"key = sk-ant-api03-abcdefghijklmnopqrstuvwxyz"}})";
  r.contentLength = r.body.size();
  r.headers.emplace_back("authorization", "Bearer tok");
  auto w = hub.ServeHTTP(r);
  EXPECT_EQ(w.status, 200);
  EXPECT_TRUE(tessary::testing::LogCapture::get().contains(
      "build " + build->ID().substr(0, 8) + R"(: write_file {"content":"key = [hidden]"})"));
}

// Whether the in-process loop would serve a build may run the agent's
// sign-in check, which takes seconds: it is asked before the Builder's lock
// is taken, so the lookups and starts of other requests do not wait for it.
TEST_F(Admission, AStartsSignInCheckHoldsNoLookupUp) {
  std::mutex mu;
  std::condition_variable cv;
  bool asking = false, looked = false;
  auto& s = agentServices();
  s.runInProcess = [](const core::Config&, Build& b, const BuildRequest&) {
    b.emit(json{{"type", "done"}, {"changed_plugins", false}, {"session_id", ""}});
  };
  s.useStarter = [&](const core::Config&) {
    std::unique_lock lock(mu);
    asking = true;
    cv.notify_all();
    cv.wait(lock, [&] { return looked; });
    return true;
  };
  std::shared_ptr<core::Build> started;
  std::thread start([&] { started = app("notes"); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return asking; });
  }
  std::string why;
  std::thread look([&] {
    why = builder_->WhyBusy("general");
    std::lock_guard lock(mu);
    looked = true;
    cv.notify_all();
  });
  bool answered;
  {
    // Only a lookup held up behind the check waits this long; it is let
    // go then, so that the test ends.
    std::unique_lock lock(mu);
    answered = cv.wait_for(lock, std::chrono::seconds(20), [&] { return looked; });
    looked = true;
    cv.notify_all();
  }
  look.join();
  start.join();
  EXPECT_TRUE(answered);
  EXPECT_EQ(why, "");
  ASSERT_TRUE(started);
  EXPECT_TRUE(started->Finished().waitFor(std::chrono::seconds(30)));
}

TEST(BuilderAgent, SwitchingTheAgent) {
  core::Config cfg = core::Defaults();
  cfg.Agent = "claude";
  auto b = Builder::make("tok", "http", cfg, "/bin/false");
  EXPECT_EQ(b->agent().id, "claude");
  EXPECT_EQ(b->agent().label, "Claude (Claude Code)");
  EXPECT_TRUE(b->switchAgent("qwen"));
  EXPECT_EQ(b->agent().id, "qwen");
  EXPECT_FALSE(b->switchAgent("cursor"));
  EXPECT_EQ(b->agent().id, "qwen");
  json rows = b->Agents();
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[2]["current"], true);
}

}  // namespace
}  // namespace tessary::agents
