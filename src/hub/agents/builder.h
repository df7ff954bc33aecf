// The one build runner: decides whether a build may start now, files the
// running builds under slot keys (project keys), keeps the single side
// build, starts each build on a thread of its own, and forgets builds once
// their readers are done. Any thread may call it; `mu_` guards the maps and
// the agent choice, and is always taken before a build's own lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hub/agents/brain.h"
#include "hub/agents/build.h"
#include "hub/core/builds.h"

namespace tessary::agents {

struct BuilderOptions {
  // Tests: this back-end instead of the one the settings choose.
  const Brain* brain = nullptr;
  BuildTimings timings;
  // How long Finish waits for a build's thread before it stops the build.
  std::chrono::milliseconds finishWait = std::chrono::seconds(10);
};

class Builder final : public core::Builder {
 public:
  // NewBuilder: the hub token, the scheme the MCP servers call back with,
  // the settings and this program's own path.
  static std::shared_ptr<Builder> make(std::string token, std::string scheme, core::Config cfg,
                                       std::string exe, BuilderOptions options = {});

  // A phone build (no executor) or a local one.
  std::shared_ptr<core::Build> start(LocalTools tools, BuildRequest request) override;
  std::shared_ptr<Build> Start(BuildRequest request);
  std::shared_ptr<Build> StartLocal(LocalTools tools, BuildRequest request);
  std::shared_ptr<core::Build> StartSide(LocalTools tools, BuildRequest request) override;
  // Claude Code in the workspace's folder, traced, under the request's
  // project key (with "#" and the build id when that key holds a build).
  std::shared_ptr<core::Build> StartWorkspace(const core::Workspace& workspace,
                                              BuildRequest request) override;
  std::shared_ptr<core::Build> StartWorkspaceSide(const core::Workspace& workspace,
                                                  BuildRequest request) override;
  std::shared_ptr<core::Build> StartAgent(const std::string& key, const core::Workspace& workspace,
                                          BuildRequest request) override;
  std::string WhyBusy(const std::string& project) override;
  std::shared_ptr<core::Build> ActiveFor(const std::string& slot) override;
  std::vector<std::shared_ptr<core::Build>> Running() override;
  std::shared_ptr<core::Build> Active() override;
  std::shared_ptr<core::Build> Get(const std::string& id) override;
  std::shared_ptr<core::Build> Side() override;
  void AfterStop(const std::string& project, std::chrono::milliseconds longest) override;
  // Waits for the build's thread (at most finishWait; a build still running
  // then is stopped, its agent's process group killed), then forgets it.
  void Finish(const std::shared_ptr<core::Build>& build) override;

  core::AgentChoice agent() override;
  json Agents() override;
  bool switchAgent(const std::string& id) override;
  void useAgentSettings(const core::Config& cfg) override;

  const Brain* brain() const;
  BuilderInfo info() const;

 private:
  Builder(std::string token, std::string scheme, core::Config cfg, std::string exe,
          BuilderOptions options);

  enum class Slot { running, side, agent };
  std::shared_ptr<Build> launchWorkspace(const core::Workspace& workspace, BuildRequest request,
                                         Slot slot, const std::string& key);
  std::shared_ptr<Build> launch(LocalTools tools, BuildRequest request, Slot slot);
  // The refusal for the project, or empty. mu_ held.
  std::string roomFor(const std::string& project) const;
  bool sharesSetup() const;
  // A stopped build stands in the way of the project. mu_ held.
  bool stoppedInTheWay(const std::string& project) const;

  const std::string token_;
  const std::string scheme_;
  const std::string exe_;
  const BuilderOptions options_;

  mutable std::mutex mu_;
  std::condition_variable forgotten_;                      // a build left the maps
  core::Config cfg_;                                       // mu_
  const Brain* brain_ = nullptr;                           // mu_
  std::map<std::string, std::shared_ptr<Build>> builds_;   // mu_
  std::map<std::string, std::shared_ptr<Build>> running_;  // mu_
  std::shared_ptr<Build> side_;                            // mu_
  bool sideSharesSetup_ = false;  // mu_: its agent uses the build folder's set-up files
  std::map<std::string, std::shared_ptr<Build>> agents_;   // mu_
  uint64_t starts_ = 0;                                    // mu_
};

// The refusals of the admission rule.
inline constexpr std::string_view kAppBusy =
    "this app is already being built: wait for that build to finish, or stop it";
inline constexpr std::string_view kAgentBusy =
    "the coding agent is busy with another build on this computer — try again when it finishes";
inline constexpr int kMostAppBuilds = 3;

}  // namespace tessary::agents
