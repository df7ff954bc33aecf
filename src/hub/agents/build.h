// One AI session: the agent works on one request, its tool calls reach the
// build's tools (in this program, or on the phone), and everything that
// happens becomes an event on the build's queue. The build's own thread
// (run.h) parses the agent's output; tool calls, answers and Cancel come
// from the hub's request threads. Every method may be called from any
// thread; `mu_` guards the fields marked so, and no lock is held while an
// event is sent or an executor runs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/sys/process.h"
#include "base/text/json.h"
#include "hub/core/builds.h"

namespace tessary::agents {

using core::BuildRequest;
using core::Event;
using base::json;
using core::LocalTools;

// How long a build waits for things; tests shorten them.
struct BuildTimings {
  // A phone's answer to one tool call.
  std::chrono::milliseconds phoneWait = std::chrono::seconds(120);
  // An event that finds the queue full once the build has been stopped or
  // forgotten: its reader has most likely gone.
  std::chrono::milliseconds readerGrace = std::chrono::seconds(5);
};

// The tool names whose successful phone call marks the build as having
// changed apps.
bool pluginChangingTool(std::string_view name);

// A random version-4 UUID, lower-case, 8-4-4-4-12.
std::string uuid4();

// The first n bytes of the text (all of it when shorter).
std::string head(std::string_view text, size_t n);

// At most n bytes of the text, without a broken character at the cut.
std::string cutBytes(std::string_view text, size_t n);
// The most of an agent's own error text that an error event carries.
inline constexpr size_t kErrorText = 2000;
// The last n bytes (all of it when shorter), starting on a whole character.
std::string tailBytes(std::string_view text, size_t n);

class Build final : public core::Build {
 public:
  // newBuild: the id (32 random hex digits when the request has none), the
  // project ("general" when empty), the tools (an empty list when absent),
  // the session id and the memory project.
  explicit Build(const BuildRequest& request, BuildTimings timings = {});

  // core::Build
  const std::string& ID() const override { return id_; }
  json Tools() const override { return tools_; }
  core::EventQueue& Events() override { return events_; }
  core::Signal& Finished() override { return finished_; }
  bool Stopped() const override;
  void Cancel() override;
  json Call(const std::string& name, const json& input) override;
  bool Deliver(const json& body) override;
  std::string Project() const override { return project_; }
  std::string KeptSession() const override;
  int64_t Seen() const override { return seen_.load(); }

  // "build " and the first 8 characters of the id, as log lines name it.
  std::string logName() const;
  const std::string& memoryProject() const { return memoryProject_; }
  int64_t startedMs() const { return startedMs_; }

  std::string SessionID() const;
  void setSessionID(std::string id);

  // The executor of a local build; none for a phone build. Set before the
  // build's thread starts.
  void setLocal(LocalTools tools) { local_ = std::move(tools); }
  bool isLocal() const { return static_cast<bool>(local_); }
  // The executor itself: its calls make no events.
  const LocalTools& local() const { return local_; }
  void setTrace(bool on) { trace_ = on; }
  bool traced() const { return trace_; }
  void setSlot(std::string slot) { slot_ = std::move(slot); }
  const std::string& slot() const { return slot_; }
  // The Builder's count of starts: orders builds made in one millisecond.
  void setOrder(uint64_t order) { order_ = order; }
  uint64_t order() const { return order_; }

  // Extra NAME=value entries for the agent's environment (set by Args).
  void setAgentEnv(std::vector<std::string> env);
  std::vector<std::string> agentEnv() const;

  bool changed() const { return changed_.load(); }
  void markChanged() { changed_.store(true); }
  bool answered() const { return answered_.load() != 0; }

  // Puts one event on the queue, waiting while it is full. Once the build
  // has been stopped or forgotten, a full queue is waited on for at most
  // the reader grace; if no room comes the reader is taken to be gone, and
  // from then on an event that does not fit is dropped (logged once).
  void emit(Event e);

  void noteTool(const std::string& id, const std::string& name);
  std::string toolName(const std::string& id) const;
  void deltas(const std::string& key, std::string_view text);
  std::string takeDeltas(const std::string& key);

  // The run loop's state, each under `mu_`.
  void setResumed(bool resumed);
  // Arms one repeat without the session when this attempt resumed one, the
  // agent has answered nothing and the build was not stopped; clears
  // `resumed` then. Whether it armed.
  bool armRetryIfUnanswered();
  // Whether a repeat is due: none armed, due, or armed but the build has
  // been stopped since. Clears the mark.
  enum class Retry { none, due, stopped };
  Retry takeRetry();
  // Records the started agent; false (and the agent is killed at once)
  // when the build was stopped before.
  bool attach(std::shared_ptr<base::Child> child);
  void detach();
  // Ends the attempt from what the agent reported: its agent is stopped
  // and the rest of its output is not read as events.
  void halt();
  bool halted() const { return halted_.load(); }

  // The Builder has let go of the build: nobody will read its events.
  void forget();

  // Reads what the agent has written so far into events (set by the loop
  // that reads its output, none when there is none). A tool call runs it
  // first: the call comes in on another connection, and the agent wrote
  // its words before it called.
  void setCatchUp(std::function<void()> fn);

 private:
  struct CallSlot {
    bool done = false;
    json result;
  };

  json callLocal(const std::string& name, const json& input);
  json callPhone(const std::string& name, const json& input);
  void abandon();

  const std::string id_;
  const std::string project_;
  const json tools_;
  const std::string memoryProject_;
  const int64_t startedMs_;
  const BuildTimings timings_;
  LocalTools local_;
  bool trace_ = false;
  std::string slot_;
  uint64_t order_ = 0;

  core::EventQueue events_;
  core::Signal finished_;
  std::atomic<int> answered_{0};
  std::atomic<int64_t> seen_{0};
  std::atomic<bool> changed_{false};
  // Fires when the build is stopped or forgotten: emit stops waiting.
  std::stop_source abandoned_;
  std::atomic<bool> readerGone_{false};
  std::atomic<bool> halted_{false};

  mutable std::mutex mu_;
  std::condition_variable callCv_;
  std::string sessionID_;                                   // mu_
  std::map<std::string, std::shared_ptr<CallSlot>> calls_;  // mu_
  std::shared_ptr<base::Child> cmd_;                        // mu_
  bool cancelled_ = false;                                  // mu_
  bool done_ = false;                                       // mu_: "done" was emitted
  std::map<std::string, std::string> partial_;              // mu_
  std::map<std::string, std::string> toolNames_;            // mu_
  bool resumed_ = false;                                    // mu_
  bool retry_ = false;                                      // mu_
  std::vector<std::string> agentEnv_;                       // mu_
  std::function<void()> catchUp_;                           // mu_
};

}  // namespace tessary::agents
