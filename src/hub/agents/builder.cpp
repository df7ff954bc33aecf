/*
 * Decides whether a build may start, starts it on a detached thread and lets go of it at the end.
 * The start methods lead to launch or launchWorkspace, which check for room, enter the build in
 * the maps and gather the thread's context under one hold of `mu_`. A build keeps its place until
 * Finish removes it, even if its agent ended long before, so each started build needs a Finish.
 * AfterStop sleeps until such a removal makes room. The helpers roomFor, stoppedInTheWay and
 * sharesSetup read shared fields without locking and expect the caller to hold `mu_`.
 */
#include "hub/agents/builder.h"

#include <thread>

#include "base/sys/log.h"
#include "base/text/format.h"
#include "hub/agents/run.h"
#include "hub/agents/services.h"
#include "hub/agents/workspace.h"

namespace tessary::agents {
namespace {

// "desk-app:notes" is an app project and may run beside other apps; "general" is not and needs the
// computer to itself.
bool isAppProject(std::string_view project) { return project.starts_with("desk-app:"); }

bool servedInProcess(const core::Config& cfg) { return activeOwnAI(cfg) || useStarter(cfg); }

}  // namespace

std::shared_ptr<Builder> Builder::make(std::string token, std::string scheme, core::Config cfg,
                                       std::string exe, BuilderOptions options) {
  return std::shared_ptr<Builder>(
      new Builder(std::move(token), std::move(scheme), std::move(cfg), std::move(exe), options));
}

Builder::Builder(std::string token, std::string scheme, core::Config cfg, std::string exe,
                 BuilderOptions options)
    : token_(std::move(token)),
      scheme_(std::move(scheme)),
      exe_(std::move(exe)),
      options_(options),
      cfg_(std::move(cfg)) {
  // Picked in the body, once `cfg_` is filled. A back-end given in the options wins here and in
  // each later change of settings.
  brain_ = options_.brain ? options_.brain : PickBrain(cfg_);
}

const Brain* Builder::brain() const {
  std::lock_guard lock(mu_);
  return brain_;
}

BuilderInfo Builder::info() const {
  std::lock_guard lock(mu_);
  return BuilderInfo{cfg_, token_, scheme_, exe_};
}

// Whether builds with the present agent read common set-up files, in which case roomFor lets just
// one run at a time.
bool Builder::sharesSetup() const {
  if (!brain_) return false;
  std::string id = brain_->ID();
  if (id != "gemini" && id != "antigravity") return false;
  // An own key counts only once builds run in the program instead.
  bool ownRunsHere = agentServices().runInProcess && activeOwnAI(cfg_);
  return !useStarter(cfg_) && !ownRunsHere;
}

// Returns an empty string when the project may start, otherwise the reason to show. Agents started
// under a key are not looked at, so they take no room.
std::string Builder::roomFor(const std::string& project) const {
  // The side build's agent reads the same set-up files in the build folder.
  if (side_ && sideSharesSetup_ && sharesSetup()) return std::string(kAgentBusy);
  if (running_.empty()) return "";
  if (isAppProject(project) && running_.count(project)) return std::string(kAppBusy);
  // Past this line there is at least one running build, the newcomer is an app and set-up files
  // are not shared. Any other project is refused as long as anything runs.
  if (!isAppProject(project) || sharesSetup()) return std::string(kAgentBusy);
  for (const auto& [key, build] : running_) {
    if (!isAppProject(key)) return std::string(kAgentBusy);
  }
  // The loop above has ruled out other projects, so the size is a count of apps: with
  // kMostAppBuilds of them running, the next is refused.
  if (running_.size() >= static_cast<size_t>(kMostAppBuilds)) {
    return base::format(
        "%d apps are being built on this computer at once, the most it runs: try again when one "
        "finishes",
        kMostAppBuilds);
  }
  return "";
}

// Tells whether waiting can help: true when a build that blocks this project has been stopped and
// is only on its way out.
bool Builder::stoppedInTheWay(const std::string& project) const {
  if (side_ && sideSharesSetup_ && side_->Stopped()) return true;
  if (isAppProject(project)) {
    // The project's own build decides alone. If app A is still at work, a stopped app B does not
    // matter, since B leaving would not free A's place.
    if (auto it = running_.find(project); it != running_.end()) return it->second->Stopped();
  }
  for (const auto& [key, build] : running_) {
    if (build->Stopped()) return true;
  }
  return false;
}

std::shared_ptr<core::Build> Builder::start(LocalTools tools, BuildRequest request) {
  // An empty executor means the tools are on the phone, and the build then waits for Deliver.
  if (tools) return StartLocal(std::move(tools), std::move(request));
  return Start(std::move(request));
}

std::shared_ptr<Build> Builder::Start(BuildRequest request) {
  return launch(nullptr, std::move(request), Slot::running);
}

std::shared_ptr<Build> Builder::StartLocal(LocalTools tools, BuildRequest request) {
  request.Local = true;
  // The hook gets the request with Local already set. Where no hook is installed, the tools go in
  // as they are.
  if (auto& wrap = agentServices().withShell) tools = wrap(request, std::move(tools));
  return launch(std::move(tools), std::move(request), Slot::running);
}

std::shared_ptr<core::Build> Builder::StartSide(LocalTools tools, BuildRequest request) {
  request.Local = true;
  if (auto& wrap = agentServices().withShell) tools = wrap(request, std::move(tools));
  // The side place is separate from `running_`: launch does not ask roomFor for it, only whether a
  // side build exists and whether set-up files would clash.
  return launch(std::move(tools), std::move(request), Slot::side);
}

std::shared_ptr<core::Build> Builder::StartWorkspace(const core::Workspace& workspace,
                                                     BuildRequest request) {
  return launchWorkspace(workspace, std::move(request), Slot::running, "");
}

std::shared_ptr<core::Build> Builder::StartWorkspaceSide(const core::Workspace& workspace,
                                                         BuildRequest request) {
  return launchWorkspace(workspace, std::move(request), Slot::side, "");
}

std::shared_ptr<core::Build> Builder::StartAgent(const std::string& key,
                                                 const core::Workspace& workspace,
                                                 BuildRequest request) {
  // Set before the launch, so both the Build and its thread get the request with this mark. One
  // agent runs per key; a second start with the same key gives null until Finish has removed the
  // first.
  request.Free = true;
  return launchWorkspace(workspace, std::move(request), Slot::agent, key);
}

std::shared_ptr<Build> Builder::launchWorkspace(const core::Workspace& workspace,
                                                BuildRequest request, Slot slot,
                                                const std::string& key) {
  std::shared_ptr<Build> build;
  RunContext ctx;
  {
    // Check and entry happen under one lock, so two starts at the same moment cannot both take the
    // last place. A refusal returns null before anything has been changed.
    std::lock_guard lock(mu_);
    switch (slot) {
      case Slot::running:
        if (!roomFor(request.Project.empty() ? "general" : request.Project).empty()) return nullptr;
        break;
      case Slot::side:
        if (side_) return nullptr;
        break;
      case Slot::agent:
        if (agents_.count(key)) return nullptr;
        break;
    }
    request.Local = true;
    build = std::make_shared<Build>(request, options_.timings);
    build->setTrace(true);
    build->setOrder(++starts_);
    builds_[build->ID()] = build;
    if (slot == Slot::running) {
      std::string held = build->Project();
      if (running_.count(held)) held += "#" + build->ID();
      running_[held] = build;
      // Finish finds the build in `running_` by this slot. Side and agent builds have none and are
      // found by comparing pointers.
      build->setSlot(held);
    } else if (slot == Slot::side) {
      side_ = build;
      sideSharesSetup_ = false;  // Claude Code, in the workspace's own folder
    } else {
      agents_[key] = build;
    }
    ctx.info = BuilderInfo{cfg_, token_, scheme_, exe_};
    ctx.brain = brain_;
  }
  // The thread owns its context, request and workspace and shares the build, so it needs neither
  // the caller's objects nor the Builder, and the build outlives its removal from the maps. Nobody
  // joins it; its end is seen through Finished().
  std::thread([ctx = std::move(ctx), build, workspace, request = std::move(request)]() mutable {
    runWorkspace(ctx, build, std::move(workspace), std::move(request));
  }).detach();
  return build;
}

std::shared_ptr<Build> Builder::launch(LocalTools tools, BuildRequest request, Slot slot) {
  std::string project = request.Project.empty() ? "general" : request.Project;
  // An agent whose server entry has no memory tools must not be told of
  // them, nor the in-process loop, which has no memory tools at all.
  // Whether the loop serves may run the agent's sign-in check (seconds):
  // asked before the lock, which every lookup of a build takes.
  bool inProcess = tools && inProcessProject(project) && agentServices().runInProcess &&
                   servedInProcess(info().cfg);
  std::shared_ptr<Build> build;
  RunContext ctx;
  {
    std::lock_guard lock(mu_);
    // A side build may run beside others unless the agent shares set-up files and something is
    // running. The main place goes by roomFor.
    if (slot == Slot::side ? side_ != nullptr || (sharesSetup() && !running_.empty())
                           : !roomFor(project).empty()) {
      return nullptr;
    }
    // Runs before the Build is made and the thread takes the request, so both get it as the hook
    // leaves it.
    if (auto& note = agentServices().sessionMemory; note && brain_->offersMemory() && !inProcess) {
      note(request, "corvane", cfg_);
    }
    build = std::make_shared<Build>(request, options_.timings);
    // `local_` has no lock of its own, so it must be in place before the build can be found in the
    // maps or its thread starts.
    if (tools) build->setLocal(std::move(tools));
    build->setOrder(++starts_);
    builds_[build->ID()] = build;
    if (slot == Slot::side) {
      side_ = build;
      // Remembered as it was at the start: switching agents later does not change which files the
      // side build's agent reads.
      sideSharesSetup_ = sharesSetup();
    } else {
      // The key is free here: roomFor refuses an app that is already running, and any other
      // project unless `running_` is empty.
      running_[build->Project()] = build;
      build->setSlot(build->Project());
    }
    // Taken in the same locked step as the admission, so settings and back-end belong together. A
    // later switchAgent reaches only builds started after it.
    ctx.info = BuilderInfo{cfg_, token_, scheme_, exe_};
    ctx.brain = brain_;
  }
  std::thread([ctx = std::move(ctx), build, request = std::move(request)]() mutable {
    run(ctx, build, std::move(request));
  }).detach();
  return build;
}

// The answer can be out of date by the time a start follows, so launch checks again and its null
// result is what counts.
std::string Builder::WhyBusy(const std::string& project) {
  std::lock_guard lock(mu_);
  return roomFor(project.empty() ? "general" : project);
}

std::shared_ptr<core::Build> Builder::ActiveFor(const std::string& slot) {
  std::lock_guard lock(mu_);
  auto it = running_.find(slot);
  return it == running_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<core::Build>> Builder::Running() {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<core::Build>> out;
  for (const auto& [key, build] : running_) out.push_back(build);
  return out;
}

std::shared_ptr<core::Build> Builder::Active() {
  std::lock_guard lock(mu_);
  std::shared_ptr<Build> latest;
  for (const auto& [key, build] : running_) {
    // The map is ordered by project name, not time, so all entries are compared. Two builds of the
    // same millisecond, (5000, 7) and (5000, 8), are told apart by the start count, and the second
    // wins.
    if (!latest || std::pair(build->startedMs(), build->order()) >
                       std::pair(latest->startedMs(), latest->order())) {
      latest = build;
    }
  }
  return latest;
}

std::shared_ptr<core::Build> Builder::Get(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = builds_.find(id);
  return it == builds_.end() ? nullptr : it->second;
}

std::shared_ptr<core::Build> Builder::Side() {
  std::lock_guard lock(mu_);
  return side_;
}

void Builder::AfterStop(const std::string& project, std::chrono::milliseconds longest) {
  // Fixed once, so being woken by other builds leaving does not lengthen the wait.
  auto deadline = std::chrono::steady_clock::now() + longest;
  std::string key = project.empty() ? "general" : project;
  std::unique_lock lock(mu_);
  // Ends as soon as there is room, or when what blocks is not a stopped build. It reserves nothing
  // and reports nothing: the caller still has to start and may be refused. The wait releases
  // `mu_`, which Finish needs to remove the build.
  while (!roomFor(key).empty() && stoppedInTheWay(key)) {
    // Only a build leaving the maps can clear the way.
    if (forgotten_.wait_until(lock, deadline) == std::cv_status::timeout) return;
  }
}

void Builder::Finish(const std::shared_ptr<core::Build>& any) {
  // A null pointer or a build of another class ends here without effect.
  auto build = std::dynamic_pointer_cast<Build>(any);
  if (!build) return;
  // Waited for without `mu_`, since this can last as long as finishWait and lookups and starts
  // must go on meanwhile.
  if (!build->Finished().waitFor(options_.finishWait)) {
    // Its reader is done with it and it no longer counts for admission, so
    // the agent must not run on unseen.
    base::Logf("%s: still running when its reader let go; stopped", build->logName());
    build->Cancel();
  }
  // Also for a build that ended in time: from now on an emit that finds the queue full waits no
  // longer than the reader grace.
  build->forget();
  std::lock_guard lock(mu_);
  // The pointer is compared as well as the id, because a request can bring its own id and a newer
  // build may have taken over the entry.
  if (auto it = builds_.find(build->ID()); it != builds_.end() && it->second == build) {
    builds_.erase(it);
  }
  if (!build->slot().empty()) {
    // The same care for the slot: a second Finish of an old build must not remove the one now
    // running for that project.
    if (auto it = running_.find(build->slot()); it != running_.end() && it->second == build) {
      running_.erase(it);
    }
  }
  if (side_ == build) side_.reset();
  // Searched by value, since a build does not know the key it was started under.
  std::erase_if(agents_, [&](const auto& kv) { return kv.second == build; });
  // Sent after all removals, so a waiting AfterStop sees the final state when it tests for room
  // again.
  forgotten_.notify_all();
}

core::AgentChoice Builder::agent() {
  std::lock_guard lock(mu_);
  return {brain_->ID(), brain_->Label()};
}

json Builder::Agents() {
  core::Config cfg;
  {
    std::lock_guard lock(mu_);
    cfg = cfg_;
  }
  // Works on a copy, with the lock released. The namespace is needed: a bare Agents would name
  // this method, not the free function.
  return agents::Agents(cfg);
}

// Takes over only the fields that concern agents and leaves the rest of `cfg_` alone. The back-end
// is picked last, because PickBrain reads the fields just set.
void Builder::useAgentSettings(const core::Config& cfg) {
  std::lock_guard lock(mu_);
  cfg_.Agent = cfg.Agent;
  cfg_.Claude = cfg.Claude;
  cfg_.Codex = cfg.Codex;
  cfg_.Antigravity = cfg.Antigravity;
  cfg_.Gemini = cfg.Gemini;
  cfg_.Qwen = cfg.Qwen;
  cfg_.OpenCode = cfg.OpenCode;
  cfg_.Model = cfg.Model;
  cfg_.Models = cfg.Models;
  cfg_.NoStarterAI = cfg.NoStarterAI;
  cfg_.BuildMaxTurns = cfg.BuildMaxTurns;
  brain_ = options_.brain ? options_.brain : PickBrain(cfg_);
}

bool Builder::switchAgent(const std::string& id) {
  // An unknown id is turned down before anything changes. "auto" names no back-end, so it skips
  // the lookup and leaves the choice to PickBrain.
  if (id != "auto" && !BrainByID(id)) return false;
  std::lock_guard lock(mu_);
  cfg_.Agent = id;
  brain_ = options_.brain ? options_.brain : PickBrain(cfg_);
  return true;
}

}  // namespace tessary::agents
