// The Python process pool against Debian's python3: the answers of the line
// protocol, reloads, process ends, time limits and the log.
#include "hub/apphost/py_pool.h"

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <future>

#include <gtest/gtest.h>

#include "base/sys/files.h"
#include "base/sys/process.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "test_support.h"

namespace tessary::apphost {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using tessary::testing::LogCapture;
using tessary::testing::TempDir;

// Waits for a condition that has no event of its own (a process reaped by
// another thread, a file another process writes).
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  // The steady clock keeps the limit true when the wall clock is set. The limit is looked at only
  // after a failed check, so the condition is tried at least once, and one that comes true during
  // the last sleep still counts.
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The default main.py. The functions' names are part of a test: CallsAndErrors expects the
// complete sorted list of them in an error text, so a function added or renamed here must be
// changed there too. The print at the top level runs at import, outside any call, and
// StandardErrorGoesToTheLog looks for it in the log.
constexpr const char* kMain = R"PY(
import os, sys, time
import ostrel

print("hello at import")

def add(a):
    print("hi")
    return a["x"] + 1

def noargs():
    return "called without args"

def echo(a):
    return a

def aset(a):
    return {1, 2}

def nan(a):
    return float("nan")

def boom(a):
    raise ValueError("no good")

def leave(a):
    sys.exit(3)

def files(a):
    ostrel.log("writing", 2)
    full = ostrel.write("notes", "a.txt", text=a["text"])
    return {"id": ostrel.id, "read": ostrel.read("notes", "a.txt"),
            "missing": ostrel.read("nope.txt", default="dflt"),
            "exists": ostrel.exists("notes", "a.txt"),
            "inside": full.startswith(ostrel.dir) or full.startswith(os.path.realpath(ostrel.dir)),
            "data": os.path.isdir(ostrel.data)}

def escape(a):
    return ostrel.path("..", "other")

def sql(a):
    db = ostrel.db()
    db.execute("create table if not exists t (name text)")
    db.execute("insert into t values (?)", (a["name"],))
    db.commit()
    return [r["name"] for r in db.execute("select name from t")]

def big(a):
    return "x" * a["n"]

def sleepy(a):
    time.sleep(a["s"])
    return "woke"

def noisy(a):
    sys.__stderr__.write("e" * a["n"] + "\n")
    sys.__stderr__.flush()
    return "done"

def pid(a):
    return os.getpid()
)PY";

// Gives each test its own temporary folder, one app in it and one pool. No Python process runs
// until a test makes its first call.
class PyPoolTest : public ::testing::Test {
 protected:
  // The folder comes before writeMain, which writes into it. app_.python is relative to app_.dir.
  void SetUp() override {
    appDir_ = tmp_.path() + "/apps/notes-app";
    ASSERT_TRUE(base::makeDirs(appDir_));
    writeMain(kMain);
    app_.id = "notes-app";
    app_.dir = appDir_;
    app_.python = "main.py";
  }

  // The name may hold a subfolder, which must exist by then. A failed ASSERT here marks the test
  // as failed but returns only from this helper, so the calling test goes on.
  void writeMain(const std::string& text, const std::string& name = "main.py") {
    ASSERT_TRUE(base::writeFileAtomic(appDir_ + "/" + name, text, 0644));
  }

  // Two kinds of failure are kept apart. No line at all is an error of the pool and fails the test
  // here; a Python error is a normal line with "ok": false and goes back to the caller to check.
  // EXPECT is used since ASSERT cannot return from a function with a value, so after a failure the
  // caller gets a JSON null.
  base::json callJSON(const std::string& fn, const base::json& args) {
    auto line = pool_.call(app_, fn, args);
    EXPECT_TRUE(line) << (line ? "" : line.error().message());
    if (!line) return nullptr;
    auto j = base::parseJSON(*line);
    EXPECT_TRUE(j) << *line;
    return j ? *j : base::json(nullptr);
  }

  // Asks the Python process itself, starting one if none runs. Two equal answers mean the process
  // was kept, two different ones that it was replaced. A test that swaps main.py must define pid
  // again to use this.
  pid_t pid() { return callJSON("pid", nullptr)["result"].get<pid_t>(); }

  // The order of the members matters: pool_ takes its path from tmp_, so tmp_ must be built first.
  // Being declared last, pool_ is also destroyed first, so its processes end before their folder
  // goes.
  TempDir tmp_;
  std::string appDir_;
  App app_;
  PyPool pool_{tmp_.path() + "/pyrt"};
};

TEST_F(PyPoolTest, AnswersKeepTheirShape) {
  auto line = pool_.call(app_, "add", {{"x", 2}});
  ASSERT_TRUE(line) << line.error().message();
  // Compared as text up to the time, which varies, so the order of the keys is fixed as well.
  // print("hi") wrote a line break, but the answer holds "hi" without it.
  EXPECT_THAT(*line, StartsWith(R"({"ok": true, "result": 3, "stdout": "hi", "ms": )"));
  auto j = base::parseJSON(*line);
  ASSERT_TRUE(j);
  EXPECT_TRUE((*j)["ms"].is_number_integer());
  // The four are ok, result, stdout and ms: a good answer carries no empty error or traceback.
  EXPECT_EQ(j->size(), 4u);

  // _ping is answered though main.py defines no such function, and its line has neither stdout nor
  // ms.
  auto ping = pool_.call(app_, "_ping", nullptr);
  ASSERT_TRUE(ping);
  EXPECT_EQ(*ping, R"({"ok": true, "result": "pong"})");
}

TEST_F(PyPoolTest, CallsAndErrors) {
  struct Case {
    const char* name;
    const char* function;
    base::json args;
    bool ok;
    base::json result;      // when ok
    std::string error;      // when not ok: the start of the error
    bool traceback = false;
  };
  // The rows run in order against one process, so the last one shows that it outlived all the
  // errors above it, sys.exit included. In the args, {{"x", 1}} is an object with one key, while
  // the inner {1, "two", nullptr} is an array of three.
  const Case cases[] = {
      {"no parameter: called without args", "noargs", {{"x", 1}}, true, "called without args", ""},
      {"null args arrive as {}", "echo", nullptr, true, base::json::object(), ""},
      {"args pass through", "echo", {{"a", {1, "two", nullptr}}}, true, {{"a", {1, "two", nullptr}}}, ""},
      {"a set is no JSON", "aset", nullptr, false, nullptr,
       "TypeError: Object of type set is not JSON serializable", true},
      {"NaN is no JSON", "nan", nullptr, false, nullptr, "ValueError: Out of range float values", true},
      {"a Python error", "boom", nullptr, false, nullptr, "ValueError: no good", true},
      {"sys.exit stays inside the call", "leave", nullptr, false, nullptr, "SystemExit: 3", true},
      {"a missing function names the others", "nope", nullptr, false, nullptr,
       "AttributeError: main.py defines no function 'nope'. It defines: add, aset, big, boom, echo, "
       "escape, files, leave, nan, noargs, noisy, pid, sleepy, sql",
       true},
      {"a path out of the folder", "escape", nullptr, false, nullptr,
       "ValueError: path escapes the plugin directory: ../other", true},
      {"the process lives on after errors", "add", {{"x", 41}}, true, 42, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::json j = callJSON(c.function, c.args);
    ASSERT_TRUE(j.is_object());
    EXPECT_EQ(j["ok"], c.ok) << j.dump();
    if (c.ok) {
      EXPECT_EQ(j["result"], c.result);
    } else {
      // value() gives an empty text when the key is missing, so a lost error shows up as a failed
      // match.
      EXPECT_THAT(j.value("error", ""), StartsWith(c.error));
      // A start alone would also accept further names after "sql", so the list of functions is
      // compared to its end.
      if (c.error.find("defines no function") != std::string::npos) {
        EXPECT_EQ(j["error"], c.error);
      }
      EXPECT_EQ(j.contains("traceback"), c.traceback);
      EXPECT_FALSE(j.contains("result"));
    }
    EXPECT_TRUE(j.contains("ms"));
  }
  // A Python error's traceback starts at the app's code, not the dispatcher's.
  base::json j = callJSON("boom", nullptr);
  EXPECT_THAT(j["traceback"].get<std::string>(), HasSubstr("main.py"));
  EXPECT_THAT(j["traceback"].get<std::string>(), ::testing::Not(HasSubstr("ostrel_host.py")));
}

TEST_F(PyPoolTest, PrivateAndSpecialNamesAreNoFunctions) {
  // __delattr__ and __init__ can be looked up on every Python module object, so a plain attribute
  // lookup would find something callable. The expected text also shows that _hidden is left out of
  // the list of names.
  writeMain("def visible(a):\n    return 1\ndef _hidden(a):\n    return 2\n");
  for (const char* name : {"_hidden", "__delattr__", "__init__"}) {
    SCOPED_TRACE(name);
    base::json j = callJSON(name, {{"x", 1}});
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(j["error"], std::string("AttributeError: main.py defines no function '") + name +
                              "'. It defines: visible");
  }
  EXPECT_EQ(callJSON("visible", nullptr)["result"], 1);
}

TEST_F(PyPoolTest, TheRunnerAnswersAnyUnreadableLineAndLives) {
  callJSON("echo", nullptr);  // puts the runner's files in place
  // Correct JSON, but nested 100000 deep, which is more than Python's parser will recurse into. It
  // fails in another way than the plain syntax error on the second line, and the runner has to
  // outlive both.
  std::string deep = "{\"function\":\"echo\",\"args\":" + std::string(100000, '[') +
                     std::string(100000, ']') + "}";
  base::RunOptions o;
  // Starts the runner without the pool, so that raw lines can be sent which pool_.call would not
  // produce. Standard error is kept apart, as every line of the output is parsed as an answer
  // below.
  o.spawn.argv = {"python3", tmp_.path() + "/pyrt/runner.py", app_.id, app_.dir, "main.py"};
  o.spawn.stderrTo = base::StderrTo::separate;
  o.input = deep + "\n{nope\n{\"function\":\"echo\",\"args\":{\"a\":1}}\n";
  o.timeout = std::chrono::seconds(30);
  auto r = base::runProcess(o);
  ASSERT_TRUE(r) << r.error().message();
  std::vector<base::json> answers;
  // The output ends in a line break, so the split can leave an empty last piece.
  for (const auto& line : base::split(r->output, "\n")) {
    if (line.empty()) continue;
    auto j = base::parseJSON(line);
    ASSERT_TRUE(j) << line;
    answers.push_back(*j);
  }
  // One answer for each line sent, in the same order. The good third line shows that reading went
  // on at the right place after the two bad ones.
  ASSERT_EQ(answers.size(), 3u) << r->output;
  EXPECT_EQ(answers[0]["ok"], false);
  EXPECT_THAT(answers[0]["error"].get<std::string>(), StartsWith("bad request: "));
  EXPECT_THAT(answers[1]["error"].get<std::string>(), StartsWith("bad request: "));
  EXPECT_EQ(answers[2]["result"], base::json({{"a", 1}}));
}

TEST_F(PyPoolTest, OstrelModuleInsideACall) {
  // The text has a letter outside ASCII and a line break, and is checked twice: as Python reads it
  // back, and as bytes on disk.
  base::json j = callJSON("files", {{"text", "héllo\nworld"}});
  ASSERT_EQ(j["ok"], true) << j.dump();
  EXPECT_EQ(j["result"]["id"], "notes-app");
  EXPECT_EQ(j["result"]["read"], "héllo\nworld");
  EXPECT_EQ(j["result"]["missing"], "dflt");
  EXPECT_EQ(j["result"]["exists"], true);
  // The script accepts the folder's plain path or its resolved one, since the temporary folder may
  // itself be reached through a link.
  EXPECT_EQ(j["result"]["inside"], true);
  EXPECT_EQ(j["result"]["data"], true);
  // ostrel.log joins its arguments with a space, as print does, and what it writes becomes part of
  // the call's stdout.
  EXPECT_EQ(j["stdout"], "writing 2");
  EXPECT_EQ(tessary::testing::readAll(appDir_ + "/notes/a.txt"), "héllo\nworld");

  // The first call's result is not looked at; its row matters. The second call must find "ann"
  // next to its own "bo", which shows that the committed row outlasts the call.
  callJSON("sql", {{"name", "ann"}});
  j = callJSON("sql", {{"name", "bo"}});
  EXPECT_EQ(j["result"], base::json({"ann", "bo"}));
  EXPECT_TRUE(base::fileExists(appDir_ + "/data/plugin.db"));
}

// The app's folder moved away while a call runs (a delete or a link change
// while another process of the program, an agent's, calls the app): the
// app's writes fail, and its folder is not made again around them.
TEST_F(PyPoolTest, WritesAfterTheAppsFolderMovedAwayNeverMakeItAgain) {
  // The function reports that it runs, waits for the go file, then tries three ways that could
  // create the folder anew. Each that raises OSError adds its name, so the full list means all
  // three failed.
  writeMain(R"PY(
import os, time
import ostrel

def later(a):
    open(a["started"], "w").close()
    while not os.path.exists(a["go"]):
        time.sleep(0.005)
    failed = []
    for name, write in (("write", lambda: ostrel.write("data", "new", "x.txt", text="x")),
                        ("data", lambda: ostrel.data),
                        ("db", lambda: ostrel.db().close())):
        try:
            write()
        except OSError:
            failed.append(name)
    return failed
)PY");
  // Both markers lie outside the app's folder, so they keep their paths when it is renamed.
  const std::string started = tmp_.path() + "/started", go = tmp_.path() + "/go";
  base::Result<std::string> line = base::fail("no answer");
  std::thread caller([&] { line = pool_.call(app_, "later", {{"started", started}, {"go", go}}); });
  // Only EXPECT until the join: an ASSERT would return from the test with the thread still
  // joinable, and its destructor would end the whole program. The result of the rename is kept and
  // checked after the join for the same reason.
  EXPECT_TRUE(eventually([&] { return base::fileExists(started); }));
  const std::string away = appDir_ + "-away";
  int moved = ::rename(appDir_.c_str(), away.c_str());
  // Written only after the rename, so that all the writes in the script meet the missing folder.
  tessary::testing::writeAll(go, "");
  caller.join();
  ASSERT_EQ(moved, 0);
  ASSERT_TRUE(line) << line.error().message();
  auto j = base::parseJSON(*line);
  ASSERT_TRUE(j) << *line;
  EXPECT_EQ((*j)["result"], base::json({"write", "data", "db"})) << *line;
  EXPECT_FALSE(std::filesystem::exists(appDir_));
}

TEST_F(PyPoolTest, LongAnswerLinesArriveWhole) {
  // Longer than the 1 MiB read size, twice in a row on one pipe.
  for (int n : {3 << 20, 5}) {
    // The first answer carries 3145728 characters and so needs several reads. Bytes of it left
    // behind in a buffer would spoil the short answer of 5 that follows.
    base::json j = callJSON("big", {{"n", n}});
    ASSERT_EQ(j["ok"], true);
    EXPECT_EQ(j["result"].get<std::string>().size(), static_cast<size_t>(n));
  }
}

TEST_F(PyPoolTest, AnEditedMainRunsInTheSameProcess) {
  // The two versions differ in one digit only, so their sizes are equal and cannot give the edit
  // away.
  writeMain("def v(a):\n    return 1\ndef pid(a):\n    import os\n    return os.getpid()\n");
  EXPECT_EQ(callJSON("v", nullptr)["result"], 1);
  pid_t before = pid();
  // Same size, written within the same clock tick as likely as not.
  writeMain("def v(a):\n    return 2\ndef pid(a):\n    import os\n    return os.getpid()\n");
  EXPECT_EQ(callJSON("v", nullptr)["result"], 2);
  // The new code was loaded into the running process; a restart would also have answered 2, but
  // with another pid.
  EXPECT_EQ(pid(), before);
  // No compiled files are left in the app's folder.
  EXPECT_FALSE(base::fileExists(appDir_ + "/__pycache__"));
}

TEST_F(PyPoolTest, EntryInASubfolderAndAMissingEntry) {
  ASSERT_TRUE(base::makeDirs(appDir_ + "/py"));
  writeMain("def where(a):\n    return 'sub'\n", "py/backend.py");
  app_.python = "py/backend.py";
  EXPECT_EQ(callJSON("where", nullptr)["result"], "sub");

  // With python unset, the pool looks for main.py, as the error below names it. A missing entry is
  // an answer from Python, not a pool error, so the line itself must be there.
  App other = app_;
  other.id = "empty-app";
  other.dir = tmp_.path() + "/apps/empty-app";
  other.python.reset();
  ASSERT_TRUE(base::makeDirs(other.dir));
  auto line = pool_.call(other, "x", nullptr);
  ASSERT_TRUE(line);
  auto j = base::parseJSON(*line);
  EXPECT_EQ((*j)["error"],
            "FileNotFoundError: this plugin has no main.py — write one before calling into it");
}

TEST_F(PyPoolTest, TheAppsOwnComponentsWinOverOnesLoadedFromElsewhere) {
  // Makes a package of the same name in any folder; WHO tells which of them was imported.
  auto component = [](const std::string& dir, const std::string& who) {
    ASSERT_TRUE(base::makeDirs(dir + "/_components"));
    tessary::testing::writeAll(dir + "/_components/__init__.py", "");
    tessary::testing::writeAll(dir + "/_components/lib.py", "WHO = '" + who + "'\n");
  };
  component(appDir_, "mine");
  const std::string other = tmp_.path() + "/elsewhere";
  component(other, "theirs");
  writeMain(R"PY(
import sys
def which(a):
    import _components.lib
    return _components.lib.WHO
def foreign(a):
    sys.path.insert(0, a["other"])
    for name in [n for n in sys.modules if n.startswith("_components")]:
        del sys.modules[name]
    import _components.lib
    return _components.lib.WHO
)PY");
  // The order of the three calls is the test. The first loads the app's own package; foreign then
  // puts another folder first on sys.path and forgets the loaded modules, so its import finds
  // "theirs". Both changes stay behind in the process, and the last call must not see them.
  EXPECT_EQ(callJSON("which", nullptr)["result"], "mine");
  EXPECT_EQ(callJSON("foreign", {{"other", other}})["result"], "theirs");
  // Dropped before the next call runs, with the app's folder first again.
  EXPECT_EQ(callJSON("which", nullptr)["result"], "mine");
}

TEST_F(PyPoolTest, AProcessKilledFromOutside) {
  pid_t first = pid();
  // Holds on to the process object, so that its end can be watched after the kill.
  auto proc = pool_.get(app_);
  ASSERT_TRUE(proc);
  ASSERT_EQ((*proc)->pid(), first);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  // Waits until the pool itself has noticed the end; the message expected below is the one for a
  // process known to have exited.
  ASSERT_TRUE(eventually([&] { return (*proc)->dead(); }));

  // The call that meets the dead process gets an error rather than a silent second try. Only the
  // next one, in pid(), starts a new process.
  auto line = pool_.call(app_, "pid", nullptr);
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().message(), "the app's Python process had exited — try again");
  EXPECT_NE(pid(), first);
}

TEST_F(PyPoolTest, TimeLimitStopsTheProcess) {
  // Starts the process under the normal limit, so the 300 ms apply to the sleeping call alone.
  pid_t first = pid();
  pool_.setCallLimit(std::chrono::milliseconds(300));
  auto line = pool_.call(app_, "sleepy", {{"s", 60}});
  ASSERT_FALSE(line);
  // The text speaks of 3 minutes though the limit is 300 ms here, so it does not follow
  // setCallLimit.
  EXPECT_EQ(line.error().message(), "the Python call took more than 3 minutes; its process was stopped");
  // Put back first, as pid() has to start a new process and may need longer than 300 ms.
  pool_.setCallLimit(kPyCallLimit);
  EXPECT_NE(pid(), first);
}

TEST_F(PyPoolTest, AQuickCallNeedsARunningFreeProcessAndHandsOnASlowAnswer) {
  // What must not be waited for (no process, a busy one) is refused within
  // kWait; an answer is awaited up to kAnswer, which a busy machine needs.
  constexpr auto kWait = std::chrono::milliseconds(50);
  constexpr auto kAnswer = std::chrono::seconds(10);
  // No process yet: the quick form starts none.
  auto none = pool_.tryCall(app_, "add", {{"x", 1}}, kWait);
  // A quick call has three outcomes: done holds the result, rest holds the wait still to be made,
  // or both are empty and the call was refused.
  EXPECT_FALSE(none.done);
  EXPECT_FALSE(none.rest);

  pid_t first = pid();
  auto quick = pool_.tryCall(app_, "add", {{"x", 1}}, kAnswer);
  ASSERT_TRUE(quick.done);
  // done is an optional around a Result, so one star reaches the Result and two reach the answer
  // line.
  ASSERT_TRUE(*quick.done) << quick.done->error().message();
  EXPECT_THAT(**quick.done, StartsWith(R"({"ok": true, "result": 2)"));

  // An answer that takes longer than the wait: the rest of it is handed on,
  // holding the process, so another call cannot slip in between.
  auto slow = pool_.tryCall(app_, "sleepy", {{"s", 0.3}}, std::chrono::microseconds(100));
  // The function sleeps 0.3 s against a wait of 100 microseconds, so the answer cannot be there
  // yet.
  ASSERT_FALSE(slow.done);
  ASSERT_TRUE(slow.rest);
  auto busy = pool_.tryCall(app_, "add", {{"x", 1}}, kWait);
  EXPECT_FALSE(busy.done);
  EXPECT_FALSE(busy.rest);
  // Run on another thread on purpose: the rest may be awaited elsewhere than where the call was
  // made.
  auto rest = std::async(std::launch::async, [&] { return slow.rest(); });
  auto answer = rest.get();
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_THAT(*answer, StartsWith(R"({"ok": true)"));
  slow.rest = nullptr;  // releases the process
  // An ordinary call gets through again, and the same pid shows that the process was freed, not
  // replaced.
  EXPECT_EQ(pid(), first);

  // A handed-on wait that is dropped unrun frees the process as well.
  auto dropped = pool_.tryCall(app_, "sleepy", {{"s", 0.1}}, std::chrono::microseconds(100));
  ASSERT_TRUE(dropped.rest);
  // Assigning an empty value destroys rest without running it. The sleeping call still answers
  // "woke" later, and that line must not be taken for the answer to the next call, which has to be
  // 5 + 1 = 6.
  dropped = {};
  auto after = pool_.call(app_, "add", {{"x", 5}});
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_THAT(*after, HasSubstr(R"("result": 6)"));
}

TEST_F(PyPoolTest, OneAppsCallsTakeTurnsAndEachGetsItsOwnAnswer) {
  constexpr int kThreads = 8, kCalls = 25;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        // Unique for each call: thread 3 in round 7 sends 3007, and rounds stay below 1000. An
        // answer handed to the wrong caller is therefore noticed.
        int want = t * 1000 + i;
        auto line = pool_.call(app_, "echo", {{"v", want}});
        // A call without a line becomes a failed Result, so it is counted as wrong too.
        auto j = line ? base::parseJSON(*line) : base::Result<base::json>(base::fail("no line"));
        if (!j || (*j)["result"]["v"] != want) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(PyPoolTest, TwoAppsRunSideBySide) {
  // Each waits for the other's marker: only calls that run at the same
  // time in two processes both see theirs.
  const std::string meet = R"PY(
import os, time
def meet(a):
    open(a["mine"], "w").close()
    until = time.time() + 60
    while not os.path.exists(a["theirs"]):
        if time.time() > until:
            return False
        time.sleep(0.01)
    return True
)PY";
  writeMain(meet);
  App b = app_;
  b.id = "other-app";
  b.dir = tmp_.path() + "/apps/other-app";
  ASSERT_TRUE(base::makeDirs(b.dir));
  ASSERT_TRUE(base::writeFileAtomic(b.dir + "/main.py", meet, 0644));
  // The markers lie outside both app folders and are passed crosswise below: one app's "mine" is
  // the other's "theirs". Were the calls run one after the other, the first would give up after 60
  // s and return False.
  std::string ma = tmp_.file("a.mark"), mb = tmp_.file("b.mark");
  base::Result<std::string> ra, rb;
  std::thread ta([&] { ra = pool_.call(app_, "meet", {{"mine", ma}, {"theirs", mb}}); });
  std::thread tb([&] { rb = pool_.call(b, "meet", {{"mine", mb}, {"theirs", ma}}); });
  ta.join();
  tb.join();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ((*base::parseJSON(*ra))["result"], true);
  EXPECT_EQ((*base::parseJSON(*rb))["result"], true);
}

// Two pools on one runtime folder stand for two processes of the program
// (the desk and an agent's MCP server): each runs its own Python process on
// the same app folder.
TEST_F(PyPoolTest, TwoProcessesOfOneAppTakeTurnsWithItsData) {
  // The pause sits between reading and writing. Without turns, two processes would read the same
  // list and the later write would drop the other's item.
  writeMain(R"PY(
import json, time
import ostrel
def add(a):
    items = json.loads(ostrel.read("data", "tasks.json", default="[]"))
    time.sleep(0.002)  # a read-change-write that takes a while
    items.append(a["item"])
    ostrel.write("data", "tasks.json", text=json.dumps(items))
    return len(items)
)PY");
  // The second reaches the folder through a link: still the same app's data.
  App linked = app_;
  linked.dir = tmp_.path() + "/linked-app";
  ASSERT_EQ(::symlink(appDir_.c_str(), linked.dir.c_str()), 0);
  // A second pool, and so a second Python process. Turns kept inside one pool could not protect
  // the file from it.
  PyPool other(tmp_.path() + "/pyrt");
  constexpr int kThreads = 2, kCalls = 40;
  std::atomic<int> failed{0};
  std::mutex mu;
  std::string firstFailure;
  std::vector<std::thread> threads;
  // Four threads: even ones use pool_ and the real path, odd ones the other pool and the link.
  // That gives rivals both within a pool and between the pools.
  for (int t = 0; t < 2 * kThreads; ++t) {
    threads.emplace_back([&, t] {
      PyPool& pool = t % 2 ? other : pool_;
      const App& app = t % 2 ? linked : app_;
      for (int i = 0; i < kCalls; ++i) {
        auto line = pool.call(app, "add", {{"item", t * 1000 + i}});
        auto j = line ? base::parseJSON(*line) : base::Result<base::json>(base::fail(line.error()));
        if (!j || (*j)["ok"] != true) {
          std::lock_guard lock(mu);
          // Only the first failure's text is kept. The count is atomic, but the string needs the
          // lock.
          if (failed++ == 0) firstFailure = line ? *line : line.error().message();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0) << firstFailure;
  auto items = base::parseJSON(tessary::testing::readAll(appDir_ + "/data/tasks.json"));
  ASSERT_TRUE(items);
  std::set<int> seen;
  for (const auto& v : *items) seen.insert(v.get<int>());
  // 4 threads with 40 calls each make 160 items. The set then shows that they are 160 different
  // ones, so none was added twice.
  EXPECT_EQ(items->size(), size_t{2 * kThreads * kCalls}) << "no addition is lost";
  EXPECT_EQ(seen.size(), items->size());
}

TEST_F(PyPoolTest, WhileAnotherProcessCallsTheAppACallWaitsAndCanBeStopped) {
  // The mark exists exactly while hold is at work, since hold removes it before returning. So
  // inside answers true only if it runs during hold. The 60 s limit ends hold even if the go file
  // never comes.
  writeMain(R"PY(
import os, time
def hold(a):
    open(a["mark"], "w").close()
    until = time.time() + 60
    while not os.path.exists(a["go"]) and time.time() < until:
        time.sleep(0.005)
    os.remove(a["mark"])
    return "held"
def inside(a):
    return os.path.exists(a["mark"])
)PY");
  const std::string mark = tmp_.file("mark"), go = tmp_.file("go");
  const base::json args = {{"mark", mark}, {"go", go}};
  // Together with pool_ these make three Python processes for one app. The third is held by
  // pointer so that it can be destroyed in the middle of the test.
  PyPool other(tmp_.path() + "/pyrt");
  auto third = std::make_unique<PyPool>(tmp_.path() + "/pyrt");
  ASSERT_TRUE(other.call(app_, "inside", args));  // its process runs and is free
  ASSERT_TRUE(third->call(app_, "inside", args));

  base::Result<std::string> held;
  std::thread holder([&] { held = pool_.call(app_, "hold", args); });
  ASSERT_TRUE(eventually([&] { return base::fileExists(mark); }));
  // The quick form does not wait for another process's call.
  auto quick = other.tryCall(app_, "inside", args, std::chrono::milliseconds(50));
  // The other pool's process is running and free, so this refusal comes from the call in pool_
  // alone.
  EXPECT_FALSE(quick.done);
  EXPECT_FALSE(quick.rest);
  base::Result<std::string> waited;
  std::thread waiter([&] { waited = other.call(app_, "inside", args); });

  // A call waiting there ends when its pool goes, not when the other call
  // does: the pool's end waits for it.
  std::optional<base::Result<std::string>> stopped;
  third->callInBackground(app_, "inside", args, [&](base::Result<std::string> r) { stopped = std::move(r); });
  // Destroying the pool ends the waiting call and waits for its callback, which writes to stopped.
  // After this line stopped can be read without a lock.
  third.reset();
  EXPECT_TRUE(base::fileExists(mark)) << "the first call still runs";

  tessary::testing::writeAll(go, "");
  holder.join();
  waiter.join();
  ASSERT_TRUE(held) << held.error().message();
  ASSERT_TRUE(waited) << waited.error().message();
  EXPECT_EQ((*base::parseJSON(*waited))["result"], false) << "it ran only after the other call";
  ASSERT_TRUE(stopped.has_value());
  // The stopped call hands on an error; it never got its turn.
  EXPECT_FALSE(*stopped);
}

// A reader outside the call (the desk, an agent's tool, another process)
// sees the old text or the new, never a cut one.
TEST_F(PyPoolTest, AFileTheAppWritesIsNeverSeenCut) {
  // Even rounds write only "b", odd ones only "a", so any mix of letters or short text shows a cut
  // write.
  writeMain(R"PY(
import ostrel
def churn(a):
    for i in range(a["n"]):
        ostrel.write("data", "big.txt", text=("a" if i % 2 else "b") * a["size"])
    return a["n"]
)PY");
  constexpr int kSize = 1 << 20;
  const std::string file = appDir_ + "/data/big.txt";
  const std::string a(kSize, 'a'), b(kSize, 'b');
  ASSERT_TRUE(base::makeDirs(appDir_ + "/data"));
  // The first text is already one of the two whole ones, so the reader can start before the first
  // write. The mode is set again with chmod because the umask may take bits away when a file is
  // created.
  ASSERT_TRUE(base::writeFile(file, a, 0640));
  ::chmod(file.c_str(), 0640);
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, cut{0};
  std::thread reader([&] {
    while (!done) {
      auto text = base::readFile(file);
      ++reads;
      // A file that cannot be read counts as cut as well: it must not vanish between two versions
      // either.
      if (!text || (*text != a && *text != b)) ++cut;
    }
  });
  // Until the reader has read during writes often enough.
  for (int round = 0; round < 100 && (round < 2 || reads < 50); ++round) {
    auto j = callJSON("churn", {{"n", 20}, {"size", kSize}});
    ASSERT_EQ(j["result"], 20) << j.dump();
  }
  done = true;
  reader.join();
  EXPECT_GE(reads.load(), 50);
  EXPECT_EQ(cut.load(), 0);
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "the file keeps its mode";
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(appDir_ + "/data")) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_THAT(names, ::testing::ElementsAre("big.txt")) << "no file of the writing is left";
}

TEST_F(PyPoolTest, CloseAppEndsAWaitingCallAndTheNextStartsFresh) {
  pid_t first = pid();
  std::string mark = tmp_.file("started");
  // The usual functions stay, as pid() is needed again at the end. hold sleeps for 60 s, so a
  // quick join below can only come from closeApp.
  writeMain(std::string(kMain) + "\ndef hold(a):\n    open(a['mark'], 'w').close()\n    time.sleep(60)\n");
  base::Result<std::string> held;
  std::thread t([&] { held = pool_.call(app_, "hold", {{"mark", mark}}); });
  ASSERT_TRUE(eventually([&] { return base::fileExists(mark); }));
  // Called from this thread while the other one waits inside call: closing does not wait for the
  // running call to finish.
  pool_.closeApp(app_.id);
  t.join();
  ASSERT_FALSE(held);
  // The part in brackets varies, so only the text on both sides of it is compared.
  EXPECT_THAT(held.error().message(), StartsWith("python answered nothing ("));
  EXPECT_THAT(held.error().message(), HasSubstr(") — see the hub log"));
  EXPECT_NE(pid(), first);
}

TEST_F(PyPoolTest, ABackgroundCallAnswersAndEndsBeforeItsPoolIsGone) {
  std::promise<base::Result<std::string>> answered;
  // The callback runs on another thread; the promise carries the result over, and get() waits for
  // it.
  pool_.callInBackground(app_, "add", {{"x", 1}},
                         [&](base::Result<std::string> r) { answered.set_value(std::move(r)); });
  auto quick = answered.get_future().get();
  ASSERT_TRUE(quick) << quick.error().message();
  EXPECT_EQ((*base::parseJSON(*quick))["result"], 2);

  // One still waiting when its pool goes: the process is stopped, the call
  // hands on its error, and its thread has ended once the pool is gone.
  std::string mark = tmp_.file("started");
  writeMain(std::string(kMain) + "\ndef hold(a):\n    open(a['mark'], 'w').close()\n    time.sleep(60)\n");
  std::atomic<int> done{0};
  std::optional<base::Result<std::string>> held;
  {
    PyPool pool(tmp_.path() + "/pyrt");
    pool.callInBackground(app_, "hold", {{"mark", mark}}, [&](base::Result<std::string> r) {
      held = std::move(r);
      ++done;
    });
    ASSERT_TRUE(eventually([&] { return base::fileExists(mark); }));
    // Still zero: the function runs, but no result has been handed on yet.
    EXPECT_EQ(done, 0);
  }
  // Checked without waiting, as the pool's destructor returns only after the callback has run.
  // Exactly 1 also rules out a second report.
  EXPECT_EQ(done, 1);
  ASSERT_TRUE(held.has_value());
  ASSERT_FALSE(*held);
  EXPECT_THAT(held->error().message(), StartsWith("python answered nothing ("));
}

TEST_F(PyPoolTest, StandardErrorGoesToTheLog) {
  // Drops what was logged before, so that only this test's lines are searched.
  LogCapture::get().take();
  // One line of 1048676 bytes: 1048576 are logged and the other 100 are only counted.
  base::json j = callJSON("noisy", {{"n", (1 << 20) + 100}});
  EXPECT_EQ(j["result"], "done");
  EXPECT_FALSE(j.contains("stdout")) << "a top-level print is no call's output";
  // Closing joins the reader, so everything the process wrote is logged.
  pool_.closeApp(app_.id);
  auto lines = LogCapture::get().take();
  auto has = [&](const std::string& want) {
    return std::find(lines.begin(), lines.end(), want) != lines.end();
  };
  EXPECT_TRUE(has("notes-app/py hello at import"));
  EXPECT_TRUE(has("notes-app/py runner up for notes-app (" + appDir_ + ")"));
  EXPECT_TRUE(has("notes-app/py exited"));
  bool started = false, cut = false;
  // The size is the prefix, 1048576 letters and the suffix. The suffix is measured from the text
  // itself, because its "…" takes three bytes in UTF-8.
  for (const auto& l : lines) {
    started |= l.starts_with("notes-app/py started (") && l.ends_with(")");
    cut |= l.starts_with("notes-app/py eeee") && l.ends_with("… (100 more bytes)") &&
           l.size() == std::string("notes-app/py ").size() + (1 << 20) + std::string(" … (100 more bytes)").size();
  }
  EXPECT_TRUE(started);
  EXPECT_TRUE(cut) << "a line over 1 MiB is logged cut, and the process does not stall";
}

TEST_F(PyPoolTest, KeysOnStandardErrorAreMasked) {
  // The key is written at import, so it reaches standard error before f answers. The log must show
  // [hidden] in place of the whole key, prefix included.
  writeMain("import sys\nsys.stderr.write('using ghp_' + 'a' * 36 + '\\n')\n"
            "def f(a):\n    return 1\n");
  LogCapture::get().take();
  EXPECT_EQ(callJSON("f", nullptr)["result"], 1);
  // Closed before the log is taken, so that the line has surely arrived.
  pool_.closeApp(app_.id);
  auto lines = LogCapture::get().take();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "notes-app/py using [hidden]"), lines.end());
  // No line may hold the prefix, which also catches a key that was logged a second time in another
  // form.
  for (const auto& l : lines) EXPECT_EQ(l.find("ghp_"), std::string::npos) << l;
}

TEST_F(PyPoolTest, RuntimeFilesArePutBack) {
  // prepare() puts the files in place by itself; no call is needed for it.
  ASSERT_TRUE(pool_.prepare());
  const std::string dir = tmp_.path() + "/pyrt";
  for (const char* name : {"runner.py", "ostrel_host.py", "ostrel.py"}) {
    struct stat st{};
    ASSERT_EQ(::stat((dir + "/" + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0644u) << name;
  }
  std::string original = tessary::testing::readAll(dir + "/runner.py");
  tessary::testing::writeAll(dir + "/runner.py", "broken");
  // A new pool on the same folder finds the changed file and must write the original again, not
  // accept any file of that name.
  PyPool again(dir);
  ASSERT_TRUE(again.prepare());
  EXPECT_EQ(tessary::testing::readAll(dir + "/runner.py"), original);
}

TEST_F(PyPoolTest, CloseAllStopsEveryProcess) {
  pid_t first = pid();
  // kill with signal 0 sends nothing and only asks whether the pid exists. A process that ended
  // but was not reaped still exists, so the wait below covers both steps.
  pool_.closeAll();
  // Stopped, then reaped by the pool: the process is gone.
  EXPECT_TRUE(eventually([&] { return ::kill(first, 0) != 0; }));
  // closeAll ends the processes, not the pool: the next call starts a new one.
  EXPECT_NE(pid(), first);
}

}  // namespace
}  // namespace tessary::apphost
