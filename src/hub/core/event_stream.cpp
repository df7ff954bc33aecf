#include "hub/core/event_stream.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "base/net/http_server.h"
#include "base/net/worker_pool.h"
#include "base/sys/log.h"
#include "base/text/json.h"
#include "base/text/text.h"

namespace tessary::core {
namespace {

using Clock = std::chrono::steady_clock;

// The streams' own pool and timers. They outlive every HTTP server on
// purpose: a build that nobody watches any more may run on after the server
// that streamed it has stopped. Made once and never destroyed.
base::WorkerPool& pool() {
  static base::WorkerPool* p = new base::WorkerPool();
  return *p;
}

// One thread for the timers of every stream. A due function runs on that
// thread, so it must only hand work on (the streams' functions do).
class Timers {
 public:
  static Timers& get() {
    static Timers* t = new Timers();
    return *t;
  }

  // The result cancels; after the run it does nothing.
  std::function<void()> after(std::chrono::milliseconds delay, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    Key key{Clock::now() + delay, ++next_};
    bool earliest = due_.empty() || key < due_.begin()->first;
    due_.emplace(key, std::move(fn));
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    if (earliest) cv_.notify_one();
    return [this, key] {
      std::function<void()> drop;  // its captures go outside the lock
      std::lock_guard lock(mu_);
      auto it = due_.find(key);
      if (it == due_.end()) return;
      drop = std::move(it->second);
      due_.erase(it);
    };
  }

 private:
  using Key = std::pair<Clock::time_point, uint64_t>;

  void run() {
    std::unique_lock lock(mu_);
    while (true) {
      if (due_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto when = due_.begin()->first.first;
      if (Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      auto fn = std::move(due_.begin()->second);
      due_.erase(due_.begin());
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::function<void()>> due_;
  uint64_t next_ = 0;
  bool started_ = false;
};

std::string typeOf(const Event& e) {
  if (!e.is_object()) return "";
  auto it = e.find("type");
  return it != e.end() && it->is_string() ? it->get<std::string>() : "";
}

const base::json& pingEvent() {
  static const base::json ping{{"type", "ping"}};
  return ping;
}

// What both ways of watching share: the build, the stream, and the sources
// that drive the machine. Every step runs on the machine's own serial queue
// (`run`), so the state needs no lock; only the queue itself has one.
class Watch : public std::enable_shared_from_this<Watch> {
 public:
  Watch(std::shared_ptr<Build> build, std::string watcher, StreamTimings timings)
      : build_(std::move(build)), watcher_(std::move(watcher)), timings_(timings) {}
  virtual ~Watch() = default;

  base::Response response() {
    auto self = shared_from_this();
    // When the answer is dropped unsent (the connection closed before the
    // headers went out, or the server stopped), the watcher has gone too.
    struct Unsent {
      explicit Unsent(std::shared_ptr<Watch> watch) : w(std::move(watch)) {}
      Unsent(const Unsent&) = delete;
      Unsent& operator=(const Unsent&) = delete;
      std::shared_ptr<Watch> w;
      ~Unsent() {
        w->run([w = w] {
          if (w->begun_) return;
          w->begun_ = true;
          w->onGone();
        });
      }
    };
    auto unsent = std::make_shared<Unsent>(self);
    return base::streamResponse(200,
                          {{"content-type", "application/x-ndjson; charset=utf-8"},
                           {"cache-control", "no-store"}},
                          [self, unsent](std::shared_ptr<base::ResponseStream> out) {
                            self->run([self, out] {
                              if (self->begun_) return;
                              self->begun_ = true;
                              self->stream_ = out;
                              self->begin();
                            });
                          });
  }

 protected:
  virtual void begin() = 0;
  virtual void onEvent(Event e) = 0;
  virtual void onPing() = 0;
  virtual void onGone() = 0;

  // Queues a step; steps run one at a time, in order, on the pool.
  void run(std::function<void()> step) {
    std::lock_guard lock(inboxMu_);
    inbox_.push_back(std::move(step));
    if (draining_) return;
    draining_ = true;
    pool().post([self = shared_from_this()] { self->drain(); });
  }

  std::string shortID() const { return build_->ID().substr(0, 8); }

  base::json startEvent() const { return base::json{{"build_id", build_->ID()}, {"type", "start"}}; }

  // One line; false means the watcher has gone.
  bool send(const Event& e) {
    if (!stream_) return false;
    return stream_->write(base::toJSON(e) + "\n");
  }

  // `first` and the events queued behind it, up to a "done": what is ready
  // goes out in one write, so a fast stream does not cost a hand-over and a
  // send per event. The queue has one taker, this machine, and it takes
  // only while no wait is armed.
  std::vector<Event> ready(Event first) {
    std::vector<Event> batch;
    bool done = typeOf(first) == "done";
    batch.push_back(markStop(std::move(first)));
    while (!done && batch.size() < EventQueue::kDepth) {
      auto next = build_->Events().tryPop();
      if (!next) break;
      done = typeOf(*next) == "done";
      batch.push_back(markStop(std::move(*next)));
    }
    return batch;
  }

  // An error or the end that comes once the build was stopped (from another
  // tab, the phone) says so: the agent's exit is the stop's doing, and the
  // page that asked tells the person the build was stopped, not that it
  // failed.
  Event markStop(Event e) const {
    std::string type = typeOf(e);
    if ((type == "error" || type == "done") && build_->Stopped()) e["stopped"] = true;
    return e;
  }

  // The lines of `batch` in one write; false means the watcher has gone.
  bool send(const std::vector<Event>& batch) {
    if (!stream_) return false;
    if (batch.size() == 1) return send(batch.front());
    std::string lines;
    for (const Event& e : batch) {
      lines += base::toJSON(e);
      lines += '\n';
    }
    return stream_->write(std::move(lines));
  }

  // Asks for the next event of the build (once; a step calls onEvent).
  void armEvents() {
    if (ended_ || armed_) return;
    armed_ = true;
    auto self = shared_from_this();
    cancelNext_ = build_->Events().onNext([self](Event e) {
      self->run([self, e = std::move(e)]() mutable {
        self->armed_ = false;
        self->cancelNext_ = nullptr;
        if (!self->ended_) self->onEvent(std::move(e));
      });
    });
  }

  // False when an event is already on its way to onEvent.
  bool disarmEvents() {
    if (!armed_) return true;
    if (!cancelNext_ || !cancelNext_()) return false;
    armed_ = false;
    cancelNext_ = nullptr;
    return true;
  }

  // A new quiet period; a ping step at its end. A timer already set is
  // kept and, when it fires early, set again for the rest of the period:
  // a stream of many events then costs no timer per event.
  void armPing() {
    quietSince_ = Clock::now();
    if (!pingSet_) setPingTimer(timings_.ping);
  }

  void stopPing() {
    ++pingGen_;  // a timer that has fired already is ignored
    pingSet_ = false;
    if (cancelPing_) std::exchange(cancelPing_, nullptr)();
  }

  void setPingTimer(std::chrono::milliseconds delay) {
    pingSet_ = true;
    uint64_t gen = ++pingGen_;
    auto self = shared_from_this();
    cancelPing_ = Timers::get().after(delay, [self, gen] {
      self->run([self, gen] {
        if (self->ended_ || gen != self->pingGen_) return;
        self->pingSet_ = false;
        self->cancelPing_ = nullptr;
        auto quiet = Clock::now() - self->quietSince_;
        if (quiet >= self->timings_.ping) return self->onPing();
        auto rest = std::chrono::ceil<std::chrono::milliseconds>(self->timings_.ping - quiet);
        self->setPingTimer(rest);
      });
    });
  }

  void watchGone() {
    auto self = shared_from_this();
    gone_.emplace(stream_->goneToken(), std::function<void()>([self] {
                    self->run([self] {
                      if (!self->ended_) self->onGone();
                    });
                  }));
  }

  // From here on the stream is never touched: once the watcher has gone, its
  // server may stop at any time.
  void dropStream() {
    gone_.reset();
    stream_.reset();
  }

  // Ends the machine: no more steps act, every source is let go.
  void close() {
    ended_ = true;
    stopPing();
    disarmEvents();
    if (stream_ && !stream_->gone()) stream_->end();
    dropStream();
  }

  const std::shared_ptr<Build> build_;
  const std::string watcher_;
  const StreamTimings timings_;
  std::shared_ptr<base::ResponseStream> stream_;
  bool ended_ = false;

 private:
  void drain() {
    std::unique_lock lock(inboxMu_);
    while (!inbox_.empty()) {
      auto step = std::move(inbox_.front());
      inbox_.pop_front();
      lock.unlock();
      step();
      step = nullptr;
      lock.lock();
    }
    draining_ = false;
  }

  std::mutex inboxMu_;
  std::deque<std::function<void()>> inbox_;
  bool draining_ = false;

  bool begun_ = false;
  bool armed_ = false;
  std::function<bool()> cancelNext_;
  uint64_t pingGen_ = 0;
  bool pingSet_ = false;
  Clock::time_point quietSince_;
  std::function<void()> cancelPing_;
  std::optional<std::stop_callback<std::function<void()>>> gone_;
};

// streamEvents: a watcher that leaves stops the build.
class StoppingWatch : public Watch {
 public:
  StoppingWatch(std::shared_ptr<Build> build, std::string watcher, StreamTimings timings,
                std::function<void()> onEnd)
      : Watch(std::move(build), std::move(watcher), timings), onEnd_(std::move(onEnd)) {}

 private:
  void begin() override {
    if (!send(startEvent())) return wentAway();
    watchGone();
    armPing();
    armEvents();
  }

  void onEvent(Event e) override {
    auto batch = ready(std::move(e));
    if (!send(batch)) return wentAway();
    if (typeOf(batch.back()) == "done") return finish();
    armPing();
    armEvents();
  }

  void onPing() override {
    if (!send(pingEvent())) return wentAway();
    armPing();
  }

  void onGone() override { wentAway(); }

  void wentAway() {
    dropStream();
    base::Logf("build %s: %s went away, stopping the agent", shortID(), watcher_);
    build_->Cancel();
    finish();
  }

  void finish() {
    close();
    if (auto fn = std::exchange(onEnd_, nullptr)) fn();
  }

  std::function<void()> onEnd_;
};

// streamEventsKeep: the build goes on without a watcher, and what it says
// meanwhile is kept for the caller.
class KeepingWatch : public Watch {
 public:
  KeepingWatch(std::shared_ptr<Build> build, std::string watcher, StreamTimings timings,
               KeptEvents done, KeepFrom from)
      : Watch(std::move(build), std::move(watcher), timings), done_(std::move(done)), from_(from) {}

 private:
  enum class Phase { watched, ending, unwatched, draining };

  void begin() override {
    if (!send(startEvent())) return leave();
    watchGone();
    armPing();
    armEvents();
  }

  void onEvent(Event e) override {
    std::string type = typeOf(e);
    switch (phase_) {
      case Phase::watched: {
        auto batch = ready(std::move(e));
        bool sent = send(batch);
        if (!sent || from_ == KeepFrom::start) {
          for (auto& b : batch) {
            std::string t = typeOf(b);
            if (t != "ping" && t != "delta") kept_.push_back(b);
          }
        }
        if (!sent) return leave();
        if (typeOf(batch.back()) == "done") return confirmEnd(std::move(batch));
        armPing();
        armEvents();
        return;
      }
      case Phase::ending:
        return;  // nothing is read after "done"
      case Phase::unwatched:
        armSilence();
        // A delta that comes after the end was still queued at the end.
        if (type != "delta" || build_->Finished().fired()) keepLater(std::move(e));
        if (type == "done") return complete(std::move(kept_), true);
        armEvents();
        return;
      case Phase::draining:
        // The one event that was on its way when the build finished.
        keepLater(std::move(e));
        return drainRest();
    }
  }

  void onPing() override {
    if (phase_ != Phase::watched) return;
    if (!send(pingEvent())) return leave();
    armPing();
  }

  void onGone() override {
    if (phase_ == Phase::watched) leave();
  }

  // The watcher saw the end only once its side has the "done" line: one
  // written into a connection that dies meanwhile (a page reloaded just
  // then) leaves the run to be kept as for a failed send.
  void confirmEnd(std::vector<Event> batch) {
    phase_ = Phase::ending;
    stopPing();
    auto self = std::static_pointer_cast<KeepingWatch>(shared_from_this());
    stream_->whenDelivered([self, batch = std::move(batch)](bool had) mutable {
      self->run([self, had, batch = std::move(batch)] {
        if (self->ended_) return;
        if (had) return self->complete({}, false);
        if (self->from_ != KeepFrom::start) {
          for (const auto& b : batch) {
            std::string t = typeOf(b);
            if (t != "ping" && t != "delta") self->kept_.push_back(b);
          }
        }
        self->leave();
      });
    });
  }

  void leave() {
    stopPing();
    dropStream();
    if (build_->Stopped()) return complete({}, false);
    for (const auto& e : kept_) {
      if (typeOf(e) == "done") return complete(std::move(kept_), true);
    }
    base::Logf("build %s: %s went away; the build goes on", shortID(), watcher_);
    phase_ = Phase::unwatched;
    armSilence();
    // The finished signal first: when the build has ended already, its
    // queued events are then all taken by the drain, deltas too.
    auto self = std::static_pointer_cast<KeepingWatch>(shared_from_this());
    cancelFinished_ = build_->Finished().onFire([self] {
      self->run([self] {
        if (!self->ended_) self->onFinished();
      });
    });
    armEvents();
  }

  void armSilence() {
    stopSilence();
    uint64_t gen = ++silenceGen_;
    auto self = std::static_pointer_cast<KeepingWatch>(shared_from_this());
    cancelSilence_ = Timers::get().after(timings_.silence, [self, gen] {
      self->run([self, gen] {
        if (!self->ended_ && gen == self->silenceGen_) self->onSilence();
      });
    });
  }

  void stopSilence() {
    ++silenceGen_;
    if (cancelSilence_) std::exchange(cancelSilence_, nullptr)();
  }

  void onSilence() {
    if (phase_ != Phase::unwatched) return;
    auto quiet = std::chrono::duration_cast<std::chrono::nanoseconds>(timings_.silence).count();
    base::Logf("build %s: nothing for %s with nobody watching: stopped", shortID(),
         base::formatDuration(quiet));
    build_->Cancel();
    complete(std::move(kept_), true);
  }

  void onFinished() {
    if (phase_ != Phase::unwatched) return;
    phase_ = Phase::draining;
    stopSilence();
    // An event already handed over must not be lost: onEvent drains after it.
    if (!disarmEvents()) return;
    drainRest();
  }

  void drainRest() {
    while (auto e = build_->Events().tryPop()) keepLater(std::move(*e));
    complete(std::move(kept_), true);
  }

  // Keeps an event of the unwatched build. An error that comes once the
  // person stopped it (a page that came back and follows it) is the stop's
  // own doing, the agent ended: that page says the build was stopped.
  void keepLater(Event e) {
    if (typeOf(e) == "error" && build_->Stopped()) return;
    kept_.push_back(std::move(e));
  }

  void complete(std::vector<Event> kept, bool wentOn) {
    stopSilence();
    if (cancelFinished_) std::exchange(cancelFinished_, nullptr)();
    stopPing();
    disarmEvents();
    // The caller's clean-up before the stream's end: a page that reads the
    // apps, the chat or the busy slot once its stream has ended finds them
    // as the turn left them.
    if (auto fn = std::exchange(done_, nullptr)) fn(std::move(kept), wentOn);
    close();
  }

  KeptEvents done_;
  const KeepFrom from_;
  Phase phase_ = Phase::watched;
  std::vector<Event> kept_;
  uint64_t silenceGen_ = 0;
  std::function<void()> cancelSilence_;
  std::function<bool()> cancelFinished_;
};

}  // namespace

base::Response streamEvents(std::shared_ptr<Build> build, std::string watcher,
                      std::function<void()> onEnd, StreamTimings timings) {
  auto w = std::make_shared<StoppingWatch>(std::move(build), std::move(watcher), timings,
                                           std::move(onEnd));
  return w->response();
}

base::Response streamEventsKeep(std::shared_ptr<Build> build, std::string watcher, KeptEvents done,
                          StreamTimings timings, KeepFrom from) {
  auto w = std::make_shared<KeepingWatch>(std::move(build), std::move(watcher), timings,
                                          std::move(done), from);
  return w->response();
}

}  // namespace tessary::core
