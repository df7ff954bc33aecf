// The hub's memory set-up and memory note: the real program started
// headless logs what the set-up did; a saved settings change runs it again;
// a build's system text ends in the note.
#include "shell/memory_setup.h"

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/sys/env.h"
#include "base/sys/log.h"
#include "fakes/desk_program.h"
#include "fakes/http_server.h"
#include "hub/core/dirs.h"
#include "hub/core/runner.h"
#include "hub/memory/wiring.h"

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;

// The first line of a headless start that holds `text`.
std::string headlessLine(const TempDir& dir, const json& settings, const std::string& text) {
  // The caller's settings are laid over these with update, so a case may replace any key and keeps
  // the rest.
  json cfg = {{"desk_port", 0}, {"library_port", 0}, {"relay", ""}, {"auto_apps", false}, {"check_updates", false}};
  cfg.update(settings);
  writeAll(dir.file("home/config.json"), base::toJSON(cfg));
  base::SpawnOptions so;
  so.argv = {programPath(), "--headless"};
  // HOME and both data folders lie inside the test's own TempDir, which is why the caller can make
  // .claude there before the start and look for model files there afterwards.
  so.env = std::map<std::string, std::string>{{"HOME", dir.path()},
                                              {"CORVANE_HOME", dir.file("home")},
                                              {"CORVANE_DATA", dir.file("data")},
                                              {"VELLUMARK_AGENT_FEED", "none:"},
                                              {"CORVANE_PORT", std::to_string(freeLoopbackPort())},
                                              {"CORVANE_BIND", "127.0.0.1"},
                                              {"PATH", "/usr/bin:/bin"}};
  auto child = base::Child::spawn(so);
  // A failed spawn comes back as if it were the line found, so the caller's failing comparison
  // prints the reason.
  if (!child) return child.error().message();
  LineQueue lines;
  // The reader thread fills the queue from the child's output while this thread takes lines from
  // it with a time limit, which a plain blocking read could not give.
  std::thread reader([&] { lines.readFrom(child->stdoutFd()); });
  std::string found;
  // The 30 seconds count for each line anew, not for the whole start. When the queue gives no
  // more, found stays empty and the caller's starts_with fails.
  while (auto line = lines.next(std::chrono::seconds(30))) {
    if (auto at = line->find(text); at != std::string::npos) {
      // Whatever the logger puts before the text is cut off, so callers can compare from the first
      // character.
      found = line->substr(at);
      break;
    }
  }
  ::kill(child->pid(), SIGTERM);
  // The child must be ended before the join: the reader returns only once the output it reads has
  // come to its end, and a running child keeps that open.
  child->wait();
  reader.join();
  return found;
}

// Each case starts a fresh program in a fresh folder, so no case sees the wiring of an earlier
// one.
TEST(HubMemorySetup, EachStartLogsWhatTheSetUpDid) {
  struct Case {
    const char* name;
    json settings;
    // Only the two ends of the line are compared, which leaves out the changing middle, such as
    // the rest of the download error. An empty ends matches every line.
    std::string starts, ends;
  };
  const std::vector<Case> cases = {
      {"memory for every agent", {{"memory_all_agents", true}},
       "memory: model hashing (the model could not be downloaded: https://",
       "); other agent sessions: claude registered as vellumark (memory: hub)"},
      {"app tools only", {{"memory", false}, {"app_tools_all_agents", true}},
       "memory: model off; other agent sessions: claude registered as vellumark-hub (memory: off)", ""},
      {"the hub's own sessions only", json::object(), "memory: model hashing (",
       "; other agent sessions: none (memory and app tools are for the hub's own sessions)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The folder is there in all three cases, so the "none" of the last case comes from its
    // settings and not from a lack of agents to wire.
    fs::create_directories(dir.file(".claude"));
    std::string line = headlessLine(dir, c.settings, "memory: model");
    EXPECT_TRUE(line.starts_with(c.starts)) << line;
    EXPECT_TRUE(line.ends_with(c.ends)) << line;
    // Nothing was fetched: no model file, not even a part of one.
    EXPECT_FALSE(fs::exists(dir.file(".vellumark/models/bge-small-en-v1.5/onnx")));
  }
}

// The set-up's log lines of this process (listeners stay for the process).
struct SetupLines {
  // Guards lines, which the log listener fills from whichever thread logs while a test waits in
  // line().
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  static SetupLines& get() {
    // Made once and never deleted, as the listener keeps the pointer for as long as the process
    // logs. SetUp calls get() before each test, and the static keeps that from adding a second
    // listener.
    static SetupLines* s = [] {
      auto* made = new SetupLines;
      base::OnLog([made](const std::string& line) {
        if (line.find("memory: model") == std::string::npos) return;
        std::lock_guard lock(made->mu);
        // Drops the first word and its blank, so "12:00 memory: model off" is kept as "memory:
        // model off". A blank is always found, because the text matched above holds one itself.
        made->lines.push_back(line.substr(line.find(' ') + 1));
        made->cv.notify_all();
      });
      return made;
    }();
    return *s;
  }
  size_t count() {
    std::lock_guard lock(mu);
    return lines.size();
  }
  // Waits for the line with index n, counted from the start of the process, and gives an empty
  // string if it has not come within 30 seconds. The copy is made under the lock, as a push may
  // move the vector's contents.
  std::string line(size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return lines.size() > n; });
    return lines.size() > n ? lines[n] : "";
  }
};

// The runner in this process, with the set-up hooked in as the program does.
class RunnerSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    base::setEnv("CORVANE_PORT", std::to_string(freeLoopbackPort()));
    base::setEnv("CORVANE_BIND", "127.0.0.1");
    writeAll(core::configPath(),
             R"({"desk_port":0,"library_port":0,"relay":"","tls":false,"auto_apps":false,"check_updates":false})");
    // Gives the set-up an agent to find: the tests expect cursor to be registered in the mcp.json
    // of this folder.
    fs::create_directories(base::userHomeDir() + "/.cursor");
    core::runnerHooks().startMemorySetup = shell::StartMemorySetup;
    core::runnerHooks().endMemorySetups = shell::EndMemorySetups;
    memory::setSelfExe([] { return std::string("/opt/t/vellumark-tessary"); });
    // The listener has to be in place before a test starts its runner, or the first set-up's line
    // could be missed.
    SetupLines::get();
  }
  void TearDown() override {
    // The hooks are shared by the whole process, so they are cleared for tests that run a runner
    // without the set-up.
    core::runnerHooks().startMemorySetup = nullptr;
    core::runnerHooks().endMemorySetups = nullptr;
    base::unsetEnv("CORVANE_PORT");
    base::unsetEnv("CORVANE_BIND");
  }
  std::string line(size_t n) { return SetupLines::get().line(n); }
};

TEST_F(RunnerSetup, ASavedSettingsChangeRunsTheSetUpAgain) {
  core::Runner r;
  ASSERT_TRUE(r.Prepare().has_value());
  ASSERT_TRUE(r.Start().has_value());
  EXPECT_TRUE(line(0).ends_with("other agent sessions: none (memory and app tools are for the hub's own sessions)"))
      << line(0);
  core::Config c = r.config();
  c.MemoryAllAgents = true;
  ASSERT_TRUE(r.SetConfig(c).has_value());
  EXPECT_TRUE(line(1).ends_with("other agent sessions: cursor registered as vellumark (memory: hub)")) << line(1);
  // Read only after line(1) has arrived, since that line tells that the second set-up has done its
  // wiring.
  json wired = json::parse(readAll(base::userHomeDir() + "/.cursor/mcp.json"));
  EXPECT_EQ(wired["mcpServers"]["vellumark"]["command"], "/opt/t/vellumark-tessary");
  r.Stop();
}

// Settings saved while an earlier set-up still fetches the model: the
// agents end up wired as the last save asks, whatever order the set-ups
// get their turns in.
TEST_F(RunnerSetup, TheLastSavedSettingsWireTheAgentsWhileTheModelIsFetched) {
  fakes::FakeHttpServer mirror;
  // asked tells the test that a fetch has begun; release holds back the mirror's answer until the
  // test allows it.
  std::promise<void> asked, release;
  // Shared, because more than one request may wait for the same release.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  mirror.route("GET", "/download/models/bge-small-en-v1.5/onnx/model.onnx", [&](const fakes::FakeRequest&) {
    // Only the first request may set the promise, as setting it twice throws.
    if (first.exchange(false)) asked.set_value();
    released.wait();
    return fakes::FakeResponse::text(404, "no");
  });
  base::setEnv("TESSARY_MODEL_MIRRORS", mirror.url() + " " + mirror.url());
  base::setEnv("TESSARY_MODEL_SHA256", "onnx/model.onnx=" + std::string(64, 'a'));
  // Lets the mirror answer on every way out of the test, a failed ASSERT included; otherwise its
  // handler would wait for good. done keeps the destructor from setting the promise again after
  // let() was called.
  struct Release {
    std::promise<void>& p;
    bool done = false;
    void operator()() {
      if (!done) p.set_value();
      done = true;
    }
    ~Release() {
      (*this)();
      base::unsetEnv("TESSARY_MODEL_MIRRORS");
      base::unsetEnv("TESSARY_MODEL_SHA256");
    }
  } let{release};

  // Lines of earlier tests stay in the list, so this test's first line has the index that is the
  // count now.
  size_t logged = SetupLines::get().count();
  core::Runner r;
  ASSERT_TRUE(r.Prepare().has_value());
  ASSERT_TRUE(r.Start().has_value());
  // Without this wait the saves below could come before the first set-up began to fetch, and the
  // overlap would not be tested.
  ASSERT_EQ(asked.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // The first start's set-up is fetching: memory for every agent is asked,
  // then the memory is turned off.
  core::Config c = r.config();
  c.MemoryAllAgents = true;
  ASSERT_TRUE(r.SetConfig(c).has_value());
  c.Memory = false;
  ASSERT_TRUE(r.SetConfig(c).has_value());
  // The mirror is still held here, so the set-up with the memory off must get through without
  // waiting for the fetch. MemoryAllAgents is still true in this configuration, yet no agent may
  // be wired.
  EXPECT_TRUE(line(logged).starts_with("memory: model off; other agent sessions: none")) << line(logged);
  // Now the held set-ups can go on; the file is looked at after Stop, to catch one of them wiring
  // the agents by its older settings.
  let();
  r.Stop();
  std::string cursor = base::userHomeDir() + "/.cursor/mcp.json";
  // No file at all is also a right result, as nothing then names vellumark.
  if (fs::exists(cursor)) {
    json wired = json::parse(readAll(cursor));
    EXPECT_FALSE(wired["mcpServers"].contains("vellumark")) << wired;
  }
}

TEST(HubMemoryNote, ABuildsSystemTextEndsInTheNoteWhileTheMemoryIsOn) {
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "memory on" : "memory off");
    TempDir dir;
    std::string log = dir.file("agent.log");
    Program program(dir, base::toJSON(json{{"log", log}, {"steps", json::array({json{{"text", "done"}}})}}));
    auto st = program.start({{"memory", on}});
    ASSERT_TRUE(st.has_value()) << st.error().message();
    Asked a = ask(program, {{"prompt", "make a clock"}});
    ASSERT_EQ(a.status, 200) << a.body;
    auto starts = agentLog(log, "start");
    ASSERT_FALSE(starts.empty()) << readAll(log);
    std::string system = starts[0].value("system", "");
    // The bytes at the end are the UTF-8 form of the ellipsis character.
    const std::string note =
        "The memory and journal tools are among your corvane tools (memory_search, journal_add, \xe2\x80\xa6).";
    // The request's own text ends in the note; the runner adds its language
    // and "Where you are running" parts after it.
    size_t at = system.find(note + "\n\n");
    // Comparing with on checks both ways: the note must be there with the memory on and must be
    // missing with it off.
    EXPECT_EQ(at != std::string::npos, on) << system;
    size_t protocol = system.find("\n\n# Vellumark research protocol\n");
    EXPECT_EQ(protocol != std::string::npos, on);
    if (on) {
      EXPECT_LT(protocol, at);
    }
    EXPECT_EQ(system.find("<!--"), std::string::npos);
  }
}

}  // namespace
}  // namespace tessary::testing

