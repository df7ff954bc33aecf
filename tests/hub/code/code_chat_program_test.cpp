// The code chat through the real program: Claude Code (the tests' stand-in
// agent) runs in a space's folder on a machine behind the tests' sshd, and
// the turns of one conversation go through project_ask: the brief, the
// notes of outside changes and of the focus, fresh and compacted
// conversations, the side slot's refusals and waits, and a page that goes
// away while the run goes on.
#include "hub/code/code_chat.h"

#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "base/sys/env.h"
#include "base/sys/files.h"
#include "hub/builder/compact.h"
#include "hub/code/code_sessions.h"
#include "fakes/desk_program.h"
#include "fakes/sshd.h"
#include "project_fixture.h"

namespace tessary::code {
namespace {

using namespace std::chrono_literals;
using tessary::testing::agentLog;
using tessary::testing::AskStream;
using tessary::testing::Asked;
using tessary::testing::Program;

// Waits (a minute at most) until `ok` holds: for what the program does
// after a turn's stream has ended, which no answer reports.
template <typename F>
bool eventually(F ok) {
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!ok()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::string after(const json& start, const std::string& option) {
  const auto& argv = start["argv"];
  for (size_t i = 0; i + 1 < argv.size(); ++i)
    if (argv[i] == option) return argv[i + 1];
  return "";
}

class ChatProgram : public fakes::WithSshd {
 protected:
  void SetUp() override {
    fakes::WithSshd::SetUp();
    if (IsSkipped()) return;
    for (const char* v : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) base::setEnv(v, "t");
    for (const char* v : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) base::setEnv(v, "t@example.com");
    home_ = sshd_->remoteHome();
    shop_ = home_ + "/shop";
    for (const char* name : {"shop", "web", "api"}) {
      fs::remove_all(home_ + "/" + name);
      put(home_ + "/" + name + "/a.txt", "one\n");
      run(home_ + "/" + name, "git init -q -b main && git add -A && git commit -qm one");
    }
    put(shop_ + "/b.txt", "two\n");
    run(shop_, "git add b.txt && git commit -qm two");
    log_ = dir_.file("agent.jsonl");
    put(dir_.file("claude"), "#!/bin/sh\nexport FAKE_AGENT_LOG='" + log_ + "'\nexport FAKE_AGENT_SCENARIO='" +
                                 dir_.file("scenario.json") + "'\nexec '" + testing::sourcePath() +
                                 "/tests/fakes/fake_agent.py' \"$@\"\n");
    fs::permissions(dir_.file("claude"), fs::perms::owner_all);
    space_ = dir_.file("data/desk-spaces/mine");
  }

  // The program with the stand-in agent's turns, one scenario each.
  // `machine` holds the first folder: the shared login, or a login of its
  // own for a run that is stopped (a shared master holds the agent's
  // output open after its ssh is killed).
  void start(const json& runs, const std::string& lang, const std::string& machine) {
    writeAll(dir_.file("scenario.json"), base::toJSON(json{{"runs", runs}}));
    lang_ = lang;
    // What the last CI reading of the first folder said.
    put(space_ + "/code-ci.json", R"([{"repo":"","branch":"main","checks":"passing"}])");
    put(dir_.file("data/desk_prefs.json"), base::toJSON(json{{"lang", lang}}));
    // The sshd's ssh is first on PATH and reads $HOME/.ssh/config.
    program_ = std::make_unique<Program>(dir_, "", std::map<std::string, std::string>{
                                                        {"HOME", base::envOr("HOME")},
                                                        {"PATH", base::envOr("PATH")},
                                                        {"VELLUMARK_NOTIFY_LOG", dir_.file("notify.log")},
                                                        {"CORVANE_COMPACT_CHARS", "500000"}});
    auto st = program_->start();
    ASSERT_TRUE(st.has_value()) << st.error().message();
    project({{"op", "set"},
             {"project",
              {{"machine", machine},
               {"path", "~/shop"},
               {"claude", dir_.file("claude")},
               {"kinds", {"python"}},
               {"commands", {{{"name", "Build"}, {"run", "make"}}}}}}});
    project({{"op", "add_repo"}, {"project", {{"machine", machine}, {"path", "~/web"}}}});
    project({{"op", "add_repo"}, {"project", {{"machine", sshd_->newHostAlias()}, {"path", "~/api"}}}});
  }
  json project(json body) {
    body["space"] = "mine";
    auto a = program_->post("/api/apps/project", base::toJSON(body));
    auto j = json::parse(a.body);
    EXPECT_EQ(j.value("ok", false), true) << a.body;
    return j;
  }
  Asked ask(const json& body) { return AskStream(*program_, body, AskStream::Reader::stays, kRoute).finish(); }
  std::vector<json> starts() { return agentLog(log_, "start"); }
  std::string file(const std::string& name) { return space_ + "/code/" + name; }
  std::string head() { return gitOut(shop_, "rev-parse --short HEAD"); }

  std::string brief(const std::string& which = "shared") {
    std::string shared = which == "shared" ? sshd_->sharedAlias() : sshd_->alias();
    return "(From Tessary, once per conversation.)\n\nThe code base: " + shared +
           ":~/shop (python)\nThe project's commands, run from its top folder (the person has them as buttons "
           "too):\n- Build: `make`\nIts git host, as Tessary last read it: on main; CI passing.\nThe space's code is in more than one git repository. The others:\n- web: " +
           shared + ":~/web\n- api: " + sshd_->newHostAlias() +
           ":~/api (another machine: reach it with ssh, or ask the person)\nA change may span them; each "
           "repository is committed on its own (Tessary's Commit commits each one that changed). On Tessary's code "
           "map their parts are named @<repo>/<path>.\nWhere a branch is protected, Tessary's Commit puts the change on a "
           "branch of its own and Push opens a pull request; use the host's tool (gh, glab) on that machine to read a "
           "failing pipeline's log.\n\n(End of Tessary's note.)\n\n";
  }

  static inline const std::string kRoute = "/api/apps/project_ask";
  TempDir dir_;
  std::string home_, shop_, log_, space_, lang_;
  std::unique_ptr<Program> program_;
};

TEST_F(ChatProgram, TurnsOfOneConversation) {
  json runs = json::array({
      {{"steps", {{{"shell", "printf 'more\\n' >> a.txt"}}, {{"text", "a.txt is longer"}}}}},
      {{"steps", {{{"text", "two"}}}}},
      {{"steps", {{{"text", "three"}}}}},
      {{"steps", {{{"text", "four"}}}}},
      {{"steps", {{{"text", "four b"}}}}},
      {{"steps", {{{"text", "four c"}}}}},
      {{"steps", {{{"wait_file", dir_.file("go-fresh")}, {"timeout", 60}}, {{"text", "fresh"}}}}},
      {{"steps", {{{"text", "recapped"}}}}},
  });
  start(runs, "es", sshd_->sharedAlias());

  // 1. A new conversation: the brief, the system text in the desk's
  // language, and what the folder looks like after the run.
  auto first = ask({{"space", "mine"}, {"prompt", "  make a.txt longer \n"}});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.compacted, "0");
  ASSERT_GE(first.events.size(), 2u);
  EXPECT_EQ(first.events.front()["type"], "start");
  EXPECT_EQ(first.events.back()["type"], "done");
  ASSERT_TRUE(program_->waitForLog("desk: code chat of space mine in " + sshd_->sharedAlias() + ":~/shop (session "));
  auto s = starts();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0]["prompt"], brief() + "The person asks:\n\nmake a.txt longer");
  EXPECT_EQ(s[0]["cwd"], fs::canonical(shop_).string());
  std::string system = s[0]["system"];
  EXPECT_TRUE(system.starts_with(codeChatSystem("es") + "\n\n# Where you are running")) << system;
  EXPECT_NE(system.find("Tessary is set to Spanish."), std::string::npos);
  std::string session = after(s[0], "--session-id");
  ASSERT_TRUE(eventually([&] { return fs::exists(file("mine.json")); }));
  EXPECT_EQ(readAll(file("session")), session);
  EXPECT_EQ(readAll(file("mine.json")), R"(["a.txt"])");
  EXPECT_EQ(json::parse(readAll(file("seen.json"))),
            json({{"head", head()}, {"files", {{"a.txt", "M 1 0"}}}}));
  EXPECT_EQ(project({{"op", "status"}})["status"]["mine"], json({"a.txt"}));

  // 2. The person commits a.txt and starts c.txt in their editor.
  std::string was = head();
  put(shop_ + "/c.txt", "new\n");
  run(shop_, "git commit -qam 'by the person'");
  auto second = ask({{"space", "mine"}, {"prompt", "and now?"}});
  ASSERT_EQ(second.status, 200) << second.body;
  s = starts();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(after(s[1], "--resume"), session);
  EXPECT_EQ(s[1]["prompt"],
            "(From Tessary: since your last turn the code changed outside this chat, by the person in their editor "
            "or by another tool. Read these again before relying on what you remember of them:\n- the branch's last "
            "commit is now " + head() + " (it was " + was +
                "): commits were made, or the branch changed\n- a.txt (no longer changed: committed or put back)\n- "
                "c.txt\n)\n\nand now?");
  ASSERT_TRUE(eventually([&] {
    json seen;
    return base::readJSONFile(file("seen.json"), seen) && seen["files"] == json({{"c.txt", "?? 0 0"}});
  }));
  EXPECT_FALSE(fs::exists(file("mine.json")));
  EXPECT_FALSE(project({{"op", "status"}})["status"].contains("mine"));

  // 3. Nothing changed outside: the focus note and the question alone; a
  // focus that leaves the folder is dropped.
  ASSERT_EQ(ask({{"space", "mine"}, {"prompt", "q3"}, {"focus", " /src/net/ "}, {"focus_name", "Networking"}}).status, 200);
  ASSERT_EQ(ask({{"space", "mine"}, {"prompt", "q4"}, {"focus", "../etc"}}).status, 200);
  ASSERT_EQ(ask({{"space", "mine"}, {"prompt", "q4b"}, {"focus", "src/$(id)"}}).status, 200);
  ASSERT_EQ(ask({{"space", "mine"}, {"prompt", "q4c"}, {"focus", "lib"}, {"focus_name", std::string(300, 'n')}}).status,
            200);
  s = starts();
  ASSERT_EQ(s.size(), 6u);
  EXPECT_EQ(s[4]["prompt"], "q4b");
  EXPECT_EQ(s[5]["prompt"], "(Tessary: the person is on the code map's page of " + std::string(200, 'n') +
                                ", `lib`. Work there; change other parts only as far as this asks. Build with `make` "
                                "after each change and fix what the compiler says; run the tests that cover it.)\n\nq4c");
  EXPECT_EQ(s[2]["prompt"],
            "(Tessary: the person is on the code map's page of Networking, `src/net`. Work there; change other parts "
            "only as far as this asks. Build with `make` after each change and fix what the compiler says; run the "
            "tests that cover it.)\n\nq3");
  EXPECT_EQ(s[3]["prompt"], "q4");
  EXPECT_EQ(after(s[3], "--resume"), session);

  // 4. "fresh": a new conversation with the brief; the old one stays in
  // session until the new run has answered.
  {
    AskStream held(*program_, {{"space", "mine"}, {"prompt", "start over"}, {"fresh", true}},
                   AskStream::Reader::stays, kRoute);
    ASSERT_TRUE(held.waitFor("\"start\""));
    EXPECT_EQ(readAll(file("session")), session);
    auto busy = program_->post(kRoute, R"({"space":"mine","prompt":"meanwhile"})");
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(json::parse(busy.body), json({{"ok", false}, {"error", kChatBusy}}));
    writeAll(dir_.file("go-fresh"), "");
    auto fresh = held.finish();
    EXPECT_EQ(fresh.events.back()["type"], "done");
  }
  s = starts();
  ASSERT_EQ(s.size(), 7u);
  EXPECT_EQ(s[6]["prompt"], brief() + "The person asks:\n\nstart over");
  EXPECT_EQ(after(s[6], "--resume"), "");
  std::string renewed = after(s[6], "--session-id");
  ASSERT_NE(renewed, session);
  // The turn has noted the folder after keeping its session and its size.
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    return readAll(file("session")) == renewed &&
           fs::last_write_time(file("seen.json"), ec) >= fs::last_write_time(file("session"), ec);
  }));

  // 5. A conversation grown past the threshold starts again with the brief
  // and a recap of the chat's last turns.
  project({{"op", "chat"},
           {"log", {{{"role", "user"}, {"text", "earlier question"}}, {{"role", "ai"}, {"text", "earlier answer"}}}}});
  ASSERT_TRUE(fs::exists(file("session.size")));
  writeAll(file("session.size"), "600000");
  std::string recap = builder::chatRecap(file("chat.json"));
  ASSERT_NE(recap.find("earlier answer"), std::string::npos);
  auto compacted = ask({{"space", "mine"}, {"prompt", "q6"}});
  EXPECT_EQ(compacted.compacted, "1");
  s = starts();
  ASSERT_EQ(s.size(), 8u);
  EXPECT_EQ(s[7]["prompt"], brief() + recap + "The person asks:\n\nq6");
  EXPECT_EQ(after(s[7], "--resume"), "");
}

TEST_F(ChatProgram, StopsAWaitAndAPageThatWentAway) {
  json runs = json::array({
      {{"steps", {{{"wait_file", dir_.file("never")}, {"timeout", 60}}, {{"text", "not said"}}}}},
      {{"steps", {{{"text", "after the stop"}}}}},
      {{"steps", {{{"wait_file", dir_.file("go-away")}, {"timeout", 60}}, {{"text", "done while away"}}}}},
  });
  start(runs, "en", sshd_->alias());

  // A stopped run still ending is waited for; the next question then runs.
  {
    AskStream stopped(*program_, {{"space", "mine"}, {"prompt", "long job"}}, AskStream::Reader::stays, kRoute);
    ASSERT_TRUE(stopped.waitFor("\"start\""));
    // Stopped once the agent is under way, so the next question is the
    // agent's next run.
    ASSERT_TRUE(eventually([&] { return starts().size() == 1; }));
    auto stop = program_->post("/api/apps/build_stop", R"({"kind":"code","id":"mine"})");
    EXPECT_EQ(json::parse(stop.body).value("stopped", false), true) << stop.body;
    auto next = ask({{"space", "mine"}, {"prompt", "after the stop"}});
    EXPECT_EQ(next.status, 200) << next.body;
    ASSERT_FALSE(next.events.empty());
    EXPECT_EQ(next.events.back()["type"], "done");
    EXPECT_EQ(next.body.find("\"error\""), std::string::npos) << next.body;
    stopped.finish();
  }
  auto s = starts();
  ASSERT_EQ(s.size(), 2u);
  // The stopped run never answered, so no conversation was kept.
  EXPECT_EQ(s[1]["prompt"], brief("alias") + "The person asks:\n\nafter the stop");

  // The page goes away: the run goes on, its entries land in chat.json and
  // the person is told.
  {
    AskStream gone(*program_, {{"space", "mine"}, {"prompt", "while away"}}, AskStream::Reader::leavesAfterFirstLine,
                   kRoute);
    ASSERT_TRUE(program_->waitForLog("code:mine went away; the build goes on"));
    writeAll(dir_.file("go-away"), "");
    gone.finish();
  }
  ASSERT_TRUE(program_->waitForLog("desk: code:mine finished with its page closed ("));
  ASSERT_TRUE(eventually([&] { return readAll(dir_.file("notify.log")).find("The answer is ready.") != std::string::npos; }))
      << readAll(dir_.file("notify.log"));
  json chat = json::parse(readAll(file("chat.json")));
  ASSERT_GE(chat.size(), 2u);
  EXPECT_EQ(chat[0]["role"], "note");
  EXPECT_EQ(chat.back()["role"], "ai");
  EXPECT_EQ(chat.back()["text"], "done while away");
  // The stopped agent on the machine ends too.
  writeAll(dir_.file("never"), "");
}

// A folder on this computer: the agent runs there, and the log line names
// "this computer".
TEST(ChatHere, ATurnInAFolderOnThisComputer) {
  TempDir dir;
  for (const char* v : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) base::setEnv(v, "t");
  for (const char* v : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) base::setEnv(v, "t@example.com");
  std::string shop = dir.file("my shop");
  put(shop + "/a.txt", "one\n");
  run(shop, "git init -q -b main && git add -A && git commit -qm one");
  std::string log = dir.file("agent.jsonl");
  writeAll(dir.file("scenario.json"),
           base::toJSON(json{{"log", log}, {"steps", {{{"shell", "echo new > b.txt"}}, {{"text", "made b.txt"}}}}}));
  Program program(dir, dir.file("scenario.json"));
  auto st = program.start({{"memory", false}});
  ASSERT_TRUE(st.has_value()) << st.error().message();
  auto set = program.post("/api/apps/project",
                          base::toJSON(json{{"op", "set"}, {"space", "mine"}, {"project", {{"path", shop}}}}));
  ASSERT_EQ(json::parse(set.body).value("ok", false), true) << set.body;
  auto a = AskStream(program, {{"space", "mine"}, {"prompt", "add b"}}, AskStream::Reader::stays,
                     "/api/apps/project_ask")
               .finish();
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.events.back()["type"], "done");
  ASSERT_TRUE(program.waitForLog("desk: code chat of space mine in this computer:" + shop + " (session "));
  auto s = agentLog(log, "start");
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0]["cwd"], shop);
  EXPECT_TRUE(s[0]["prompt"].get<std::string>().starts_with(
      "(From Tessary, once per conversation.)\n\nThe code base: " + shop + "\nNo build or test command"));
  std::string mine = dir.file("data/desk-spaces/mine/code/mine.json");
  ASSERT_TRUE(eventually([&] { return fs::exists(mine); }));
  EXPECT_EQ(readAll(mine), R"(["b.txt"])");
}


// The code chat runs Claude Code: without it, or signed out of it, the ask
// says what to do, whichever agent the person chose.
TEST(ChatHere, ClaudeCodeMissingOrSignedOut) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    json scenario;
    std::string error;
  };
  const Case cases[] = {
      {"only Codex installed",
       {{"CORVANE_AGENT", "codex"}, {"CORVANE_CLAUDE", ""}, {"CORVANE_CODEX", "@fake"}},
       json::object(),
       "Claude (Claude Code) is not installed on this computer"},
      {"signed out", {}, {{"logged_in", false}},
       "Claude (Claude Code) is not signed in on this computer \u2014 open Vellumark Tessary and press Sign in"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string shop = dir.file("shop");
    put(shop + "/a.txt", "one\n");
    std::string log = dir.file("agent.jsonl");
    json scenario = c.scenario;
    scenario["log"] = log;
    scenario["steps"] = {{{"text", "never asked"}}};
    writeAll(dir.file("scenario.json"), base::toJSON(scenario));
    std::map<std::string, std::string> env = c.env;
    if (auto it = env.find("CORVANE_CODEX"); it != env.end())
      it->second = testing::sourcePath() + "/tests/fakes/fake_agent.py";
    Program program(dir, dir.file("scenario.json"), env);
    auto st = program.start({{"memory", false}});
    ASSERT_TRUE(st.has_value()) << st.error().message();
    auto set = program.post("/api/apps/project",
                            base::toJSON(json{{"op", "set"}, {"space", "mine"}, {"project", {{"path", shop}}}}));
    ASSERT_EQ(json::parse(set.body).value("ok", false), true) << set.body;
    auto a = AskStream(program, {{"space", "mine"}, {"prompt", "hello"}}, AskStream::Reader::stays,
                       "/api/apps/project_ask")
                 .finish();
    ASSERT_EQ(a.status, 200) << a.body;
    std::string said;
    for (const auto& e : a.events)
      if (e.value("type", "") == "error") said = e.value("message", e.value("text", ""));
    EXPECT_EQ(said, c.error) << a.body;
    EXPECT_TRUE(agentLog(log, "start").empty());
  }
}

// A stop that comes while the ask still reads the folder's state, before
// its run exists, is kept: no agent starts. git is held on its way in, so
// the stop lands in that window every time.
TEST(ChatHere, AStopBeforeTheRunStartsNothing) {
  TempDir dir;
  for (const char* v : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) base::setEnv(v, "t");
  for (const char* v : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) base::setEnv(v, "t@example.com");
  std::string shop = dir.file("shop");
  put(shop + "/a.txt", "one\n");
  run(shop, "git init -q -b main && git add -A && git commit -qm one");
  std::string hold = dir.file("hold"), held = dir.file("held");
  put(dir.file("bin/git"), "#!/bin/sh\nif [ -e '" + hold + "' ]; then : > '" + held + "'; while [ -e '" + hold +
                               "' ]; do sleep 0.05; done; fi\nexec /usr/bin/git \"$@\"\n");
  fs::permissions(dir.file("bin/git"), fs::perms::owner_all);
  std::string log = dir.file("agent.jsonl");
  writeAll(dir.file("scenario.json"), base::toJSON(json{{"log", log}, {"steps", {{{"text", "never asked"}}}}}));
  Program program(dir, dir.file("scenario.json"), {{"PATH", dir.file("bin") + ":/usr/bin:/bin"}});
  auto st = program.start({{"memory", false}});
  ASSERT_TRUE(st.has_value()) << st.error().message();
  auto set = program.post("/api/apps/project",
                          base::toJSON(json{{"op", "set"}, {"space", "mine"}, {"project", {{"path", shop}}}}));
  ASSERT_EQ(json::parse(set.body).value("ok", false), true) << set.body;

  put(hold, "");
  AskStream asked(program, {{"space", "mine"}, {"prompt", "long job"}}, AskStream::Reader::stays,
                  "/api/apps/project_ask");
  ASSERT_TRUE(eventually([&] { return fs::exists(held); }));
  auto state = program.post("/api/apps/build_state", R"({"kind":"code","id":"mine"})");
  EXPECT_EQ(json::parse(state.body).value("running", false), true) << state.body;
  auto stop = program.post("/api/apps/build_stop", R"({"kind":"code","id":"mine"})");
  EXPECT_EQ(json::parse(stop.body).value("stopped", false), true) << stop.body;
  fs::remove(hold);
  auto a = asked.finish();
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(json::parse(a.body).value("stopped", false), true) << a.body;
  EXPECT_TRUE(agentLog(log, "start").empty());
  // The stop was for that ask only: the next one runs.
  auto next = AskStream(program, {{"space", "mine"}, {"prompt", "now"}}, AskStream::Reader::stays,
                        "/api/apps/project_ask")
                  .finish();
  ASSERT_EQ(next.status, 200) << next.body;
  EXPECT_EQ(next.events.back()["type"], "done");
  EXPECT_EQ(agentLog(log, "start").size(), 1u);
  auto after = program.post("/api/apps/build_state", R"({"kind":"code","id":"mine"})");
  EXPECT_EQ(json::parse(after.body).value("running", true), false) << after.body;
}

// The folder's record or the chat's conversation changed by the page while
// a turn runs: the turn's end keeps nothing of the old folder or of the
// conversation that was replaced.
TEST(ChatHere, ARecordChangedDuringATurnWins) {
  const std::string resumed = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    std::string name;
    std::string resume;  // the conversation the next question continues
    bool mine;           // whether a.txt stays the chat's
  };
  const Case cases[] = {
      {"set to another folder", "", false}, {"remove", "", false}, {"resume", resumed, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const char* v : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) base::setEnv(v, "t");
    for (const char* v : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) base::setEnv(v, "t@example.com");
    std::string shop = dir.file("shop"), web = dir.file("web");
    for (const auto& f : {shop, web}) {
      put(f + "/a.txt", "one\n");
      run(f, "git init -q -b main && git add -A && git commit -qm one");
    }
    // A conversation of the shop folder begun outside Tessary.
    put(dir.file(".claude/projects/" + sessionsFolderName(shop) + "/" + resumed + ".jsonl"),
        base::toJSON(
            json{{"type", "user"}, {"message", {{"role", "user"}, {"content", "from a terminal"}}}}) +
            "\n");
    std::string log = dir.file("agent.jsonl"), go = dir.file("go");
    writeAll(dir.file("scenario.json"), base::toJSON(json{{"log", log},
                                                          {"known_sessions", {resumed}},
                                                          {"runs",
                                                           {{{"steps",
                                                              {{{"shell", "echo more >> a.txt"}},
                                                               {{"wait_file", go}, {"timeout", 60}},
                                                               {{"text", "longer"}}}}},
                                                            {{"steps", {{{"text", "next"}}}}}}}}));
    Program program(dir, dir.file("scenario.json"));
    auto st = program.start({{"memory", false}});
    ASSERT_TRUE(st.has_value()) << st.error().message();
    auto project = [&](json body) {
      body["space"] = "mine";
      auto a = program.post("/api/apps/project", base::toJSON(body));
      auto j = json::parse(a.body);
      EXPECT_EQ(j.value("ok", false), true) << a.body;
      return j;
    };
    project({{"op", "set"}, {"project", {{"path", shop}}}});

    AskStream asked(program, {{"space", "mine"}, {"prompt", "make a.txt longer"}}, AskStream::Reader::stays,
                    "/api/apps/project_ask");
    ASSERT_TRUE(eventually([&] { return agentLog(log, "start").size() == 1; }));
    if (c.name == "remove")
      project({{"op", "remove"}});
    else if (c.name == "resume")
      project({{"op", "resume"}, {"session", resumed}});
    else
      project({{"op", "set"}, {"project", {{"path", web}}}});
    writeAll(go, "");
    auto a = asked.finish();
    ASSERT_EQ(a.status, 200) << a.body;
    // The next question starts where the page left the chat.
    if (c.name == "remove") project({{"op", "set"}, {"project", {{"path", shop}}}});
    auto next = AskStream(program, {{"space", "mine"}, {"prompt", "and now?"}}, AskStream::Reader::stays,
                          "/api/apps/project_ask")
                    .finish();
    ASSERT_EQ(next.status, 200) << next.body;
    auto s = agentLog(log, "start");
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(after(s[1], "--resume"), c.resume);
    EXPECT_EQ(s[1]["cwd"], c.name == "set to another folder" ? web : shop);
    // A new conversation gets the brief of the folder it is in.
    EXPECT_EQ(s[1]["prompt"].get<std::string>().starts_with("(From Tessary, once per conversation.)"),
              c.resume.empty());
    EXPECT_EQ(fs::exists(dir.file("data/desk-spaces/mine/code/mine.json")), c.mine);
  }
}

}  // namespace
}  // namespace tessary::code
