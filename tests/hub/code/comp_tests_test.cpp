// Component tests: the summary line, runs with the apps' Python or the
// library's own command, the limit, and the kept results.
#include "hub/code/comp_tests.h"

#include <signal.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "code_fixture.h"
#include "test_support.h"

namespace tessary::code {
namespace {

using namespace std::chrono_literals;
using tessary::testing::modeOf;

// The last line that starts with "Ran" wins, with blanks around it trimmed, and the verdict after
// it is joined on with a middle dot, skipping the empty line between them. With no such line the
// last line that is not blank is used, so other test runners get a summary too. Output with
// nothing but blanks gives an empty line.
TEST(SummaryLine, Table) {
  struct Case {
    const char* name;
    const char* output;
    const char* line;
  } cases[] = {
      {"ordinary", "..\n------\nRan 2 tests in 0.001s\n\nOK\n", "Ran 2 tests in 0.001s \u00B7 OK"},
      {"failed", "F\nRan 3 tests in 0.010s\n\nFAILED (failures=1)", "Ran 3 tests in 0.010s \u00B7 FAILED (failures=1)"},
      {"the run line last", "x\n  Ran 1 test in 0s  \n", "Ran 1 test in 0s"},
      {"no run line", "collected 3 items\n3 passed in 0.02s\n", "3 passed in 0.02s"},
      {"the last run line counts", "Ran 1 test\nRan 2 tests\nOK", "Ran 2 tests \u00B7 OK"},
      {"empty", "", ""},
      {"blank", " \n\t\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(summaryLine(c.output), c.line);
  }
}

class Tests : public CodeTest {
 protected:
  // The limit is shared by the whole process, so a test that shortens it would otherwise cut off
  // the runs of the tests after it.
  void TearDown() override { detail::setTestLimitForTest(300s); }
  // ASSERT cannot be used in a function that returns a value, so a missing library is recorded as
  // a failure and an empty LibraryInfo is returned.
  LibraryInfo lib(const std::string& id) {
    auto l = findLibrary(*desk_, id);
    EXPECT_TRUE(l.has_value()) << (l ? "" : l.error().message());
    return l ? *l : LibraryInfo{};
  }
};

TEST_F(Tests, RunsAreKeptOnePerComponent) {
  addComponent("feeds", "good", "1.0.0");
  addComponent("feeds", "bad", "1.0.0",
               {{"__init__.py", ""}, {"tests/__init__.py", ""}, {"tests/test_it.py", kFailingTest}});
  auto good = testComponent({}, "good", lib("feeds"));
  ASSERT_TRUE(good.has_value()) << good.error().message();
  EXPECT_TRUE(good->result.passed) << good->output;
  EXPECT_TRUE(good->result.line.starts_with("Ran 1 test in ")) << good->result.line;
  auto bad = testComponent({}, "bad", lib("feeds"));
  // Failing tests still give a value, with passed set to false; an error is for an ask that ran
  // nothing.
  ASSERT_TRUE(bad.has_value());
  EXPECT_FALSE(bad->result.passed);
  EXPECT_TRUE(bad->result.line.ends_with(" \u00B7 FAILED (failures=1)")) << bad->result.line;
  EXPECT_NE(bad->output.find("AssertionError: 1 != 2"), std::string::npos) << bad->output;

  std::string file = core::DataDir() + "/components-tests.json";
  EXPECT_EQ(modeOf(file), 0600u);
  auto kept = keptTestResults();
  // Checked before the lookups by key below, as those would add an empty entry for a key that is
  // missing.
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_TRUE(kept["feeds/good"].passed);
  EXPECT_EQ(kept["feeds/good"].at, good->result.at);
  EXPECT_EQ(kept["feeds/bad"].line, bad->result.line);
  // Compact, keys sorted, fields in their order.
  EXPECT_TRUE(readAll(file).starts_with(R"({"feeds/bad":{"at":)")) << readAll(file);

  // A second run replaces the first's entry and leaves the other.
  put(own() + "/feeds/bad/tests/test_it.py", passingTest("bad"));
  // The component was added with an empty __init__.py, so the passing test needs this function to
  // call.
  put(own() + "/feeds/bad/__init__.py", "def hello(n):\n    return 'hello, ' + n\n");
  ASSERT_TRUE(testComponent({}, "bad", lib("feeds")).has_value());
  kept = keptTestResults();
  EXPECT_TRUE(kept["feeds/bad"].passed);
  // The time of the other component's run is unchanged, so its entry was carried over and not made
  // again.
  EXPECT_EQ(kept["feeds/good"].at, good->result.at);

  // The listing shows each component's kept run.
  auto list = ok({{"op", "list"}});
  EXPECT_EQ((*componentOf(list, "feeds", "good"))["tests"]["passed"], true);
}

// The command's own output shows how it was run: {component} became the id "calc", and both the
// working folder and PYTHONPATH are the library's folder. The "&&" and the redirect work only
// through a shell.
TEST_F(Tests, ALibraryCommandRunsThroughTheShellWithItsPlaceholders) {
  std::string dir = addComponent("tools", "calc", "1.0.0");
  std::string seen = tmp_.file("seen");
  put(own() + "/tools/tessary-library.json",
      base::toJSON(json{{"name", "Tools"},
                        {"test", " {python} -c 'import sys,os; print(sys.argv[1:], os.getcwd(), "
                                 "os.environ[\"PYTHONPATH\"], os.environ[\"PYTHONDONTWRITEBYTECODE\"])' "
                                 "{component} && echo ok > " + seen + " "}}));
  auto run = testComponent({}, "calc", lib("tools"));
  ASSERT_TRUE(run.has_value()) << run.error().message();
  EXPECT_TRUE(run->result.passed) << run->output;
  std::string libDir = own() + "/tools";
  // The line feed that print adds is missing here, so the kept output is trimmed.
  EXPECT_EQ(run->output, "['calc'] " + libDir + " " + libDir + " 1");
  // The echo comes after "&&", so this file also shows that the {python} part ended with success.
  EXPECT_EQ(readAll(seen), "ok\n");

  // A blank setting is the standard run.
  put(own() + "/tools/tessary-library.json", R"({"name":"Tools","test":"   "})");
  auto standard = testComponent({}, "calc", lib("tools"));
  ASSERT_TRUE(standard.has_value());
  EXPECT_TRUE(standard->result.line.starts_with("Ran 1 test")) << standard->output;
}

// The shell's background sleep inherits its output, so killing the shell alone could leave that
// output open for up to 600 seconds. The bound of 60 seconds is far above the limit of 300 ms, to
// allow for a slow machine, and far below the sleep.
TEST_F(Tests, ARunPastItsLimitIsKilled) {
  addComponent("slow", "sleeper", "1.0.0");
  // The tests hold the run until they are killed; the marker shows the
  // whole process group went (the child the test left behind too).
  put(own() + "/slow/tessary-library.json",
      R"({"test":"sh -c 'sleep 600 & wait' ; echo never"})");
  detail::setTestLimitForTest(300ms);
  auto started = std::chrono::steady_clock::now();
  auto run = testComponent({}, "sleeper", lib("slow"));
  ASSERT_TRUE(run.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  EXPECT_FALSE(run->result.passed);
  // The words are fixed and do not follow the limit, which is 300 ms here.
  EXPECT_EQ(run->result.line, "stopped after 5 minutes");
  EXPECT_EQ(keptTestResults()["slow/sleeper"].line, "stopped after 5 minutes");
}

// A page that goes away (a reload, a closed tab, a dropped connection)
// stops its run, and that run is no result: the component's last result
// stays, and no failure it never had is listed for it.
TEST_F(Tests, ACallerThatGoesAwayStopsTheRunAndKeepsTheLastResult) {
  addComponent("slow", "sleeper", "1.0.0");
  auto good = testComponent({}, "sleeper", lib("slow"));
  ASSERT_TRUE(good.has_value() && good->result.passed) << (good ? good->output : good.error().message());
  const std::string started = tmp_.file("started");
  put(own() + "/slow/tessary-library.json", json{{"test", "touch " + started + " && sleep 600"}}.dump());
  for (bool before : {true, false}) {
    SCOPED_TRACE(before ? "gone before the start" : "gone while it runs");
    std::filesystem::remove(started);
    std::stop_source gone;
    if (before) gone.request_stop();
    std::jthread leaves;
    if (!before) leaves = std::jthread([&] {
      // The page leaves once the tests run.
      auto deadline = std::chrono::steady_clock::now() + 60s;
      while (!std::filesystem::exists(started) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
      gone.request_stop();
    });
    auto run = testComponent(gone.get_token(), "sleeper", lib("slow"));
    ASSERT_TRUE(run.has_value());
    if (!before) {
      EXPECT_TRUE(std::filesystem::exists(started));
    }
    EXPECT_FALSE(run->result.passed);
    EXPECT_EQ(run->result.line, "stopped after 5 minutes");
    auto kept = keptTestResults()["slow/sleeper"];
    EXPECT_TRUE(kept.passed);
    EXPECT_EQ(kept.at, good->result.at);
    EXPECT_EQ(kept.line, good->result.line);
  }
}

// Ended or a zombie that the machine's init has yet to reap.
bool gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(") ");
  return stat.empty() || (close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0);
}

// Tests that start a helper (a server, a watcher) and end without stopping
// it leave nothing running after the run: a server left on its port would
// fail the next run of the same tests.
TEST_F(Tests, WhatTheTestsLeaveRunningEndsWithTheRun) {
  addComponent("srv", "server", "1.0.0");
  const std::string pidFile = tmp_.file("left.pid");
  struct Case {
    const char* name;
    const char* start;
  } cases[] = {
      {"in the run's group", "sleep 600"},
      {"in a session of its own", "setsid sleep 600"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(pidFile);
    put(own() + "/srv/tessary-library.json",
        json{{"test", std::string(c.start) + " </dev/null >/dev/null 2>&1 & echo $! > " + pidFile + "; echo OK"}}
            .dump());
    auto run = testComponent({}, "server", lib("srv"));
    ASSERT_TRUE(run.has_value()) << run.error().message();
    EXPECT_TRUE(run->result.passed) << run->output;
    ASSERT_TRUE(fs::exists(pidFile));
    const pid_t left = std::stoi(readAll(pidFile));
    ASSERT_GT(left, 0);
    bool ended = tessary::testing::waitUntil([&] { return gone(left); }, 10s);
    if (!ended) ::kill(left, SIGKILL);
    EXPECT_TRUE(ended) << "the tests' helper runs on";
  }
}

// The output is 30000 bytes, and the cut falls exactly where the letters change: all 10000 of "a"
// go and all 20000 of "b" stay. The mark for the cut comes on top of the 20000.
TEST_F(Tests, LongOutputKeepsItsLast20000Bytes) {
  addComponent("loud", "talker", "1.0.0");
  put(own() + "/loud/tessary-library.json",
      R"({"test":"{python} -c \"import sys; sys.stdout.write('a' * 10000 + 'b' * 20000)\""})");
  auto run = testComponent({}, "talker", lib("loud"));
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->output, "\u2026\n" + std::string(20000, 'b'));
}

// The library itself is found, so each refusal is about the id: a folder without component.json, a
// path out of the library, a capital letter, and a name that is not there.
TEST_F(Tests, WhatIsNoComponentRunsNothing) {
  fs::create_directories(own() + "/feeds/plain/tests");
  put(own() + "/feeds/tessary-library.json", R"({"test":"touch ran"})");
  auto l = lib("feeds");
  for (const char* id : {"plain", "../feeds", "Plain", "none"}) {
    SCOPED_TRACE(id);
    auto run = testComponent({}, id, l);
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error().message(), "no such component");
  }
  // A library's command runs in the library's folder, so "touch ran" would have left its file here
  // if any of the four had been run.
  EXPECT_FALSE(fs::exists(own() + "/feeds/ran"));
  EXPECT_TRUE(keptTestResults().empty());
}

}  // namespace
}  // namespace tessary::code
