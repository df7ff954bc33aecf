// Background runs: the queue over a stand-in build runner whose builds the
// test drives event by event, the run files, restart, cancel, recipes, the
// bridge ops, and one run from end to end in the real program with the
// stand-in agent and a stand-in alert tool.
#include "hub/apphost/runs.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/net/http_client.h"
#include "base/net/http_server.h"
#include "base/sys/env.h"
#include "base/sys/files.h"
#include "base/sys/log.h"
#include "base/sys/process.h"
#include "base/text/text.h"
#include "hub/apphost/app.h"
#include "hub/apphost/desk.h"
#include "hub/core/dirs.h"
#include "running_service.h"
#include "test_support.h"
#include "fakes/no_builder.h"

namespace tessary::apphost {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using base::json;
using tessary::testing::freeLoopbackPort;
using tessary::testing::LogCapture;
using tessary::testing::readAll;
using tessary::testing::TempDir;
using tessary::testing::waitUntil;
using tessary::testing::writeAll;

// ---- A build runner the test drives ----

class FakeBuild : public core::Build {
 public:
  FakeBuild(std::string id, std::string project)
      : id_(std::move(id)), project_(std::move(project)) {}
  const std::string& ID() const override { return id_; }
  json Tools() const override { return json::array(); }
  // The store reads from this queue while the test pushes into it, so a test must wait for an
  // effect (a status, a Finish call) before it checks what an event did.
  core::EventQueue& Events() override { return events_; }
  core::Signal& Finished() override { return finished_; }
  // True only after Cancel(). A build that ended through end() alone still answers false, which is
  // how the store can tell a stopped run from a finished one.
  bool Stopped() const override { return cancelled_.load(); }
  // As the real one: the stopped agent's output ends, and so does the build.
  void Cancel() override {
    // Set before end(), so whoever wakes on the done event or on finished_ already finds Stopped()
    // true. The other way round, a cancelled run could be recorded as done.
    cancelled_ = true;
    end();
  }
  json Call(const std::string&, const json&) override { return json::object(); }
  bool Deliver(const json&) override { return false; }
  std::string Project() const override { return project_; }

  // A fatal assertion needs a void function, and it leaves only push(), not the test that called
  // it. The test goes on, but is marked as failed.
  void push(json e) { ASSERT_TRUE(events_.push(std::move(e))); }
  // The default done event carries neither turns nor cost, so a run ended this way has no "turns"
  // in its record. A test that wants them passes its own event.
  void end(json done = json{{"type", "done"}}) {
    // Only the first call gets past this. A test may call end() after Cancel(), and RunRoutes ends
    // each started build once more in TearDown, without a second done event in the queue.
    if (ended_.exchange(true)) return;
    (void)events_.push(std::move(done));
    // Fired after the push: a reader woken by the signal must find the done event already in the
    // queue.
    finished_.fire();
  }

 private:
  const std::string id_, project_;
  core::EventQueue events_;
  core::Signal finished_;
  // Atomic because the test's thread and the thread that follows the build may both touch them
  // without a lock.
  std::atomic<bool> cancelled_{false}, ended_{false};
};

// One workspace run at a time, as the real runner admits them; `refuse`
// stands for an app build holding the runner.
class FakeBuilder : public fakes::NoBuilder {
 public:
  // Answers null for "not now", when refuse is set or an earlier build has not yet been given back
  // through Finish. Such an attempt leaves no trace, so starts() counts admitted builds only, and
  // builds_[n] and requests_[n] belong to the same run.
  std::shared_ptr<core::Build> StartWorkspace(const core::Workspace& ws,
                                              core::BuildRequest req) override {
    std::lock_guard lock(mu_);
    if (refuse || !running_.empty()) return nullptr;
    // Numbered by the size before the push, so the first build is "build0" and the number in the
    // id is its index for started().
    auto b = std::make_shared<FakeBuild>("build" + std::to_string(builds_.size()), req.Project);
    running_.push_back(b);
    builds_.push_back(b);
    requests_.push_back({ws, std::move(req)});
    cv_.notify_all();
    return b;
  }
  // Makes room for the next StartWorkspace. The build leaves running_ but stays in builds_, so a
  // test can still ask an ended build whether it was stopped.
  void Finish(const std::shared_ptr<core::Build>& b) override {
    std::lock_guard lock(mu_);
    std::erase(running_, b);
    ++finished_;
    cv_.notify_all();
  }
  // Speaks for app builds only; workspace runs in running_ are not looked at. It hands out a new
  // object on each call, so callers can tell that a build exists but cannot drive it from the
  // test.
  std::shared_ptr<core::Build> ActiveFor(const std::string& slot) override {
    std::lock_guard lock(mu_);
    return slot == appBuild ? std::make_shared<FakeBuild>("app", slot) : nullptr;
  }
  core::AgentChoice agent() override { return {"claude", "Claude Code"}; }

  // The n-th build (from 0), once it has started.
  std::shared_ptr<FakeBuild> started(size_t n) {
    // Waits up to ten seconds, since the store may start a build on another thread. Null means it
    // never came, so tests assert the pointer before they use it. starts() beside it does not wait
    // and gives the count of this moment.
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 10s, [&] { return builds_.size() > n; })) return nullptr;
    return builds_[n];
  }
  // Waits for at least n Finish calls, counted from the start of the test and not since the last
  // wait. Tests read a run's final status right after it returns, so they rely on the store having
  // settled the record before it calls Finish.
  bool finishedCount(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return finished_ >= n; });
  }
  size_t starts() {
    std::lock_guard lock(mu_);
    return builds_.size();
  }
  std::pair<core::Workspace, core::BuildRequest> request(size_t n) {
    std::lock_guard lock(mu_);
    // A copy, so the caller may read it without the lock. An index with no started build throws
    // from at().
    return requests_.at(n);
  }

  // Atomic because tests flip it without taking mu_.
  std::atomic<bool> refuse{false};
  std::string appBuild;  // a running app build's slot

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<FakeBuild>> running_, builds_;
  std::vector<std::pair<core::Workspace, core::BuildRequest>> requests_;
  int finished_ = 0;
};

// A named pipe the stand-in alert tool writes one line to: the test waits
// for it instead of for a file to show up.
class Fifo {
 public:
  // The reading end has to be opened first: opening a pipe for writing with O_NONBLOCK fails while
  // nobody has it open for reading. Opening for reading with that flag returns at once, with no
  // writer needed.
  explicit Fifo(std::string path) : path_(std::move(path)) {
    ::mkfifo(path_.c_str(), 0600);
    rd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK);
    wr_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK);  // no end of file while the tool is gone
  }
  ~Fifo() {
    ::close(rd_);
    ::close(wr_);
  }
  // False on a timeout as well as on a failed poll. The read takes up to 256 bytes, so it also
  // empties the pipe of the line just seen, and the next await() waits for the next call of the
  // tool. Await once for each expected call: two lines already waiting would be taken together.
  bool await(std::chrono::milliseconds limit = 60s) {
    pollfd p{rd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    char buf[256];
    return ::read(rd_, buf, sizeof buf) > 0;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int rd_ = -1, wr_ = -1;
};

// A stand-in `vellumark-link`: one argument a line, a blank line after each
// call, then a line to the pipe.
std::string writeLinkTool(const std::string& path, const std::string& log, const Fifo& fifo,
                          int exitCode = 0) {
  // The order of the script matters. The arguments are logged before the line goes to the pipe, so
  // a test that returns from await() can read a complete log. The error text and the exit status
  // come after the pipe, so nothing may be concluded about them from await() alone. The paths
  // stand in single quotes and must contain none themselves.
  writeAll(path, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + log +
                     "'\necho >> '" + log + "'\necho sent > '" + fifo.path() +
                     "'\necho 'tool says no' >&2\nexit " + std::to_string(exitCode) + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

// A text that ends in a line feed gives one empty entry at the end, so a file of eight lines
// yields nine entries.
std::vector<std::string> lines(const std::string& text) { return base::split(text, "\n"); }

// Log lines as they come, awaitable; one listener for the process.
class LogWaiter {
 public:
  static LogWaiter& get() {
    // Made once and never deleted, because the listener registered here keeps using the pointer
    // for as long as the process logs. Only lines logged after the first get() are kept, so a test
    // calls it before the step whose line it waits for.
    static LogWaiter* w = [] {
      auto* w = new LogWaiter;
      base::OnLog([w](const std::string& line) {
        std::lock_guard lock(w->mu_);
        w->lines_.push_back(line);
        w->cv_.notify_all();
      });
      return w;
    }();
    return *w;
  }
  // Looks through all the lines kept so far before it sleeps, so a line logged before the call
  // counts too. Lines of earlier tests are among them: the text must be particular to the test
  // that asks.
  bool waitFor(const std::string& text, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      return std::any_of(lines_.begin(), lines_.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Each test gets its own folder and builder, and opens the store itself, so that it can put files
// in place or set the builder to refuse beforehand.
class RunStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_ = core::Workspace{"proj", "/srv/p/", "", "", {}};
    LogCapture::get().take();
  }
  // With the default empty link the store has no alert tool to call, so only the tests about
  // alerts pass one.
  std::shared_ptr<RunStore> open(std::string link = "") {
    return newRunStore(tmp_.file("runs"), builder_, std::move(link));
  }
  // The project is "ws:" and the workspace's name, the same form the workspace op gives its
  // requests.
  static core::BuildRequest request(const std::string& prompt, const std::string& ws = "proj") {
    core::BuildRequest r;
    r.Project = "ws:" + ws;
    r.Prompt = prompt;
    return r;
  }
  // Reads the record from disk, where meta() asks the store. Tests use both where the two must
  // agree, or, after a restart, must differ.
  json record(const RunMeta& m) {
    json j;
    EXPECT_TRUE(base::readJSONFile(tmp_.file("runs/" + m.app + "/" + m.id + ".json"), j));
    return j;
  }
  // An unknown id gives an empty RunMeta, so a comparison fails with a readable message instead of
  // the test reading an empty optional.
  RunMeta meta(RunStore& s, const std::string& id) { return s.Get(id).value_or(RunMeta{}); }

  TempDir tmp_;
  std::shared_ptr<FakeBuilder> builder_ = std::make_shared<FakeBuilder>();
  core::Workspace ws_;
};

// The position is the number of unfinished runs ahead, counted over all apps: the first run starts
// and gets 0, the second has one ahead, the third two, although it is only the second one of its
// own app.
TEST_F(RunStoreTest, RunsGoOneAtATimeInQueueOrderAcrossApps) {
  auto store = open();
  auto [first, p1] = store->Enqueue("notes", ws_, "first", "", request("one"));
  auto [second, p2] = store->Enqueue("tasks", ws_, "second", "", request("two"));
  auto [third, p3] = store->Enqueue("notes", ws_, "third", "", request("three"));
  EXPECT_EQ(p1, 0);
  EXPECT_EQ(p2, 1);
  EXPECT_EQ(p3, 2);
  auto b0 = builder_->started(0);
  ASSERT_TRUE(b0);
  // An exact count is fair here: the builder admits no second build until the first has been given
  // back.
  EXPECT_EQ(builder_->starts(), 1u);
  EXPECT_EQ(meta(*store, first->meta.id).status, "running");
  EXPECT_EQ(meta(*store, second->meta.id).status, "queued");
  EXPECT_TRUE(store->Busy("tasks")) << "a queued run counts";
  EXPECT_FALSE(store->Busy("mail"));

  // The end of a build is what moves the queue: the store gives the build back and then asks for
  // the oldest waiting run.
  b0->end();
  auto b1 = builder_->started(1);
  ASSERT_TRUE(b1);
  EXPECT_EQ(builder_->request(1).second.Prompt, "two") << "the oldest queued run, of any app";
  b1->end();
  ASSERT_TRUE(builder_->started(2));
  builder_->started(2)->end();
  // Waits for the third run to be settled as well, so that the list below is read while nothing
  // changes.
  ASSERT_TRUE(builder_->finishedCount(3));

  auto listed = store->List("notes");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].label, "third") << "newest first";
  EXPECT_EQ(listed[1].label, "first");
  EXPECT_EQ(listed[1].status, "done");
}

// A refusal keeps the run in the queue and is not an error to the caller. The store has no timer
// to try again; it asks the builder when something is queued and when a run ends.
TEST_F(RunStoreTest, ARefusedRunWaitsForTheNextQueueingOrEnd) {
  builder_->refuse = true;
  auto store = open();
  auto [run, position] = store->Enqueue("notes", ws_, "l", "", request("x"));
  EXPECT_EQ(position, 0) << "the first waiting one";
  EXPECT_EQ(meta(*store, run->meta.id).status, "queued");
  builder_->refuse = false;
  EXPECT_EQ(builder_->starts(), 0u) << "nothing asks again on its own";
  // Queueing "y" is what makes the store ask again. It offers the oldest run, so "x" starts and
  // "y" gets position 1 behind it.
  auto [later, p2] = store->Enqueue("notes", ws_, "l2", "", request("y"));
  auto b = builder_->started(0);
  ASSERT_TRUE(b);
  EXPECT_EQ(builder_->request(0).second.Prompt, "x");
  EXPECT_EQ(p2, 1);
  b->end();
  ASSERT_TRUE(builder_->started(1));
  builder_->started(1)->end();
  ASSERT_TRUE(builder_->finishedCount(2));
}

// Sends one event of each kind the record draws on, then checks the three places a run is kept:
// the store's own state, the .json record and the .ndjson event file.
TEST_F(RunStoreTest, TheRecordFollowsTheEvents) {
  auto store = open();
  std::string prompt(1000, 'p');
  auto [run, pos] = store->Enqueue("notes", ws_, "tidy", "https://x.test/r", request(prompt));
  auto b = builder_->started(0);
  ASSERT_TRUE(b);
  EXPECT_EQ(builder_->request(0).second.Prompt.size(), 1000u) << "the agent gets it whole";
  EXPECT_EQ(builder_->request(0).first.Name, "proj");
  std::string id = run->meta.id;
  EXPECT_EQ(id.size(), 24u);

  b->push({{"type", "session"}, {"session_id", "sess-1"}});
  // A journal entry is put together from two events: topic and title come from the input of the
  // call, the path from the text of its result.
  b->push({{"type", "tool_call"},
           {"name", "mcp__vellumark__journal_add"},
           {"input", {{"topic", "perf"}, {"title", "Faster parse"}}}});
  // The full stop that ends the sentence must not become part of the path. The file is outside the
  // workspace but still listed, as it is in the .vellumark folder.
  b->push({{"type", "tool_result"},
           {"name", "mcp__vellumark__journal_add"},
           {"text", "saved /home/me/.vellumark/journal/perf.md."}});
  // The tool's bare name counts as well as one with the mcp prefix. The description of 300
  // characters is kept to its first 200.
  b->push({{"type", "tool_call"},
           {"name", "memory_add"},
           {"input", {{"name", "style"}, {"description", std::string(300, 'd')}}}});
  // "./a.py" is resolved against the root and becomes /srv/p/a.py. The value under "other" is no
  // path key, so b.py must not show up among the files.
  b->push({{"type", "tool_call"},
           {"name", "Edit"},
           {"input", {{"file_path", "./a.py"}, {"other", "b.py"}}}});
  // The relative name is taken up as /srv/p/docs/report.md, while /etc/hosts.txt is absolute and
  // outside the root, so it is dropped. The text itself stays whole as the run's last words.
  b->push({{"type", "assistant"}, {"text", "Changed docs/report.md, and /etc/hosts.txt."}});
  // A delta goes into the event file but does not replace the last text.
  b->push({{"type", "delta"}, {"text", "x"}});
  // The session id of the done event wins over the one from the session event, so sess-2 is what
  // the record ends up with.
  b->end({{"type", "done"}, {"turns", 4}, {"cost_usd", 0.25}, {"session_id", "sess-2"}});
  ASSERT_TRUE(builder_->finishedCount(1));

  RunMeta m = meta(*store, id);
  EXPECT_EQ(m.status, "done");
  EXPECT_EQ(m.sessionID, "sess-2");
  EXPECT_EQ(m.last, "Changed docs/report.md, and /etc/hosts.txt.");
  EXPECT_EQ(m.files, (std::vector<std::string>{"/home/me/.vellumark/journal/perf.md", "/srv/p/a.py",
                                               "/srv/p/docs/report.md"}));
  ASSERT_EQ(m.journal.size(), 1u);
  EXPECT_EQ(m.journal[0].path, "/home/me/.vellumark/journal/perf.md");
  ASSERT_EQ(m.memory.size(), 1u);
  EXPECT_EQ(m.memory[0].description.size(), 200u);
  EXPECT_GT(m.started, 0);
  // Not strictly greater: a run this short may start and end at the same clock reading.
  EXPECT_GE(m.finished, m.started);

  json j = record(m);
  // The order is checked on the value from runMetaJSON, because the record read back into
  // base::json has its keys sorted. That sorting also shows in the event line below, where "text"
  // comes before "type" though it was pushed after it.
  std::vector<std::string> keys;
  auto ordered = runMetaJSON(m);
  for (const auto& [k, v] : ordered.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "app", "workspace", "label", "prompt", "url", "status",
                                      "queued", "started", "finished", "session_id", "last",
                                      "turns", "cost_usd", "root", "files", "journal", "memory"}))
      << "remote is empty";
  // Only the record shortens the prompt, from 1000 characters to 300; the agent's request was
  // checked above to hold all of it.
  EXPECT_EQ(j["prompt"].get<std::string>().size(), 300u);
  EXPECT_EQ(j["turns"], 4);
  EXPECT_EQ(j["cost_usd"], 0.25);
  EXPECT_EQ(j["journal"][0], json({{"topic", "perf"},
                                   {"title", "Faster parse"},
                                   {"path", "/home/me/.vellumark/journal/perf.md"}}));
  std::string text = readAll(tmp_.file("runs/notes/" + id + ".json"));
  EXPECT_TRUE(text.starts_with("{\n \"id\": ")) << "indented one blank per level";
  struct stat st {};
  ASSERT_EQ(::stat(tmp_.file("runs/notes/" + id + ".json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  auto eventLines = lines(readAll(tmp_.file("runs/notes/" + id + ".ndjson")));
  ASSERT_EQ(eventLines.size(), 9u) << "eight events and the final line feed";
  EXPECT_EQ(eventLines[6], R"({"text":"x","type":"delta"})");
  // The second argument is how many events the caller already has. Of the eight, six are skipped,
  // which leaves the delta and the done event.
  auto got = store->Events(id, 6);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->events.size(), 2u);
  EXPECT_EQ(got->events[1]["type"], "done");
}

// Once an error event has come, the done event after it must not turn the status back to "done",
// and the error's message replaces the earlier assistant text as the last words.
TEST_F(RunStoreTest, AnErrorEventKeepsItsText) {
  auto store = open();
  auto [run, pos] = store->Enqueue("notes", ws_, "l", "", request("x"));
  auto b = builder_->started(0);
  ASSERT_TRUE(b);
  b->push({{"type", "assistant"}, {"text", "trying"}});
  b->push({{"type", "error"}, {"message", "Claude Code exited 1: no"}});
  b->end();
  ASSERT_TRUE(builder_->finishedCount(1));
  RunMeta m = meta(*store, run->meta.id);
  EXPECT_EQ(m.status, "error");
  EXPECT_EQ(m.last, "Claude Code exited 1: no");
  EXPECT_FALSE(runMetaJSON(m).contains("turns")) << "absent in the done event";
}

// Covers which names count as files at all, and which of them the root lets through. The root is
// given both with and without its final slash, and both must work.
TEST(RunFiles, NamesInTextsAndToolInputs) {
  struct Case {
    const char* name;
    const char* text;
    const char* root;
    std::vector<std::string> want;
  } cases[] = {
      {"relative, a comma after it",
       "see docs/report.md, then",
       "/srv/p/",
       {"/srv/p/docs/report.md"}},
      {"outside the root", "read /etc/hosts.txt", "/srv/p/", {}},
      {"dot slash matches from the slash", "ran ./src/x.py", "/srv/p/", {}},
      {"no slash is no name", "wrote report.md", "/srv/p/", {}},
      {"inside the root", "at /srv/p/a/b.json:3", "/srv/p", {"/srv/p/a/b.json"}},
      {"the memory's folder anywhere",
       "in /u/.vellumark/m/x.md",
       "/srv/p",
       {"/u/.vellumark/m/x.md"}},
      {"home stays as it is", "~/notes/a.txt", "/srv/p", {"~/notes/a.txt"}},
      {"no root keeps absolute ones", "/etc/a.toml and b/c.yml", "", {"/etc/a.toml", "b/c.yml"}},
      {"an unknown extension", "src/main.rs", "/srv/p", {}},
  };
  // Worth tracing is "./src/x.py": the match starts at the slash, so the name found is /src/x.py,
  // an absolute path outside /srv/p/, and it is dropped. In "/srv/p/a/b.json:3" the name ends
  // before the colon.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::filesInText(c.text, c.root), c.want);
  }
  // The "./" goes and the root's final slash is not doubled. With no root there is nothing to
  // resolve against, and the name stays as written.
  EXPECT_EQ(detail::absAgainst("/srv/p/", "./a.py"), "/srv/p/a.py");
  EXPECT_EQ(detail::absAgainst("", "./a.py"), "./a.py");
}

// Feeds recordEvent directly, with no store. The loop names f0 to f60, 61 different files, and f0
// again in each round. The first sixty are kept and f60 is dropped, so the last is f59. If repeats
// took up places, the list would be full after thirty rounds and end in f0.
TEST(RunFiles, AtMostSixtyAndNoRepeats) {
  RunMeta m;
  m.root = "/r";
  for (int i = 0; i < 61; ++i) {
    detail::recordEvent(m, {{"type", "tool_call"},
                            {"name", "Read"},
                            {"input", {{"path", "f" + std::to_string(i) + ".md"}}}});
    detail::recordEvent(m,
                        {{"type", "tool_call"}, {"name", "Read"}, {"input", {{"path", "f0.md"}}}});
  }
  ASSERT_EQ(m.files.size(), 60u);
  EXPECT_EQ(m.files.back(), "/r/f59.md");
}

// Takes the cancel paths in turn: a run that has no build yet, a build stopped from outside the
// store, a run already ended, and an id that does not exist.
TEST_F(RunStoreTest, CancelQueuedRunningAndFinished) {
  auto store = open();
  auto [running, p1] = store->Enqueue("notes", ws_, "a", "", request("a"));
  auto [queued, p2] = store->Enqueue("notes", ws_, "b", "", request("b"));
  auto b0 = builder_->started(0);
  ASSERT_TRUE(b0);

  // There is no build to stop, so the store itself settles the run: status, end time and the file
  // on disk are all in place when Cancel returns, with nothing to wait for.
  ASSERT_TRUE(store->Cancel(queued->meta.id));
  RunMeta q = meta(*store, queued->meta.id);
  EXPECT_EQ(q.status, "cancelled");
  EXPECT_GT(q.finished, 0);
  EXPECT_EQ(record(q)["status"], "cancelled");
  // A known run without events answers with an empty list, which is not the same as the failure
  // for an unknown run.
  auto qe = store->Events(queued->meta.id, 0);
  ASSERT_TRUE(qe);
  EXPECT_TRUE(qe->events.empty());

  // An error, then the end of the stopped build: cancelled all the same.
  b0->push({{"type", "error"}, {"message", "half way"}});
  // Stops the build directly and not through the store. The store must then learn it from
  // Stopped(), which outranks the error event recorded just before.
  b0->Cancel();
  ASSERT_TRUE(builder_->finishedCount(1));
  EXPECT_EQ(meta(*store, running->meta.id).status, "cancelled") << "whatever it was";
  EXPECT_EQ(builder_->starts(), 1u) << "the cancelled queued run never starts";

  auto again = store->Cancel(running->meta.id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "the run is not running");
  auto none = store->Cancel("nope");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no such run");
}

// No end() is needed: the store's Cancel reaches the build's Cancel, which ends the build, and the
// store settles the run as after any other end.
TEST_F(RunStoreTest, CancelOfARunningRunStopsItsBuild) {
  auto store = open();
  auto [run, pos] = store->Enqueue("notes", ws_, "a", "", request("a"));
  auto b = builder_->started(0);
  ASSERT_TRUE(b);
  b->push({{"type", "assistant"}, {"text", "working"}});
  ASSERT_TRUE(store->Cancel(run->meta.id));
  ASSERT_TRUE(builder_->finishedCount(1));
  EXPECT_TRUE(b->Stopped());
  RunMeta m = meta(*store, run->meta.id);
  EXPECT_EQ(m.status, "cancelled");
  EXPECT_EQ(record(m)["status"], "cancelled");
}

// An agent that reported an error and goes on working is still running:
// Stop pressed then stops it, and the queue moves on.
TEST_F(RunStoreTest, CancelAfterAnErrorEventStillStopsTheAgent) {
  auto store = open();
  auto [run, pos] = store->Enqueue("notes", ws_, "a", "", request("a"));
  // The second run is there to show that the queue moves on; it can start only after the stopped
  // build has been given back.
  auto [next, p2] = store->Enqueue("notes", ws_, "b", "", request("b"));
  auto b = builder_->started(0);
  ASSERT_TRUE(b);
  b->push({{"type", "error"}, {"message", "a tool failed"}});
  // Makes sure the error is recorded before Cancel comes. Without this wait Cancel might still
  // find the status "running", and the test would miss the case it is for: a run whose status says
  // "error" while its build is still going.
  ASSERT_TRUE(waitUntil([&] { return meta(*store, run->meta.id).status == "error"; }));

  ASSERT_TRUE(store->Cancel(run->meta.id));
  EXPECT_TRUE(b->Stopped());
  ASSERT_TRUE(builder_->finishedCount(1));
  EXPECT_EQ(meta(*store, run->meta.id).status, "cancelled");
  ASSERT_TRUE(builder_->started(1)) << "the next run starts once the stopped one ended";

  auto again = store->Cancel(run->meta.id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "the run is not running");
}

TEST_F(RunStoreTest, AfterARestartUnfinishedRunsAreInterrupted) {
  // What a program that ended mid-run left behind.
  std::string runningID = "aaaa", queuedID = "bbbb";
  fs::create_directories(tmp_.file("runs/notes"));
  // Writes a record with the store's own runMetaJSON, so these files have the same fields as real
  // ones. A queued run has no start time yet, hence the 0.
  auto leave = [&](const std::string& id, const std::string& status, int64_t queued) {
    RunMeta m;
    m.id = id;
    m.app = "notes";
    m.status = status;
    m.queued = queued;
    m.started = status == "running" ? queued : 0;
    writeAll(tmp_.file("runs/notes/" + id + ".json"), base::toJSONIndent(runMetaJSON(m), " "));
  };
  leave(runningID, "running", 100);
  leave(queuedID, "queued", 101);
  // One good line, one that is no JSON, and another good one: two events can be read from three
  // lines.
  writeAll(tmp_.file("runs/notes/" + runningID + ".ndjson"),
           R"({"text":"first words","type":"assistant"})"
           "\ngarbage\n"
           R"({"input":{"path":"x.md"},"name":"Read","type":"tool_call"})"
           "\n");
  // Two records that must not stop the others from loading: one that does not parse, and one that
  // parses but has no id.
  writeAll(tmp_.file("runs/notes/broken.json"), "{not json");
  writeAll(tmp_.file("runs/notes/noid.json"), R"({"app":"notes","status":"done"})");

  auto builder = std::make_shared<FakeBuilder>();
  // Opened only now, because the store reads the old records when it is made.
  auto store = newRunStore(tmp_.file("runs"), builder, "");
  RunMeta r = store->Get(runningID).value_or(RunMeta{});
  EXPECT_EQ(r.status, "interrupted");
  EXPECT_GT(r.finished, 0);
  EXPECT_EQ(store->Get(queuedID).value_or(RunMeta{}).status, "interrupted");
  EXPECT_EQ(store->List("notes").size(), 2u) << "unreadable records are skipped";
  // The change to "interrupted" is made in memory at loading. The file keeps its old status, so
  // the next start comes to the same answer again.
  json onDisk;
  ASSERT_TRUE(base::readJSONFile(tmp_.file("runs/notes/" + runningID + ".json"), onDisk));
  EXPECT_EQ(onDisk["status"], "running") << "the file is left as it was";

  auto events = store->Events(runningID, 0);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->events.size(), 2u) << "from the event file, the bad line skipped";
  EXPECT_EQ(events->events[0]["text"], "first words");
  EXPECT_EQ(store->Events(runningID, 1)->events.size(), 1u);

  // The new run shows that the two old ones neither count in the position nor go to the builder:
  // its request is the first one the builder gets.
  auto [fresh, position] = store->Enqueue("notes", ws_, "new", "", request("new"));
  EXPECT_EQ(position, 0) << "interrupted runs do not wait";
  ASSERT_TRUE(builder->started(0));
  EXPECT_EQ(builder->request(0).second.Prompt, "new") << "old runs never start again";
  EXPECT_EQ(store->Cancel(runningID).error().message(), "the run is not running");
  builder->started(0)->end();
  ASSERT_TRUE(builder->finishedCount(1));
}

// The 402 records are queued at 1000 to 1401. The list keeps run401 down to run2, so run0 and run1
// fall out. Order goes by the queueing time and not by the id, as text order would put run99 after
// run401. Dropping a run from the list leaves its file alone.
TEST_F(RunStoreTest, OnlyTheNewest400AreKept) {
  fs::create_directories(tmp_.file("runs/notes"));
  for (int i = 0; i < 402; ++i) {
    RunMeta m;
    m.id = "run" + std::to_string(i);
    m.app = "notes";
    m.status = "done";
    m.queued = 1000 + i;
    writeAll(tmp_.file("runs/notes/" + m.id + ".json"), base::toJSON(runMetaJSON(m)));
  }
  auto store = open();
  auto listed = store->List("notes");
  ASSERT_EQ(listed.size(), 400u);
  EXPECT_EQ(listed.front().id, "run401");
  EXPECT_EQ(listed.back().id, "run2");
  EXPECT_TRUE(fs::exists(tmp_.file("runs/notes/run0.json")));
}

// Compares the tool's arguments as logged, one a line. A run that is done is sent with --sev3, one
// that failed with --sev2.
TEST_F(RunStoreTest, TheEndIsToldThroughTheAlertTool) {
  Fifo fifo(tmp_.file("link.fifo"));
  std::string log = tmp_.file("link.log");
  auto store = open(writeLinkTool(tmp_.file("vellumark-link"), log, fifo));

  auto [ok, p1] = store->Enqueue("notes", ws_, "Tidy", "https://x.test/r", request("a"));
  auto b0 = builder_->started(0);
  ASSERT_TRUE(b0);
  // The blanks around the text must be gone in the alert, which shows "All tidy.".
  b0->push({{"type", "assistant"}, {"text", "  All tidy.  "}});
  b0->end();
  // The log may be read only after this: the tool writes to the pipe once its arguments are in the
  // log.
  ASSERT_TRUE(fifo.await());
  EXPECT_EQ(readAll(log),
            "send\n--sev3\n--service\ndesk\n--source\nVellumark Tessary\nTessary: Tidy — done\n"
            "All tidy.\nhttps://x.test/r\n\n");

  auto [bad, p2] = store->Enqueue("notes", ws_, "Broken", "", request("b"));
  auto b1 = builder_->started(1);
  ASSERT_TRUE(b1);
  b1->push({{"type", "error"}, {"message", "it broke"}});
  b1->end();
  ASSERT_TRUE(fifo.await());
  // The log is appended to, so it now holds both calls and is searched for the second. That run
  // has no url, so the blank line follows its text directly.
  auto calls = readAll(log);
  EXPECT_NE(calls.find("--sev2\n--service\ndesk\n--source\nVellumark Tessary\nTessary: Broken — "
                       "error\nit broke\n\n"),
            std::string::npos);
}

TEST_F(RunStoreTest, AFailingAlertToolIsLogged) {
  // Called for its effect: the listener must be in place before the tool fails, or the line would
  // be missed.
  LogWaiter::get();
  Fifo fifo(tmp_.file("link.fifo"));
  auto store = open(writeLinkTool(tmp_.file("vellumark-link"), tmp_.file("link.log"), fifo, 4));
  auto [run, pos] = store->Enqueue("notes", ws_, "x", "", request("a"));
  auto b = builder_->started(0);
  ASSERT_TRUE(b);
  b->end();
  ASSERT_TRUE(builder_->finishedCount(1));
  ASSERT_TRUE(fifo.await());
  // The pipe alone does not tell this: the tool writes there before it prints its error and exits,
  // and the store can log the failure only after the exit. So the line is waited for separately.
  EXPECT_TRUE(LogWaiter::get().waitFor("link: could not send (exit status 4): tool says no"));
  // A failed alert is a matter for the log and leaves the run's status as it was.
  EXPECT_EQ(meta(*store, run->meta.id).status, "done");
}

TEST(FindLink, TheSettingElseTheSearchPath) {
  TempDir tmp;
  std::string tool = tmp.file("bin/vellumark-link");
  fs::create_directories(tmp.file("bin"));
  writeAll(tool, "#!/bin/sh\n");
  ::chmod(tool.c_str(), 0755);
  // The search path belongs to the whole process, so it is kept here and put back below for the
  // tests that follow.
  std::string path = base::envOr("PATH");

  core::Config cfg = core::Defaults();
  cfg.Link = tool;
  EXPECT_EQ(findLink(cfg), tool);
  cfg.Link = tmp.file("missing");
  // The folder with the tool is on the path before the missing setting is tried. So the empty
  // answer shows that the path was not consulted, and not merely that it had nothing to offer.
  base::setEnv("PATH", tmp.file("bin") + ":" + path);
  EXPECT_EQ(findLink(cfg), "") << "a set path is the only place tried";
  cfg.Link.clear();
  EXPECT_EQ(findLink(cfg), tool);
  base::setEnv("PATH", path);
  // With the old path back the tool is no longer found. This relies on the machine's own search
  // path having no vellumark-link.
  EXPECT_EQ(findLink(cfg), "");
}

// A recipe runs from one second-level heading to the next. Text before the first such heading
// belongs to none, and a heading with nothing but blanks under it gives no recipe.
TEST(Recipes, SecondLevelHeadingsWithText) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"the example",
       "# Notes\nintro\n## Fix tests\nRun them.\nFix what fails.\n## Empty\n\n",
       {{"Fix tests", "Run them.\nFix what fails."}}},
      {"deeper headings belong to the prompt",
       "##  Release  \n### Steps\ntag it\r\n## Next\nx",
       {{"Release", "### Steps\ntag it"}, {"Next", "x"}}},
      {"no heading", "just text\n#no\n", {}},
  };
  // In the second case the blanks around "Release" go, "### Steps" stays as part of the prompt,
  // and the carriage return after "tag it" is removed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& r : parseRecipes(c.text)) got.emplace_back(r.name, r.prompt);
    EXPECT_EQ(got, c.want);
  }
  TempDir tmp;
  // workspaceRecipes reads DESK.md from the workspace's folder; where there is none it gives an
  // empty list and no error.
  writeAll(tmp.file("DESK.md"), "## Go\nrun it\n");
  auto here = workspaceRecipes(core::Workspace{"w", tmp.path(), "", "", {}});
  ASSERT_EQ(here.size(), 1u);
  EXPECT_EQ(here[0].prompt, "run it");
  EXPECT_TRUE(workspaceRecipes(core::Workspace{"w", tmp.file("none"), "", "", {}}).empty());
}

// ---- The bridge ops, called as the bridge hands them over ----

class RunRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The desk keeps its runs under the process's data folder and not in tmp_, so runs of an
    // earlier test would appear in this one's lists. They have to go before the desk is made,
    // since old records are read in at the start.
    std::filesystem::remove_all(core::DataDir() + "/runs");
    LogCapture::get().take();
    cfg_ = core::Defaults();
    cfg_.PluginsRepo = tmp_.file("repo");
    cfg_.AppsDir = tmp_.file("apps");
    fs::create_directories(tmp_.file("proj"));
    writeAll(tmp_.file("proj/DESK.md"), "## Tests\nrun the tests\n");
    cfg_.Workspaces = {core::Workspace{"proj", tmp_.file("proj"), "", "", {}}};
    desk_ = Desk::NewDesk(cfg_);
    // This gives the desk its run store. A desk without a builder, like the bare one in
    // WorkspaceRefusals, answers 503 to a workspace op.
    desk_->SetBuilder(builder_);
    // The two apps differ in one thing that matters here: notes may use "ai" and tasks may not.
    notes_.id = "notes";
    notes_.permissions = {"ai"};
    tasks_.id = "tasks";
  }
  void TearDown() override {
    // Ends the builds a test left running. starts() is read again in each round, so a queued run
    // that has started by then is ended too, and builds already ended ignore the call.
    for (size_t i = 0; i < builder_->starts(); ++i) builder_->started(i)->end();
  }
  struct Answer {
    int status;
    json body;
  };
  // Calls the op without a server, with an empty request. A body that is no JSON comes back as
  // null, so the comparison fails instead of the parsing.
  Answer call(const App& app, const std::string& op, const json& body, Desk* desk = nullptr) {
    auto w = runRoutes(desk ? *desk : *desk_, base::Request{}, app, op, body);
    auto j = base::parseJSON(w.body);
    return {w.status, j ? *j : json()};
  }

  TempDir tmp_;
  core::Config cfg_;
  std::shared_ptr<FakeBuilder> builder_ = std::make_shared<FakeBuilder>();
  std::shared_ptr<Desk> desk_;
  App notes_, tasks_;
};

// Each case has one thing wrong and must give its own status and exact text. The last one shows
// that names are compared by case: "Proj" is not "proj".
TEST_F(RunRoutes, WorkspaceRefusals) {
  auto bare = Desk::NewDesk(cfg_);
  struct Case {
    const char* name;
    const App* app;
    json body;
    Desk* desk;
    int status;
    const char* error;
  } cases[] = {
      {"no ai permission",
       &tasks_,
       {{"prompt", "x"}, {"workspace", "proj"}},
       nullptr,
       403,
       "a workspace session needs the \"ai\" permission in plugin.json"},
      {"no run store",
       &notes_,
       {{"prompt", "x"}, {"workspace", "proj"}},
       bare.get(),
       503,
       "the hub is not running"},
      {"blank prompt",
       &notes_,
       {{"prompt", " \n"}, {"workspace", "proj"}},
       nullptr,
       400,
       "prompt is required"},
      {"unknown workspace",
       &notes_,
       {{"prompt", "x"}, {"workspace", "Proj"}},
       nullptr,
       400,
       "no such workspace — the hub lists the ones it allows (config.json → workspaces)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = call(*c.app, "workspace", c.body, c.desk);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, json({{"ok", false}, {"error", c.error}}));
  }
  // None of the refusals got as far as the builder.
  EXPECT_EQ(builder_->starts(), 0u);
  auto runs = call(tasks_, "runs", json::object());
  EXPECT_EQ(runs.status, 200) << "listing needs no permission";
  EXPECT_EQ(call(tasks_, "recipes", {{"workspace", "proj"}}).status, 200);
  // Without a run store there are no runs to list, so this op answers with an empty list where
  // queueing gives 503.
  EXPECT_EQ(call(notes_, "runs", json::object(), bare.get()).body,
            json({{"ok", true}, {"runs", json::array()}}));
}

// Follows one run through the ops from queueing to its end, with a second one behind it that is
// cancelled while running.
TEST_F(RunRoutes, QueueReadCancelAndRecipes) {
  std::string prompt = "  fix the flaky test in the parser module, and then run the whole suite  ";
  auto a = call(notes_, "workspace",
                {{"prompt", prompt},
                 {"workspace", "proj"},
                 {"system", "be careful"},
                 {"session_id", "s-9"},
                 {"url", "http://notes.localhost/"}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  std::string id = a.body["run_id"];
  EXPECT_EQ(a.body["position"], 0);
  // No label was sent, so it is made from the prompt: blanks at the ends removed, then cut to 60
  // characters, here in the middle of "whole". The agent still gets the prompt with its blanks, as
  // checked below.
  EXPECT_EQ(a.body["run"]["label"], "fix the flaky test in the parser module, and then run the wh");
  EXPECT_EQ(a.body["run"]["session_id"], "s-9");
  EXPECT_EQ(a.body["run"]["root"], tmp_.file("proj"));
  EXPECT_TRUE(
      LogCapture::get().contains("notes/workspace: run " + id + " queued for proj (position 0)"));
  auto b = builder_->started(0);
  ASSERT_TRUE(b);
  auto [ws, req] = builder_->request(0);
  EXPECT_EQ(req.Project, "ws:proj");
  EXPECT_EQ(req.Prompt, prompt) << "as sent";
  EXPECT_EQ(req.System, "be careful");
  EXPECT_EQ(req.SessionID, "s-9");
  EXPECT_TRUE(req.BuildID.empty() && req.Model.empty());

  auto second =
      call(notes_, "workspace", {{"prompt", "next"}, {"workspace", "proj"}, {"label", "Next"}});
  EXPECT_EQ(second.body["position"], 1);
  EXPECT_EQ(second.body["run"]["label"], "Next");

  auto listed = call(notes_, "runs", json::object()).body["runs"];
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["label"], "Next");
  EXPECT_EQ(listed[1]["status"], "running");
  EXPECT_TRUE(detail::deskBusy(*desk_, "notes"));
  EXPECT_FALSE(detail::deskBusy(*desk_, "tasks"));
  // deskBusy has two sources, the store's runs and a build of the app itself. tasks has no runs,
  // so only the app build under this slot can make it busy.
  builder_->appBuild = "desk-app:tasks";
  EXPECT_TRUE(detail::deskBusy(*desk_, "tasks")) << "a build of the app";

  b->push({{"type", "assistant"}, {"text", "one"}});
  b->push({{"type", "assistant"}, {"text", "two"}});
  b->end();
  ASSERT_TRUE(builder_->finishedCount(1));
  // The run has three events, two texts and done. "next" is the start that was used plus the
  // events returned: 1.7 counts as 1, giving two events and 1 + 2 = 3. A negative number or a
  // string counts as 0. A start past the end, 5, gives no events and stays 5.
  struct Since {
    json since;
    size_t events;
    int64_t next;
  } sinces[] = {{0, 3, 3}, {1.7, 2, 3}, {-3, 3, 3}, {5, 0, 5}, {"1", 3, 3}};
  for (const auto& s : sinces) {
    SCOPED_TRACE(s.since.dump());
    auto r = call(notes_, "run", {{"run_id", id}, {"since", s.since}});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body["events"].size(), s.events);
    EXPECT_EQ(r.body["next"], s.next);
    EXPECT_EQ(r.body["run"]["status"], "done");
  }
  EXPECT_EQ(call(tasks_, "run", {{"run_id", id}}).status, 404) << "another app's run";
  EXPECT_EQ(call(notes_, "run", {{"run_id", "zzz"}}).body,
            json({{"ok", false}, {"error", "no such run"}}));
  EXPECT_EQ(call(notes_, "run_cancel", {{"run_id", id}}).body,
            json({{"ok", false}, {"error", "the run is not running"}}));

  std::string next = second.body["run_id"];
  // Waits until the second run has its build, so that the cancel below meets a running one and not
  // a queued one.
  ASSERT_TRUE(builder_->started(1));
  EXPECT_EQ(call(tasks_, "run_cancel", {{"run_id", next}}).body,
            json({{"ok", false}, {"error", "no such run"}}))
      << "another app's run is a missing one";
  // The refused attempt by the other app just before must have left the run alone, or this cancel
  // would be answered with "the run is not running".
  EXPECT_EQ(call(notes_, "run_cancel", {{"run_id", next}}).body, json({{"ok", true}}));
  ASSERT_TRUE(builder_->finishedCount(2));
  EXPECT_EQ(call(notes_, "run", {{"run_id", next}}).body["run"]["status"], "cancelled");
  EXPECT_FALSE(detail::deskBusy(*desk_, "notes"));

  // Asked by the app without the "ai" permission: reading recipes does not need it, only queueing
  // does.
  auto recipes = call(tasks_, "recipes", {{"workspace", "proj"}});
  EXPECT_EQ(recipes.body,
            json({{"ok", true}, {"recipes", {{{"name", "Tests"}, {"prompt", "run the tests"}}}}}));
  EXPECT_EQ(call(tasks_, "recipes", {{"workspace", "other"}}).body,
            json({{"ok", false}, {"error", "no such workspace"}}));
}

// The workspaces are the list of folders the apps' agents may work in: one
// the person removes in the settings is refused at once, while the desk
// made at the start still holds it, and one added is there at once.
TEST_F(RunRoutes, TheWorkspacesAreThoseSavedNow) {
  const json proj = {{"name", "proj"}, {"path", tmp_.file("proj")}};
  // The service holds the saved settings that the ops have to consult. desk_ was made earlier, in
  // SetUp, with a list of its own that still names proj.
  tessary::testing::RunningService service(
      json{{"desk_port", 0}, {"library_port", 0}, {"relay", ""}, {"tls", false},
           {"workspaces", {proj}}}.dump());
  ASSERT_EQ(service.error(), "");
  const json recipes = {{"ok", true}, {"recipes", {{{"name", "Tests"}, {"prompt", "run the tests"}}}}};
  const json noSuch = {{"ok", false}, {"error", "no such workspace"}};
  // The steps build on each other, as each one saves over the list of the step before. In the
  // last, "other" points to the same folder that proj had, so the same recipes come back under the
  // new name.
  struct Step {
    const char* name;
    json saved;
    json proj, other;  // the recipes of each
  } steps[] = {
      {"as started", {proj}, recipes, noSuch},
      {"removed", json::array(), noSuch, noSuch},
      {"another added", {{{"name", "other"}, {"path", tmp_.file("proj")}}}, noSuch, recipes},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    ASSERT_EQ(service.set({{"workspaces", s.saved}}), tessary::testing::RunningService::saved());
    EXPECT_EQ(call(tasks_, "recipes", {{"workspace", "proj"}}).body, s.proj);
    EXPECT_EQ(call(tasks_, "recipes", {{"workspace", "other"}}).body, s.other);
  }
  // After the last step proj is no longer in the saved list, so queueing an agent there is refused
  // as well, and not only reading its recipes.
  auto refused = call(notes_, "workspace", {{"prompt", "x"}, {"workspace", "proj"}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body["error"],
            "no such workspace — the hub lists the ones it allows (config.json → workspaces)");
  EXPECT_EQ(builder_->starts(), 0u);
}

// A queueing whose answer was lost, sent again with the key it was sent
// with (or sent by a second window of the app), queues no second agent.
TEST_F(RunRoutes, AQueueingSentAgainWithItsKeyIsAnsweredWithItsRun) {
  json ask = {{"prompt", "fix it"}, {"workspace", "proj"}, {"key", "press-1"}};
  auto first = call(notes_, "workspace", ask);
  ASSERT_EQ(first.status, 200) << first.body.dump();
  auto again = call(notes_, "workspace", ask);
  EXPECT_EQ(again.status, 200);
  // The whole body is compared, so position and status have to match too, not just the run's id.
  EXPECT_EQ(again.body, first.body) << "the same run, as it is now";
  EXPECT_EQ(builder_->starts(), 1u);

  // A repeat is recognised only when the key and the words are both the same. Requests without a
  // key are never taken for repeats, even when they are alike.
  struct Case {
    const char* name;
    json body;
  } others[] = {
      {"another key", {{"prompt", "fix it"}, {"workspace", "proj"}, {"key", "press-2"}}},
      {"the same key with other words", {{"prompt", "fix it all"}, {"workspace", "proj"}, {"key", "press-1"}}},
      {"no key", {{"prompt", "fix it"}, {"workspace", "proj"}}},
      {"no key again", {{"prompt", "fix it"}, {"workspace", "proj"}}},
  };
  // Collects the ids seen so far; insert reports false for one already there, which would mean
  // that a request was answered with an older run.
  std::set<std::string> ids = {first.body["run_id"]};
  for (const auto& c : others) {
    SCOPED_TRACE(c.name);
    auto a = call(notes_, "workspace", c.body);
    ASSERT_EQ(a.status, 200) << a.body.dump();
    EXPECT_TRUE(ids.insert(a.body["run_id"].get<std::string>()).second) << "a run of its own";
  }
  // The first run and the four others make five; the repeat added none.
  EXPECT_EQ(call(notes_, "runs", json::object()).body["runs"].size(), 5u);
  // Another app's same words are its own.
  App other = notes_;
  // Same permission, key and words under another app id: the key is looked up per app, so this
  // gets a run of its own.
  other.id = "other";
  EXPECT_NE(call(other, "workspace", ask).body["run_id"], first.body["run_id"]);

  // Once the run has ended the repeat still names it, as it ended.
  builder_->started(0)->end();
  ASSERT_TRUE(builder_->finishedCount(1));
  auto late = call(notes_, "workspace", ask);
  EXPECT_EQ(late.body["run_id"], first.body["run_id"]);
  EXPECT_EQ(late.body["run"]["status"], "done");
  // A key of 101 characters is refused outright. Cutting it short could make two different keys
  // look the same.
  EXPECT_EQ(call(notes_, "workspace", {{"prompt", "x"}, {"workspace", "proj"}, {"key", std::string(101, 'k')}}).body,
            json({{"ok", false}, {"error", "the key is too long"}}));
}

// ---- From end to end: the real program, the stand-in agent ----


TEST(BackgroundRun, QueuedByAnAppItRunsToDoneAndTellsThePhone) {
  TempDir tmp;
  // Chosen beforehand and written into the config, because the requests below must know where the
  // program listens.
  int port = freeLoopbackPort();
  ASSERT_GT(port, 0);
  fs::create_directories(tmp.file("proj"));
  fs::create_directories(tmp.file("bin"));
  fs::create_directories(tmp.file("home"));
  Fifo fifo(tmp.file("link.fifo"));
  std::string linkLog = tmp.file("link.log");
  writeLinkTool(tmp.file("bin/vellumark-link"), linkLog, fifo);
  writeAll(tmp.file("apps/notes/plugin.json"), R"({"name":"Notes","permissions":["ai"]})");
  writeAll(tmp.file("apps/notes/index.html"), "<p>notes</p>");
  json config{{"desk_port", port},
              {"library_port", 0},
              {"relay", ""},
              {"memory", false},
              {"auto_apps", false},
              {"check_updates", false},
              {"apps_dir", tmp.file("apps")},
              {"workspaces", {{{"name", "proj"}, {"path", tmp.file("proj")}}}}};
  writeAll(tmp.file("home/config.json"), base::toJSON(config));
  // The agent's one line is used twice: as the last text in the alert, and as the source of the
  // file name in the run's record.
  json scenario{{"steps", {{{"text", "Wrote docs/plan.md for you."}}}}};

  base::SpawnOptions so;
  so.argv = {tessary::testing::programPath(), "--headless"};
  so.env = std::map<std::string, std::string>{
      {"HOME", tmp.path()},
      {"CORVANE_HOME", tmp.file("home")},
      {"CORVANE_DATA", tmp.file("data")},
      {"VELLUMARK_AGENT_FEED", "none:"},
      {"CORVANE_PORT", std::to_string(freeLoopbackPort())},
      {"CORVANE_BIND", "127.0.0.1"},
      {"CORVANE_AGENT", "claude"},
      {"CORVANE_CLAUDE",
       fs::absolute(tessary::testing::sourcePath() + "/tests/fakes/fake_agent.py")},
      {"FAKE_AGENT_SCENARIO", base::toJSON(scenario)},
      {"FAKE_AGENT_LOG", tmp.file("agent.log")},
      {"TMPDIR", tmp.path()},
      {"PATH", tmp.file("bin") + ":/usr/bin:/bin"}};
  // Both outputs go into one pipe, so a single reader sees the whole log.
  so.stderrTo = base::StderrTo::stdout_;
  auto child = base::Child::spawn(so);
  ASSERT_TRUE(child) << child.error().message();
  // The program's log, line by line, on a thread of its own.
  std::mutex mu;
  std::condition_variable cv;
  std::string out;
  bool closed = false;
  // Reads all the time and not only when the test looks: a program that logs into a full pipe
  // would stop and wait. When the output ends, closed wakes the waiters, so a program that died
  // early is noticed without sitting out the time limit.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(child->stdoutFd(), buf, sizeof buf)) > 0) {
      std::lock_guard lock(mu);
      out.append(buf, static_cast<size_t>(n));
      cv.notify_all();
    }
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_all();
  });
  // Wakes on the text or on the end of the output. The second search, still under the lock, tells
  // which of the two it was.
  auto waitLog = [&](const std::string& text) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, [&] { return out.find(text) != std::string::npos || closed; }) &&
           out.find(text) != std::string::npos;
  };
  // A destructor, so that it also runs when an assertion leaves the test early. The program is
  // ended first, which closes the pipe and lets the reader return; joining first would wait
  // forever. It is declared after the thread, the mutex and the buffer, so it runs before they are
  // destroyed.
  struct Stop {
    base::Child& c;
    std::thread& t;
    ~Stop() {
      ::kill(c.pid(), SIGTERM);
      c.wait();
      if (t.joinable()) t.join();
    }
  } stop{*child, reader};
  // This line shows that the desk is up; a request sent sooner could find nobody listening.
  ASSERT_TRUE(waitLog("/desk/  (this computer's browser only)")) << out;

  // Speaks as the app's own page would: host and origin name the app, while the connection goes to
  // the loopback address, so the name need not resolve. A request that fails gives status 0 and a
  // null body, beside the failed expectation.
  auto post = [&](const std::string& op, const json& body) {
    base::HttpRequest r;
    r.method = "POST";
    r.url = "http://127.0.0.1:" + std::to_string(port) + "/bridge/notes/" + op;
    std::string host = "notes.localhost:" + std::to_string(port);
    r.headers = {{"Host", host},
                 {"Origin", "http://" + host},
                 {"Sec-Fetch-Site", "same-origin"},
                 {"Content-Type", "application/json"}};
    r.body = base::toJSON(body);
    r.timeout = 30s;
    auto a = base::httpRequest(r);
    EXPECT_TRUE(a) << (a ? "" : a.error().message());
    auto j = a ? base::parseJSON(a->body) : base::Result<json>(json());
    return std::pair{a ? a->status : 0, j ? *j : json()};
  };
  auto [status, queued] = post("workspace", {{"prompt", "plan the work"}, {"workspace", "proj"}});
  ASSERT_EQ(status, 200) << queued.dump();
  std::string id = queued["run_id"];
  EXPECT_TRUE(waitLog("notes/workspace: run " + id + " queued for proj (position 0)")) << out;

  // The alert is sent at the end of the run, so once it arrives the run op and the files can be
  // read without further waiting.
  ASSERT_TRUE(fifo.await()) << out;
  // The label is the prompt itself, as none was sent and it is short enough to stay whole. No url
  // was given, so the agent's text is the last line.
  EXPECT_EQ(readAll(linkLog),
            "send\n--sev3\n--service\ndesk\n--source\nVellumark Tessary\nTessary: plan the work — "
            "done\nWrote docs/plan.md for you.\n\n");
  auto [s2, run] = post("run", {{"run_id", id}});
  ASSERT_EQ(s2, 200);
  EXPECT_EQ(run["run"]["status"], "done");
  // The name comes from the agent's sentence and is resolved against the workspace's folder.
  EXPECT_EQ(run["run"]["files"], json({tmp.file("proj") + "/docs/plan.md"}));
  EXPECT_TRUE(run["run"]["session_id"].is_string());
  EXPECT_TRUE(run["run"]["cost_usd"].is_number());
  EXPECT_EQ(run["events"].back()["type"], "done");

  json record;
  ASSERT_TRUE(base::readJSONFile(tmp.file("data/runs/notes/" + id + ".json"), record));
  EXPECT_EQ(record["status"], "done");
  auto eventLines = lines(readAll(tmp.file("data/runs/notes/" + id + ".ndjson")));
  // One more than the events, for the empty entry after the final line feed.
  EXPECT_EQ(eventLines.size(), run["events"].size() + 1);
  auto agentLog = readAll(tmp.file("agent.log"));
  // The agent logs its working folder with links resolved, and the temporary folder may be reached
  // through one, so the expected path is made canonical too.
  EXPECT_NE(agentLog.find("\"cwd\": \"" + fs::canonical(tmp.file("proj")).string() + "\""),
            std::string::npos);
}

}  // namespace
}  // namespace tessary::apphost
