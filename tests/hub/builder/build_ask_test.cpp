// The build ask from end to end: the real program running headless with the
// stand-in agent as `claude`, asks posted to its desk, the stream read as
// the page reads it; and the ask's pure parts (the drafted name).
#include "hub/builder/build_ask.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/net/http_client.h"
#include "base/net/http_server.h"
#include "base/sys/process.h"
#include "base/text/encoding.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "fakes/desk_program.h"
#include "fakes/http_server.h"
#include "hub/apphost/notify.h"
#include "hub/builder/build_state.h"
#include "hub/builder/history.h"
#include "hub/builder/ops.h"
#include "hub/core/dirs.h"
#include "hub/docs/doc_fixtures.h"
#include "hub/docs/fetch_page.h"
#include "stand_in_build.h"
#include "test_support.h"
#include "skip_outside_ci.h"

namespace tessary::builder {
namespace {

using namespace std::chrono_literals;
using base::json;
using tessary::testing::freeLoopbackPort;
using tessary::testing::LineQueue;
using testing::programPath;
using testing::readAll;
using tessary::testing::TempDir;
using testing::writeAll;
using tessary::testing::Program;
using tessary::testing::AskStream;
using tessary::testing::Asked;
using tessary::testing::agentLog;

TEST(DraftName, DrawsAShortNameFromTheAsk) {
  // Expected names show the rules together: opening words such as "please make me a" go, a closing
  // "app" goes unless nothing else is left, and the first letter is raised. A new sentence or line
  // ends the name. An ask with no usable words falls back to "My app".
  struct Case {
    const char* ask;
    const char* name;
  } cases[] = {
      {"please make me a simple water tracker app", "Water tracker"},
      {"build an app for the gym", "App for the gym"},
      {"make a list of", "List"},
      {"make an app", "App"},
      {"帮我做一个记账本", "记账本"},
      {"", "My app"},
      {"   \n  ", "My app"},
      {"Can you create a budget planner that tracks rent. Also add charts", "Budget planner"},
      {"a habit tracker\nwith streaks and reminders", "Habit tracker"},
      {"hazme una lista de compras para la semana", "Lista de compras"},
      {"make a very long name for a thing called supercalifragilistic", "Very long name"},
      {"quick ??", "My app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ask);
    EXPECT_EQ(draftName(c.ask), c.name);
  }
}

// `Ä` takes two bytes in UTF-8, so 24 of them are 48 bytes; a limit counted in bytes would keep
// only 12. The ask is also a single long word, which has to be cut inside the word since there is
// no earlier word to stop at.
TEST(DraftName, KeepsAtMost24CharactersNotBytes) {
  std::string name = draftName("make me a ÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄ");
  EXPECT_EQ(name, std::string("ÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄ"));
}



// Written by the agent, then looked for in two places: in the page the desk serves and in the
// version kept before the second ask.
const char* kPage = "<!doctype html><title>Water Tracker</title><p>Glasses today: 0</p>";

// A scenario that writes the page through the app tools, then answers.
json writingScenario(const TempDir& dir) {
  // The steps run in order, and the agent records what it was given in the log file, which is how
  // the tests see its prompt, arguments and tool results.
  return {{"log", dir.file("agent.jsonl")},
          {"steps",
           {{{"tool", "write_file"}, {"input", {{"path", "index.html"}, {"content", kPage}}}},
            {{"text", "Your water tracker is ready."}}}}};
}

// Starts a real program for each test, with a scenario that builds the page. Tests that need
// another agent overwrite `scenario.json` before they ask; this works after the program has
// started because the new scenario is picked up by the next agent run.
class BuildAsk : public ::testing::Test {
 protected:
  void SetUp() override {
    writeAll(dir.file("scenario.json"), base::toJSON(writingScenario(dir)));
    // The program is built here and not with the fixture, because the scenario file is written
    // first and the path comes from `dir`.
    program.emplace(dir, dir.file("scenario.json"));
    auto st = program->start();
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }
  // Declared before `program` on purpose: members are destroyed in reverse order, so the program
  // goes first, while its folder is still there.
  TempDir dir;
  std::optional<Program> program;
};

TEST_F(BuildAsk, ANewAppIsMadeStreamedAndServedAndItsSessionGoesOn) {
  Asked first = ask(*program, {{"prompt", "please make me a simple water tracker app"}});
  ASSERT_EQ(first.status, 200) << first.body;
  // The id follows from the drafted name: "Water tracker" becomes `water-tracker`. The same id is
  // used for the folder, the history and the host name below.
  EXPECT_EQ(first.appID, "water-tracker");
  // A new app has nothing to keep a version of, so the field for the earlier version is empty.
  EXPECT_EQ(first.before, "");
  EXPECT_EQ(first.compacted, "0");
  ASSERT_FALSE(first.events.empty());
  EXPECT_EQ(first.events.front().value("type", ""), "start");
  EXPECT_EQ(first.events.back().value("type", ""), "done") << base::toJSON(json(first.events));
  bool wrote = false;
  std::string session;
  for (const auto& e : first.events) {
    if (e.value("type", "") == "tool_call" && e.value("name", "") == "write_file") {
      // The event has to carry the tool's input as well as its name, since the page shows which
      // file is being written.
      wrote = e["input"].value("path", "") == "index.html";
    }
    // Remembered for the second ask, which has to resume this very session.
    if (e.value("type", "") == "session") session = e.value("session_id", "");
    EXPECT_NE(e.value("type", ""), "error") << base::toJSON(e);
  }
  EXPECT_TRUE(wrote) << base::toJSON(json(first.events));
  ASSERT_FALSE(session.empty());

  // The new app: its prompt, listed, served on its own origin.
  auto starts = agentLog(dir.file("agent.jsonl"), "start");
  // One agent run for one ask; the second ask below must raise this to two.
  ASSERT_EQ(starts.size(), 1u);
  std::string prompt = starts[0].value("prompt", "");
  EXPECT_TRUE(prompt.starts_with("Make a new app. Its folder is set up with a placeholder "
                                 "plugin.json (name \"Water tracker\") and index.html"))
      << prompt;
  // The person's words come last and unchanged, after everything the desk adds.
  EXPECT_TRUE(prompt.ends_with("The person asks:\n\nplease make me a simple water tracker app")) << prompt;
  auto list = program->get("/api/plugins");
  EXPECT_NE(list.body.find("\"water-tracker\""), std::string::npos) << list.body;
  // The app is requested under its own host name, a subdomain of localhost, with the desk's port.
  std::string origin = "water-tracker.localhost:" + std::to_string(program->deskPort());
  auto page = program->get("/app/water-tracker/", origin);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Glasses today: 0"), std::string::npos) << page.body;

  // A second ask of the same app: a kept version first, the same session
  // resumed, and the brief that names the app. It may follow at once.
  Asked second = ask(*program, {{"id", "water-tracker"}, {"prompt", "count in litres"}});
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(second.appID, "water-tracker");
  EXPECT_EQ(second.compacted, "0");
  // The name of the kept version is also the name of its folder in the history, so the next lines
  // can find it with nothing but the answer.
  ASSERT_EQ(second.before.size(), 19u) << second.before;
  EXPECT_TRUE(std::filesystem::is_directory(program->histDir("water-tracker") + "/" + second.before));
  // The version is taken before the second agent run, so it holds the page as the first ask left
  // it.
  EXPECT_EQ(readAll(program->histDir("water-tracker") + "/" + second.before + "/index.html"), kPage);
  // The session id from the stream must also be on disk, next to the versions. Space around it is
  // trimmed, so a closing line break in the file does not matter.
  EXPECT_EQ(base::trimSpace(readAll(program->histDir("water-tracker") + "/session")), session);

  starts = agentLog(dir.file("agent.jsonl"), "start");
  ASSERT_EQ(starts.size(), 2u);
  std::vector<std::string> argv = starts[1]["argv"].get<std::vector<std::string>>();
  auto resume = std::find(argv.begin(), argv.end(), "--resume");
  ASSERT_NE(resume, argv.end()) << base::toJSON(starts[1]["argv"]);
  // `--resume` as the last argument would make the next line read past the end. The id is expected
  // as a separate argument, not joined with `=`.
  ASSERT_NE(resume + 1, argv.end());
  EXPECT_EQ(*(resume + 1), session);
  std::string system = starts[1].value("system", "");
  EXPECT_NE(system.find("\n\n# This app\n\nid: water-tracker\n"), std::string::npos) << system;
  // `<port>` is matched literally: the brief contains the placeholder itself, not the number of
  // the port in use.
  EXPECT_NE(system.find("opens at: http://water-tracker.localhost:<port>/app/water-tracker/\n"),
            std::string::npos);
  // The brief differs from that of a new app: it names the existing one and tells the agent to
  // read before it edits.
  std::string changed = starts[1].value("prompt", "");
  EXPECT_TRUE(changed.starts_with("Change the app \"Water tracker\" (water-tracker). Read what is "
                                  "there before you edit. The person asks:\n\ncount in litres"))
      << changed;
  // Neither ask leaves its attachments folder behind.
  EXPECT_FALSE(std::filesystem::exists(program->appsDir() + "/water-tracker/_attached"));
}

TEST_F(BuildAsk, RefusalsAnswerBeforeAnythingIsMade) {
  // Each file is small and valid, so the number of files, one over the limit of eight, is the only
  // reason to refuse.
  json nine = json::array();
  for (int i = 0; i < 9; i++) {
    nine.push_back({{"name", "a.png"}, {"mime", "image/png"}, {"data", "AAAA"}});
  }
  // An empty `error` means that the wording is left open and only has to be present, as for a body
  // that does not parse.
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"blank prompt", base::toJSON(json{{"prompt", "  \n "}}), 400, "say what the app should do"},
      {"no prompt", "{}", 400, "say what the app should do"},
      {"nine files", base::toJSON(json{{"prompt", "a timer"}, {"attachments", nine}}), 400,
       "at most 8 files with one ask"},
      {"not JSON", "{nope", 400, ""},
      {"prompt of the wrong type", R"({"prompt":7})", 400, "\"prompt\" must be a string"},
      {"unknown app", base::toJSON(json{{"id", "nothing-here"}, {"prompt", "redo it"}}), 400,
       "no app \"nothing-here\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = program->post("/api/apps/build", c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    auto v = base::parseJSON(a.body);
    ASSERT_TRUE(v.has_value()) << a.body;
    EXPECT_EQ((*v)["ok"], false);
    if (!c.error.empty()) {
      EXPECT_EQ((*v)["error"], c.error);
    } else {
      EXPECT_FALSE((*v)["error"].get<std::string>().empty());
    }
    // A refused ask must not name an app, or the page would take it that one had been made.
    EXPECT_EQ(a.header("x-app-id"), "");
  }
  // The cap: a body of exactly 45,139,242 bytes is read (and refused for
  // its blank prompt); one byte more is not read at all.
  auto sized = [](size_t size) {
    // Builds valid JSON of an exact size. The head has 20 characters and the tail 2, so the
    // padding is `size` - 22: at the cap of 45,139,242 that is 45,139,220 times `x`. The prompt
    // stays blank, so a body that is read in full gets a different refusal from one that is too
    // large.
    std::string head = R"({"prompt":"","pad":")", tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  auto atCap = program->post("/api/apps/build", sized(kBuildBodyLimit));
  EXPECT_EQ(atCap.status, 400);
  EXPECT_EQ(atCap.body, R"({"error":"say what the app should do","ok":false})");
  auto overCap = program->post("/api/apps/build", sized(kBuildBodyLimit + 1));
  // Both sides of the cap answer 400, so the message is what tells them apart.
  EXPECT_EQ(overCap.status, 400);
  EXPECT_EQ(overCap.body, R"({"error":"request too large","ok":false})");
  // Key letter case does not matter.
  auto mixed = program->post("/api/apps/build", R"({"PROMPT":"  "})");
  EXPECT_EQ(mixed.status, 400);
  EXPECT_NE(mixed.body.find("say what the app should do"), std::string::npos);
  // Nothing was laid out for any of them.
  EXPECT_TRUE(std::filesystem::is_empty(program->appsDir()));
  // No agent was started either; a refusal costs no run.
  EXPECT_TRUE(agentLog(dir.file("agent.jsonl"), "start").empty());
}

// An agent that cannot start leaves no "Being built…" app behind; an app
// that existed before keeps its folder.
TEST(BuildAskNoAgent, AFirstAskWhoseAgentCannotStartLeavesNoApp) {
  TempDir dir;
  // Points the program at an agent binary that does not exist, so starting it fails on every ask
  // in this test.
  Program p(dir, "{}", {{"CORVANE_CLAUDE", dir.file("no-such-claude")}});
  auto st = p.start();
  ASSERT_TRUE(st.has_value()) << st.error().message();
  Asked first = ask(p, {{"prompt", "a tip calculator"}});
  // The answer is still 200 with an app id: the stream has begun by the time the start fails, so
  // the failure can only arrive as an event inside it.
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_EQ(first.appID, "tip-calculator");
  bool failed = false;
  for (const auto& e : first.events) failed = failed || e.value("type", "") == "error";
  EXPECT_TRUE(failed) << base::toJSON(json(first.events));
  // This log line is the test's sign that the desk has dealt with the failed start. The checks
  // that follow depend on it and could otherwise look too early.
  ASSERT_TRUE(p.waitForLog("desk: tip-calculator: the agent did not start, so the new app is not kept"));
  EXPECT_FALSE(std::filesystem::exists(p.appsDir() + "/tip-calculator"));
  EXPECT_FALSE(std::filesystem::exists(p.histDir("tip-calculator")));
  EXPECT_EQ(p.get("/api/plugins").body.find("tip-calculator"), std::string::npos);

  // Made directly on disk, so for the desk this app existed before the ask. Its page holds the
  // "Being built…" text of a new app, which shows that the text alone is no reason to remove a
  // folder.
  writeAll(p.appsDir() + "/kept/plugin.json", R"({"name":"Kept"})");
  writeAll(p.appsDir() + "/kept/index.html", "<p>Being built…</p>");
  Asked change = ask(p, {{"id", "kept"}, {"prompt", "make it blue"}});
  ASSERT_EQ(change.status, 200) << change.body;
  // The next ask of the app waits for the end of the one before.
  Asked again = ask(p, {{"id", "kept"}, {"prompt", "and green"}});
  ASSERT_EQ(again.status, 200) << again.body;
  // The second ask was accepted, so the first one has ended, and any removal it might have caused
  // would show by now.
  EXPECT_TRUE(std::filesystem::exists(p.appsDir() + "/kept/index.html"));
}

TEST_F(BuildAsk, AnAskOfAnAppAlreadyBeingBuiltIsRefusedAndKeepsNoVersion) {
  // The app exists; its build waits on a file the test makes later.
  std::string appDir = program->appsDir() + "/notes";
  std::filesystem::create_directories(appDir);
  writeAll(appDir + "/plugin.json", R"({"name":"Notes","entry":"index.html","version":1})");
  writeAll(appDir + "/index.html", "<p>notes</p>");
  // The agent speaks, then stops until the file `go` appears. That holds the build open for as
  // long as the test needs, with the timeout as a way out if the test fails before it makes the
  // file.
  json held = {{"log", dir.file("held.jsonl")},
               {"steps",
                {{{"text", "Working on it."}},
                 {{"wait_file", dir.file("go")}, {"timeout", 60}},
                 {{"text", "Done."}}}}};
  writeAll(dir.file("scenario.json"), base::toJSON(held));

  AskStream first(*program, {{"id", "notes"}, {"prompt", "add tags"}});
  // Without this wait the second ask could arrive before the first build is under way, and the
  // test would depend on timing.
  ASSERT_TRUE(first.waitFor("Working on it."));

  auto second = program->post("/api/apps/build", base::toJSON(json{{"id", "notes"}, {"prompt", "again"}}));
  // 409 sets a busy app apart from a faulty request, which answers 400.
  EXPECT_EQ(second.status, 409) << second.body;
  auto v = base::parseJSON(second.body);
  ASSERT_TRUE(v.has_value());
  EXPECT_FALSE((*v)["error"].get<std::string>().empty());

  // Releases the agent. It has to come after the refused ask, since the build must still be
  // running then.
  writeAll(dir.file("go"), "");
  Asked done = first.finish();
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.events.back().value("type", ""), "done");
  // One version: the first ask's; the refused ask kept none.
  std::vector<std::string> kept;
  for (const auto& e : std::filesystem::directory_iterator(program->histDir("notes"))) {
    // Only folders count as versions; the history also holds plain files, such as the one with the
    // session id.
    if (e.is_directory()) kept.push_back(e.path().filename().string());
  }
  // The one version must be the very one the first ask reported, which also rules out that the
  // refused ask replaced it.
  EXPECT_EQ(kept, std::vector<std::string>{done.before});
}

// The person stops a new app's build before the agent has said or written
// anything: the build did start, so the app stays, to be asked again.
TEST_F(BuildAsk, ANewAppWhoseBuildThePersonStoppedIsKept) {
  // The file `never` is not created by this test, so within the timeout only the stop can end the
  // build. The agent has no text or tool step, which gives the desk no output to judge by.
  json held = {{"log", dir.file("held.jsonl")},
               {"steps", {{{"wait_file", dir.file("never")}, {"timeout", 60}}}}};
  writeAll(dir.file("scenario.json"), base::toJSON(held));

  AskStream first(*program, {{"prompt", "a tip calculator"}});
  // The quotation marks belong to the search text: it looks for the event as it stands in the raw
  // stream, before any parsing.
  ASSERT_TRUE(first.waitFor("\"start\""));
  // The folder is there before the agent has done anything, because the desk lays it out itself.
  ASSERT_TRUE(std::filesystem::exists(program->appsDir() + "/tip-calculator/plugin.json"));
  auto stopped = program->post("/api/apps/build_stop", R"({"id":"tip-calculator"})");
  EXPECT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_NE(stopped.body.find("\"stopped\":true"), std::string::npos) << stopped.body;
  Asked done = first.finish();
  EXPECT_EQ(done.appID, "tip-calculator");

  // The next ask of the app waits for the end of the stopped one.
  writeAll(dir.file("scenario.json"), base::toJSON(writingScenario(dir)));
  // The scenario was replaced just before, or this ask would wait for the file `never` as well.
  // That it is accepted also shows that the app is still known to the desk after the stop.
  Asked again = ask(*program, {{"id", "tip-calculator"}, {"prompt", "make it blue"}});
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_TRUE(std::filesystem::exists(program->appsDir() + "/tip-calculator/plugin.json"));
}

// Stop pressed while an ask of an app gets ready (here: keeping the version
// of a big app) stops it: no agent starts, and no version is left of it.
TEST_F(BuildAsk, AStopWhileTheAskGetsReadyStartsNoBuild) {
  std::string appDir = program->appsDir() + "/notes";
  std::filesystem::create_directories(appDir + "/media");
  writeAll(appDir + "/plugin.json", R"({"name":"Notes","entry":"index.html","version":1})");
  writeAll(appDir + "/index.html", "<p>notes</p>");
  for (int i = 0; i < 3000; i++)
    writeAll(appDir + "/media/part" + std::to_string(i) + ".js", std::string(16 << 10, 'x'));
  json held = {{"log", dir.file("held.jsonl")},
               {"steps", {{{"text", "Working on it."}}, {{"wait_file", dir.file("go")}, {"timeout", 60}}}}};
  writeAll(dir.file("scenario.json"), base::toJSON(held));

  AskStream a(*program, {{"id", "notes"}, {"prompt", "add tags"}});
  auto keeping = [&] {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(program->histDir("notes"), ec)) {
      if (e.path().filename().string().starts_with(".keeping-")) return true;
    }
    return false;
  };
  ASSERT_TRUE(tessary::testing::waitUntil(keeping, 30s));
  auto stopped = program->post("/api/apps/build_stop", R"({"id":"notes"})");
  EXPECT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_NE(stopped.body.find("\"stopped\":true"), std::string::npos) << stopped.body;
  writeAll(dir.file("go"), "");
  Asked done = a.finish();
  EXPECT_EQ(done.body.find("Working on it."), std::string::npos) << done.body;
  EXPECT_TRUE(agentLog(dir.file("held.jsonl"), "start").empty());
  std::vector<std::string> kept;
  for (const auto& e : std::filesystem::directory_iterator(program->histDir("notes"))) {
    if (e.is_directory()) kept.push_back(e.path().filename().string());
  }
  EXPECT_TRUE(kept.empty()) << base::join(kept, " ");
  // The app is free for the next ask.
  writeAll(dir.file("scenario.json"), base::toJSON(writingScenario(dir)));
  EXPECT_EQ(ask(*program, {{"id", "notes"}, {"prompt", "add tags"}}).status, 200);
}

// Stop pressed as a build ends: once the agent has given its result, the
// build is done; the stop finds nothing to stop and the build stays done.
TEST_F(BuildAsk, AStopAfterTheResultLeavesTheBuildDone) {
  std::string appDir = program->appsDir() + "/notes";
  std::filesystem::create_directories(appDir);
  writeAll(appDir + "/plugin.json", R"({"name":"Notes","entry":"index.html","version":1})");
  writeAll(appDir + "/index.html", "<p>notes</p>");
  json result = {{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"result", "Tags are in."}};
  // The agent lingers after its result, as one closing its tools does.
  json lingering = {{"log", dir.file("held.jsonl")},
                    {"result", false},
                    {"steps",
                     {{{"text", "Tags are in."}},
                      {{"raw", base::toJSON(result)}},
                      {{"wait_file", dir.file("go")}, {"timeout", 60}}}}};
  writeAll(dir.file("scenario.json"), base::toJSON(lingering));

  AskStream a(*program, {{"id", "notes"}, {"prompt", "add tags"}});
  ASSERT_TRUE(a.waitFor("\"type\":\"done\""));
  auto stopped = program->post("/api/apps/build_stop", R"({"id":"notes"})");
  EXPECT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_NE(stopped.body.find("\"stopped\":false"), std::string::npos) << stopped.body;
  writeAll(dir.file("go"), "");
  Asked done = a.finish();
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.events.back().value("type", ""), "done");
}

// "New chat" (from another tab, say) while a build of the app runs: the
// build would keep its session at its end, and the new chat would go on
// with the old conversation. Refused until the build has ended.
TEST_F(BuildAsk, ANewChatWaitsForTheBuildUnderWay) {
  std::string appDir = program->appsDir() + "/notes";
  std::filesystem::create_directories(appDir);
  writeAll(appDir + "/plugin.json", R"({"name":"Notes","entry":"index.html","version":1})");
  writeAll(appDir + "/index.html", "<p>notes</p>");
  json held = {{"log", dir.file("held.jsonl")},
               {"steps",
                {{{"text", "Working on it."}},
                 {{"wait_file", dir.file("go")}, {"timeout", 60}},
                 {{"text", "Done."}}}}};
  writeAll(dir.file("scenario.json"), base::toJSON(held));
  AskStream a(*program, {{"id", "notes"}, {"prompt", "add tags"}});
  ASSERT_TRUE(a.waitFor("Working on it."));
  auto fresh = program->post("/api/apps/chat", R"({"id":"notes","op":"new"})");
  EXPECT_NE(fresh.body.find("\"ok\":false"), std::string::npos) << fresh.body;
  writeAll(dir.file("go"), "");
  EXPECT_EQ(a.finish().status, 200);
  // Once it has ended, the new chat begins without the old session.
  EXPECT_TRUE(tessary::testing::waitUntil(
      [&] {
        return program->post("/api/apps/chat", R"({"id":"notes","op":"new"})").body.find("\"ok\":true") !=
               std::string::npos;
      },
      30s));
  EXPECT_FALSE(std::filesystem::exists(program->histDir("notes") + "/session"));
}

// Undo or Restore from a tab that did not see the build start: refused
// while the build works on the app, so its files are not a mix of the
// version put back and the agent's next writes, and the build's version stays.
TEST_F(BuildAsk, UndoAndRestoreWaitForTheBuildUnderWay) {
  std::string appDir = program->appsDir() + "/notes";
  std::filesystem::create_directories(appDir);
  writeAll(appDir + "/plugin.json", R"({"name":"Notes","entry":"index.html","version":1})");
  writeAll(appDir + "/index.html", "<p>notes</p>");
  json held = {{"log", dir.file("held.jsonl")},
               {"steps",
                {{{"tool", "write_file"}, {"input", {{"path", "index.html"}, {"content", kPage}}}},
                 {{"text", "Working on it."}},
                 {{"wait_file", dir.file("go")}, {"timeout", 60}},
                 {{"text", "Done."}}}}};
  writeAll(dir.file("scenario.json"), base::toJSON(held));
  AskStream a(*program, {{"id", "notes"}, {"prompt", "add tags"}});
  ASSERT_TRUE(a.waitFor("Working on it."));
  auto versions = [&] {
    std::vector<std::string> kept;
    for (const auto& e : std::filesystem::directory_iterator(program->histDir("notes"))) {
      if (e.is_directory()) kept.push_back(e.path().filename().string());
    }
    return kept;
  };
  auto kept = versions();
  ASSERT_EQ(kept.size(), 1u);
  for (const json& body : {json{{"id", "notes"}}, json{{"id", "notes"}, {"at", kept[0]}}}) {
    const char* op = body.contains("at") ? "/api/apps/restore" : "/api/apps/revert";
    SCOPED_TRACE(op);
    auto got = program->post(op, base::toJSON(body));
    EXPECT_NE(got.body.find("\"ok\":false"), std::string::npos) << got.body;
    EXPECT_EQ(readAll(appDir + "/index.html"), kPage);
    EXPECT_EQ(versions(), kept);
  }
  writeAll(dir.file("go"), "");
  EXPECT_EQ(a.finish().status, 200);
}

// The ask and the versions in process, with a stand-in runner whose builds
// the test ends, so a thread can be held at a chosen step of either.
using buildtest::StandInRunner;

class VersionsDuringAsk : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::remove_all(core::DataDir() + "/desk-apps-history");
    apphost::setNotifier(apphost::notifyLog(dir.file("notices")));
    registerHistoryOps();
    cfg = core::Defaults();
    cfg.DeskPort = 0;
    cfg.PluginsRepo = dir.file("repo");
    cfg.AppsDir = dir.file("mine");
    desk = apphost::Desk::NewDesk(cfg);
    runner = std::make_shared<StandInRunner>();
    desk->SetBuilder(runner);
  }
  void TearDown() override {
    detail::setStageHook({});
    runner->endAll();
    asks.clear();
    for (const auto& id : ids) awaitEarlierAsk(id);
    apphost::setNotifier({});
  }

  // An app with one kept version ("one") and "two" in its folder now.
  apphost::App appWithAVersion(const std::string& id) {
    ids.push_back(id);
    std::string appDir = cfg.AppsDir + "/" + id;
    std::filesystem::create_directories(appDir);
    writeAll(appDir + "/plugin.json", R"({"name":"Notes","entry":"index.html","version":1})");
    writeAll(appDir + "/index.html", "one");
    auto a = apphost::app(desk->dirs(), id);
    EXPECT_TRUE(a.has_value());
    EXPECT_TRUE(snapshot(*a).has_value());
    writeAll(appDir + "/index.html", "two");
    return *a;
  }
  base::Response buildAsk(const std::string& id) {
    base::Request r;
    r.method = "POST";
    r.body = base::toJSON(json{{"id", id}, {"prompt", "add tags"}});
    return buildApp(*desk, r);
  }
  json op(const std::string& name, const json& body) {
    auto w = (*findOp(name))(*desk, base::Request{}, body);
    return json::parse(w.body);
  }

  TempDir dir;
  core::Config cfg;
  std::shared_ptr<apphost::Desk> desk;
  std::shared_ptr<StandInRunner> runner;
  std::vector<std::string> ids;
  std::vector<base::Response> asks;
};

// An Undo or Restore and an ask of the same app at once: whichever reaches
// the app folder first, the other sees it. An Undo held just before it
// takes the folder while the ask keeps its version and starts is refused
// (the files stay as the build has them, its version stays); an ask whose
// keeping waits for an Undo under way keeps what the Undo put back.
TEST_F(VersionsDuringAsk, AnUndoOrRestoreAndAnAskOfTheAppSeeEachOther) {
  struct Case {
    const char* name;
    const char* op;
    const char* held;  // the Undo's step at which the ask is let go
    bool askFirst;
  } cases[] = {
      {"undo, the ask keeps first", "revert", "change-wait", true},
      {"restore, the ask keeps first", "restore", "change-wait", true},
      {"undo, the ask waits", "revert", "staged", false},
      {"restore, the ask waits", "restore", "staged", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = "notes-" + std::to_string(++n);
    auto a = appWithAVersion(id);
    std::string older = snapshots(id).at(0);
    std::mutex mu;
    std::condition_variable cv;
    bool keepWaits = false;
    std::thread asker;
    std::optional<base::Response> asked;
    const auto undoing = std::this_thread::get_id();
    detail::setStageHook([&](std::string_view step) {
      // The ask waits for the folder as it looks the app up, or as it keeps
      // its version (the Undo's own look-up waits for it too).
      if (step == "keep-wait" || (step == "folder-wait" && std::this_thread::get_id() != undoing)) {
        std::lock_guard lock(mu);
        keepWaits = true;
        cv.notify_all();
        return;
      }
      if (step != c.held || asker.joinable()) return;
      asker = std::thread([&] { asked = buildAsk(id); });
      if (c.askFirst) {
        // The ask keeps its version and files its build, all before the
        // Undo takes the folder.
        asker.join();
        return;
      }
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return keepWaits; });
    });
    json body = {{"id", id}};
    if (std::string(c.op) == "restore") body["at"] = older;
    json got = op(c.op, body);
    if (asker.joinable()) asker.join();
    detail::setStageHook({});
    ASSERT_TRUE(asked.has_value());
    ASSERT_EQ(asked->status, 200) << asked->body;
    const std::string* x = asked->header("x-before");
    std::string before = x ? *x : "";
    std::string page = readAll(a.dir + "/index.html");
    if (c.askFirst) {
      EXPECT_EQ(got["ok"], false) << got;
      EXPECT_EQ(got.value("error", ""), kBeingBuilt) << got;
      EXPECT_EQ(page, "two");
      EXPECT_EQ(readAll(histDir(id) + "/" + before + "/index.html"), "two");
    } else {
      EXPECT_EQ(got["ok"], true) << got;
      EXPECT_EQ(page, "one");
      EXPECT_EQ(readAll(histDir(id) + "/" + before + "/index.html"), "one");
    }
    auto kept = snapshots(id);
    EXPECT_NE(std::find(kept.begin(), kept.end(), before), kept.end()) << before;
    asks.push_back(std::move(*asked));
  }
}

// A lay-down of an app's code (a backup restore, a bring) asks notBusy.
// The ask's clean-up (its attached files, a new app whose agent never
// started) runs just after its build has ended: landing in between, the
// lay-down is refused as busy, or the clean-up would take what it laid.
TEST_F(VersionsDuringAsk, AnAppIsBusyUntilItsAskHasEnded) {
  struct Case {
    const char* name;
    bool fresh;
  } cases[] = {{"a change", false}, {"a new app", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json body = {{"prompt", "a tip calculator"}};
    if (!c.fresh) {
      appWithAVersion("busy-notes");
      body["id"] = "busy-notes";
    }
    base::Request r;
    r.method = "POST";
    r.body = base::toJSON(body);
    std::optional<base::Response> answer = buildApp(*desk, r);
    ASSERT_EQ(answer->status, 200) << answer->body;
    const std::string* x = answer->header("x-app-id");
    ASSERT_NE(x, nullptr);
    const std::string id = *x;
    if (c.fresh) ids.push_back(id);
    EXPECT_FALSE(notBusy(*desk, id).has_value()) << "while it is built";

    std::optional<base::Status> inGap;
    detail::setAskEndHook([&](std::string_view step) {
      if (step == "finished") inGap = notBusy(*desk, id);
    });
    answer.reset();  // the page went away: the build goes on unwatched
    runner->endAll();
    awaitEarlierAsk(id);
    detail::setAskEndHook({});
    ASSERT_TRUE(inGap.has_value());
    ASSERT_FALSE(inGap->has_value()) << "free before its ask had ended";
    EXPECT_TRUE(inGap->error().is(base::ErrorKind::busy));
    EXPECT_NE(inGap->error().message().find(" is being built right now: try when that finishes"),
              std::string::npos)
        << inGap->error().message();
    auto after = notBusy(*desk, id);
    EXPECT_TRUE(after.has_value()) << after.error().message();
    EXPECT_EQ(std::filesystem::exists(cfg.AppsDir + "/" + id), !c.fresh);
  }
}

TEST_F(BuildAsk, TheAgentShowsAFlowWithAWalkthroughThatIsKept) {
  // The walkthrough runs in a real browser. The search is limited to the system folders named here
  // and does not depend on the PATH of whoever runs the test.
  if (!base::lookPath("chromium", "/usr/bin:/bin")) TESSARY_SKIP_OUTSIDE_CI("no Chromium here");
  std::string appDir = program->appsDir() + "/counter";
  std::filesystem::create_directories(appDir + "/data");
  writeAll(appDir + "/plugin.json", R"({"name":"Counter","entry":"index.html","version":1})");
  // A counter that saves on each click. The wording changes from "0 items" to "1 item", so the
  // text the walkthrough checks for cannot be on the page before the click.
  writeAll(appDir + "/index.html",
           "<!doctype html><p id=\"c\">0 items</p><button>Add</button><script>"
           "let n = Number(ostrel.kv.get('n') || 0);"
           "const show = () => { c.textContent = n + (n === 1 ? ' item' : ' items'); }; show();"
           "document.querySelector('button').onclick = () => { n++; ostrel.kv.set('n', String(n)); "
           "show(); };</script>");
  // A known starting value. It lets the test show at the end that the click in the walkthrough did
  // not reach the app's real data.
  writeAll(appDir + "/data/kv.json", R"({"n":"0"})");
  // With `n` at 0 the page shows "0 items"; the click makes it 1 and the page shows "1 item",
  // which the second step looks for.
  json steps = json::parse(R"([{"do": "click", "text": "Add", "say": "Add one"},
                               {"do": "check", "text": "1 item", "say": "It is on the list"}])");
  json scenario = {{"log", dir.file("walk.jsonl")},
                   {"steps",
                    {{{"tool", "walkthrough"}, {"input", {{"title", "Add an item"}, {"steps", steps}}}},
                     {{"text", "Here is how adding works."}}}}};
  writeAll(dir.file("scenario.json"), base::toJSON(scenario));

  Asked done = ask(*program, {{"id", "counter"}, {"prompt", "show me how adding works"}});
  ASSERT_EQ(done.status, 200) << done.body;
  auto tools = agentLog(dir.file("walk.jsonl"), "tool");
  // The agent's log is printed along with the stream on failure, since a walkthrough that did not
  // run leaves its reason there.
  ASSERT_EQ(tools.size(), 1u) << done.body << readAll(dir.file("walk.jsonl"));
  std::string result = base::toJSON(tools[0]["result"]);
  EXPECT_NE(result.find("All 2 steps worked. The person sees the pictures with your words; it is "
                        "kept as a check of this app."),
            std::string::npos)
      << result;

  // Kept walkthroughs lie in the program's data folder under the app's id, not inside the app's
  // own folder.
  std::string walks = dir.file("data/desk-walks/counter");
  std::vector<std::string> kept;
  for (const auto& e : std::filesystem::directory_iterator(walks)) {
    kept.push_back(e.path().filename().string());
  }
  ASSERT_EQ(kept.size(), 1u);
  // The folder name is the title in lower case with dashes, then six more characters: "Add an
  // item" gives `add-an-item-` plus the six.
  EXPECT_TRUE(kept[0].starts_with("add-an-item-")) << kept[0];
  EXPECT_EQ(kept[0].size(), std::string("add-an-item-").size() + 6);
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(walks + "/" + kept[0])) {
    files.push_back(e.path().filename().string());
  }
  // A directory is listed in no particular order, so the names are sorted before they are
  // compared.
  std::sort(files.begin(), files.end());
  // Two steps leave three pictures, one more than there are steps, along with the record in
  // `walk.json`.
  EXPECT_EQ(files, (std::vector<std::string>{"f0.jpg", "f1.jpg", "f2.jpg", "walk.json"}));
  // The page's saves were kept in the page only.
  EXPECT_EQ(readAll(appDir + "/data/kv.json"), R"({"n":"0"})");
  auto artifacts = std::filesystem::path(testing::programPath()).parent_path() / "test-artifacts";
  // The pictures are copied next to the test program for a person to look at. Overwriting is
  // allowed, because copy_file would otherwise throw on a second run.
  std::filesystem::create_directories(artifacts);
  for (const auto& f : files) {
    if (f.ends_with(".jpg")) {
      std::filesystem::copy_file(walks + "/" + kept[0] + "/" + f, artifacts / ("build-walk-" + f),
                                 std::filesystem::copy_options::overwrite_existing);
    }
  }
}

TEST_F(BuildAsk, PdfAndOfficeAttachmentsAreKeptAsTheirText) {
  std::string appDir = program->appsDir() + "/notes";
  std::filesystem::create_directories(appDir);
  writeAll(appDir + "/plugin.json", R"({"name":"Notes","entry":"index.html","version":1})");
  writeAll(appDir + "/index.html", "<p>notes</p>");
  // The agent is held between two texts because `_attached` is gone once an ask is over; the
  // converted files can only be read while the build is still running.
  json held = {{"log", dir.file("held.jsonl")},
               {"steps",
                {{{"text", "Reading."}}, {{"wait_file", dir.file("go")}, {"timeout", 60}}, {{"text", "Done."}}}}};
  writeAll(dir.file("scenario.json"), base::toJSON(held));
  // Encodes the bytes as the page would send them, in the JSON form of an attachment.
  auto file = [](const std::string& name, const std::string& mime, const std::string& bytes) {
    return json{{"name", name}, {"mime", mime}, {"data", base::base64Encode(bytes)}};
  };
  const std::string xlsx = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
  json files = json::array({file("plan.pdf", "application/pdf", tessary::testing::onePagePdf("BT (the plan) Tj ET")),
                            file("budget.xlsx", xlsx,
                                 tessary::testing::xlsxOf({{"Sums", "<row><c><v>1</v></c><c><v>2</v></c></row>"}}))});
  AskStream first(*program, {{"id", "notes"}, {"prompt", "use these"}, {"attachments", files}});
  // The agent's first words prove that the files are in place: they are saved before it starts.
  ASSERT_TRUE(first.waitFor("Reading."));
  // Both real converters run here, from the document's bytes to the text on disk. A PDF gets a
  // heading for each page, a workbook one for each sheet, and the row with 1 and 2 becomes the
  // line `1,2`.
  EXPECT_EQ(readAll(appDir + "/_attached/plan.pdf.txt"), "## Page 1\nthe plan\n\n");
  EXPECT_EQ(readAll(appDir + "/_attached/budget.xlsx.csv"), "## Sheet: Sums\n1,2\n\n");
  writeAll(dir.file("go"), "");
  EXPECT_EQ(first.finish().status, 200);

  // Plain text under a Word type. It passes the check of name and type and fails only when it is
  // converted.
  json broken = json::array({file("notes.docx",
                                  "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
                                  "only text")});
  auto refused = program->post("/api/apps/build",
                               base::toJSON(json{{"id", "notes"}, {"prompt", "again"}, {"attachments", broken}}));
  // The message is built in layers: the build ask's own words, then the file's name, then the
  // converter's reason. Only one file is at fault, and the person can see which.
  EXPECT_EQ(refused.body,
            R"({"error":"could not keep the attached files: notes.docx: it does not read as a Word (.docx) )"
            R"(file","ok":false})");
  // Neither the accepted ask nor the refused one may leave a temporary folder for attachments
  // behind. The refused one matters most, as its save stopped partway.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("tessary-attached-")) << e.path();
  }
}

// Two asks of one app sent at once (two tabs): the one refused as busy
// leaves the other's attached files as it found them.
TEST_F(BuildAsk, TheRefusedOfTwoAsksAtOnceLeavesTheOthersAttachedFiles) {
  std::string appDir = program->appsDir() + "/notes";
  std::filesystem::create_directories(appDir + "/media");
  writeAll(appDir + "/plugin.json", R"({"name":"Notes","entry":"index.html","version":1})");
  writeAll(appDir + "/index.html", "<p>notes</p>");
  // Enough of the app that keeping its version takes a while.
  for (int i = 0; i < 200; i++) writeAll(appDir + "/media/part" + std::to_string(i) + ".js", std::string(64 << 10, 'x'));
  json held = {{"log", dir.file("held.jsonl")},
               {"steps",
                {{{"text", "Working on it."}}, {{"wait_file", dir.file("go")}, {"timeout", 60}}, {{"text", "Done."}}}}};
  writeAll(dir.file("scenario.json"), base::toJSON(held));
  auto ask = [](const std::string& words) {
    return json{{"id", "notes"},
                {"prompt", words},
                {"attachments", json::array({json{{"name", "list.txt"},
                                                  {"mime", "text/plain"},
                                                  {"data", base::base64Encode(words)}}})}};
  };
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    std::optional<AskStream> a, b;
    a.emplace(*program, ask("first tab"));
    b.emplace(*program, ask("second tab"));
    bool aWorks = a->waitFor("Working on it.");
    AskStream& winner = aWorks ? *a : *b;
    AskStream& loser = aWorks ? *b : *a;
    if (!aWorks) {
      ASSERT_TRUE(b->waitFor("Working on it."));
    }
    Asked refused = loser.finish();
    EXPECT_EQ(refused.status, 409) << refused.body;
    EXPECT_EQ(readAll(appDir + "/_attached/list.txt"), aWorks ? "first tab" : "second tab");
    writeAll(dir.file("go"), "");
    EXPECT_EQ(winner.finish().status, 200);
    std::filesystem::remove(dir.file("go"));
  }
}

TEST_F(BuildAsk, TheAgentReadsAWebPageWithFetchPage) {
  // The site runs inside the test, so fetching a page needs no network beyond this machine.
  fakes::FakeHttpServer site;
  fakes::FakeResponse page;
  page.headers = {{"Content-Type", "text/html"}};
  // The link is relative, so the result also shows whether it is resolved against the address of
  // the page.
  page.body = "<title>Docs</title><p>Use <a href=\"/api\">the API</a>.</p>";
  site.route("GET", "/docs", page);
  // The second call passes a number as the address. The agent has to get an answer to it and go on
  // to its last step instead of the build ending there.
  json scenario = {{"log", dir.file("fetch.jsonl")},
                   {"steps",
                    {{{"tool", "fetch_page"}, {"input", {{"url", site.url("/docs")}}}},
                     {{"tool", "fetch_page"}, {"input", {{"url", 5}}}},
                     {{"text", "Read it."}}}}};
  writeAll(dir.file("scenario.json"), base::toJSON(scenario));
  std::string appDir = program->appsDir() + "/notes";
  std::filesystem::create_directories(appDir);
  writeAll(appDir + "/plugin.json", R"({"name":"Notes","entry":"index.html","version":1})");
  writeAll(appDir + "/index.html", "<p>notes</p>");

  Asked done = ask(*program, {{"id", "notes"}, {"prompt", "read the docs"}});
  ASSERT_EQ(done.status, 200) << done.body;
  json offered;
  // The agent logs the tool lists it receives from the desk's MCP servers. The search goes through
  // them all, because the test does not assume which one offers `fetch_page`.
  for (const auto& m : agentLog(dir.file("fetch.jsonl"), "mcp")) {
    for (const auto& t : m["tools"]["tools"]) {
      if (t.value("name", "") == "fetch_page") offered = t;
    }
  }
  // Still null means the tool was not offered at all, which is a different failure from a wrong
  // description.
  ASSERT_FALSE(offered.is_null()) << readAll(dir.file("fetch.jsonl"));
  EXPECT_EQ(offered["description"], docs::fetchPageTool()["description"]);
  auto tools = agentLog(dir.file("fetch.jsonl"), "tool");
  ASSERT_EQ(tools.size(), 2u) << readAll(dir.file("fetch.jsonl"));
  std::string first = base::toJSON(tools[0]["result"]);
  // The result was turned into JSON text, so the expected words are encoded the same way to get
  // matching escapes for line breaks and quotes. `substr(1)` drops the opening quote but leaves
  // the closing one: text may stand before the page's content, but nothing may follow it within
  // the same string.
  EXPECT_NE(first.find(base::toJSON(json(site.url("/docs") + " (200)\n\nTitle: Docs\n\nUse the API.\n\n"
                                         "Links:\n- the API: " + site.url("/api")))
                           .substr(1)),
            std::string::npos)
      << first;
  // The wrong type comes back as a hint in the tool's result, which the agent can read and act on.
  EXPECT_NE(base::toJSON(tools[1]["result"]).find("a web address, please (http or https): https://"),
            std::string::npos);
}

}  // namespace
}  // namespace tessary::builder
