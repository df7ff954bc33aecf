// Builds with the shared stand-in agent, speaking one dialect, through a real
// hub on 127.0.0.1 with this program as the build's MCP server.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents_fixture.h"
#include "base/sys/env.h"
#include "hub/agents/agentfeed.h"
#include "hub/agents/builder.h"
#include "hub/agents/services.h"
#include "hub/core/hub.h"

namespace tessary::agents::testing {

class StandInRun : public ::testing::Test {
 protected:
  // The agent the settings choose (also the stand-in's dialect), and the
  // setting that points it at the stand-in.
  StandInRun(std::string agent, std::string core::Config::*setting)
      : agent_(std::move(agent)), setting_(setting) {}

  void SetUp() override {
    detail::resetAgentFeed();
    cfg_ = core::Defaults();
    cfg_.Agent = agent_;
    cfg_.*setting_ = fakeAgent();
    cfg_.BuildCwd = tmp_.file("builds");
    cfg_.Memory = false;
    cfg_.Bind = "127.0.0.1";
    cfg_.Port = 0;
    cfg_.TLS = false;
    cfg_.PluginsRepo = tmp_.file("plugins");
    log_ = tmp_.file("agent.log");
    base::setEnv("FAKE_AGENT_LOG", log_);
    base::setEnv("FAKE_AGENT_DIALECT", agent_);
    tessary::testing::LogCapture::get().take();
  }
  void TearDown() override {
    if (serving_.joinable()) {
      stop_.request_stop();
      serving_.join();
    }
    base::unsetEnv("FAKE_AGENT_LOG");
    base::unsetEnv("FAKE_AGENT_DIALECT");
    base::unsetEnv("FAKE_AGENT_SCENARIO");
    agentServices() = {};
  }

  void scenario(const json& s) { base::setEnv("FAKE_AGENT_SCENARIO", s.dump()); }

  void serveHub() {
    hub_ = std::make_shared<core::Hub>(kToken, false, cfg_);
    auto server = core::Listen(std::nullopt, cfg_);
    ASSERT_TRUE(server.has_value()) << server.error().message();
    server_ = std::move(*server);
    cfg_.Port = server_->ports()[0];
    serving_ = std::thread([this] { (void)core::Serve(stop_.get_token(), *server_, hub_); });
  }

  std::shared_ptr<Builder> builder() {
    if (!builder_) {
      builder_ = Builder::make(kToken, "http", cfg_, tessary::testing::programPath());
      if (hub_) hub_->builder = builder_;
    }
    return builder_;
  }

  static LocalTools answering(std::string text) {
    return [text](const std::string&, const json&) { return json{{"ok", true}, {"text", text}}; };
  }

  // Starts a local build; the caller takes its events and finishes it.
  std::shared_ptr<Build> start(BuildRequest req, LocalTools tools = nullptr) {
    return builder()->StartLocal(tools ? std::move(tools) : answering("done"), std::move(req));
  }

  // Runs one build to its end, with the settings as they are now, and
  // gives its events.
  std::vector<json> build(BuildRequest req, LocalTools tools = nullptr) {
    auto own = Builder::make(kToken, "http", cfg_, tessary::testing::programPath());
    if (hub_) hub_->builder = own;
    auto b = own->StartLocal(tools ? std::move(tools) : answering("done"), std::move(req));
    EXPECT_TRUE(b);
    if (!b) return {};
    auto events = eventsUntilDone(*b);
    EXPECT_TRUE(waitFinished(*b));
    own->Finish(b);
    return events;
  }

  // A desk app build whose agent reads index.html through the build's tool
  // and says "Read it.".
  BuildRequest readingBuild() {
    scenario({{"steps",
               {{{"tool", "read_file"}, {"input", {{"path", "index.html"}}}},
                {{"text", "Read it."}}}}});
    BuildRequest req;
    req.Prompt = "look at the page";
    req.System = "You build apps.";
    req.Project = "desk-app:page";
    req.Tools = json::array({json{{"name", "read_file"},
                                  {"description", "Reads a file of the app."},
                                  {"input_schema", {{"type", "object"}}}}});
    return req;
  }
  // The app's tools for it: read_file answers "<h1>hi</h1>" and keeps its
  // input in `got`.
  static LocalTools readFileTools(json& got) {
    return [&got](const std::string& name, const json& input) {
      got = input;
      return name == "read_file" ? json{{"ok", true}, {"text", "<h1>hi</h1>"}}
                                 : json{{"ok", false}, {"text", "no such tool: " + name}};
    };
  }

  // The reading build's call reached the app, and its answer the agent.
  void expectRead(const json& gotInput) {
    EXPECT_EQ(gotInput, (json{{"path", "index.html"}}));
    auto tools = logEvents(log_, "tool");
    ASSERT_EQ(tools.size(), 1u);
    EXPECT_EQ(tools[0]["result"]["content"][0]["text"], "<h1>hi</h1>");
  }

  std::vector<json> starts() { return logEvents(log_, "start"); }
  std::vector<std::string> lastArgv() {
    auto s = starts();
    return s.empty() ? std::vector<std::string>{} : s.back()["argv"].get<std::vector<std::string>>();
  }
  static std::vector<std::string> textsOf(const std::vector<json>& events) {
    std::vector<std::string> texts;
    for (const auto& e : events)
      if (e["type"] == "assistant") texts.push_back(e["text"]);
    return texts;
  }

  static constexpr const char* kToken = "tok-secret-42";
  const std::string agent_;
  std::string core::Config::*const setting_;
  tessary::testing::TempDir tmp_;
  core::Config cfg_;
  std::string log_;
  std::shared_ptr<core::Hub> hub_;
  std::shared_ptr<Builder> builder_;
  std::unique_ptr<base::HttpServer> server_;
  std::stop_source stop_;
  std::thread serving_;
};

}  // namespace tessary::agents::testing
