// The Agent, the watches and the apps' agent sessions in the real program,
// with the stand-in agent as its coding agent.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/text/json.h"
#include "fakes/desk_program.h"
#include "test_support.h"

namespace tessary::talk {
namespace {

namespace fs = std::filesystem;
using base::json;
using testing::AskStream;
using testing::parsed;
using testing::Program;
using testing::readAll;
using testing::TempDir;
using testing::writeAll;

std::string fakeScenario(const TempDir& dir, json steps) {
  json s = {{"log", dir.file("agent.log")}, {"steps", std::move(steps)}};
  writeAll(dir.file("scenario.json"), base::toJSON(s));
  return dir.file("scenario.json");
}

// Keeps turns open on purpose: the script's first step waits for the file go_, so a turn stays
// running until the test writes that file, or for 60 seconds at most.
class AgentProgram : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(program_.start()); }
  // Posts an ask and returns the whole response at once, which suits asks that are refused. Turns
  // that have to be watched while they run go through AskStream instead.
  base::HttpResponse agent(const json& body) { return program_.post("/api/apps/agent", base::toJSON(body)); }

  TempDir dir_;
  // The members depend on their order: go_ is built from dir_, and program_ takes the scenario
  // that names go_. Moving program_ up would use the other two before they exist.
  std::string go_ = dir_.file("go");
  Program program_{dir_, fakeScenario(dir_, json::array({{{"wait_file", go_}, {"timeout", 60}},
                                                         {{"text", "Cleaned up the downloads."}}}))};
};

// A space with a capital letter, a prompt of only blanks and a space that is a number all get the
// same 400 and the same message.
TEST_F(AgentProgram, RefusesAnUnclearAsk) {
  for (const json& body : {json{{"space", "Bad"}, {"prompt", "tidy"}}, json{{"space", "lab"}, {"prompt", "  "}},
                           json{{"space", 3}, {"prompt", "tidy"}}}) {
    SCOPED_TRACE(body.dump());
    auto r = agent(body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(parsed(r), (json{{"ok", false}, {"error", "which space, and what should be done?"}}));
  }
}

// The key is the space, and an empty space counts as "_all": the first ask sends "" and the second
// "_all", yet the second is refused with 409. The space "lab" is another key and runs at the same
// time.
TEST_F(AgentProgram, ATurnStreamsIsRecordedAndHoldsItsKey) {
  AskStream first(program_, json{{"space", ""}, {"prompt", " tidy my downloads "}}, AskStream::Reader::stays,
                  "/api/apps/agent");
  // The start event shows that the turn holds its key. Without this wait the next ask could arrive
  // first and would not be refused.
  ASSERT_TRUE(first.waitFor("\"start\""));
  // The same key waits; another runs beside it.
  auto busy = agent(json{{"space", "_all"}, {"prompt", "and more"}});
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(parsed(busy)["error"], "this Agent is still working on the last ask: stop it, or wait until it finishes");
  AskStream other(program_, json{{"space", "lab"}, {"prompt", "hello"}}, AskStream::Reader::stays, "/api/apps/agent");
  ASSERT_TRUE(other.waitFor("\"start\""));
  EXPECT_TRUE(program_.waitForLog("desk: agent _all in this computer:"));
  // One file releases both open turns, since both follow the same script. It stays in place, so
  // the later turn passes its waiting step without a pause.
  writeAll(go_, "");
  auto a = first.finish();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.compacted, "0");
  ASSERT_FALSE(a.events.empty());
  EXPECT_EQ(a.events.front()["type"], "start");
  // The first and last events are checked rather than the whole list, so events in between may
  // vary.
  EXPECT_EQ(a.events.back()["type"], "done");
  EXPECT_EQ(other.finish().status, 200);

  // The next turn of the key resumes the kept session, after the first
  // one has been recorded.
  AskStream second(program_, json{{"space", "_all"}, {"prompt", "thanks"}}, AskStream::Reader::stays,
                   "/api/apps/agent");
  EXPECT_EQ(second.finish().status, 200);
  // The turn asked with an empty space is kept under _all, the same folder the later "_all" ask
  // uses.
  std::string folder = dir_.file("data/desk-agent/_all");
  std::string session = readAll(folder + "/session");
  EXPECT_FALSE(session.empty());
  json chat = json::parse(readAll(folder + "/chat.json"));
  // At least two entries, because the second turn may have added its own. The first two must be
  // the first turn's question and answer, with the blanks around the prompt trimmed.
  ASSERT_GE(chat.size(), 2u) << chat;
  EXPECT_EQ(chat[0], (json{{"role", "user"}, {"text", "tidy my downloads"}}));
  EXPECT_EQ(chat[1], (json{{"role", "ai"}, {"text", "Cleaned up the downloads."}}));
  EXPECT_TRUE(fs::exists(dir_.file("data/desk-agent/lab/chat.json")));

  auto starts = testing::agentLog(dir_.file("agent.log"), "start");
  // Three starts: the first turn, the one in lab and the follow-up. The ask refused with 409 never
  // started an agent. The first turn is at index 0 because its start was awaited before lab was
  // asked.
  ASSERT_EQ(starts.size(), 3u);
  std::string firstPrompt = starts[0].value("prompt", "");
  EXPECT_NE(firstPrompt.find("This chat is the whole computer's Agent."), std::string::npos) << firstPrompt;
  EXPECT_NE(firstPrompt.find("The person asks:\n\ntidy my downloads"), std::string::npos);
  std::string resumed = base::toJSON(starts[2]["argv"]);
  // The start of the kept session id must be among the arguments of the third run, which shows
  // that the chat was resumed and not begun anew.
  EXPECT_NE(resumed.find(session.substr(0, 8)), std::string::npos) << resumed;
  // A resumed turn sends the bare words. The introduction and the "The person asks:" heading
  // checked above belong to the first prompt of a chat.
  EXPECT_EQ(starts[2].value("prompt", ""), "thanks");
}

// go_ is not written here, so the turn would sit in its waiting step. What ends it early is the
// build_stop call, which finds the turn by kind "agent" and the space as its id.
TEST_F(AgentProgram, StopEndsATurn) {
  AskStream turn(program_, json{{"space", "lab"}, {"prompt", "wait"}}, AskStream::Reader::stays, "/api/apps/agent");
  // The turn must be running before its state is asked for, or "running" could still be false.
  ASSERT_TRUE(turn.waitFor("\"start\""));
  auto state = parsed(program_.post("/api/apps/build_state", R"({"kind":"agent","id":"lab"})"));
  EXPECT_EQ(state["running"], true);
  auto stopped = parsed(program_.post("/api/apps/build_stop", R"({"kind":"agent","id":"lab"})"));
  EXPECT_EQ(stopped["stopped"], true);
  auto a = turn.finish();
  EXPECT_EQ(a.status, 200);
  ASSERT_FALSE(a.events.empty());
  // A stopped turn closes its stream in the ordinary way, with status 200 and a final done event,
  // so a reader needs no second way to notice the end.
  EXPECT_EQ(a.events.back()["type"], "done");
}

// Has no agent script, as watches run a command and not an agent. The tests start the program
// themselves, which leaves room to put files in place first.
class WatchesProgram : public ::testing::Test {
 protected:
  TempDir dir_;
  Program program_{dir_, ""};
};

// With no watches file the list is an empty array, not an error. Cancelling an unknown id is
// answered with ok false and a message, while a body that is not JSON gets a 400.
TEST_F(WatchesProgram, AFreshHomeListsNoneAndASeededWatchEndsAfterARestart) {
  ASSERT_TRUE(program_.start());
  auto list = program_.post("/api/apps/watches", "{}");
  EXPECT_EQ(parsed(list), (json{{"ok", true}, {"watches", json::array()}}));
  EXPECT_EQ(parsed(program_.post("/api/apps/watches", R"({"op":"cancel","id":"w0"})")),
            (json{{"ok", false}, {"error", "no such watch"}}));
  EXPECT_EQ(program_.post("/api/apps/watches", "{").status, 400);
}

// The file has to be there before start(), since the program takes up kept watches as it starts.
// The started time lies far more than a day back, and still a passing check counts as done and is
// not given up.
TEST(WatchesResume, AWatchKeptInTheFileRunsAtTheNextStart) {
  TempDir dir;
  writeAll(dir.file("data/desk-watches.json"),
           R"([{"id":"w0123456789","app":"shop","thread":"t1","check":"true","note":"the import","every":1,)"
           R"("started":1700000000000,"ok":false}])");
  Program program(dir, "");
  ASSERT_TRUE(program.start());
  EXPECT_TRUE(program.waitForLog("desk: watch \"the import\" of shop is done"));
  json listed = parsed(program.post("/api/apps/watches", R"({"op":"list"})"));
  // A finished watch stays in the list with its result and its done time, so that a page can still
  // pick it up after the restart.
  ASSERT_EQ(listed["watches"].size(), 1u);
  EXPECT_EQ(listed["watches"][0]["ok"], true);
  EXPECT_TRUE(listed["watches"][0].contains("done"));
}

// An app with the two permissions and a Python function for its agent.
class AppAgentProgram : public ::testing::Test {
 protected:
  // The app folders are written before the program starts. "plain" lacks the python permission and
  // has no main.py, and is there for the refusal that depends on it.
  void SetUp() override {
    writeAll(dir_.file("apps/calc/plugin.json"), R"({"name":"Calc","permissions":["ai","python"]})");
    writeAll(dir_.file("apps/calc/index.html"), "<p>calc</p>");
    writeAll(dir_.file("apps/calc/main.py"), "def add(args):\n    return args['a'] + args['b']\n");
    writeAll(dir_.file("apps/plain/plugin.json"), R"({"name":"Plain","permissions":["ai"]})");
    writeAll(dir_.file("apps/plain/index.html"), "<p>plain</p>");
    ASSERT_TRUE(program_.start());
  }
  // Calls the app's bridge as its own page would: the app's name is the first part of the host,
  // and the Origin matches that host. If the request itself fails, the test is marked failed and
  // an empty response is returned, so callers can read it without checking.
  base::HttpResponse bridge(const std::string& app, const json& body) {
    std::string host = app + ".localhost:" + std::to_string(program_.deskPort());
    auto r = program_.request("POST", "/bridge/" + app + "/agent", host);
    r.headers.emplace_back("Origin", "http://" + host);
    r.body = base::toJSON(body);
    auto a = base::httpRequest(r);
    EXPECT_TRUE(a) << (a ? "" : a.error().message());
    return a ? *a : base::HttpResponse{};
  }

  TempDir dir_;
  Program program_{dir_, fakeScenario(dir_, json::array({{{"tool", "add"}, {"input", {{"a", 2}, {"b", 3}}}},
                                                         {{"text", "It is 5."}}}))};
};

// Each case is meant to have one thing wrong, so the error names that one. A tool runs the Python
// function of its own name unless "py" gives another, and the rule against a leading underscore
// covers both: "_x" as a name, and "ok" with py "_hidden".
TEST_F(AppAgentProgram, RefusesWhatItCannotRun) {
  const json addTool = {{"name", "add"}, {"description", "adds"}};
  struct Case {
    const char* name;
    std::string app;
    json body;
    int status;
    std::string error;
  } cases[] = {
      {"no python", "plain", {{"prompt", "x"}, {"tools", {addTool}}}, 403,
       "an agent session needs the \"ai\" and \"python\" permissions in plugin.json"},
      {"blank prompt", "calc", {{"prompt", " "}, {"tools", {addTool}}}, 400, "prompt is required"},
      {"bad name", "calc", {{"prompt", "x"}, {"tools", {{{"name", "1abc"}}}}}, 400,
       "tool name \"1abc\": letters, digits and _ only"},
      {"private", "calc", {{"prompt", "x"}, {"tools", {{{"name", "_x"}}}}}, 400,
       "tool _x: python function \"_x\" is not callable from an agent"},
      {"private py", "calc", {{"prompt", "x"}, {"tools", {{{"name", "ok"}, {"py", "_hidden"}}}}}, 400,
       "tool ok: python function \"_hidden\" is not callable from an agent"},
      {"no tools", "calc", {{"prompt", "x"}, {"tools", json::array()}}, 400, "an agent session needs at least one tool"},
      {"home", "calc", {{"prompt", "x"}, {"tools", {addTool}}, {"memory_project", dir_.path()}}, 400,
       "memory_project: \"" + dir_.path() + "\" is not inside your home folder"},
      {"a number", "calc", {{"prompt", 5}, {"tools", {addTool}}}, 400, "bad request: \"prompt\" must be a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = bridge(c.app, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(parsed(r)["error"], c.error);
  }
}

// Follows one call from the agent through the bridge into main.py and back. The request returns
// once the session is over, so the agent's log is complete when it is read.
TEST_F(AppAgentProgram, TheAgentCallsTheAppsPythonFunction) {
  auto r = bridge("calc", json{{"prompt", "add 2 and 3"},
                               {"tools", {{{"name", "add"}, {"description", "Adds a and b."},
                                           {"input_schema", {{"type", "object"}}}}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("\"type\":\"done\""), std::string::npos) << r.body;
  auto tools = testing::agentLog(dir_.file("agent.log"), "tool");
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0]["name"], "add");
  // The sum reaches the agent as text: add returns the number 5, and the logged result holds it in
  // quotes.
  EXPECT_NE(base::toJSON(tools[0]["result"]).find("\"5\""), std::string::npos) << tools[0];
  EXPECT_TRUE(program_.waitForLog("calc/agent: session "));
}

// An app whose frame reloads while its agent session waits on one of its
// Python functions: the session stopped by the reload still holds its
// place for a moment, and the reloaded frame's new session must not be
// refused for it.
class AppAgentReload : public ::testing::Test {
 protected:
  // The Python function reports that it has begun by creating called_, then holds the session
  // until go_ appears. The paths are put in as JSON strings, whose quoting Python reads as well.
  void SetUp() override {
    writeAll(dir_.file("apps/calc/plugin.json"), R"({"name":"Calc","permissions":["ai","python"]})");
    writeAll(dir_.file("apps/calc/index.html"), "<p>calc</p>");
    writeAll(dir_.file("apps/calc/main.py"),
             "import os, time\n"
             "def slow(args):\n"
             "    open(" + base::toJSON(json(called_)) + ", 'w').close()\n"
             "    while not os.path.exists(" + base::toJSON(json(go_)) + "):\n"
             "        time.sleep(0.02)\n"
             "    return 'slow done'\n");
    ASSERT_TRUE(program_.start());
  }
  std::string host() const { return "calc.localhost:" + std::to_string(program_.deskPort()); }
  std::string body() const {
    return base::toJSON(json{{"prompt", "take your time"}, {"tools", {{{"name", "slow"}, {"description", "slow"}}}}});
  }
  // Blocks until the whole session has ended, which is why the test runs it on a thread of its
  // own.
  base::HttpResponse session() {
    auto r = program_.request("POST", "/bridge/calc/agent", host());
    r.headers.emplace_back("Origin", "http://" + host());
    r.body = body();
    auto a = base::httpRequest(r);
    EXPECT_TRUE(a) << (a ? "" : a.error().message());
    return a ? *a : base::HttpResponse{};
  }

  // called_ goes from the app to the test, go_ from the test to the app. Both are set before SetUp
  // writes their paths into main.py.
  TempDir dir_;
  std::string called_ = dir_.file("called"), go_ = dir_.file("go");
  Program program_{dir_, fakeScenario(dir_, json::array({{{"tool", "slow"}, {"input", json::object()}},
                                                         {{"text", "Done slowly."}}}))};
};

TEST_F(AppAgentReload, TheReloadedFramesSessionStartsOnceTheStoppedOneHasLeft) {
  // The first session, cut by the reload while its tool runs.
  int fd = testing::connectLoopback(program_.deskPort());
  // A bare socket is used because the request has to be dropped halfway, and httpRequest would
  // wait for the answer.
  ASSERT_GE(fd, 0);
  std::string b = body();
  std::string req = "POST /bridge/calc/agent HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: http://" + host() +
                    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(b.size()) +
                    "\r\n\r\n" + b;
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  // Once called_ exists the session is inside its tool, so the close that follows cuts it off
  // while it is busy and not before it began.
  ASSERT_TRUE(testing::waitUntil([&] { return fs::exists(called_); }));
  ::close(fd);
  // The program must have noticed the lost connection before the new session asks. Otherwise the
  // new one would meet a session that is still running normally, not one being stopped.
  ASSERT_TRUE(program_.waitForLog("went away, stopping the agent"));
  base::HttpResponse again;
  // The result is written on the other thread and read only after join().
  std::thread reload([&] { again = session(); });
  // Its tool's end lets the stopped session go, once the new one waits.
  EXPECT_TRUE(program_.waitForLog("calc/agent: the agent is busy; a stopped session is given time to end"));
  // Written only after the log shows the new session waiting, so the two really meet. The check
  // before it is an EXPECT because an early return would destroy a thread not yet joined, which
  // ends the process. The file also lets the new session's own call of slow return at once.
  writeAll(go_, "");
  reload.join();
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_NE(again.body.find("\"type\":\"done\""), std::string::npos) << again.body;
}

}  // namespace
}  // namespace tessary::talk
