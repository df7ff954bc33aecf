// What the core needs of the build runner: a build's events, its finished
// signal, its tool calls, and the runner that admits and files builds. The
// runner itself is the agents' subsystem; until it is wired in (the wiring),
// NewBuilder gives a stand-in whose builds end at once with an error.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/text/json.h"
#include "hub/core/config.h"
#include "hub/core/workspace.h"

namespace tessary::core {

// A build event: an object whose "type" is "start", "session", "delta",
// "assistant", "tool_call", "tool_result", "error", "done" or "ping".
using Event = base::json;

// A build's queue of events, 256 deep. The build's threads push; exactly one
// watcher takes, by waiting or by a callback. Thread-safe.
class EventQueue {
 public:
  static constexpr size_t kDepth = 256;

  // False when the queue is full (the caller decides whether to wait).
  bool tryPush(Event e);
  // As tryPush, but `e` is taken only when it went in: a full queue leaves
  // it with the caller, who then needs no copy to wait with it.
  bool offer(Event& e);
  // Waits while the queue is full, until `stop` fires; false then.
  bool push(Event e, std::stop_token stop = {});
  // As push, but gives up (false) once `deadline` has passed.
  bool pushUntil(Event e, std::chrono::steady_clock::time_point deadline);
  std::optional<Event> tryPop();
  // Calls `fn` once with the next event: at once (on this thread) when one
  // is queued, else on the pushing thread. The result cancels the wait; it
  // answers false when `fn` has already been called or is being called.
  std::function<bool()> onNext(std::function<void(Event)> fn);
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable_any spaceCv_;
  std::deque<Event> events_;
  std::function<void(Event)> waiter_;
  uint64_t waiterId_ = 0;
};

// A one-shot signal: fires once; callbacks run on the firing thread (or at
// once when it has fired already). Thread-safe.
class Signal {
 public:
  void fire();
  bool fired() const;
  // Waits until it fires or `stop` fires; whether it fired.
  bool wait(std::stop_token stop = {}) const;
  // Waits at most `limit`; whether it fired.
  bool waitFor(std::chrono::milliseconds limit) const;
  // The result cancels the callback; false when it has run or is running.
  std::function<bool()> onFire(std::function<void()> fn);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  bool fired_ = false;
  uint64_t nextId_ = 0;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks_;
};

// What starts a build; JSON keys build_id, project, prompt, system, model,
// session_id, tools.
struct BuildRequest {
  std::string BuildID;
  std::string Project;
  std::string Prompt;
  std::string System;
  std::string Model;
  std::string SessionID;
  base::json Tools = base::json::array();
  // In-process flags, never in JSON.
  bool Local = false;
  bool ModelChosen = false;
  bool Free = false;
  std::string MemoryProject;
};
[[nodiscard]] base::Status buildRequestFromJSON(const base::json& j, BuildRequest& out);

// A tool executor: a tool name and its input to {"ok", "text", ...}.
using LocalTools = std::function<base::json(const std::string& name, const base::json& input)>;

class Build {
 public:
  virtual ~Build() = default;
  virtual const std::string& ID() const = 0;
  virtual base::json Tools() const = 0;
  virtual EventQueue& Events() = 0;
  virtual Signal& Finished() = 0;
  virtual bool Stopped() const = 0;
  // Marks it cancelled, answers pending tool calls, stops the agent.
  virtual void Cancel() = 0;
  virtual base::json Call(const std::string& name, const base::json& input) = 0;
  // Hands the phone's answer to a pending tool call; false when none waits.
  virtual bool Deliver(const base::json& body) = 0;
  // The project key the build was filed under.
  virtual std::string Project() const { return "general"; }
  // The agent session to continue on the next ask of the same project:
  // empty unless the agent answered something.
  virtual std::string KeptSession() const { return ""; }
  // Bytes of text the agent's session has taken in during this build.
  virtual int64_t Seen() const { return 0; }
};

struct AgentChoice {
  std::string id;
  std::string label;
};

class Builder {
 public:
  virtual ~Builder() = default;
  // A started build, or none when the runner has no room for it.
  virtual std::shared_ptr<Build> start(LocalTools tools, BuildRequest request) = 0;
  // The single side build (holds no running slot); none while one exists.
  virtual std::shared_ptr<Build> StartSide(LocalTools, BuildRequest) { return nullptr; }
  // A coding-agent run in the workspace's folder, filed under the request's
  // project key; none when the room rules refuse that key.
  virtual std::shared_ptr<Build> StartWorkspace(const Workspace&, BuildRequest) { return nullptr; }
  // The same in the single side slot; none while a side build runs.
  virtual std::shared_ptr<Build> StartWorkspaceSide(const Workspace&, BuildRequest) {
    return nullptr;
  }
  // The person's own agent under `key`, a free run; none while that key
  // runs one.
  virtual std::shared_ptr<Build> StartAgent(const std::string&, const Workspace&, BuildRequest) {
    return nullptr;
  }
  // The refusal a build of `project` would get now; empty when it may start.
  virtual std::string WhyBusy(const std::string&) { return ""; }
  // The running build that holds the slot, e.g. "desk-app:" and an app id.
  virtual std::shared_ptr<Build> ActiveFor(const std::string&) { return nullptr; }
  // Waits, at most `longest`, while a stopped build still stands in the
  // way of `project`; returns at once when something else refuses it.
  virtual void AfterStop(const std::string&, std::chrono::milliseconds) {}
  virtual std::shared_ptr<Build> Get(const std::string& id) = 0;
  virtual std::shared_ptr<Build> Active() = 0;
  virtual std::vector<std::shared_ptr<Build>> Running() = 0;
  virtual std::shared_ptr<Build> Side() = 0;
  // Waits up to 10 s for the build to finish, then forgets it.
  virtual void Finish(const std::shared_ptr<Build>& build) = 0;
  // The agent back-end builds use now.
  virtual AgentChoice agent() = 0;
  // The agent picker's list for this runner's settings.
  virtual base::json Agents() = 0;
  // Switches the agent ("auto" or an id); false for an unknown id.
  virtual bool switchAgent(const std::string& id) = 0;
  // Takes the agent settings of `cfg` (the choice, the agents' paths and
  // models, the starter's switch, the turn limit) for the builds from now on,
  // as saved while the service runs.
  virtual void useAgentSettings(const Config&) {}
};

using BuilderFactory =
    std::function<std::shared_ptr<Builder>(const std::string& token, const std::string& scheme,
                                           const Config& cfg)>;
// Set once at start-up by the wiring; before that NewBuilder gives the stand-in.
void setBuilderFactory(BuilderFactory factory);
std::shared_ptr<Builder> NewBuilder(const std::string& token, const std::string& scheme,
                                    const Config& cfg);

// The stand-in: every build ends at once with an error event and "done".
std::shared_ptr<Builder> standInBuilder(const Config& cfg);

}  // namespace tessary::core
