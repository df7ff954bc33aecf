#include "hub/core/builds.h"

#include <algorithm>
#include <chrono>

#include "base/text/encoding.h"
#include "base/text/format.h"
#include "base/text/text.h"

namespace tessary::core {

// ---- EventQueue ----

bool EventQueue::tryPush(Event e) { return offer(e); }

// Moves from e only on the two paths that return true. With 256 events queued and no waiter it
// returns false before touching e, so the caller can pass the same event to push.
bool EventQueue::offer(Event& e) {
  std::unique_lock lock(mu_);
  if (waiter_) {
    // The queue is empty while someone waits: hand the event over directly.
    auto fn = std::move(waiter_);
    // A moved-from std::function is not guaranteed to be empty, so it is cleared by hand;
    // otherwise the next push could take it for a live waiter.
    waiter_ = nullptr;
    lock.unlock();
    fn(std::move(e));
    return true;
  }
  if (events_.size() >= kDepth) return false;
  events_.push_back(std::move(e));
  return true;
}

bool EventQueue::push(Event e, std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (!waiter_ && events_.size() >= kDepth) {
    // The wait returns the condition's value, so a fired stop refuses the event only if the queue
    // is still full. When there is room at the start, stop is not looked at.
    if (!spaceCv_.wait(lock, stop, [&] { return waiter_ || events_.size() < kDepth; })) {
      return false;
    }
  }
  if (waiter_) {
    auto fn = std::move(waiter_);
    waiter_ = nullptr;
    lock.unlock();
    fn(std::move(e));
    return true;
  }
  events_.push_back(std::move(e));
  return true;
}

bool EventQueue::pushUntil(Event e, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  if (!waiter_ && events_.size() >= kDepth) {
    // As with stop in push, a deadline already past refuses the event only when the queue is full
    // and nobody waits.
    if (!spaceCv_.wait_until(lock, deadline, [&] { return waiter_ || events_.size() < kDepth; })) {
      return false;
    }
  }
  if (waiter_) {
    auto fn = std::move(waiter_);
    waiter_ = nullptr;
    lock.unlock();
    fn(std::move(e));
    return true;
  }
  events_.push_back(std::move(e));
  return true;
}

std::optional<Event> EventQueue::tryPop() {
  std::lock_guard lock(mu_);
  if (events_.empty()) return std::nullopt;
  Event e = std::move(events_.front());
  events_.pop_front();
  // One pop frees one slot, so waking one blocked pusher is enough.
  spaceCv_.notify_one();
  return e;
}

// Stores fn only when the queue is empty, which keeps the rule that a waiter and queued events
// never exist together. With an event queued, fn runs before this returns, and the returned cancel
// function has nothing left to cancel.
std::function<bool()> EventQueue::onNext(std::function<void(Event)> fn) {
  std::unique_lock lock(mu_);
  if (!events_.empty()) {
    Event e = std::move(events_.front());
    events_.pop_front();
    spaceCv_.notify_one();
    lock.unlock();
    fn(std::move(e));
    return [] { return false; };
  }
  // One watcher: a new wait takes the place of an old one.
  std::function<void(Event)> old = std::exchange(waiter_, std::move(fn));
  // The number ties a cancel function to its own wait. If wait 1 was replaced by wait 2,
  // cancelling 1 finds waiterId_ at 2 and leaves the newer callback alone.
  uint64_t id = ++waiterId_;
  lock.unlock();
  // Captures a bare this, so the queue must outlive the returned function.
  return [this, id] {
    std::function<void(Event)> drop;  // its captures go outside the lock
    std::lock_guard lock(mu_);
    if (!waiter_ || waiterId_ != id) return false;
    drop = std::move(waiter_);
    waiter_ = nullptr;
    return true;
  };
}

size_t EventQueue::size() const {
  std::lock_guard lock(mu_);
  return events_.size();
}

// ---- Signal ----

void Signal::fire() {
  // The callbacks are swapped out under the lock and run after it, in the order they were
  // registered. From the swap on, their cancel functions find nothing in the list and answer
  // false, even for a callback that has not had its turn yet.
  std::vector<std::pair<uint64_t, std::function<void()>>> run;
  {
    std::lock_guard lock(mu_);
    if (fired_) return;
    fired_ = true;
    run.swap(callbacks_);
    cv_.notify_all();
  }
  for (auto& [id, fn] : run) fn();
}

bool Signal::fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

bool Signal::wait(std::stop_token stop) const {
  std::unique_lock lock(mu_);
  return cv_.wait(lock, stop, [&] { return fired_; });
}

bool Signal::waitFor(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return fired_; });
}

std::function<bool()> Signal::onFire(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  // Checked under the same lock that fire() takes, so a callback is either in the list before the
  // swap or run here; none falls between the two.
  if (fired_) {
    lock.unlock();
    fn();
    return [] { return false; };
  }
  uint64_t id = ++nextId_;
  callbacks_.emplace_back(id, std::move(fn));
  return [this, id] {
    // Declared before the lock so that it is destroyed after it: locals go in reverse order.
    std::function<void()> drop;  // its captures go outside the lock
    std::lock_guard lock(mu_);
    auto it = std::find_if(callbacks_.begin(), callbacks_.end(),
                           [id](const auto& c) { return c.first == id; });
    if (it == callbacks_.end()) return false;
    drop = std::move(it->second);
    callbacks_.erase(it);
    return true;
  };
}

// ---- BuildRequest ----

namespace {

// A key's value, also when the key differs only in letter case; an exact key
// wins.
const base::json* fieldOf(const base::json& j, const char* key) {
  // Expects key in lower case, since only the names in j are lowered. Given "Model" and "model",
  // the second wins; given just "MODEL", the loop finds it.
  auto exact = j.find(key);
  if (exact != j.end()) return &*exact;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (base::toLowerASCII(it.key()) == key) return &*it;
  }
  return nullptr;
}

base::Error requestTypeError(const char* key, const base::json& v, const char* want) {
  return base::Error::badRequest(
      base::format("cannot unmarshal %s into the field %q of type %s", v.type_name(), key, want));
}

}  // namespace

// Absent and null fields leave out as it was. Fields are written one by one, so after an error
// those read earlier are already set. The in-process flags are not read from JSON here.
base::Status buildRequestFromJSON(const base::json& j, BuildRequest& out) {
  if (!j.is_object()) {
    return base::fail(base::Error::badRequest(base::format("cannot unmarshal %s into the build request", j.type_name())));
  }
  struct Text {
    const char* key;
    std::string BuildRequest::*field;
  };
  static const Text texts[] = {
      {"build_id", &BuildRequest::BuildID}, {"project", &BuildRequest::Project},
      {"prompt", &BuildRequest::Prompt},    {"system", &BuildRequest::System},
      {"model", &BuildRequest::Model},      {"session_id", &BuildRequest::SessionID},
  };
  for (const auto& t : texts) {
    const base::json* v = fieldOf(j, t.key);
    if (!v || v->is_null()) continue;
    if (!v->is_string()) return base::fail(requestTypeError(t.key, *v, "string"));
    out.*t.field = v->get<std::string>();
  }
  if (const base::json* v = fieldOf(j, "tools"); v && !v->is_null()) {
    if (!v->is_array()) return base::fail(requestTypeError("tools", *v, "list of objects"));
    for (const auto& item : *v) {
      // Null entries pass as well as objects, and the list is copied only once each entry has been
      // checked.
      if (!item.is_object() && !item.is_null()) {
        return base::fail(requestTypeError("tools", item, "object"));
      }
    }
    out.Tools = *v;
  }
  return {};
}

// ---- The stand-in runner ----

namespace {

constexpr auto kFinishWait = std::chrono::seconds(10);
constexpr std::string_view kNotYet = "builds are not part of this build yet";

class StandInBuild : public Build {
 public:
  StandInBuild(std::string id, base::json tools) : id_(std::move(id)), tools_(std::move(tools)) {}

  const std::string& ID() const override { return id_; }
  base::json Tools() const override { return tools_; }
  EventQueue& Events() override { return events_; }
  Signal& Finished() override { return finished_; }
  bool Stopped() const override {
    std::lock_guard lock(mu_);
    return cancelled_;
  }
  void Cancel() override {
    std::lock_guard lock(mu_);
    cancelled_ = true;
  }
  base::json Call(const std::string&, const base::json&) override {
    return base::json{{"ok", false}, {"text", std::string(kNotYet)}};
  }
  bool Deliver(const base::json&) override { return false; }

 private:
  const std::string id_;
  const base::json tools_;
  EventQueue events_;
  Signal finished_;
  mutable std::mutex mu_;
  bool cancelled_ = false;
};

class StandInBuilder : public Builder {
 public:
  explicit StandInBuilder(Config cfg) : cfg_(std::move(cfg)) {}

  std::shared_ptr<Build> start(LocalTools, BuildRequest request) override {
    std::shared_ptr<StandInBuild> build;
    {
      std::lock_guard lock(mu_);
      // One build at a time: a second start gets nullptr until Finish has removed the first.
      if (!builds_.empty()) return nullptr;
      std::string id = request.BuildID.empty() ? base::randHex(16) : request.BuildID;
      build = std::make_shared<StandInBuild>(std::move(id), std::move(request.Tools));
      builds_.push_back(build);
    }
    // Two events fit the empty queue: these never wait.
    (void)build->Events().tryPush(
        base::json{{"type", "error"}, {"message", std::string(kNotYet)}});
    (void)build->Events().tryPush(base::json{{"type", "done"}});
    // Fired after both events are queued, so whoever is woken by the signal finds "error" and then
    // "done" waiting.
    build->Finished().fire();
    return build;
  }

  // Ends at once like every stand-in build, so a queued run is not left
  // waiting for a runner that never comes.
  std::shared_ptr<Build> StartWorkspace(const Workspace&, BuildRequest request) override {
    return start(nullptr, std::move(request));
  }

  std::shared_ptr<Build> Get(const std::string& id) override {
    std::lock_guard lock(mu_);
    for (const auto& b : builds_) {
      if (b->ID() == id) return b;
    }
    return nullptr;
  }

  std::shared_ptr<Build> Active() override {
    std::lock_guard lock(mu_);
    return builds_.empty() ? nullptr : builds_.back();
  }

  std::vector<std::shared_ptr<Build>> Running() override {
    std::lock_guard lock(mu_);
    return builds_;
  }

  std::shared_ptr<Build> Side() override { return nullptr; }

  // Waits before taking mu_, so other calls on the runner are not held up for those 10 seconds.
  // The build is removed even when the wait runs out.
  void Finish(const std::shared_ptr<Build>& build) override {
    if (!build) return;
    (void)build->Finished().waitFor(kFinishWait);
    std::lock_guard lock(mu_);
    std::erase(builds_, build);
  }

  AgentChoice agent() override { return {"claude", "Claude Code"}; }
  base::json Agents() override { return base::json::array(); }

  bool switchAgent(const std::string& id) override {
    if (id != "auto" && id != "claude") return false;
    std::lock_guard lock(mu_);
    cfg_.Agent = id;
    return true;
  }

 private:
  std::mutex mu_;
  Config cfg_;
  std::vector<std::shared_ptr<Build>> builds_;
};

std::mutex factoryMu;
// A function-local static is built on first use, so setting the factory does not depend on the
// order in which globals are initialised. Callers hold factoryMu.
BuilderFactory& factory() {
  static BuilderFactory f;
  return f;
}

}  // namespace

void setBuilderFactory(BuilderFactory f) {
  std::lock_guard lock(factoryMu);
  factory() = std::move(f);
}

std::shared_ptr<Builder> NewBuilder(const std::string& token, const std::string& scheme,
                                    const Config& cfg) {
  // Copied under the lock and called outside it, so a slow factory blocks nobody and one that
  // calls setBuilderFactory does not deadlock.
  BuilderFactory f;
  {
    std::lock_guard lock(factoryMu);
    f = factory();
  }
  if (f) return f(token, scheme, cfg);
  return standInBuilder(cfg);
}

std::shared_ptr<Builder> standInBuilder(const Config& cfg) {
  return std::make_shared<StandInBuilder>(cfg);
}

}  // namespace tessary::core
