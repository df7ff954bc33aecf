// Fix Tessary through the real program, with the stand-in agent calling
// the repair tools over MCP: the health check on a clean and a damaged
// folder, app trouble after an app logs an error, an ask's stream, log line
// and kept session, and the journal's Approve, Decline and Undo.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/text/json.h"
#include "base/text/text.h"
#include "fakes/desk_program.h"
#include "test_support.h"

namespace tessary::repair {
namespace {

namespace fs = std::filesystem;
using base::json;
using testing::AskStream;
using testing::modeOf;
using testing::Program;
using testing::readAll;
using testing::TempDir;
using testing::writeAll;

// A body that is not JSON fails the test here but does not stop it. The caller gets a null value,
// and indexing that by key gives null again, so the comparisons that follow fail with a readable
// message instead of throwing.
json parsed(const base::HttpResponse& r) {
  auto j = base::parseJSON(r.body);
  EXPECT_TRUE(j) << r.status << " " << r.body;
  return j ? *j : json();
}

std::string scenario(const TempDir& dir, json steps) {
  json s = {{"log", dir.file("agent.log")}, {"steps", std::move(steps)}};
  writeAll(dir.file("scenario.json"), base::toJSON(s));
  return dir.file("scenario.json");
}

// The session is kept a moment after the stream ends (the ask's clean-up
// runs after the page has its last line).
bool waitForFile(const std::string& path) {
  // Polls 1000 times with 10 ms between, so it gives up after roughly ten seconds. The size is
  // checked too because a file can exist for a moment before its content is written.
  for (int i = 0; i < 1000; ++i) {
    if (fs::exists(path) && fs::file_size(path) > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// SetUp names the settings copy with this, the restore_space step asks for it as "copy:" plus this
// name, and the journal title is expected to repeat it.
const char* const kCopy = "20261216T000000.000.json";

// One scripted ask over a small folder: the app notes, a settings file with the space mine, and an
// older copy that also has the space work. The tests look up tool results and journal entries by
// position, so adding or moving a step shifts the indexes and the c1 to c4 ids they expect.
class DoctorProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    writeAll(dir_.file("apps/notes/plugin.json"), R"({"name":"Notes"})");
    writeAll(dir_.file("apps/notes/index.html"), "<p>notes</p>");
    writeAll(dir_.file("apps/notes/data/notes.json"), "old");
    json mine = {{"id", "mine"}, {"kind", "own"}, {"name", ""}};
    json work = {{"id", "work"}, {"kind", "own"}, {"name", "Work"}};
    // The copy has mine and work, while the live file has mine and lists the id work as gone. That
    // gives restore_space something to bring back. The name is "Work" with a capital, so a search
    // for it in the live file cannot be satisfied by the id in the gone list.
    writeAll(dir_.file("data/desk-prefs-copies/") + kCopy,
             base::toJSON(json{{"desk:spaces", {{"v", 1}, {"current", "mine"}, {"spaces", {mine, work}}}}}));
    writeAll(dir_.file("data/desk_prefs.json"),
             base::toJSON(json{{"desk:spaces", {{"v", 1}, {"current", "mine"}, {"spaces", {mine}}}},
                               {"desk:spaces:gone", json::array({"work"})}}));
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
    // program that did not start.
    ASSERT_TRUE(program_.start());
  }
  // Expects 200 even when the answer is a refusal: these calls report one as ok false with an
  // error text. Requests that should give a 400 go through program_.post directly.
  json op(const std::string& name, const json& body = json::object()) {
    auto r = program_.post("/api/apps/" + name, base::toJSON(body));
    EXPECT_EQ(r.status, 200) << r.body;
    return parsed(r);
  }
  // Speaks as the app's own page would: the Host is the app's name under localhost with the desk's
  // port, and the Origin matches it. The reply is parsed without exceptions, so a body that is not
  // JSON comes back as a discarded value.
  json bridgeLog(const std::string& app, const std::string& level, const std::string& message) {
    std::string host = app + ".localhost:" + std::to_string(program_.deskPort());
    auto r = program_.request("POST", "/bridge/" + app + "/log", host);
    r.headers.emplace_back("Origin", "http://" + host);
    r.body = base::toJSON(json{{"level", level}, {"message", message}});
    auto a = base::httpRequest(r);
    EXPECT_TRUE(a.has_value());
    return a ? json::parse(a->body, nullptr, false) : json();
  }

  // Must stay above program_: members are built in the order they are declared, and program_'s
  // initialiser already writes the scenario into this folder. Destruction runs the other way, so
  // the program goes before its folder.
  TempDir dir_;
  // Results are later read by step position: 0 health, 1 tessary_log, 2 and 3 the proposals, 4 and
  // 5 the edits, 6 restore_space, 7 the unknown tool, 8 app_see. The second edit replaces just the
  // opening tag, which is why the page ends up as "<h1>Notes</p>".
  Program program_{
      dir_, scenario(dir_, json::array({
                               {{"tool", "health"}, {"input", json::object()}},
                               {{"tool", "tessary_log"}, {"input", {{"contains", "NOTES/ERROR"}}}},
                               {{"tool", "propose_data_change"},
                                {"input",
                                 {{"app", "notes"}, {"path", "data/notes.json"}, {"content", "new"}, {"why", "typo"}}}},
                               {{"tool", "propose_data_change"},
                                {"input",
                                 {{"app", "notes"}, {"path", "data/other.json"}, {"content", "[]"}, {"why", "x"}}}},
                               {{"tool", "app_edit_file"},
                                {"input", {{"app", "notes"}, {"path", "index.html"}, {"old", "notes"}, {"new", "Notes"}}}},
                               {{"tool", "app_edit_file"},
                                {"input", {{"app", "notes"}, {"path", "index.html"}, {"old", "<p>"}, {"new", "<h1>"}}}},
                               {{"tool", "restore_space"}, {"input", {{"space", "work"}, {"source", std::string("copy:") + kCopy}}}},
                               {{"tool", "no_such_tool"}, {"input", json::object()}},
                               {{"tool", "app_see"}, {"input", {{"app", "notes"}}}},
                               {{"text", "Fixed."}},
                           }))};
};

// Sends no ask, so the scripted steps play no part here; what health and app_trouble report comes
// from the folder and the two bridge lines alone.
TEST_F(DoctorProgram, HealthAndAppTroubleOverTheDesk) {
  auto clean = program_.post("/api/apps/doctor_health", "");
  EXPECT_EQ(clean.status, 200);
  EXPECT_EQ(clean.body, R"({"findings":[],"ok":true})");

  auto noID = program_.post("/api/apps/app_trouble", "{}");
  EXPECT_EQ(noID.status, 400);
  EXPECT_EQ(parsed(noID), (json{{"ok", false}, {"error", "an app id is needed"}}));
  // The key is "ID" here and "id" in the next call, and both are understood; the approve call in
  // the next test does the same with "Yes".
  EXPECT_EQ(op("app_trouble", {{"ID", "ghost"}}), (json{{"ok", false}, {"error", "no app \"ghost\""}}));
  EXPECT_EQ(op("app_trouble", {{"id", "notes"}}),
            (json{{"ok", true}, {"count", 0}, {"last", ""}, {"log", json::array()}}));

  bridgeLog("notes", "log", "page started");
  bridgeLog("notes", "error", "Uncaught TypeError: x is undefined");
  // Waits for the later of the two lines before asking, so that the counts below do not depend on
  // how fast the log is written.
  ASSERT_TRUE(program_.waitForLog("notes/error Uncaught TypeError"));
  json t = op("app_trouble", {{"id", "notes"}});
  // Two lines were sent but one was an error: count is 1, while log holds both. The lines carry a
  // prefix before the app's name, so their ends are compared.
  EXPECT_EQ(t["count"], 1);
  EXPECT_TRUE(base::endsWith(t["last"].get<std::string>(), " notes/error Uncaught TypeError: x is undefined")) << t;
  ASSERT_EQ(t["log"].size(), 2u) << t;
  EXPECT_TRUE(base::endsWith(t["log"][0].get<std::string>(), "notes/log page started"));
  json h = op("doctor_health");
  ASSERT_EQ(h["findings"].size(), 1u) << h;
  EXPECT_EQ(h["findings"][0]["kind"], "app_errors");
  EXPECT_EQ(h["findings"][0]["title"], "The app notes reported 1 error(s) lately");

  // An empty settings file counts as damaged. The app's error from before may still be reported,
  // so the size is a lower bound, and the damage has to come first.
  writeAll(dir_.file("data/desk_prefs.json"), "");
  h = op("doctor_health");
  ASSERT_GE(h["findings"].size(), 1u) << h;
  EXPECT_EQ(h["findings"][0]["title"], "Tessary's settings file (desk_prefs.json) is damaged");
}

TEST_F(DoctorProgram, AnAskRepairsThroughTheJournal) {
  // A prompt of blanks is refused before an agent starts: the agent log below shows a single
  // start, the one from the real ask.
  auto blank = program_.post("/api/apps/doctor", R"({"prompt":"  "})");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(parsed(blank)["error"], "say what went wrong, or ask for a check");

  // The blanks before the prompt are there to be trimmed: the agent's prompt is expected to go
  // straight from "The person says:" to the words. The page id docs must reach the agent as the
  // sentence about the Documents page.
  AskStream ask(program_, json{{"prompt", " the notes page is broken "}, {"page", "docs"}, {"fresh", true}},
                AskStream::Reader::stays, "/api/apps/doctor");
  auto a = ask.finish();
  ASSERT_EQ(a.status, 200);
  ASSERT_FALSE(a.events.empty());
  EXPECT_EQ(a.events.front()["type"], "start");
  EXPECT_EQ(a.events.back()["type"], "done");
  EXPECT_EQ(a.compacted, "0");
  EXPECT_TRUE(program_.waitForLog("desk: Tessary's AI on docs (session "));
  std::string session = dir_.file("data/desk-doctor/session");
  ASSERT_TRUE(waitForFile(session));
  // The kept session is for the owner alone: 0600 on the file and 0700 on its folder.
  EXPECT_EQ(modeOf(session), 0600);
  EXPECT_EQ(modeOf(dir_.file("data/desk-doctor")), 0700);

  auto starts = testing::agentLog(dir_.file("agent.log"), "start");
  ASSERT_EQ(starts.size(), 1u);
  std::string prompt = starts[0].value("prompt", "");
  EXPECT_NE(prompt.find("What health finds right now:\n"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("The person is on the Documents (files that discussions wrote, apps saved and runs left) "
                        "page and asked from there.\n\nThe person says:\n\nthe notes page is broken"),
            std::string::npos)
      << prompt;
  std::string system = starts[0].value("system", "");
  EXPECT_NE(system.find("Fix Tessary"), std::string::npos);
  EXPECT_NE(system.find("# Commands"), std::string::npos);
  std::vector<std::string> names;
  for (const auto& t : starts.empty() ? json::array() : testing::agentLog(dir_.file("agent.log"), "mcp")[0]["tools"]["tools"])
    names.push_back(t.value("name", ""));
  // Fatal because names[26] is read next. The first and the twenty-seventh tool are pinned by
  // position; the three looked up after them may stand anywhere in the list.
  ASSERT_GE(names.size(), 27u);
  EXPECT_EQ(names[0], "health");
  EXPECT_EQ(names[26], "list_changes");
  EXPECT_NE(std::find(names.begin(), names.end(), "run_command"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "computer_plan"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "gallery_install"), names.end());

  // One entry for each tool step, including the refused one; the closing text step leaves none.
  // Index i here is therefore step i of the scenario.
  auto tools = testing::agentLog(dir_.file("agent.log"), "tool");
  ASSERT_EQ(tools.size(), 9u);
  auto text = [&](size_t i) { return base::toJSON(tools[i]["result"]); };
  EXPECT_NE(text(2).find("proposed as c1: it waits for the person's yes"), std::string::npos) << text(2);
  EXPECT_NE(text(3).find("proposed as c2"), std::string::npos) << text(3);
  // The restore is c4, not c5, because the two edits of notes before it share the one change c3.
  EXPECT_NE(text(6).find("restored (change c4; the person sees it"), std::string::npos) << text(6);
  // A tool outside the list is refused before the executor (MCP's own error).
  EXPECT_TRUE(tools[7]["result"].is_null()) << text(7);
  // app_see: the app in headless Chromium, as a picture.
  bool picture = false;
  for (const auto& c : tools[8]["result"].value("content", json::array()))
    if (c.value("type", "") == "image") picture = true;
  EXPECT_TRUE(picture) << text(8).substr(0, 400);
  EXPECT_NE(text(0).find("Nothing looks wrong"), std::string::npos) << text(0);
  // Lines are matched in any case: the log holds the call itself.
  EXPECT_NE(text(1).find("tessary_log"), std::string::npos) << text(1);
  // The edits reached the disk at once, while the proposed data change has left its file alone
  // until the person answers.
  EXPECT_EQ(readAll(dir_.file("apps/notes/index.html")), "<h1>Notes</p>");
  EXPECT_EQ(readAll(dir_.file("apps/notes/data/notes.json")), "old");

  json changes = op("doctor_changes")["changes"];
  // Five steps that change something give four entries: two proposals, one for both code edits,
  // and one for the restored space.
  ASSERT_EQ(changes.size(), 4u) << changes;
  EXPECT_EQ(changes[0]["id"], "c1");
  EXPECT_EQ(changes[0]["waiting"], true);
  EXPECT_TRUE(changes[0]["undo"].is_null());
  // The list gives the size of the proposed content, 3 for "new", and not the content itself.
  EXPECT_EQ(changes[0]["proposed"], (json{{"app", "notes"}, {"path", "data/notes.json"}, {"why", "typo"}, {"size", 3}}));
  EXPECT_EQ(changes[2]["title"], "Fixed Notes's code");
  // A null undo does not mean the change cannot be undone: doctor_undo on c3 succeeds further
  // down.
  EXPECT_TRUE(changes[2]["undo"].is_null());
  EXPECT_EQ(changes[3]["title"], std::string("Restored the space work from copy:") + kCopy);
  EXPECT_NE(readAll(dir_.file("data/desk_prefs.json")).find("\"Work\""), std::string::npos);

  // Approve, undo, undo again; decline; approve what does not wait.
  EXPECT_EQ(op("doctor_approve", {{"ID", "c1"}, {"Yes", true}}), (json{{"ok", true}}));
  EXPECT_EQ(readAll(dir_.file("apps/notes/data/notes.json")), "new");
  EXPECT_EQ(readAll(dir_.file("data/desk-doctor/kept/c1-notes.json")), "old");
  EXPECT_EQ(op("doctor_undo", {{"id", "c1"}}), (json{{"ok", true}}));
  EXPECT_EQ(readAll(dir_.file("apps/notes/data/notes.json")), "old");
  EXPECT_EQ(op("doctor_undo", {{"id", "c1"}}), (json{{"ok", false}, {"error", "nothing to undo for this one"}}));
  EXPECT_EQ(op("doctor_approve", {{"id", "c2"}, {"yes", false}}), (json{{"ok", true}}));
  EXPECT_FALSE(fs::exists(dir_.file("apps/notes/data/other.json")));
  // c3 was applied when the agent made it, so there is no answer to give.
  EXPECT_EQ(op("doctor_approve", {{"id", "c3"}, {"yes", true}}),
            (json{{"ok", false}, {"error", "this change does not wait for an answer"}}));
  EXPECT_EQ(program_.post("/api/apps/doctor_undo", "{").status, 400);

  // The code edit and the space come back out.
  EXPECT_EQ(op("doctor_undo", {{"id", "c3"}}), (json{{"ok", true}}));
  EXPECT_EQ(readAll(dir_.file("apps/notes/index.html")), "<p>notes</p>");
  EXPECT_EQ(op("doctor_undo", {{"id", "c4"}}), (json{{"ok", true}}));
  EXPECT_EQ(readAll(dir_.file("data/desk_prefs.json")).find("\"Work\""), std::string::npos);
  // Read again because the first list was taken before the answers. Once c1 has been answered, its
  // entry no longer carries a size.
  changes = op("doctor_changes")["changes"];
  EXPECT_EQ(changes[1]["declined"], true);
  EXPECT_EQ(changes[0]["undone"], true);
  EXPECT_FALSE(changes[0]["proposed"].contains("size")) << changes[0];
  EXPECT_TRUE(program_.waitForLog("desk: Fix Tessary: c1 approved and done"));
}

// The agent waits for the file go_ before it says anything, so a test decides how long the first
// ask runs. The member order matters here as well: go_ needs dir_, and program_ needs both.
class DoctorBusy : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string go_ = dir_.file("go");
  Program program_{dir_, scenario(dir_, json::array({{{"wait_file", go_}, {"timeout", 60}}, {{"text", "ok"}}}))};
};

TEST_F(DoctorBusy, ASecondAskWaitsForNoneAndTheNextOneResumes) {
  ASSERT_TRUE(program_.start());
  AskStream first(program_, json{{"prompt", "check"}}, AskStream::Reader::stays, "/api/apps/doctor");
  // Without this wait the second request could arrive before the first ask is running, and the 409
  // would depend on timing.
  ASSERT_TRUE(first.waitFor("\"start\""));
  // No page was sent with this ask, and the log line then names fix where the earlier test has
  // docs.
  EXPECT_TRUE(program_.waitForLog("desk: Tessary's AI on fix (session "));
  auto busy = program_.post("/api/apps/doctor", R"({"prompt":"again"})");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(parsed(busy)["error"], "another discussion or a space is being worked on: try again when it finishes");
  // The file's being there is what counts, not its content. It stays, so the second ask runs the
  // same steps without stopping.
  writeAll(go_, "");
  EXPECT_EQ(first.finish().status, 200);
  // The session is stored after the stream has ended; asking again before that would leave nothing
  // to resume.
  ASSERT_TRUE(waitForFile(dir_.file("data/desk-doctor/session")));
  std::string session = readAll(dir_.file("data/desk-doctor/session"));
  // An empty string is found in any text, so an empty session would let the last check pass
  // without proving anything.
  ASSERT_FALSE(session.empty());

  AskStream second(program_, json{{"prompt", "and now?"}}, AskStream::Reader::stays, "/api/apps/doctor");
  EXPECT_EQ(second.finish().status, 200);
  auto starts = testing::agentLog(dir_.file("agent.log"), "start");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_NE(base::toJSON(starts[1]["argv"]).find(session.substr(0, 8)), std::string::npos);
}

}  // namespace
}  // namespace tessary::repair

namespace tessary::repair {
namespace {

// The limit is set to 10, which one short exchange passes (the prompt alone is 16 characters). The
// first ask has no earlier conversation and reports "0"; the second finds one that is too long and
// reports "1".
TEST(DoctorCompaction, ALongConversationGoesOnInANewSession) {
  TempDir dir;
  Program program(dir, scenario(dir, json::array({{{"text", "Looked."}}})), {{"CORVANE_COMPACT_CHARS", "10"}});
  ASSERT_TRUE(program.start());
  AskStream first(program, json{{"prompt", "check everything"}}, AskStream::Reader::stays, "/api/apps/doctor");
  auto a = first.finish();
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.compacted, "0");
  // Waits until the first ask's size is on disk, so that it is there for the second ask.
  ASSERT_TRUE(waitForFile(dir.file("data/desk-doctor/session.size")));
  // The page keeps the chat; the next ask carries its recap.
  writeAll(dir.file("data/desk-doctor/chat.json"),
           R"([{"role":"user","text":"check everything"},{"role":"ai","text":"Looked."}])");
  AskStream second(program, json{{"prompt", "and again"}}, AskStream::Reader::stays, "/api/apps/doctor");
  auto b = second.finish();
  ASSERT_EQ(b.status, 200);
  EXPECT_EQ(b.compacted, "1");
  EXPECT_TRUE(program.waitForLog("desk: a long conversation starts a new AI session with its last turns"));
  auto starts = testing::agentLog(dir.file("agent.log"), "start");
  ASSERT_EQ(starts.size(), 2u);
  // Both halves matter: the agent is started without --resume, so it remembers nothing, and the
  // earlier answer reaches it through the prompt instead.
  EXPECT_EQ(base::toJSON(starts[1]["argv"]).find("--resume"), std::string::npos) << starts[1]["argv"];
  EXPECT_NE(starts[1].value("prompt", "").find("Looked."), std::string::npos) << starts[1].value("prompt", "");
}

// Fix's Undo of a version it put back, while a build of the app runs (its
// page in another tab): refused as the app's own Undo is, so the files stay
// as the agent wrote them; once the build is done it goes through.
TEST(DoctorDuringABuild, UndoOfARestoredVersionWaitsForTheBuild) {
  TempDir dir;
  // Names the history folder and is also the version the agent asks for, so the two cannot drift
  // apart.
  const std::string kOld = "20261101T080000.000";
  writeAll(dir.file("apps/notes/plugin.json"), R"({"name":"Notes","entry":"index.html","version":1})");
  writeAll(dir.file("apps/notes/index.html"), "<p>notes</p>");
  writeAll(dir.file("data/desk-apps-history/notes/" + kOld + "/plugin.json"),
           R"({"name":"Notes","entry":"index.html","version":1})");
  writeAll(dir.file("data/desk-apps-history/notes/" + kOld + "/index.html"), "<p>old</p>");
  // "runs" holds one list of steps for each start of the agent, taken in order: the first serves
  // the Fix ask, the second the build. Swapping the two asks below would give each the other's
  // steps.
  json s = {{"log", dir.file("agent.log")},
            {"runs",
             {{{"steps",
                {{{"tool", "restore_app_version"}, {"input", {{"app", "notes"}, {"version", kOld}}}},
                 {{"text", "Restored."}}}}},
              {{"steps",
                {{{"tool", "write_file"}, {"input", {{"path", "index.html"}, {"content", "<p>tagged</p>"}}}},
                 {{"text", "Working on it."}},
                 {{"wait_file", dir.file("go")}, {"timeout", 60}},
                 {{"text", "Done."}}}}}}}};
  writeAll(dir.file("scenario.json"), base::toJSON(s));
  Program program(dir, dir.file("scenario.json"));
  ASSERT_TRUE(program.start());
  AskStream fix(program, json{{"prompt", "bring back the old notes"}, {"fresh", true}}, AskStream::Reader::stays,
                "/api/apps/doctor");
  ASSERT_EQ(fix.finish().status, 200);
  ASSERT_EQ(readAll(dir.file("apps/notes/index.html")), "<p>old</p>");

  AskStream build(program, {{"id", "notes"}, {"prompt", "add tags"}});
  // This text comes after the write_file step, so once it is seen the page is already
  // "<p>tagged</p>" and the build is held at its wait for go.
  ASSERT_TRUE(build.waitFor("Working on it."));
  auto undo = [&] { return parsed(program.post("/api/apps/doctor_undo", R"({"id":"c1"})")); };
  EXPECT_EQ(undo(), (json{{"ok", false},
                          {"error", "a build is changing this app right now; go back to a version when the build is done"}}));
  EXPECT_EQ(readAll(dir.file("apps/notes/index.html")), "<p>tagged</p>");
  writeAll(dir.file("go"), "");
  EXPECT_EQ(build.finish().status, 200);
  EXPECT_EQ(undo(), (json{{"ok", true}}));
  // Undo returns to the files from before the restore, not to what the build left: the page goes
  // from "<p>tagged</p>" to "<p>notes</p>".
  EXPECT_EQ(readAll(dir.file("apps/notes/index.html")), "<p>notes</p>");
}

}  // namespace
}  // namespace tessary::repair

namespace tessary::repair {
namespace {

// A second ask of Fix while one runs (another tab, or the same ask sent
// again after its answer was lost) is refused as busy; the files the first
// ask carries stay as they were for its agent to look at.
TEST(DoctorAttachments, ARefusedSecondAskLeavesTheRunningAsksFiles) {
  TempDir dir;
  std::string go = dir.file("go");
  Program program(
      dir, scenario(dir, json::array({{{"wait_file", go}, {"timeout", 60}},
                                      {{"tool", "view_attachment"}, {"input", {{"name", "notes.txt"}}}},
                                      {{"text", "Looked."}}})));
  ASSERT_TRUE(program.start());
  // The words serve as both the prompt and the file's content, under the same file name in both
  // asks. If the refused ask had stored its file, the agent would read the second text.
  auto ask = [](const std::string& words) {
    return json{{"prompt", words},
                {"attachments",
                 json::array({json{
                     {"name", "notes.txt"}, {"mime", "text/plain"}, {"data", base::base64Encode(words)}}})}};
  };
  AskStream first(program, ask("the first ask's file"), AskStream::Reader::stays, "/api/apps/doctor");
  ASSERT_TRUE(first.waitFor("\"start\""));
  auto busy = program.post("/api/apps/doctor", base::toJSON(ask("the second ask's file")));
  EXPECT_EQ(busy.status, 409) << busy.body;
  // The agent opens the attachment after this, so it looks at the file once the refused ask has
  // come and gone.
  writeAll(go, "");
  EXPECT_EQ(first.finish().status, 200);
  auto tools = testing::agentLog(dir.file("agent.log"), "tool");
  // A single tool call shows that the refused ask did not run the steps itself.
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_NE(base::toJSON(tools[0]["result"]).find("the first ask's file"), std::string::npos) << tools[0];
  EXPECT_TRUE(tools[0]["error"].is_null()) << tools[0];
}

}  // namespace
}  // namespace tessary::repair
