// The space's Build in the real program, its AI the model stand-in on
// loopback with scripted tool calls and every request recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "base/text/json.h"
#include "base/text/text.h"
#include "fakes/desk_program.h"
#include "fakes/http_server.h"
#include "fakes/model_server.h"
#include "test_support.h"

namespace tessary::spaces {
namespace {

namespace fs = std::filesystem;
using base::json;
using fakes::FakeModelServer;
using fakes::FakeResponse;
using testing::AskStream;
using testing::Program;
using testing::readAll;
using testing::TempDir;
using testing::writeAll;

// Runs space turns against the started program and checks them from three sides: the events
// streamed to the page, the requests the scripted model recorded, and the files left in a
// temporary directory. A fixture test seeds apps and stored state before start(), queues the
// model's answers in order, then sends asks through turn() or an AskStream it can act on midway.
// Since a tool's result travels in the request that follows the call, the result of the first
// scripted call is read from the second recorded request. The last test uses a scenario file and
// the agent's own log instead.
constexpr const char* kSpaceBuild = "/api/apps/space_build";

// A body that isn't JSON is recorded as a failure with its status and text, and the caller gets a
// null value, so its comparison fails as well instead of the test stopping on an empty optional.
json parsed(const base::HttpResponse& r) {
  auto j = base::parseJSON(r.body);
  EXPECT_TRUE(j) << r.status << " " << r.body;
  return j ? *j : json();
}

// The input travels as serialized text in a single chunk, because a chat tool call carries its
// arguments as a JSON string and not as an object.
FakeResponse toolCall(const std::string& id, const std::string& name, const json& input) {
  return FakeModelServer::events(FakeModelServer::chatToolChunks(id, name, {base::toJSON(input)}));
}
FakeResponse says(const std::string& text) { return FakeModelServer::events(FakeModelServer::chatChunks({text})); }

// Order and repeats are both kept: the callers compare the first few names in sequence, and find a
// tool offered twice by comparing this list's size with that of a set made from it.
std::vector<std::string> toolNames(const json& request) {
  std::vector<std::string> out;
  for (const json& t : request["tools"]) out.push_back(t["function"].value("name", ""));
  return out;
}
// The text of the tool answer the request ends with.
std::string lastToolText(const fakes::FakeRequest& r) {
  json last = json::parse(r.body)["messages"].back();
  EXPECT_EQ(last["role"], "tool") << last;
  // Content may be a plain string or structured parts. Parts are serialized, so a caller can still
  // search them for text.
  std::string content = last["content"].is_string() ? last["content"].get<std::string>() : base::toJSON(last["content"]);
  auto answer = base::parseJSON(content);
  // A result that is itself a JSON object with a string "text" is unwrapped: {"text":"saved"}
  // gives saved. Anything else, a plain sentence included, comes back as it was sent.
  return answer && answer->is_object() && (*answer)["text"].is_string() ? (*answer)["text"].get<std::string>()
                                                                         : content;
}

// The program isn't started in SetUp: a test first writes the apps, spaces and computer records it
// wants the program to find, then calls start() itself.
class SpaceBuildProgram : public ::testing::Test {
 protected:
  // Starts the program with the given environment, then points its AI at model_ through the
  // program's own settings call. Until that call succeeds no turn would reach the scripted
  // answers, so its status is asserted. The function returns void because ASSERT macros need that.
  void start(std::map<std::string, std::string> env = {}) {
    program_ = std::make_unique<Program>(dir_, "", env);
    ASSERT_TRUE(program_->start());
    auto set = program_->post("/api/apps/own_ai", base::toJSON(json{{"set", true},
                                                                  {"provider", "custom"},
                                                                  {"key", "sk-test-123456789"},
                                                                  {"model", "m1"},
                                                                  {"base", model_.url("/v1/")}}));
    ASSERT_EQ(set.status, 200) << set.body;
  }
  // An app is a folder named by its id with a manifest and a page. `code` is added after the
  // paragraph, which lets a test plant a reference to another app in the page.
  void addApp(const std::string& id, const json& manifest, const std::string& code = "") {
    writeAll(dir_.file("apps/" + id + "/plugin.json"), base::toJSON(manifest));
    writeAll(dir_.file("apps/" + id + "/index.html"), "<p>" + id + "</p>" + code);
  }
  // Replaces the whole preferences file, so it is called before start(). The current space is
  // "work" whatever the records hold; the turns don't rely on it, as each ask names its space.
  void storeSpaces(const json& records) {
    writeAll(dir_.file("data/desk_prefs.json"),
             base::toJSON(json{{"desk:spaces", {{"v", 1}, {"current", "work"}, {"spaces", records}}}}));
  }
  // Reads the file the program saved, not an answer from it, so a change that was reported but
  // never written would show here.
  json storedSpaces() {
    json prefs = json::parse(readAll(dir_.file("data/desk_prefs.json")));
    return prefs["desk:spaces"]["spaces"];
  }
  // Returns once the stream has ended, so the recorded requests and saved files can be checked
  // right after it. Tests that must act during a turn hold an AskStream of their own.
  testing::Asked turn(const json& body) { return AskStream(*program_, body, AskStream::Reader::stays, kSpaceBuild).finish(); }

  // Members are destroyed in reverse order, so the program goes first, while the model server it
  // calls and the directory it works in still exist. Keep program_ last.
  TempDir dir_;
  FakeModelServer model_;
  std::unique_ptr<Program> program_;
};

// The space id is taken literally: neither "Mine" nor "mine " is folded to "mine". A prompt of
// nothing but blanks counts as no prompt.
TEST_F(SpaceBuildProgram, AnUnclearAskIsRefused) {
  start();
  for (const json& body : {json{{"space", "Mine"}, {"prompt", "tidy"}}, json{{"space", "mine "}, {"prompt", "tidy"}},
                           json{{"space", "mine"}, {"prompt", "   "}}, json{{"space", "mine"}}, json{{"prompt", "x"}}}) {
    SCOPED_TRACE(base::toJSON(body));
    auto r = program_->post(kSpaceBuild, base::toJSON(body));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(parsed(r), (json{{"ok", false}, {"error", "which space, and what should change?"}}));
  }
  EXPECT_EQ(program_->post(kSpaceBuild, "{").status, 400);
  // No answers were scripted and none were asked for: the refusal comes before the model is
  // called.
  EXPECT_TRUE(model_.requests().empty());
}

TEST_F(SpaceBuildProgram, ATurnArrangesMakesSpacesCopiesAppsAndKeepsItsSession) {
  // App A points at b twice, in its manifest's reads and in its page's code. Copying both apps
  // together treats the two differently: the manifest entry is changed to the copy, while the code
  // is left and reported by name.
  addApp("a", {{"name", "App A"}, {"reads", {"b"}}}, "<script>fetch('/app/b/x')</script>");
  addApp("b", {{"name", "App B"}});
  // B runs a service on web1; A's record has none, so it is not copied.
  writeAll(dir_.file("data/computer.json"),
           base::toJSON(json{{"deployments",
                              {{"b-web1", {{"id", "b-web1"}, {"app", "b"}, {"machine", "web1"}, {"dir", "~/b"},
                                           {"services", json::array({json{{"name", "web"}, {"run", "python3 app.py"}}})},
                                           {"added", 1}}},
                               {"a-here", {{"id", "a-here"}, {"app", "a"}, {"machine", ""}, {"dir", "~/a"}, {"added", 1}}}}}}));
  // A threshold of 50 characters is passed by the first turn's conversation, so the second turn
  // has to start afresh. The first has nothing before it and reports 0.
  start({{"CORVANE_COMPACT_CHARS", "50"}});
  ASSERT_EQ(program_->post("/api/apps/notes", base::toJSON(json{{"scope", "space:mine"}, {"text", "Prices are in euros."}}))
                .status,
            200);

  // One more than the 30 groups a space may have, to reach the refusal.
  json groups31 = json::array();
  for (int i = 0; i < 31; ++i) groups31.push_back({{"name", "G" + std::to_string(i)}, {"ids", json::array()}});
  // One more than the 12 apps a copy may take. The same id thirteen times is still refused, so
  // entries are counted before repeats could be dropped.
  json thirteen = json::array();
  for (int i = 0; i < 13; ++i) thirteen.push_back("a");
  json trialGroups = json::array({json{{"name", "Try"}, {"ids", json::array()}}});
  // One answer is used per model request. Six tool calls and "Arranged." make the first turn's
  // seven requests; "You're welcome." is left for the second turn. So the result of c1 is in
  // reqs[1], that of c2 in reqs[2], and so on to c6 in reqs[6]. Adding a call in the middle shifts
  // the indices checked below.
  model_.script(fakes::kChatPath,
                {toolCall("c1", "new_space", {{"name", "Trial"}, {"groups", trialGroups}}),
                 // Another space of the same name (the same call again would be its repeat).
                 toolCall("c2", "new_space", {{"name", "Trial"}, {"icon", "🧪"}, {"groups", trialGroups}}),
                 toolCall("c3", "copy_apps", {{"apps", {"a", "b"}}, {"space", "trial"}}),
                 toolCall("c4", "copy_apps", {{"apps", thirteen}}),
                 toolCall("c5", "set_space", {{"groups", groups31}}),
                 toolCall("c6", "set_space", {{"groups", json::array({json{{"name", "Work"}, {"ids", {"a", "b"}}}})}}),
                 says("Arranged."), says("You're welcome.")});
  // No spaces have been stored at this point. An ask for "mine" still works, on a home space
  // called "My apps" with no groups, as the user message checked below shows.
  auto first = turn(json{{"space", "mine"}, {"prompt", "arrange my apps"}});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.compacted, "0");
  ASSERT_FALSE(first.events.empty());
  EXPECT_EQ(first.events.front()["type"], "start");
  EXPECT_EQ(first.events.back()["type"], "done");

  auto reqs = model_.requests();
  ASSERT_EQ(reqs.size(), 7u);
  json req0 = json::parse(reqs[0].body);
  std::vector<std::string> names = toolNames(req0);
  // Guards the begin() + 6 below, which would run past the end of a shorter list.
  ASSERT_GE(names.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 6),
            (std::vector<std::string>{"list_apps", "read_space", "read_system", "tasks", "space_docs", "code_map"}));
  // Beyond the first six names only presence matters, so the rest are looked up in a set. A
  // repeated name would make the set smaller than the list.
  std::set<std::string> offered(names.begin(), names.end());
  EXPECT_EQ(offered.size(), names.size()) << "a tool offered twice";
  for (const char* t : {"add_code_repo", "set_code_folder", "set_code_map", "add_to_notes", "copy_system",
                        "write_document", "copy_apps", "new_space", "set_space", "show_on_space", "ask_on_space",
                        "run_command", "publish_part", "list_files", "read_file"}) {
    EXPECT_TRUE(offered.contains(t)) << t;
  }
  // This ask carries no attachments, so the tools that work on them are not offered.
  for (const char* t : {"view_attachment", "keep_attachment"}) EXPECT_FALSE(offered.contains(t)) << t;
  std::string system = req0["messages"][0].value("content", "");
  EXPECT_EQ(req0["messages"][0]["role"], "system");
  EXPECT_TRUE(system.starts_with("You arrange one of the person's spaces in \"Vellumark Tessary\""));
  EXPECT_NE(system.find("# Making and changing apps (what each app's builder knows"), std::string::npos);
  EXPECT_NE(system.find("Prices are in euros."), std::string::npos);
  EXPECT_NE(system.find("# Commands"), std::string::npos);
  // Where a code base lies, as this build can reach it.
  EXPECT_NE(system.find("A code base is a folder on this computer or on an SSH machine, shown on the space's code "
                        "map view. To bring a project in: set_code_folder"),
            std::string::npos);
  EXPECT_EQ(system.find("WSL"), std::string::npos);
  EXPECT_TRUE(system.ends_with("Code and identifiers stay as they are.")) << system.substr(system.size() - 200);
  // The content is serialized once more before the search, which is why the expected text has its
  // quotes and line breaks in escaped form.
  std::string user = base::toJSON(req0["messages"][1]["content"]);
  EXPECT_NE(user.find("The space right now (read_space has it all): \\\"My apps\\\", 0 groups.\\n\\nThe person "
                      "asks:\\n\\narrange my apps"),
            std::string::npos)
      << user;

  EXPECT_TRUE(lastToolText(reqs[1]).starts_with("made the space \"Trial\" (id trial), beside this one, which is "
                                                "unchanged. saved: 1 groups"))
      << lastToolText(reqs[1]);
  // The second space may share the name but not the id: "Trial" gives trial first, then trial-2.
  EXPECT_NE(lastToolText(reqs[2]).find("(id trial-2)"), std::string::npos);
  // The copies' ids come from the apps' names and not their ids: app a, named "App A", becomes
  // app-a-copy.
  std::string copied = lastToolText(reqs[3]);
  EXPECT_TRUE(copied.starts_with("copied into the space Trial: a → app-a-copy; b → app-b-copy;")) << copied;
  EXPECT_NE(copied.find(" servers: web1:~/b → web1:~/app-b-copy (not deployed: the person presses Deploy on the "
                        "Services page). Code that"),
            std::string::npos)
      << copied;
  json computer = json::parse(readAll(dir_.file("data/computer.json")));
  size_t copies = 0;
  // The test doesn't assume the new record's key, so it finds the record by its app. Counting also
  // catches a service record copied twice.
  for (const auto& [id, d] : computer["deployments"].items()) {
    if (d.value("app", "") != "app-b-copy") continue;
    ++copies;
    EXPECT_EQ(d["dir"], "~/app-b-copy");
    EXPECT_EQ(d["by"], "tessary");
    EXPECT_EQ(d["note"], "a copy of b (web1:~/b); deploy it to start it");
    // The copy gets a record with a folder of its own but no mark of having been deployed, so the
    // copied service waits for the person to start it.
    EXPECT_FALSE(d.contains("deployed")) << d;
  }
  EXPECT_EQ(copies, 1u) << computer;
  for (const auto& [id, d] : computer["deployments"].items()) EXPECT_NE(d.value("app", ""), "app-a-copy");
  EXPECT_NE(copied.find("Code that still names an original (its Build should point it at the copy): "
                        "app-a-copy/index.html names b."),
            std::string::npos)
      << copied;
  // b was copied in the same call, so the copy of a reads the copy of b and no longer the
  // original.
  EXPECT_EQ(json::parse(readAll(dir_.file("apps/app-a-copy/plugin.json")))["reads"], json::array({"app-b-copy"}));
  EXPECT_EQ(lastToolText(reqs[4]), "nothing copied: 1 to 12 apps");
  EXPECT_EQ(lastToolText(reqs[5]), "nothing changed: groups: 1 to 30");
  EXPECT_EQ(lastToolText(reqs[6]),
            "saved: 1 groups, 0 apps to build, 0 links, 0 notes. Tessary laid the drawing out along the arrows (the "
            "person hasn't arranged it by hand), so places you gave were not used. The person sees it now and can "
            "undo it.");

  // Three records, though two spaces were made: the home space, not stored before, is now written
  // as well and comes first.
  json spaces = storedSpaces();
  ASSERT_EQ(spaces.size(), 3u) << spaces;
  EXPECT_EQ(spaces[0]["id"], "mine");
  EXPECT_EQ(spaces[1]["id"], "trial");
  EXPECT_EQ(spaces[2]["id"], "trial-2");
  // The group "Try" was made empty, and the copied apps were placed in it.
  EXPECT_EQ(spaces[1]["groups"][0]["ids"], json::array({"app-a-copy", "app-b-copy"}));
  // new_space keeps no version; the copy into trial and set_space on mine keep one each.
  EXPECT_FALSE(fs::exists(dir_.file("data/desk-spaces/trial-2/versions")));
  // Iterating over a missing folder throws, so this is for spaces known to have versions; trial-2,
  // which has none, is checked with exists() above.
  auto versionsOf = [&](const std::string& id) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir_.file("data/desk-spaces/" + id + "/versions"))) n += e.is_regular_file();
    return n;
  };
  EXPECT_EQ(versionsOf("trial"), 1u);
  // set_space was called twice on mine, but the call with 31 groups was refused and left no
  // version behind.
  EXPECT_EQ(versionsOf("mine"), 1u);

  EXPECT_TRUE(program_->waitForLog("desk: arranging space mine (session "));

  // The conversation outgrew the threshold: the next turn starts afresh,
  // with a recap of the chat the page kept.
  writeAll(dir_.file("data/desk-spaces/mine/chat.json"),
           base::toJSON(json::array({json{{"role", "user"}, {"text", "arrange my apps"}},
                                     json{{"role", "ai"}, {"text", "Arranged."}}})));
  auto second = turn(json{{"space", "mine"}, {"prompt", "thanks"}});
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(second.compacted, "1");
  reqs = model_.requests();
  ASSERT_EQ(reqs.size(), 8u);
  // Message 0 is the system prompt, so this is the first message of the conversation. Had the old
  // one been carried on, the first ask would stand here; finding the earlier answer in it shows
  // that the recap was put in.
  std::string recapped = json::parse(reqs[7].body)["messages"][1].dump();
  EXPECT_NE(recapped.find("Arranged."), std::string::npos) << recapped;

  // A turn starts once the one before has kept its session.
  AskStream third(*program_, json{{"space", "mine"}, {"prompt", "one more"}}, AskStream::Reader::stays, kSpaceBuild);
  ASSERT_TRUE(third.waitFor("\"start\""));
  std::string session(base::trimSpace(readAll(dir_.file("data/desk-spaces/mine/build-session"))));
  EXPECT_FALSE(session.empty());
  EXPECT_EQ(third.finish().status, 200);
  EXPECT_FALSE(fs::exists(dir_.file("data/desk-spaces/mine/_attached")));
}

TEST_F(SpaceBuildProgram, OneTurnAtATimeAndAStoppedOneMakesWay) {
  addApp("a", {{"name", "App A"}});
  storeSpaces(json::array({json{{"id", "work"}, {"kind", "own"}, {"name", "Work"},
                                {"groups", json::array({json{{"id", "g1"}, {"name", "Main"}, {"ids", {"a"}}}})}}}));
  start();
  // Slow enough that the first turn outlasts the second's short wait for a
  // slot about to free, even on a loaded machine.
  auto slow = [](std::vector<json> events) { return FakeModelServer::events(std::move(events), std::chrono::milliseconds(1500)); };
  // The first turn uses two answers, the stopped turn the third and the ask after it the fourth.
  // The refused ask must use none, or the later turns would get the wrong ones.
  model_.script(fakes::kChatPath,
                {slow(FakeModelServer::chatToolChunks("c1", "view_attachment", {R"({"name":"brief.txt"})"})),
                 says("Read it."),
                 slow(FakeModelServer::chatChunks({"Still", " thinking", " about", " it."})),
                 says("Here again.")});
  json attachment = {{"name", "brief.txt"}, {"mime", "text/plain"}, {"data", "dGhlIGJyaWVm"}};  // "the brief"
  AskStream first(*program_, json{{"space", "work"}, {"prompt", "read my brief"}, {"attachments", {attachment}}},
                  AskStream::Reader::stays, kSpaceBuild);
  // The second ask may go out only once the first holds the slot; sent earlier, either of them
  // could be the one refused.
  ASSERT_TRUE(first.waitFor("\"start\""));
  // Carries a file of the same name on purpose: the refused ask must not disturb the running
  // turn's attachment, which is still to be read.
  auto busy = program_->post(kSpaceBuild, base::toJSON(json{{"space", "work"}, {"prompt", "and more"},
                                                            {"attachments", {attachment}}}));
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(parsed(busy), (json{{"ok", false},
                                {"error", "another discussion or a space is being worked on: try again when it finishes"}}));
  auto a = first.finish();
  ASSERT_EQ(a.status, 200);
  auto reqs = model_.requests();
  // One request for the tool call and one for the answer after it: the refused ask never reached
  // the model.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(lastToolText(reqs[1]), "the brief");
  EXPECT_NE(json::parse(reqs[0].body)["messages"][1].dump().find("attached 1 file(s) to this ask: brief.txt"),
            std::string::npos);

  // A stopped turn: the next ask waits for it to end, then runs.
  AskStream stopped(*program_, json{{"space", "work"}, {"prompt", "think"}}, AskStream::Reader::stays, kSpaceBuild);
  ASSERT_TRUE(stopped.waitFor("\"start\""));
  // A new turn starts once the last one has cleaned up.
  EXPECT_FALSE(fs::exists(dir_.file("data/desk-spaces/work/_attached"))) << "the turn's files outlived it";
  // The turn is found by its kind and space id. "stopped" is true because one was running, which
  // the wait for its start event made sure of.
  EXPECT_EQ(parsed(program_->post("/api/apps/build_stop", R"({"kind":"space","id":"work"})"))["stopped"], true);
  // Sent while the stopped turn may still be ending. Unlike the ask refused with 409 above, it is
  // held until the slot is free and then runs.
  auto next = turn(json{{"space", "work"}, {"prompt", "again"}});
  EXPECT_EQ(next.status, 200) << next.body;
  // The stopped stream still has status 200, since its status went out before its first event and
  // a stop can't change it.
  EXPECT_EQ(stopped.finish().status, 200);
}

// Two spaces hold the same app in different ways: "ops" has it in a group, "web" names it as its
// site. Both have buildsApps set, yet only "ops" is told that it builds its apps; "web" gets the
// site prompt and tools in place of the arranging ones.
TEST_F(SpaceBuildProgram, ASiteSpaceOffersTheSitesTools) {
  addApp("site", {{"name", "My Site"}});
  storeSpaces(json::array({json{{"id", "web"}, {"kind", "own"}, {"name", "Web"}, {"site", "site"},
                                {"groups", json::array()}, {"buildsApps", true}},
                           json{{"id", "ops"}, {"kind", "own"}, {"name", "Ops"}, {"buildsApps", true},
                                {"groups", json::array({json{{"id", "g1"}, {"name", "Run"}, {"ids", {"site"}}}})}}}));
  start();
  model_.script(fakes::kChatPath, {says("Hello.")});

  // A space that builds its apps is told so, after the builders' knowledge.
  ASSERT_EQ(turn(json{{"space", "ops"}, {"prompt", "fix the site"}}).status, 200);
  ASSERT_EQ(model_.requests().size(), 1u);
  std::string opsSystem = json::parse(model_.requests()[0].body)["messages"][0].value("content", "");
  size_t know = opsSystem.find("# Making and changing apps");
  size_t builds = opsSystem.find("# This space builds and changes its apps");
  ASSERT_NE(builds, std::string::npos);
  // If the knowledge section were missing, `know` would be npos, the largest size_t, and this
  // comparison would fail too. One check covers both presence and order.
  EXPECT_LT(know, builds);
  EXPECT_NE(json::parse(model_.requests()[0].body)["messages"][1].value("content", "").find("\"Ops\", 1 groups."),
            std::string::npos);
  auto a = turn(json{{"space", "web"}, {"prompt", "a page about us"}});
  ASSERT_EQ(a.status, 200) << a.body;
  auto reqs = model_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  json req = json::parse(reqs[1].body);
  std::vector<std::string> names = toolNames(req);
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4),
            (std::vector<std::string>{"read_space", "add_to_notes", "write_document", "plan_pages"}));
  std::set<std::string> offered(names.begin(), names.end());
  // These arrange spaces and apps, and a space with a site is not offered them, though the other
  // turns in these tests may be.
  for (const char* t : {"set_space", "list_apps", "new_space", "copy_apps"}) EXPECT_FALSE(offered.contains(t)) << t;
  for (const char* t : {"write_file", "site_tidy", "show_on_space", "fetch_page", "web_open", "web_read", "web_act",
                        "web_signin", "web_shot"}) {
    EXPECT_TRUE(offered.contains(t)) << t;
  }
  std::string system = req["messages"][0].value("content", "");
  EXPECT_TRUE(system.starts_with("You build one website with the person")) << system.substr(0, 100);
  EXPECT_EQ(system.find("This space builds and changes its apps"), std::string::npos);
  EXPECT_NE(base::toJSON(req["messages"][1]["content"]).find("The site My Site (app id site), as it is now:"),
            std::string::npos);
}

// The agent a space's Build runs (the stand-in Claude Code) is told of the
// web tools its executor answers: fetch_page and the browser's five, after
// the session's own tools and before the drawing's.
TEST(SpaceBuildAgent, TheWebToolsAreListedAndAnswered) {
  TempDir dir;
  // The page comes from a local server with fixed text, so finding that text in the tool's result
  // shows that the fetch really took place.
  fakes::FakeHttpServer pages;
  pages.route("GET", "/menu", [](const fakes::FakeRequest&) {
    fakes::FakeResponse a;
    a.body = "<html><head><title>Menu</title></head><body><p>Soup of the day</p></body></html>";
    a.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    return a;
  });
  std::string log = dir.file("agent.jsonl");
  // The scenario makes the agent call fetch_page once and then finish with a line of text. What it
  // was offered and what it got back are read from the log named here.
  writeAll(dir.file("scenario.json"),
           base::toJSON(json{{"log", log},
                             {"steps", {{{"tool", "fetch_page"}, {"input", {{"url", pages.url("/menu")}}}},
                                        {{"text", "Read the menu."}}}}}));
  // The fixture passes an empty scenario and sets up an AI of its own; here the scenario's agent
  // runs the turn, so there is no own_ai call.
  Program program(dir, dir.file("scenario.json"));
  ASSERT_TRUE(program.start({{"memory", false}}));
  auto a = AskStream(program, json{{"space", "mine"}, {"prompt", "what is on the menu?"}}, AskStream::Reader::stays,
                     kSpaceBuild)
               .finish();
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.events.back()["type"], "done");

  auto mcp = testing::agentLog(log, "mcp");
  ASSERT_EQ(mcp.size(), 1u);
  EXPECT_EQ(mcp[0]["status"], "connected");
  std::vector<std::string> names;
  for (const json& t : mcp[0]["tools"]["tools"]) names.push_back(t.value("name", ""));
  const std::vector<std::string> web = {"fetch_page", "web_open", "web_read", "web_act",
                                        "web_signin", "web_shot", "show_on_space", "ask_on_space"};
  // std::search matches an unbroken run, so a tool slipped in among these eight or a change in
  // their order fails just as a missing one does.
  auto at = std::search(names.begin(), names.end(), web.begin(), web.end());
  ASSERT_NE(at, names.end()) << base::toJSON(json(names));
  // Searches only the names before the run. std::find gives back `at` when publish_part isn't
  // among them, which is the failing case.
  EXPECT_TRUE(std::find(names.begin(), at, "publish_part") != at) << "after the session's own tools";
  std::set<std::string> offered(names.begin(), names.end());
  EXPECT_EQ(offered.size(), names.size()) << "a tool offered twice";

  auto calls = testing::agentLog(log, "tool");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["name"], "fetch_page");
  EXPECT_EQ(calls[0]["result"]["isError"], false) << calls[0];
  // Being listed is not enough: the page's words in the result show that the call was carried out
  // and answered.
  EXPECT_NE(base::toJSON(calls[0]["result"]).find("Soup of the day"), std::string::npos) << calls[0];
}

}  // namespace
}  // namespace tessary::spaces
