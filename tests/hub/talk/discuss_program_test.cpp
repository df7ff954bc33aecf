// Discussions in the real program: the thread and document ops, and turns
// answered by the model stand-in on loopback with scripted tool calls.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <chrono>
#include <functional>
#include <set>
#include <thread>
#include <tuple>

#include "base/text/json.h"
#include "base/text/text.h"
#include "fakes/desk_program.h"
#include "fakes/model_server.h"
#include "test_support.h"

namespace tessary::talk {
namespace {

namespace fs = std::filesystem;
using base::json;
using fakes::FakeModelServer;
using fakes::FakeResponse;
using testing::AskStream;
using testing::parsed;
using testing::Program;
using testing::readAll;
using testing::TempDir;
using testing::waitUntil;
using testing::writeAll;

constexpr const char* kDiscuss = "/api/apps/discuss";

// Scripts an answer in which the model asks for one tool. The input goes in as JSON text and in a
// single piece, the way the chat protocol carries a call's arguments.
FakeResponse toolCall(const std::string& id, const std::string& name, const json& input) {
  return FakeModelServer::events(FakeModelServer::chatToolChunks(id, name, {base::toJSON(input)}));
}
// Scripts a plain text answer, which ends a turn. A turn sends one request for each tool call and
// one more for the closing text, and the request counts below rest on that.
FakeResponse says(const std::string& text) { return FakeModelServer::events(FakeModelServer::chatChunks({text})); }

// Keeps the order in which the tools were offered and any repeats, so a test can check the order
// as well as that no tool comes twice.
std::vector<std::string> toolNames(const json& request) {
  std::vector<std::string> out;
  for (const json& t : request["tools"]) out.push_back(t["function"].value("name", ""));
  return out;
}
// The answer to a tool call travels as the last message of the request after it, so the call
// scripted first is answered in reqs[1]. The content may be a JSON object with a "text", which is
// unwrapped; anything else is returned as it came.
std::string lastToolText(const fakes::FakeRequest& r) {
  json last = json::parse(r.body)["messages"].back();
  EXPECT_EQ(last["role"], "tool") << last;
  std::string content = last["content"].is_string() ? last["content"].get<std::string>() : base::toJSON(last["content"]);
  auto answer = base::parseJSON(content);
  return answer && answer->is_object() && (*answer)["text"].is_string() ? (*answer)["text"].get<std::string>()
                                                                         : content;
}
// Takes the first user message, which is the current question only in a new conversation. In a
// resumed one it would be the oldest, so a test of a later turn reads the last message instead.
std::string promptOf(const fakes::FakeRequest& r) {
  json m = json::parse(r.body)["messages"];
  for (const json& e : m) {
    if (e.value("role", "") == "user") return e["content"].is_string() ? e["content"].get<std::string>() : e["content"].dump();
  }
  return "";
}

// A test writes its apps and spaces into a folder of its own, calls start(), and then talks to the
// running program over HTTP. The model's answers are scripted in model_ and used up in order,
// across turns, so a script must list them in the order in which the turns will ask.
class DiscussProgram : public ::testing::Test {
 protected:
  void start(const json& settings = json::object()) {
    program_ = std::make_unique<Program>(dir_, "", std::map<std::string, std::string>{});
    ASSERT_TRUE(program_->start(settings));
    auto set = program_->post("/api/apps/own_ai", base::toJSON(json{{"set", true},
                                                                  {"provider", "custom"},
                                                                  {"key", "sk-test-123456789"},
                                                                  {"model", "m1"},
                                                                  {"base", model_.url("/v1/")}}));
    ASSERT_EQ(set.status, 200) << set.body;
  }
  // An app is a folder with a plugin.json and a page. The tests write it before start(), so the
  // program finds it when it comes up.
  void addApp(const std::string& id, const std::string& name) {
    writeAll(dir_.file("apps/" + id + "/plugin.json"), base::toJSON(json{{"name", name}}));
    writeAll(dir_.file("apps/" + id + "/index.html"), "<p>" + id + "</p>");
  }
  // Writes the whole preferences file, so a second call would replace the records of the first.
  // The tests call it before start().
  void storeSpaces(const json& records) {
    writeAll(dir_.file("data/desk_prefs.json"),
             base::toJSON(json{{"desk:spaces", {{"v", 1}, {"current", "work"}, {"spaces", records}}}}));
  }
  // Refusals of this op also come with status 200 and "ok" false, so the status can be checked
  // here for both outcomes and the caller looks at "ok" and "error".
  json threads(const json& body) {
    auto r = program_->post("/api/apps/threads", base::toJSON(body));
    EXPECT_EQ(r.status, 200) << r.body;
    return parsed(r);
  }
  std::string newThread(const std::string& target) {
    json t = threads({{"id", target}, {"new", true}});
    return t["thread"].value("id", "");
  }
  // The thread's delete asked again and again from the start of its turn's
  // run, so the first one let through comes as close to the run's end as a
  // page's can: its answer.
  json deleteAsSoonAsLetThrough(const std::string& target, const std::string& thread) {
    json deleted;
    // The asks follow each other without a pause, to land as near the end of the run as they can.
    // The limit of 60 seconds keeps a stuck turn from hanging the test: the last refusal is then
    // returned and fails the caller's check of "ok".
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < end;) {
      deleted = threads({{"id", target}, {"thread", thread}, {"delete", true}});
      // Any other answer ends the loop, a success or a different error, and the caller tells them
      // apart.
      if (deleted.value("error", "") != "a discussion is running: stop it first") break;
    }
    return deleted;
  }
  // Asks and waits for the end of the stream. A refused turn comes back the same way, with its
  // status. Tests that need the turn still running hold an AskStream themselves and call finish()
  // later.
  testing::Asked turn(const json& body) { return AskStream(*program_, body, AskStream::Reader::stays, kDiscuss).finish(); }
  // Holds for an app's threads. Those of a space lie under data/desk-spaces/<space>/discuss, and
  // the tests of spaces spell that path out.
  std::string threadFolder(const std::string& target, const std::string& thread) {
    return dir_.file("data/desk-apps-history/" + target + "/discuss/" + thread);
  }

  // Members are destroyed in reverse order, so the program goes first, then the model server it
  // calls, and last the folder it writes into. Another order would take these away from a program
  // still in use.
  TempDir dir_;
  FakeModelServer model_;
  std::unique_ptr<Program> program_;
};

TEST_F(DiscussProgram, ThreadsDocumentsAndTheirChat) {
  addApp("shop", "Shop");
  start();
  EXPECT_EQ(threads({{"id", "shop"}}), (json{{"ok", true}, {"threads", json::array()}}));
  EXPECT_EQ(threads({{"id", "nope"}})["ok"], false);

  // A title given with New is trimmed and may have 100 characters, although the rename below
  // refuses 81.
  std::string long100(100, 't');
  json made = threads({{"id", "shop"}, {"new", true}, {"title", "  " + long100 + " "}});
  ASSERT_EQ(made["ok"], true) << made;
  std::string id = made["thread"]["id"];
  // Twelve lowercase hex digits. The id "abcdef123456" used below has the same form, so it is
  // refused because no such thread exists and not because it is malformed.
  EXPECT_EQ(id.size(), 12u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(made["thread"]["docs"], 0);
  EXPECT_EQ(made["thread"]["title"], long100);
  std::string meta = readAll(threadFolder("shop", id) + "/meta.json");
  EXPECT_TRUE(meta.starts_with("{\"id\":\"" + id + "\",\"title\":")) << meta;

  // The limits from both sides: 81 characters and a blank title are refused, 80 are taken.
  EXPECT_EQ(threads({{"id", "shop"}, {"thread", id}, {"title", std::string(81, 'r')}}),
            (json{{"ok", false}, {"error", "a title of 1 to 80 characters"}}));
  EXPECT_EQ(threads({{"id", "shop"}, {"thread", id}, {"title", "  "}})["error"], "a title of 1 to 80 characters");
  json renamed = threads({{"id", "shop"}, {"thread", id}, {"title", std::string(80, 'r')}});
  ASSERT_EQ(renamed["ok"], true);
  EXPECT_EQ(renamed["threads"][0]["title"], std::string(80, 'r'));
  EXPECT_EQ(threads({{"id", "shop"}, {"thread", "abcdef123456"}, {"delete", true}}),
            (json{{"ok", false}, {"error", "no such discussion"}}));

  // The discussion kept before threads moves into one legacy thread.
  writeAll(dir_.file("data/desk-apps-history/shop/discuss-docs/a.md"), "# old");
  // The listing itself makes the move, which gives the new thread and the legacy one. It is asked
  // again below and still answers two, so the move is not repeated.
  json listed = threads({{"id", "shop"}});
  ASSERT_EQ(listed["threads"].size(), 2u);
  int legacy = 0;
  std::string legacyID;
  for (const json& t : listed["threads"]) {
    if (t.value("legacy", false)) {
      ++legacy;
      legacyID = t["id"];
      EXPECT_EQ(t["docs"], 1);
    }
  }
  EXPECT_EQ(legacy, 1);
  EXPECT_EQ(threads({{"id", "shop"}})["threads"].size(), 2u);

  // Documents.
  auto docs = [&](const json& body) { return parsed(program_->post("/api/apps/discuss_docs", base::toJSON(body))); };
  // A path that climbs out of the documents is refused, while the leading slash of "/analysis.md"
  // below is taken as the top of the documents folder.
  EXPECT_EQ(docs({{"id", "shop"}, {"thread", id}, {"path", "../x.md"}}),
            (json{{"ok", false}, {"error", "a name inside the discussion's documents, please: ../x.md"}}));
  writeAll(threadFolder("shop", id) + "/docs/analysis.md", "# Analysis");
  EXPECT_EQ(docs({{"id", "shop"}, {"thread", id}, {"path", "/analysis.md"}}), (json{{"ok", true}, {"text", "# Analysis"}}));
  // Without a thread the documents of both threads come back, each with the id of its own.
  json all = docs({{"id", "shop"}});
  ASSERT_EQ(all["docs"].size(), 2u);
  // Joining path and thread in a set checks the pairs without depending on the order of the
  // listing.
  std::set<std::string> paths;
  for (const json& d : all["docs"]) paths.insert(d["path"].get<std::string>() + "@" + d["thread"].get<std::string>());
  EXPECT_EQ(paths, (std::set<std::string>{"analysis.md@" + id, "a.md@" + legacyID}));
  // An id of the wrong form is a bad request with status 400, unlike the unknown app above, which
  // was answered with "ok" false.
  auto bad = program_->post("/api/apps/discuss_docs", base::toJSON(json{{"id", "--t-x"}}));
  EXPECT_EQ(bad.status, 400);

  // The chat op reads and writes the thread's chat.json.
  auto chat = program_->post("/api/apps/chat", base::toJSON(json{{"id", "shop"}, {"kind", "discuss"}, {"thread", id},
                                                                   {"log", json::array({json{{"role", "user"}, {"text", "hi"}}})}}));
  ASSERT_EQ(chat.status, 200) << chat.body;
  // Compared as parsed JSON, so the spacing of the file does not matter.
  EXPECT_EQ(json::parse(readAll(threadFolder("shop", id) + "/chat.json")), json::parse(R"([{"role":"user","text":"hi"}])"));
  auto read = program_->post("/api/apps/chat", base::toJSON(json{{"id", "shop"}, {"kind", "discuss"}, {"thread", id}}));
  EXPECT_NE(read.body.find("\"hi\""), std::string::npos) << read.body;

  // The Documents page lists the thread's documents.
  auto page = program_->post("/api/apps/documents", R"({"op":"list"})");
  EXPECT_NE(page.body.find("\"src\":\"discuss\""), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("analysis.md"), std::string::npos) << page.body;

  // The answer to a delete carries the threads that remain: two less the legacy one.
  EXPECT_EQ(threads({{"id", "shop"}, {"thread", legacyID}, {"delete", true}})["threads"].size(), 1u);
  EXPECT_FALSE(fs::exists(threadFolder("shop", legacyID)));
}

// A New whose answer was lost is sent again with the same key.
TEST_F(DiscussProgram, ANewThreadSentAgainWithItsKeyIsMadeOnce) {
  addApp("shop", "Shop");
  addApp("till", "Till");
  start();
  // Makes a thread and returns its id, which tells the two outcomes apart: the same id means the
  // repeat was recognised, another id means a new thread.
  auto made = [&](const std::string& app, const std::string& title, const std::string& key) {
    json a = threads({{"id", app}, {"new", true}, {"title", title}, {"key", key}});
    EXPECT_EQ(a["ok"], true) << a;
    return a["thread"]["id"].get<std::string>();
  };
  std::string first = made("shop", "Prices", "k-1");
  EXPECT_EQ(made("shop", "Prices", "k-1"), first);
  EXPECT_EQ(made("shop", " Prices ", "k-1"), first) << "the same title, trimmed";
  // Starts with the first id, so an insert below fails both when a New falls back to that thread
  // and when two of the others share one.
  std::set<std::string> others = {first};
  // Against the first New the rows change one thing each: the key, the title, the app, and last
  // the key to an empty one, which counts as no key.
  for (auto [app, title, key] : {std::tuple{"shop", "Prices", "k-2"},
                                 {"shop", "Stock", "k-1"},
                                 {"till", "Prices", "k-1"},
                                 {"shop", "Prices", ""}}) {
    EXPECT_TRUE(others.insert(made(app, title, key)).second)
        << app << " " << title << " " << key << ": another New";
  }
  // Deleted since: made anew, and that one is given to the next repeat.
  EXPECT_EQ(threads({{"id", "shop"}, {"thread", first}, {"delete", true}})["ok"], true);
  // The key still fits but its thread is gone, so another is made. Its id must be none of those
  // seen, the deleted one included.
  std::string again = made("shop", "Prices", "k-1");
  EXPECT_FALSE(others.contains(again));
  EXPECT_EQ(made("shop", "Prices", "k-1"), again);
  // The shop has the threads of k-2, of Stock, of the empty key and the one made again. The first
  // was deleted and one belongs to the till.
  EXPECT_EQ(threads({{"id", "shop"}})["threads"].size(), 4u);
  EXPECT_EQ(threads({{"id", "shop"}, {"new", true}, {"key", std::string(101, 'k')}}),
            (json{{"ok", false}, {"error", "the key is too long"}}));
}

TEST_F(DiscussProgram, AnAppDiscussionLooksAndKeepsItsSession) {
  addApp("shop", "Shop");
  writeAll(dir_.file("apps/shop/data/kv.json"), R"({"sold":3})");
  start();
  // A blank question, a question without a thread, and one whose thread does not exist. They are
  // refused before the model is asked, which the count of five requests after the first turn bears
  // out.
  for (const auto& [body, error] : std::vector<std::pair<json, std::string>>{
           {json{{"id", "shop"}, {"prompt", "   "}}, "say what you would like to talk about"},
           {json{{"id", "shop"}, {"prompt", "hi"}}, "no such discussion: start one with ＋"},
           {json{{"id", "shop"}, {"prompt", "hi"}, {"thread", "abcdef123456"}}, "no such discussion: start one with ＋"}}) {
    auto r = program_->post(kDiscuss, base::toJSON(body));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(parsed(r)["error"], error);
  }
  std::string id = newThread("shop");
  // The first five answers serve the first turn: four tool calls and the text that ends it.
  // "Again." and "Fresh." are for the two turns after it.
  model_.script(fakes::kChatPath,
                {toolCall("c1", "write_file", {{"path", "index.html"}, {"content", "x"}}),
                 toolCall("c2", "read_file", {{"path", "data/kv.json"}}),
                 toolCall("c3", "read_data", {{"path", "kv.json"}}),
                 toolCall("c4", "write_document", {{"path", "notes/sales.md"}, {"content", "# Sales\n"}}),
                 says("Three sold."), says("Again."), says("Fresh.")});
  std::string question(100, 'w');
  auto a = turn(json{{"id", "shop"}, {"thread", id}, {"prompt", question}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.compacted, "0");
  auto reqs = model_.requests();
  ASSERT_EQ(reqs.size(), 5u);
  // The model can call a tool it was not offered. The answer then says why it is missing and names
  // the one to use, so the turn goes on instead of failing.
  EXPECT_EQ(lastToolText(reqs[1]),
            "a discussion does not change the app, so there is no write_file here; write_document keeps a document "
            "beside it");
  // Saved data has a tool of its own, so reading it as a plain file is turned away with a pointer
  // to that tool.
  EXPECT_EQ(lastToolText(reqs[2]), "use read_data for the app's saved data");
  EXPECT_NE(lastToolText(reqs[3]).find("{\"sold\":3}"), std::string::npos) << lastToolText(reqs[3]);
  // The heading has seven characters and the line break makes eight bytes.
  EXPECT_EQ(lastToolText(reqs[4]), "wrote notes/sales.md (8 bytes)");
  EXPECT_EQ(readAll(threadFolder("shop", id) + "/docs/notes/sales.md"), "# Sales\n");

  std::vector<std::string> names = toolNames(json::parse(reqs[0].body));
  std::set<std::string> offered(names.begin(), names.end());
  EXPECT_EQ(offered.size(), names.size()) << "a tool offered twice";
  for (const char* t : {"read_file", "list_data", "read_data", "write_document", "add_to_notes", "watch_job",
                        "fetch_page", "run_command", "show_on_app"}) {
    EXPECT_TRUE(offered.contains(t)) << t;
  }
  for (const char* t : {"write_file", "edit_file", "run_python", "set_space"}) EXPECT_FALSE(offered.contains(t)) << t;
  std::string prompt = promptOf(reqs[0]);
  // What the app looks like now stands before the person's words, so the question closes the
  // prompt's context and is passed on unchanged.
  EXPECT_NE(prompt.find("The app right now\nname: Shop\n"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("\n\nThe person says:\n\n" + question), std::string::npos);
  std::string system = json::parse(reqs[0].body)["messages"][0].value("content", "");
  EXPECT_NE(system.find("You do not: you cannot change the app's code or its saved data."), std::string::npos);
  EXPECT_NE(system.find("# Long jobs"), std::string::npos);

  // After the turn: the session, the data mark and the title.
  ASSERT_TRUE(waitUntil([&] { return fs::exists(threadFolder("shop", id) + "/saw-data"); }));
  std::string session(base::trimSpace(readAll(threadFolder("shop", id) + "/session")));
  EXPECT_FALSE(session.empty());
  EXPECT_TRUE(fs::exists(threadFolder("shop", id) + "/saw-data"));
  json listed = threads({{"id", "shop"}});
  // The thread had no title and takes it from its first question: 100 characters are cut to 59 and
  // an ellipsis, 60 in all.
  EXPECT_EQ(listed["threads"][0]["title"], std::string(59, 'w') + "…");
  EXPECT_EQ(listed["threads"][0]["docs"], 1);

  // The next turn resumes it; a fresh one does not, and its id is replaced.
  ASSERT_EQ(turn(json{{"id", "shop"}, {"thread", id}, {"prompt", "and?"}}).status, 200);
  EXPECT_EQ(std::string(base::trimSpace(readAll(threadFolder("shop", id) + "/session"))), session);
  // The second turn sends what the last request of the first one held, plus the answer "Three
  // sold." and the new question, which makes two messages more.
  EXPECT_EQ(json::parse(model_.requests()[5].body)["messages"].size(), json::parse(reqs[4].body)["messages"].size() + 2)
      << "the second turn should continue the first's conversation";
  ASSERT_EQ(turn(json{{"id", "shop"}, {"thread", id}, {"prompt", "start over"}, {"fresh", true}}).status, 200);
  json freshReq = json::parse(model_.requests()[6].body);
  // Just the system text and the question: nothing of the earlier turns is sent.
  EXPECT_EQ(freshReq["messages"].size(), 2u);
  // The old session file is still there when the answer arrives, so waiting for the file to exist
  // would prove nothing. The wait is for its content to change.
  ASSERT_TRUE(waitUntil([&] { return base::trimSpace(readAll(threadFolder("shop", id) + "/session")) != session; }));
  EXPECT_NE(std::string(base::trimSpace(readAll(threadFolder("shop", id) + "/session"))), session);
}

// A space discussion reads its own Build's conversation and that of an app's
// builder.
TEST_F(DiscussProgram, ASpaceDiscussionReadsBuildConversations) {
  addApp("shop", "Shop");
  storeSpaces(json::array({json{{"id", "work"}, {"kind", "own"}, {"name", "Work"},
                                {"groups", json::array({json{{"id", "g1"}, {"name", "Main"}, {"ids", {"shop"}}}})}}}));
  // The builder's conversation of an app is the chat.json in its history folder, beside the
  // discussions and not inside one.
  writeAll(dir_.file("data/desk-apps-history/shop/chat.json"),
           R"([{"role":"user","text":"add a basket"},{"role":"ai","text":"The basket is in."}])");
  start();
  std::string space = newThread("space:work");
  ASSERT_FALSE(space.empty());
  struct Case {
    const char* name;
    json input;
    std::string text;
  };
  // Without an "app" the tool reads the space's own Build, which has no conversation here, and an
  // unknown app is answered with a hint to the tool that lists them.
  const Case cases[] = {
      {"an app of the space", {{"app", "shop"}}, "The person: add a basket\n\nThe builder: The basket is in."},
      {"the space itself", json::object(), "(the builder has no conversation about this app)"},
      {"no such app", {{"app", "gone"}}, "no app gone on this computer: other_apps lists them"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one thread, so the later ones resume the conversation of the first. Each
    // sets its own two answers just before its turn.
    model_.script(fakes::kChatPath, {toolCall("c1", "read_build_chat", c.input), says("Read.")});
    auto a = turn(json{{"id", "space:work"}, {"thread", space}, {"prompt", "what was built?"}});
    ASSERT_EQ(a.status, 200) << a.body;
    auto reqs = model_.requests();
    ASSERT_GE(reqs.size(), 2u);
    // The closing "Read." is an answer and not a request, so the last request received is the one
    // that carries the tool's result.
    std::string text = lastToolText(reqs.back());
    EXPECT_EQ(text, c.text);
  }
}

TEST_F(DiscussProgram, ASpaceDiscussionAndOneTurnAtATime) {
  addApp("shop", "Shop");
  addApp("blog", "Blog");
  storeSpaces(json::array({json{{"id", "work"}, {"kind", "own"}, {"name", "Work"},
                                {"groups", json::array({json{{"id", "g1"}, {"name", "Main"}, {"ids", {"shop"}}}})}}}));
  start();
  std::string space = newThread("space:work");
  ASSERT_FALSE(space.empty());
  // see_app is not on offer here, as checked below, but a call of it is answered with the reason,
  // so the model can tell the person what is missing.
  model_.script(fakes::kChatPath, {toolCall("c1", "see_app", {{"app", "shop"}}), says("Looked.")});
  auto a = turn(json{{"id", "space:work"}, {"thread", space}, {"prompt", "what is missing?"}});
  ASSERT_EQ(a.status, 200) << a.body;
  auto reqs = model_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(lastToolText(reqs[1]), "the person has not allowed the app's data, log and screen for this discussion");
  std::vector<std::string> names = toolNames(json::parse(reqs[0].body));
  ASSERT_GE(names.size(), 12u);
  // The first twelve are compared in order, so moving a tool or putting one between them fails
  // here. The tools behind them are checked by name alone.
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 12),
            (std::vector<std::string>{"list_apps", "read_space", "read_system", "tasks", "space_docs", "code_map",
                                      "read_build_chat", "list_documents", "read_document", "write_document",
                                      "delete_document", "add_to_notes"}));
  std::set<std::string> offered(names.begin(), names.end());
  EXPECT_EQ(offered.size(), names.size()) << "a tool offered twice";
  for (const char* t : {"watch_job", "fetch_page", "run_command"}) EXPECT_TRUE(offered.contains(t)) << t;
  for (const char* t : {"list_data", "read_data", "see_app", "read_log", "show_on_app", "set_space"}) {
    EXPECT_FALSE(offered.contains(t)) << t;
  }
  EXPECT_NE(promptOf(reqs[0]).find("The space right now: \"Work\", 1 groups (read_space has it all).\n\nThe system "
                                   "this space holds, as Tessary last saw it (read_system has the detail; part: <id> "
                                   "for one part):\n[Main]\n- Shop (shop)\n"),
            std::string::npos)
      << promptOf(reqs[0]);
  EXPECT_FALSE(offered.contains("copy_system"));
  // The session is kept after the answer, and a space's threads lie in the space's own folder.
  EXPECT_TRUE(waitUntil([&] { return fs::exists(dir_.file("data/desk-spaces/work/discuss/" + space + "/session")); }));

  // A turn that runs keeps the slot: another discussion is refused, its
  // attachments leave the running turn's alone, and the running target's
  // threads cannot be deleted.
  std::string shopThread = newThread("shop");
  // The delay holds the scripted answer back, so the turn is still running while the requests
  // below are made.
  auto slow = [](std::vector<json> events) {
    return FakeModelServer::events(std::move(events), std::chrono::milliseconds(1500));
  };
  model_.script(fakes::kChatPath,
                {slow(FakeModelServer::chatToolChunks("c1", "view_attachment", {R"({"name":"brief.txt"})"})),
                 says("Read it.")});
  json attachment = {{"name", "brief.txt"}, {"mime", "text/plain"}, {"data", "dGhlIGJyaWVm"}};  // "the brief"
  // Opened and not finished, so this turn goes on while the test sends the others.
  AskStream first(*program_, json{{"id", "space:work"}, {"thread", space}, {"prompt", "read"}, {"attachments", {attachment}}},
                  AskStream::Reader::stays, kDiscuss);
  // The turn must hold the slot before anything else is asked. Without this wait the shop's
  // question could come first and take it.
  ASSERT_TRUE(first.waitFor("\"start\""));
  // This one carries an attachment of the same name, so it would show if a refused question
  // cleared away or replaced the files of the running turn.
  auto busy = program_->post(kDiscuss, base::toJSON(json{{"id", "shop"}, {"thread", shopThread}, {"prompt", "and"},
                                                         {"attachments", {attachment}}}));
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(parsed(busy)["error"], "another discussion is running on this computer: try again when it finishes");
  // The same thread is refused too: the slot is one for the computer and not one for each
  // discussion.
  auto again = program_->post(kDiscuss, base::toJSON(json{{"id", "space:work"}, {"thread", space}, {"prompt", "more"},
                                                          {"attachments", {attachment}}}));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(threads({{"id", "space:work"}, {"thread", space}, {"delete", true}}),
            (json{{"ok", false}, {"error", "a discussion is running: stop it first"}}));
  ASSERT_EQ(first.finish().status, 200);
  reqs = model_.requests();
  // Two requests from the turn before and two from this one. The refused questions did not reach
  // the model.
  ASSERT_EQ(reqs.size(), 4u);
  // The file was still readable after both refusals.
  EXPECT_EQ(lastToolText(reqs[3]), "the brief");
  // The attachments are removed once the turn is over, which may be a moment after its answer,
  // hence the wait.
  EXPECT_TRUE(waitUntil([&] { return !fs::exists(dir_.file("data/desk-spaces/work/discuss/" + space + "/_attached")); }));
}

TEST_F(DiscussProgram, AFinishedWatchIsClaimedOnlyByTheTurnThatContinuesIt) {
  addApp("shop", "Shop");
  // The thread is written by hand and not made by an op, because the watch file has to name it
  // before the program starts.
  const std::string watched = "import1";
  writeAll(
      threadFolder("shop", watched) + "/meta.json",
      base::toJSON(json{{"id", watched}, {"title", "Import"}, {"created", 1}, {"updated", 1}, {"docs", 0}}));
  // The watch is stored as already ended, with "done" set and "ok" true. The program therefore has
  // nothing to run for it, and it waits to be continued.
  writeAll(dir_.file("data/desk-watches.json"), base::toJSON(json::array({json{{"id", "w0123456789"},
                                                                               {"app", "shop"},
                                                                               {"thread", watched},
                                                                               {"check", "test -f done"},
                                                                               {"note", "the import"},
                                                                               {"every", 60},
                                                                               {"started", 1},
                                                                               {"done", 2},
                                                                               {"ok", true},
                                                                               {"out", "exit 0 in 0s"}}})));
  start();
  // Asks the program afresh on each call, so the checks below see the list as it is at that
  // moment.
  auto watches = [&] { return parsed(program_->post("/api/apps/watches", "{}"))["watches"]; };
  // "watch" makes this question the continuation of that watch, which a turn claims when it runs.
  const json continues = {
      {"id", "shop"}, {"thread", watched}, {"prompt", "the import has ended"}, {"watch", "w0123456789"}};

  // Another thread's turn holds the computer's one discussion: the
  // continuation is refused and the watch waits for it.
  std::string busyThread = newThread("shop");
  // The first answer is slow, to keep the other thread's turn running while the continuation is
  // tried. The second is for the continuation once the slot is free.
  model_.script(fakes::kChatPath, {FakeModelServer::events(FakeModelServer::chatChunks({"Busy."}),
                                                           std::chrono::milliseconds(1500)),
                                   says("The photos are in.")});
  AskStream busy(*program_, json{{"id", "shop"}, {"thread", busyThread}, {"prompt", "hold on"}},
                 AskStream::Reader::stays, kDiscuss);
  ASSERT_TRUE(busy.waitFor("\"start\""));
  auto refused = program_->post(kDiscuss, base::toJSON(continues));
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(parsed(refused)["error"],
            "another discussion is running on this computer: try again when it finishes");
  // The slot has to be won before the watch is claimed. The other way round, this refused turn
  // would have used the watch up and nobody could continue it.
  ASSERT_EQ(watches().size(), 1u);
  ASSERT_EQ(busy.finish().status, 200);

  // Then it continues once: a second page's continuation finds it claimed.
  auto cont = turn(continues);
  ASSERT_EQ(cont.status, 200) << cont.body;
  EXPECT_NE(cont.body.find("The photos are in."), std::string::npos) << cont.body;
  EXPECT_EQ(watches(), json::array());
  // Nothing runs any more, so this 409 comes from the missing watch and not from a taken slot,
  // which the error text confirms.
  auto second = program_->post(kDiscuss, base::toJSON(continues));
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(parsed(second)["error"], "no such watch");
  // One request for the busy turn and one for the continuation. Neither refusal cost a call to the
  // model.
  EXPECT_EQ(model_.requests().size(), 2u);
}

TEST_F(DiscussProgram, APageARefusedQuestionCarriedIsShownWhenItIsAskedAgain) {
  addApp("shop", "Shop");
  start();
  std::string id = newThread("shop"), busyThread = newThread("shop");
  // The two pages share their title and differ in their text, so the program has to notice the
  // change from 2 to 5 items by the content.
  const json before = {{"title", "Cart"}, {"text", "Cart: 2 items"}};
  const json now = {{"title", "Cart"}, {"text", "Cart: 5 items"}};
  model_.script(fakes::kChatPath, {says("Two."),
                                   FakeModelServer::events(FakeModelServer::chatChunks({"Busy."}),
                                                           std::chrono::milliseconds(1500)),
                                   says("Five.")});
  ASSERT_EQ(turn(json{{"id", "shop"}, {"thread", id}, {"prompt", "how many?"}, {"screen", before}}).status,
            200);
  // The third turn must resume this conversation for the test to mean anything, and the session it
  // resumes is written after the answer has gone out.
  ASSERT_TRUE(waitUntil([&] { return fs::exists(threadFolder("shop", id) + "/session"); }));

  // Asked while another discussion runs: refused, so the AI never saw the page.
  AskStream busy(*program_, json{{"id", "shop"}, {"thread", busyThread}, {"prompt", "hold on"}},
                 AskStream::Reader::stays, kDiscuss);
  ASSERT_TRUE(busy.waitFor("\"start\""));
  // The refused question carries the new page. If it were noted as shown at this point, the next
  // question would be told that nothing had changed and the AI would go on with 2 items.
  auto refused = program_->post(
      kDiscuss, base::toJSON(json{{"id", "shop"}, {"thread", id}, {"prompt", "and now?"}, {"screen", now}}));
  ASSERT_EQ(refused.status, 409);
  ASSERT_EQ(busy.finish().status, 200);

  // Asked again from the same page, the page goes with it.
  ASSERT_EQ(turn(json{{"id", "shop"}, {"thread", id}, {"prompt", "and now?"}, {"screen", now}}).status, 200);
  auto reqs = model_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // A resumed conversation starts with the first question, so the new one is read from the end.
  std::string last = json::parse(reqs[2].body)["messages"].back().value("content", "");
  EXPECT_NE(last.find("Cart: 5 items"), std::string::npos) << last;
  EXPECT_EQ(last.find("shows what it showed"), std::string::npos) << last;
}

// A thread deleted as a turn of it starts: either the delete is refused
// (the turn runs) or the turn finds no thread (it was deleted first).
TEST_F(DiscussProgram, AThreadDeletedAsItsTurnStartsIsNeverTalkedInAfterwards) {
  addApp("shop", "Shop");
  start();
  std::vector<FakeResponse> answers;
  // A round uses at most one answer, so 40 cover the 40 rounds even if the turn wins each time.
  for (int i = 0; i < 40; ++i) answers.push_back(says("Yes."));
  model_.script(fakes::kChatPath, answers);
  int both = 0;
  // The order of the two requests is left to chance, so one round proves little and many are run.
  // The loop ends at the first round in which both succeeded.
  for (int round = 0; round < 40 && both == 0; ++round) {
    std::string id = newThread("shop");
    testing::Asked talked;
    // The turn asks on its own thread while this one deletes. talked is written there and read
    // after the join.
    std::thread turnOf([&] { talked = turn(json{{"id", "shop"}, {"thread", id}, {"prompt", "hello?"}}); });
    json deleted = threads({{"id", "shop"}, {"thread", id}, {"delete", true}});
    turnOf.join();
    const bool gone = deleted.value("ok", false);
    if (gone && talked.status == 200) both++;
    if (!gone) {
      EXPECT_EQ(deleted["error"], "a discussion is running: stop it first") << deleted;
    }
    // A turn that lost the race finds no thread and gets 400. A 409 would mean that a run of an
    // earlier round was still holding the slot.
    if (talked.status != 200) {
      EXPECT_EQ(talked.status, 400) << talked.body;
    }
    // A turn that won may still be closing when its answer has been read. Waiting for the end of
    // its run keeps it from getting in the way of the next round.
    ASSERT_TRUE(waitUntil([&] {
      return !program_
                  ->post("/api/apps/build_state",
                         base::toJSON(json{{"kind", "discuss"}, {"id", "shop"}, {"thread", id}}))
                  .body.contains("\"running\":true");
    }));
  }
  EXPECT_EQ(both, 0) << "a turn ran in a thread whose delete was answered ok";
}

// A delete that lands as a turn ends (its run over, its session not yet
// kept) takes the whole thread: the turn's end brings back no folder of it,
// and the delete is not failed by the files being written meanwhile.
TEST_F(DiscussProgram, AThreadDeletedAsItsTurnEndsStaysGone) {
  addApp("shop", "Shop");
  start();
  std::vector<FakeResponse> answers;
  // One answer for each round is enough, since the second question of a round finds no thread and
  // does not reach the model.
  for (int i = 0; i < 30; ++i) answers.push_back(says("Yes."));
  model_.script(fakes::kChatPath, answers);
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string id = newThread("shop");
    AskStream asking(*program_, json{{"id", "shop"}, {"thread", id}, {"prompt", "hello?"}}, AskStream::Reader::stays,
                     kDiscuss);
    // The run must have begun, or the delete would be let through before it and the end of the
    // turn would not be tested.
    ASSERT_TRUE(asking.waitFor("\"start\""));
    json deleted = deleteAsSoonAsLetThrough("shop", id);
    ASSERT_EQ(deleted.value("ok", false), true) << deleted;
    // A later ask of the same thread waits for the earlier one's end, then
    // finds no thread.
    auto again = turn(json{{"id", "shop"}, {"thread", id}, {"prompt", "still there?"}});
    // This answer also marks the point from which the folder can be checked, because the earlier
    // turn has finished its writing by then.
    EXPECT_EQ(again.status, 400) << again.body;
    // The names of what was left go into the failure message and show which write came too late.
    // The error_code forms keep a missing folder, the expected case, from throwing.
    std::vector<std::string> left;
    std::error_code ec;
    for (fs::directory_iterator it(threadFolder("shop", id), ec), end; !ec && it != end; it.increment(ec)) {
      left.push_back(it->path().filename().string());
    }
    EXPECT_FALSE(fs::exists(threadFolder("shop", id))) << "left: " << base::join(left, ", ");
    // One failing round tells enough, and the others would repeat it.
    if (HasFailure()) break;
  }
}

// The phone's turn in a space's discussion is written once its answer has
// gone out, after the run's slot is free: a delete landing then leaves no
// folder behind either.
TEST_F(DiscussProgram, AThreadDeletedAsThePhonesTurnEndsStaysGone) {
  // A fixed identity and the hub token it gives.
  writeAll(dir_.file("home/identity.json"),
           R"({"hub_id":"testhub234567abc","key":"QkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkI"})");
  // Belongs to the identity written above, so the two have to be changed together.
  const std::string token = "j3KM8Z2jZNy_4h4KJxKBif1ci-cF271X31n1OdiSrk0";
  storeSpaces(json::array({{{"id", "home"}, {"kind", "own"}, {"name", "Home"}}}));
  start({{"phone_remote", true}});
  std::vector<FakeResponse> answers;
  for (int i = 0; i < 30; ++i) answers.push_back(says("Yes."));
  model_.script(fakes::kChatPath, answers);
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string id = newThread("space:home");
    const std::string folder = dir_.file("data/desk-spaces/home/discuss/" + id);
    // Checked beforehand, so that its absence at the end shows the delete at work and not a wrong
    // path.
    ASSERT_TRUE(fs::exists(folder)) << id;
    // The prepared request is turned into a phone's: it goes to the hub's port and its own path,
    // and the bearer token stands in its headers.
    auto r = program_->request("POST", "/hub/desk/discuss");
    r.url = "http://127.0.0.1:" + std::to_string(program_->hubPort()) + "/hub/desk/discuss";
    r.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
    r.body = base::toJSON(json{{"id", "space:home"}, {"thread", id}, {"prompt", "hello?"}});
    AskStream asking(r, AskStream::Reader::stays);
    ASSERT_TRUE(asking.waitFor("\"start\""));
    json deleted = deleteAsSoonAsLetThrough("space:home", id);
    ASSERT_EQ(deleted.value("ok", false), true) << deleted;
    // The delete does not cut the answer short. finish() also waits for the end of the stream, so
    // the folder is looked at after the phone has its whole answer.
    EXPECT_EQ(asking.finish().status, 200);
    EXPECT_FALSE(fs::exists(folder));
    if (HasFailure()) break;
  }
}

// What a page writes into a thread while another page deletes the thread:
// each write lands in the thread before the delete takes it, or is refused
// after; none makes the deleted thread's folder again, nor fails the delete.
TEST_F(DiscussProgram, WritesIntoAThreadAsItIsDeletedBringNoFolderBack) {
  addApp("shop", "Shop");
  start();
  // The body is a function because each round has a new thread, whose id has to go into it.
  struct Case {
    const char* name;
    const char* path;
    std::function<json(const std::string& thread)> body;
  };
  const Case cases[] = {
      {"its conversation saved", "/api/apps/chat",
       [](const std::string& thread) {
         return json{{"id", "shop"}, {"kind", "discuss"}, {"thread", thread},
                     {"log", json::array({json{{"role", "user"}, {"text", "hi"}}})}};
       }},
      {"a document looked at", "/api/apps/discuss_docs",
       [](const std::string& thread) { return json{{"id", "shop"}, {"thread", thread}, {"path", "plan.md"}}; }},
  };
  for (const Case& c : cases) {
    for (int round = 0; round < 30; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      std::string id = newThread("shop");
      // Shared by the two threads, hence atomic: one sets it while the other reads it between its
      // requests.
      std::atomic<bool> deleted{false};
      // The body is built once and moved into the thread, which then repeats the same write as
      // fast as the program answers. What each answer says is left open, since a write may land or
      // be refused.
      std::thread page([&, body = base::toJSON(c.body(id))] {
        while (!deleted.load()) (void)program_->post(c.path, body);
      });
      json gone = threads({{"id", "shop"}, {"thread", id}, {"delete", true}});
      // Set after the delete has been answered, so the page can keep writing up to that moment and
      // its last write can arrive when the thread is already gone.
      deleted.store(true);
      // With the page's thread ended no write is under way, so a folder found below was left or
      // made again for good.
      page.join();
      EXPECT_EQ(gone.value("ok", false), true) << gone;
      EXPECT_FALSE(fs::exists(threadFolder("shop", id)));
      // Leaves both loops, where a break would go on to the next kind of write.
      if (HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace tessary::talk
