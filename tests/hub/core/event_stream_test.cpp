#include "hub/core/event_stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "base/net/http_client.h"
#include "base/net/http_server.h"
#include "base/text/text.h"
#include "test_support.h"

namespace tessary::core {
namespace {

using namespace std::chrono_literals;
using tessary::testing::LogCapture;

// The longest a test waits for something that should happen. The waits return as soon as it does,
// so only a failing test takes this long.
constexpr auto kWait = 10s;

// A build the test drives: it pushes the events, fires the end, and sees
// the cancels.
class FakeBuild : public Build {
 public:
  explicit FakeBuild(std::string id) : id_(std::move(id)) {}

  const std::string& ID() const override { return id_; }
  base::json Tools() const override { return base::json::array(); }
  EventQueue& Events() override { return events_; }
  Signal& Finished() override { return finished_; }
  bool Stopped() const override {
    // Runs before the lock is taken, because the hooks call cancels() and Cancel(), which lock mu_
    // themselves and would deadlock. What a hook pushes is also queued before the stream has its
    // answer.
    if (onStoppedAsked) onStoppedAsked();
    std::lock_guard lock(mu_);
    ++asked_;
    cv_.notify_all();
    // Read after the hook, so a hook that cancels the build makes this very call answer true.
    return cancels_ > 0;
  }
  // Only counts. It neither fires finished_ nor touches the queue, so a test sees exactly how
  // often the stream asked for a stop.
  void Cancel() override {
    std::lock_guard lock(mu_);
    ++cancels_;
    cv_.notify_all();
  }
  base::json Call(const std::string&, const base::json&) override { return base::json::object(); }
  bool Deliver(const base::json&) override { return false; }

  void push(base::json e) { ASSERT_TRUE(events_.tryPush(std::move(e))); }
  int cancels() const {
    std::lock_guard lock(mu_);
    return cancels_;
  }
  bool waitCancelled() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return cancels_ > 0; });
  }
  // Until a stream has asked `times` times whether the build was stopped
  // (the first as its watcher leaves: what the build says from then on
  // comes after that).
  bool waitAsked(int times = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return asked_ >= times; });
  }

  // Runs when a stream asks whether the build was stopped (as its watcher
  // leaves): lets a test act at exactly that point.
  std::function<void()> onStoppedAsked;

 private:
  const std::string id_;
  EventQueue events_;
  Signal finished_;
  // Guards the two counts below. The queue and the signal are used without it.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int cancels_ = 0;
  mutable int asked_ = 0;
};

// A once-only result handed over from a worker thread.
template <typename T>
class Once {
 public:
  void set(T v) {
    // A second set_value on a promise would throw, so later calls are only counted, and calls()
    // lets a test notice them.
    if (calls_++ == 0) promise_.set_value(std::move(v));
  }
  T get() {
    // A promise gives out its future once, so get() may be called only once per object. If nothing
    // arrives in time, the test gets a failure and an empty T instead of hanging.
    auto f = promise_.get_future();
    if (f.wait_for(kWait) != std::future_status::ready) {
      ADD_FAILURE() << "never called";
      return T{};
    }
    return f.get();
  }
  int calls() const { return calls_; }

 private:
  std::promise<T> promise_;
  std::atomic<int> calls_{0};
};

using Kept = std::pair<std::vector<Event>, bool>;

class Served {
 public:
  explicit Served(std::function<base::Response(const base::Request&)> handle,
                  std::function<void(base::ServerOptions&)> tune = {}) {
    base::ServerOptions o;
    o.binds = {"127.0.0.1:0"};
    o.ioThreads = 2;
    if (tune) tune(o);
    auto s = base::HttpServer::listen(std::move(o));
    if (!s) throw std::runtime_error(s.error().message());
    server_ = std::move(*s);
    base::HttpHandlers h;
    h.handle = std::move(handle);
    server_->start(std::move(h));
  }
  ~Served() { server_->stop(200ms); }
  int port() const { return server_->ports()[0]; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()) + "/build"; }

 private:
  std::unique_ptr<base::HttpServer> server_;
};

// Reads the stream line by line; `onLine` answers false to leave.
std::vector<std::string> watch(const std::string& url,
                               std::function<bool(const std::string& line)> onLine = {}) {
  std::vector<std::string> lines;
  std::string partial;
  base::HttpRequest req;
  req.url = url;
  req.timeout = 30s;
  // Chunks need not end where lines do, so the unfinished tail waits in partial. If {"a":1}, a
  // newline and {"b arrive first and ":2} with its newline second, the first chunk yields one line
  // and keeps {"b, and the second completes the other.
  req.onBody = [&](std::string_view chunk) {
    partial.append(chunk);
    size_t nl;
    while ((nl = partial.find('\n')) != std::string::npos) {
      lines.push_back(partial.substr(0, nl));
      partial.erase(0, nl + 1);
      // The line is stored before onLine is asked, so the line on which a watcher leaves is part
      // of the result.
      if (onLine && !onLine(lines.back())) return false;
    }
    return true;
  };
  auto r = base::httpRequest(req);
  // Leaving through onBody has to count as a success too, since several tests end their request
  // that way.
  EXPECT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(partial, "") << "a line without its newline";
  return lines;
}

// A JSON object without a type gives an empty string, which matches none of the types the tests
// look for.
std::string typeOfLine(const std::string& line) {
  auto j = base::json::parse(line);
  return j.value("type", "");
}

const base::json kSession = {{"type", "session"}, {"session_id", "s-1"}};
const base::json kAssistant = {{"type", "assistant"}, {"text", "a <b> & c"}};
const base::json kDelta = {{"type", "delta"}, {"text", "a <"}};
const base::json kToolCall = {{"type", "tool_call"}, {"name", "camera"}, {"input", base::json::object()}};
const base::json kDone = {{"type", "done"}, {"turns", 2}, {"cost_usd", 0.25}};

enum class Mode { stopping, keeping };

// The events are queued and the finished signal has fired before the request is made. The stream
// must still send what is queued instead of ending on the signal.
TEST(EventStream, ABuildThatEndsAtOnceGivesStartItsEventsAndDone) {
  for (Mode mode : {Mode::stopping, Mode::keeping}) {
    SCOPED_TRACE(mode == Mode::stopping ? "streamEvents" : "streamEventsKeep");
    auto build = std::make_shared<FakeBuild>("0123abcd4567ef890123abcd4567ef89");
    build->push(kSession);
    build->push(kAssistant);
    build->push(kDone);
    build->push(kAssistant);  // after "done": never sent
    build->Finished().fire();
    Once<bool> ended;
    Once<Kept> kept;
    Served s([&](const base::Request&) {
      if (mode == Mode::stopping) return streamEvents(build, "phone", [&] { ended.set(true); });
      return streamEventsKeep(build, "desk:app", [&](std::vector<Event> k, bool on) {
        kept.set({std::move(k), on});
      });
    });

    base::HttpRequest req;
    req.url = s.url();
    auto r = base::httpRequest(req);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("content-type"), "application/x-ndjson; charset=utf-8");
    EXPECT_EQ(r->header("cache-control"), "no-store");
    // Keys come out in alphabetical order, whatever order the event was built in, which is why
    // type is last.
    EXPECT_EQ(r->body,
              "{\"build_id\":\"0123abcd4567ef890123abcd4567ef89\",\"type\":\"start\"}\n"
              "{\"session_id\":\"s-1\",\"type\":\"session\"}\n"
              "{\"text\":\"a \\u003cb\\u003e \\u0026 c\",\"type\":\"assistant\"}\n"
              "{\"cost_usd\":0.25,\"turns\":2,\"type\":\"done\"}\n");
    if (mode == Mode::stopping) {
      EXPECT_TRUE(ended.get());
    } else {
      auto [events, wentOn] = kept.get();
      EXPECT_TRUE(events.empty());
      // False here means that the watcher saw the end itself, so there is nothing to hand over.
      EXPECT_FALSE(wentOn);
    }
    EXPECT_EQ(build->cancels(), 0);
    // Four events were pushed and three read, up to and including done.
    EXPECT_EQ(build->Events().size(), 1u) << "nothing is read after done";
    // Each mode uses only one of the two, so a sum of 1 means that its callback ran exactly once.
    EXPECT_EQ(ended.calls() + kept.calls(), 1);
  }
}

TEST(EventStream, WhatComesAfterAStopSaysSoToTheWatcher) {
  // Stopped from elsewhere (another tab, the phone) while this watcher
  // reads: the agent's exit error and the end say the build was stopped;
  // what came before the stop is sent as it was.
  for (Mode mode : {Mode::stopping, Mode::keeping}) {
    SCOPED_TRACE(mode == Mode::stopping ? "streamEvents" : "streamEventsKeep");
    auto build = std::make_shared<FakeBuild>("stoppedelsewhere-build");
    const base::json failed = {{"type", "error"}, {"message", "the agent exited 137"}};
    Served s([&](const base::Request&) {
      if (mode == Mode::stopping) return streamEvents(build, "phone", {});
      return streamEventsKeep(build, "desk:app", [](std::vector<Event>, bool) {});
    });
    build->push(failed);
    auto lines = watch(s.url(), [&](const std::string& line) {
      if (typeOfLine(line) != "error" || line.find("stopped") != std::string::npos) return true;
      build->Cancel();
      build->push(failed);
      build->push(kDone);
      build->Finished().fire();
      return true;
    });
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1], R"({"message":"the agent exited 137","type":"error"})");
    EXPECT_EQ(lines[2], R"({"message":"the agent exited 137","stopped":true,"type":"error"})");
    EXPECT_EQ(lines[3], R"({"cost_usd":0.25,"stopped":true,"turns":2,"type":"done"})");
  }
}

TEST(EventStream, PingsWhileTheBuildIsQuiet) {
  auto build = std::make_shared<FakeBuild>("pingpong-build");
  StreamTimings t;
  t.ping = 30ms;
  Served s([&](const base::Request&) { return streamEvents(build, "phone", {}, t); });
  int pings = 0;
  auto lines = watch(s.url(), [&](const std::string& line) {
    // The third ping brings the end, so the test lasts as long as the pings need and no fixed
    // time.
    if (typeOfLine(line) == "ping" && ++pings == 3) build->push(kDone);
    return true;
  });
  // At least start, three pings and done. More pings may slip in before done is written.
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(typeOfLine(lines.front()), "start");
  EXPECT_EQ(lines.back(), R"({"cost_usd":0.25,"turns":2,"type":"done"})");
  for (size_t i = 1; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i], R"({"type":"ping"})");
}

TEST(EventStream, EachSentEventStartsANewQuietPeriod) {
  auto build = std::make_shared<FakeBuild>("busybusy-build");
  StreamTimings t;
  // Long against the 10ms pause below, so a slow machine doesn't cause a ping by itself.
  t.ping = 300ms;
  Served s([&](const base::Request&) { return streamEvents(build, "phone", {}, t); });
  auto begin = std::chrono::steady_clock::now();
  // Events come far more often than the quiet period, for three periods.
  auto lines = watch(s.url(), [&](const std::string& line) {
    // Each line read leads to one push, except done, after which nobody would read it.
    if (typeOfLine(line) == "done") return true;
    if (std::chrono::steady_clock::now() - begin > 3 * t.ping) {
      build->push(kDone);
    } else {
      std::this_thread::sleep_for(10ms);  // pacing, not waiting
      build->push(kDelta);
    }
    return true;
  });
  // 900ms in steps of at least 10ms allows about 90 deltas. Asking for 30 lines leaves room for
  // slow steps while proving that the stream was busy.
  ASSERT_GE(lines.size(), 30u);
  for (const auto& l : lines) EXPECT_NE(typeOfLine(l), "ping");
}

TEST(EventStream, ABurstArrivesWholeAndInOrder) {
  // Events pushed faster than the stream writes them go out together; none
  // is lost, doubled or moved, and nothing after "done" is read.
  for (Mode mode : {Mode::stopping, Mode::keeping}) {
    SCOPED_TRACE(mode == Mode::stopping ? "streamEvents" : "streamEventsKeep");
    auto build = std::make_shared<FakeBuild>("burst000-build");
    Once<Kept> kept;
    Served s([&](const base::Request&) {
      if (mode == Mode::stopping) return streamEvents(build, "phone");
      return streamEventsKeep(build, "desk:app", [&](std::vector<Event> k, bool on) {
        kept.set({std::move(k), on});
      });
    });
    constexpr int kBurst = 250;
    auto lines = watch(s.url(), [&](const std::string& line) {
      if (typeOfLine(line) != "start") return true;
      // Pushed from inside the reader's callback, so the whole burst is queued while the stream is
      // open and its reader is busy.
      for (int i = 0; i < kBurst; ++i) build->push({{"type", "delta"}, {"text", std::to_string(i)}});
      build->push(kDone);
      build->push(kAssistant);  // after "done": never sent
      return true;
    });
    ASSERT_EQ(lines.size(), kBurst + 2u);
    for (int i = 0; i < kBurst; ++i) {
      EXPECT_EQ(lines[i + 1], R"({"text":")" + std::to_string(i) + R"(","type":"delta"})");
    }
    EXPECT_EQ(typeOfLine(lines.back()), "done");
    EXPECT_EQ(build->Events().size(), 1u);
    if (mode == Mode::keeping) {
      auto [events, wentOn] = kept.get();
      EXPECT_TRUE(events.empty());
      EXPECT_FALSE(wentOn);
    }
  }
}

TEST(EventStream, AWatcherThatLeavesStopsTheBuild) {
  LogCapture::get().take();
  auto build = std::make_shared<FakeBuild>("leaver01-build");
  Once<bool> ended;
  Served s([&](const base::Request&) { return streamEvents(build, "phone", [&] { ended.set(true); }); });
  // Leaves on the first line, which is start.
  auto lines = watch(s.url(), [](const std::string&) { return false; });
  ASSERT_EQ(lines.size(), 1u);
  // The server learns of the closed connection on its own threads, so the cancel has to be waited
  // for before it is counted.
  EXPECT_TRUE(build->waitCancelled());
  EXPECT_TRUE(ended.get());
  EXPECT_TRUE(LogCapture::get().contains("build leaver01: phone went away, stopping the agent"));
  EXPECT_EQ(build->cancels(), 1);
  EXPECT_EQ(ended.calls(), 1);
}

TEST(EventStream, AnAnswerNeverSentStillEndsTheWatch) {
  LogCapture::get().take();
  auto stopping = std::make_shared<FakeBuild>("unsent01-build");
  Once<bool> ended;
  // The returned response is dropped at the end of this statement without reaching a server. That
  // must count as the watcher leaving, or the build would run on with nobody told.
  streamEvents(stopping, "desk:notes", [&] { ended.set(true); });
  EXPECT_TRUE(ended.get());
  EXPECT_EQ(stopping->cancels(), 1);
  EXPECT_TRUE(LogCapture::get().contains("build unsent01: desk:notes went away, stopping the agent"));

  auto keeping = std::make_shared<FakeBuild>("unsent02-build");
  Once<Kept> kept;
  // Set before the stream is made, since the question comes when the response is dropped. The done
  // it pushes ends the keeping. The capture is by reference because a copy of the pointer stored
  // inside the build would keep the build alive forever.
  keeping->onStoppedAsked = [&] { keeping->push(kDone); };
  streamEventsKeep(keeping, "desk:notes", [&](std::vector<Event> k, bool on) {
    kept.set({std::move(k), on});
  });
  auto [events, wentOn] = kept.get();
  EXPECT_TRUE(wentOn);
  EXPECT_EQ(events, std::vector<Event>{kDone});
  EXPECT_EQ(keeping->cancels(), 0);
}

// The watcher of a kept build reads the start line and leaves.
struct KeptWatch {
  explicit KeptWatch(std::shared_ptr<FakeBuild> b, StreamTimings t = {})
      : build(std::move(b)), server([this, t](const base::Request&) {
          return streamEventsKeep(build, "desk:app", [this](std::vector<Event> k, bool on) {
            kept.set({std::move(k), on});
          }, t);
        }) {}
  void leave() {
    auto lines = watch(server.url(), [](const std::string&) { return false; });
    EXPECT_EQ(lines.size(), 1u);
  }
  std::shared_ptr<FakeBuild> build;
  Once<Kept> kept;
  // Must stay the last member: the handler uses build and kept through this, so they have to exist
  // before the server starts and outlive it.
  Served server;
};

TEST(EventStreamKeep, TheBuildGoesOnAndItsLaterWordsAreKept) {
  LogCapture::get().take();
  KeptWatch w(std::make_shared<FakeBuild>("goeson01-build"));
  w.leave();
  // Without this wait the events could still be sent to the departing watcher and would be missing
  // from what is kept.
  ASSERT_TRUE(w.build->waitAsked());
  for (const auto& e : {kAssistant, kDelta, kToolCall, kDelta, kDone}) w.build->push(e);
  auto [events, wentOn] = w.kept.get();
  EXPECT_TRUE(wentOn);
  // Deltas read while the build goes on are dropped, so five pushed events leave three.
  EXPECT_EQ(events, (std::vector<Event>{kAssistant, kToolCall, kDone}));
  EXPECT_EQ(w.build->cancels(), 0);
  EXPECT_EQ(w.kept.calls(), 1);
  EXPECT_TRUE(LogCapture::get().contains("build goeson01: desk:app went away; the build goes on"));
}

TEST(EventStreamKeep, KeptFromTheStartTheWordsSeenBeforeLeavingAreKeptOnce) {
  // A page that writes its turn only at the turn's end has none of it
  // written when it leaves: the whole run is kept for it, each event once.
  struct Case {
    const char* name;
    KeepFrom from;
    std::vector<Event> kept;
  } cases[] = {
      {"from leaving", KeepFrom::leaving, {kToolCall, kDone}},
      {"from the start", KeepFrom::start, {kSession, kAssistant, kToolCall, kDone}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto build = std::make_shared<FakeBuild>("fromstrt-build");
    Once<Kept> kept;
    Served s([&](const base::Request&) {
      return streamEventsKeep(build, "desk:code", [&](std::vector<Event> k, bool on) {
        kept.set({std::move(k), on});
      }, {}, c.from);
    });
    auto lines = watch(s.url(), [&](const std::string& line) {
      std::string type = typeOfLine(line);
      if (type == "start") {
        build->push(kSession);
        build->push(kDelta);
        build->push(kAssistant);
      }
      // Leaves on the assistant line, after start, session and delta, which makes the four lines
      // expected below.
      return type != "assistant";
    });
    ASSERT_EQ(lines.size(), 4u);
    ASSERT_TRUE(build->waitAsked());
    build->push(kToolCall);
    build->push(kDone);
    auto [events, wentOn] = kept.get();
    EXPECT_TRUE(wentOn);
    EXPECT_EQ(events, c.kept);
  }
}

TEST(EventStreamKeep, DeltasStillQueuedAtTheEndAreKept) {
  KeptWatch w(std::make_shared<FakeBuild>("drained1-build"));
  // The build says its last words and ends just as the watcher leaves.
  w.build->onStoppedAsked = [b = w.build.get()] {
    // Makes the hook act once, even if the question is asked again. The raw pointer avoids a build
    // that owns itself through its own hook.
    if (b->Finished().fired()) return;
    for (const auto& e : {kAssistant, kDelta, kDelta, kDone}) b->push(e);
    b->Finished().fire();
  };
  w.leave();
  auto [events, wentOn] = w.kept.get();
  EXPECT_TRUE(wentOn);
  // Both deltas stay this time, because they were still queued when the build had already
  // finished.
  EXPECT_EQ(events, (std::vector<Event>{kAssistant, kDelta, kDelta, kDone}));
  EXPECT_EQ(w.build->Events().size(), 0u);
}

TEST(EventStreamKeep, TheFinishedSignalEndsTheWatchWithoutADone) {
  KeptWatch w(std::make_shared<FakeBuild>("finish01-build"));
  w.leave();
  ASSERT_TRUE(w.build->waitAsked());
  // Pushed before the signal fires, so it must be kept even though no done follows.
  w.build->push(kToolCall);
  w.build->Finished().fire();
  auto [events, wentOn] = w.kept.get();
  EXPECT_TRUE(wentOn);
  EXPECT_EQ(events, std::vector<Event>{kToolCall});
}

TEST(EventStreamKeep, ABuildStoppedAsTheWatcherLeavesKeepsNothing) {
  LogCapture::get().take();
  KeptWatch w(std::make_shared<FakeBuild>("stopped1-build"));
  w.build->onStoppedAsked = [b = w.build.get()] {
    // Stopped() reads the count after this hook, so the stream hears of the stop in the same call
    // and must neither keep events nor cancel again.
    if (b->cancels() == 0) b->Cancel();  // the person stopped it
  };
  w.leave();
  auto [events, wentOn] = w.kept.get();
  EXPECT_FALSE(wentOn);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(w.build->cancels(), 1) << "only the person's stop";
  EXPECT_FALSE(LogCapture::get().contains("build stopped1: desk:app went away; the build goes on"));
}

TEST(EventStreamKeep, AnErrorAfterThePersonStoppedTheUnwatchedBuildIsLeftOut) {
  // The page came back and stopped the build it follows: the agent's exit
  // that the stop caused is no failure of the run; one before it is.
  const base::json before = {{"type", "error"}, {"message", "the tool broke"}};
  const base::json killed = {{"type", "error"}, {"message", "Claude Code exited 137: (no output)"}};
  KeptWatch w(std::make_shared<FakeBuild>("stopped2-build"));
  w.leave();
  ASSERT_TRUE(w.build->waitAsked());
  w.build->push(kAssistant);
  w.build->push(before);
  // The watch has looked at the error before the stop.
  ASSERT_TRUE(w.build->waitAsked(2));
  w.build->Cancel();
  w.build->push(killed);
  w.build->push(kDone);
  w.build->Finished().fire();
  auto [events, wentOn] = w.kept.get();
  EXPECT_TRUE(wentOn);
  EXPECT_EQ(events, (std::vector<Event>{kAssistant, before, kDone}));
}

TEST(EventStreamKeep, ASilentUnwatchedBuildIsStopped) {
  LogCapture::get().take();
  // The defaults are checked here because the tests use much shorter times.
  EXPECT_EQ(base::formatDuration(std::chrono::nanoseconds(StreamTimings{}.silence).count()), "45m0s");
  EXPECT_EQ(StreamTimings{}.ping, 15s);

  StreamTimings t;
  t.silence = 50ms;
  KeptWatch w(std::make_shared<FakeBuild>("silent01-build"), t);
  w.build->onStoppedAsked = [b = w.build.get()] {
    // Gives the build one event and then silence. The check on cancels() keeps it from speaking
    // again after the stop.
    if (b->Events().size() == 0 && b->cancels() == 0) b->push(kAssistant);
  };
  w.leave();
  auto [events, wentOn] = w.kept.get();
  // Unlike a person's stop, a stop for silence still hands over what was kept and reports that the
  // build went on.
  EXPECT_TRUE(wentOn);
  EXPECT_EQ(events, std::vector<Event>{kAssistant});
  EXPECT_EQ(w.build->cancels(), 1);
  EXPECT_TRUE(
      LogCapture::get().contains("build silent01: nothing for 50ms with nobody watching: stopped"));
}

// A plain socket that asks for a stream and reads until its start line.
int openStream(int port) {
  int fd = tessary::testing::connectLoopback(port);
  if (fd < 0) return -1;
  std::string req = "GET /build HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // MSG_NOSIGNAL turns a connection closed by the server into an error here instead of a SIGPIPE
  // that would end the test program.
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return -1;
  }
  std::string got;
  char buf[4096];
  auto until = std::chrono::steady_clock::now() + kWait;
  while (got.find("\"type\":\"start\"") == std::string::npos) {
    if (std::chrono::steady_clock::now() > until) break;
    pollfd p{fd, POLLIN, 0};
    // Polls for at most a second so that the deadline above is checked even when nothing arrives.
    if (::poll(&p, 1, 1000) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  if (got.find("\"type\":\"start\"") == std::string::npos) {
    ::close(fd);
    return -1;
  }
  // The stream stays open and the caller must close the descriptor.
  return fd;
}

// A network of this thread's own whose loopback can be unplugged: packets
// then go nowhere and neither end hears of it (no FIN, no RST), as when a
// laptop sleeps or a phone leaves the Wi-Fi. Sockets made on this thread
// meanwhile live in it; the thread goes back to the machine's network at the
// end.
class OwnNetwork {
 public:
  OwnNetwork() {
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home_ < 0 || ::unshare(CLONE_NEWNET) != 0) {
      why = std::string("no network of its own: ") + std::strerror(errno);
      return;
    }
    entered_ = true;
    if (!setLoopback(true)) why = std::string("its loopback does not come up: ") + std::strerror(errno);
  }
  ~OwnNetwork() {
    if (entered_) {
      EXPECT_EQ(::setns(home_, CLONE_NEWNET), 0) << std::strerror(errno);
    }
    if (home_ >= 0) ::close(home_);
  }
  OwnNetwork(const OwnNetwork&) = delete;
  OwnNetwork& operator=(const OwnNetwork&) = delete;

  bool unplug() { return setLoopback(false); }

  std::string why;  // empty when it is there

 private:
  static bool setLoopback(bool up) {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    if (ok) {
      ifr.ifr_flags = static_cast<short>(up ? (ifr.ifr_flags | IFF_UP) : (ifr.ifr_flags & ~IFF_UP));
      ok = ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    }
    ::close(s);
    return ok;
  }

  int home_ = -1;
  bool entered_ = false;
};

TEST(EventStream, AWatcherThatVanishesStopsTheBuildSoon) {
  // The phone's build holds the hub's one slot while it is watched: a phone
  // gone without a word must free it within a minute or so, not after the
  // quarter of an hour the kernel keeps sending into the void (or never, for
  // a peer that holds the connection and reads no more).
  enum class Cut { neverReads, unplugged };
  for (Cut cut : {Cut::neverReads, Cut::unplugged}) {
    SCOPED_TRACE(cut == Cut::unplugged ? "unplugged" : "never reads");
    std::optional<OwnNetwork> net;
    if (cut == Cut::unplugged) {
      net.emplace();
      // A refused namespace is the machine's rule, not a missing package.
      if (!net->why.empty()) GTEST_SKIP() << net->why;
    }
    LogCapture::get().take();
    auto build = std::make_shared<FakeBuild>("vanish01-build");
    Once<bool> ended;
    StreamTimings t;
    t.ping = 100ms;
    Served s(
        [&](const base::Request&) {
          return streamEvents(
              build, "phone", [&] { ended.set(true); }, t);
        },
        [](base::ServerOptions& o) { o.streamAckLimit = 1s; });
    int fd = openStream(s.port());
    ASSERT_GE(fd, 0);
    auto begin = std::chrono::steady_clock::now();
    if (cut == Cut::unplugged) {
      ASSERT_TRUE(net->unplug()) << std::strerror(errno);
      build->push(kAssistant);
      EXPECT_TRUE(build->waitCancelled()) << "still watched after " << kWait.count() << " s";
    } else {
      // Words until the buffers on both sides are full, and then some.
      const base::json big = {{"type", "assistant"}, {"text", std::string(256 << 10, 'w')}};
      for (int sent = 0; sent < 128 && build->cancels() == 0; ++sent) {
        if (!build->Events().tryPush(big)) break;
        std::this_thread::sleep_for(20ms);  // pacing, not waiting
      }
      EXPECT_TRUE(build->waitCancelled()) << "still watched after " << kWait.count() << " s";
    }
    EXPECT_TRUE(ended.get());
    EXPECT_TRUE(LogCapture::get().contains("build vanish01: phone went away, stopping the agent"));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2 * kWait);
    ::close(fd);
  }
}

TEST(EventStreamKeep, ADoneThatNeverReachedThePageKeepsTheRun) {
  // A page reloaded as its turn ends, or cut off before it, never had the
  // "done" that went into the connection: the run is kept for its chat.
  enum class Cut { closed, unplugged };
  for (Cut cut : {Cut::closed, Cut::unplugged}) {
    SCOPED_TRACE(cut == Cut::unplugged ? "unplugged" : "closed");
    std::optional<OwnNetwork> net;
    if (cut == Cut::unplugged) {
      net.emplace();
      // A refused namespace is the machine's rule, not a missing package.
      if (!net->why.empty()) GTEST_SKIP() << net->why;
    }
    // The close races the end: many rounds, each must keep the run.
    const int rounds = cut == Cut::closed ? 100 : 1;
    for (int i = 0; i < rounds; ++i) {
      auto build = std::make_shared<FakeBuild>("nodone01-build");
      Once<Kept> kept;
      Served s(
          [&](const base::Request&) {
            return streamEventsKeep(
                build, "desk:code",
                [&](std::vector<Event> k, bool on) {
                  kept.set({std::move(k), on});
                },
                {}, KeepFrom::start);
          },
          [](base::ServerOptions& o) { o.streamAckLimit = 1s; });
      int fd = openStream(s.port());
      ASSERT_GE(fd, 0);
      if (cut == Cut::unplugged) {
        ASSERT_TRUE(net->unplug()) << std::strerror(errno);
      } else {
        ::close(fd);
        fd = -1;
      }
      build->push(kAssistant);
      build->push(kDone);
      auto [events, wentOn] = kept.get();
      ASSERT_TRUE(wentOn) << "round " << i;
      EXPECT_EQ(events, (std::vector<Event>{kAssistant, kDone}));
      EXPECT_EQ(build->cancels(), 0);
      if (fd >= 0) ::close(fd);
    }
  }
}

size_t threadCount() {
  size_t n = 0;
  // On Linux this folder has one entry for each thread of the process.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(EventStream, IdleStreamsHoldNoThreads) {
  constexpr int kStreams = 200;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<FakeBuild>> builds;
  int ended = 0;
  // Atomic because handlers may run on more than one thread at once.
  std::atomic<int> made{1000};
  Served s([&](const base::Request&) {
    auto b = std::make_shared<FakeBuild>("idle" + std::to_string(made++) + "-build");
    {
      std::lock_guard lock(mu);
      builds.push_back(b);
    }
    return streamEvents(b, "phone", [&] {
      std::lock_guard lock(mu);
      ++ended;
      cv.notify_all();
    });
  });
  // Taken once the server is up, so that its own threads aren't counted against the streams.
  size_t before = threadCount();
  std::vector<int> fds;
  for (int i = 0; i < kStreams; ++i) {
    int fd = openStream(s.port());
    ASSERT_GE(fd, 0) << "stream " << i;
    fds.push_back(fd);
  }
  size_t during = threadCount();
  // A thread for each stream would add about 200. The margin of 50 allows for threads started for
  // other reasons.
  EXPECT_LT(during, before + 50) << "before " << before << ", with the streams " << during;

  for (int fd : fds) ::close(fd);
  // Held until the end of the test except while waiting, since the end callbacks change ended
  // under the same lock.
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, kWait, [&] { return ended == kStreams; })) << ended;
  for (const auto& b : builds) EXPECT_EQ(b->cancels(), 1);
}

}  // namespace
}  // namespace tessary::core
