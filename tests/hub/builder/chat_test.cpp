// The conversations kept on disk: the "chat" op as the desk page calls it,
// and the earlier chats of its history operations, in process.
#include "hub/builder/chat.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/sys/clock.h"
#include "base/text/json.h"
#include "hub/apphost/desk.h"
#include "hub/builder/app_ops.h"
#include "hub/builder/history.h"
#include "hub/core/dirs.h"
#include "hub/spaces/desk_prefs.h"
#include "hub/talk/agent_id.h"
#include "test_support.h"

namespace tessary::builder {
namespace {

namespace fs = std::filesystem;
using base::json;
using tessary::testing::kNow;
using tessary::testing::readAll;
using tessary::testing::TempDir;
using tessary::testing::writeAll;

// Posts conversation requests to appChat in process, against a desk built from a test config, and
// compares the answers with the files left on disk. post returns the raw answer for checks of
// exact bytes; call goes through it, encodes JSON and checks the status, and the history helper
// builds on call. Time comes from the member now, so the stamps that name earlier chats can be
// predicted and moved. The conversations lie under core::DataDir() and not in tmp, so each test of
// the fixture starts by clearing their folders there.
class Chat : public ::testing::Test {
 public:
  void SetUp() override {
    // A chat left by an earlier test would be read as this one's. remove_all takes a missing path
    // as done, so a first run passes too. A new kind of conversation with a folder of its own
    // needs that folder in this list.
    for (const char* d : {"desk-apps-history", "desk-spaces", "desk-agent", "desk-doctor",
                          "component-builds", "module-builds"}) {
      fs::remove_all(core::DataDir() + "/" + d);
    }
    // An alias left behind would send a later test's "old-notes" to the folder of "notes".
    fs::remove(core::DataDir() + "/desk_aliases.json");
    ChatNeighbours n;
    n.agentID = talk::agentID;
    n.aliases = [](apphost::Desk&) { return spaces::aliases(); };
    setChatNeighbours(std::move(n));
    // The lambda reads the member at each call, so a test moves time just by changing now. It
    // holds this, so it must be taken out again before the fixture is destroyed; TearDown does
    // that.
    base::setClockForTest([this] { return now; });
    cfg = core::Defaults();
    cfg.DeskPort = 0;
    cfg.PluginsRepo = tmp.file("repo");
    cfg.AppsDir = tmp.file("mine");
    desk = apphost::Desk::NewDesk(cfg);
  }
  void TearDown() override {
    base::setClockForTest({});
    setChatNeighbours({});
  }

  base::Response post(const std::string& body) {
    base::Request r;
    r.method = "POST";
    r.body = body;
    return appChat(*desk, r);
  }
  // A wrong status is recorded and the test goes on, with the body in the message. A body that is
  // not JSON makes parse throw, which ends the test.
  json call(const json& body, int status = 200) {
    auto w = post(base::toJSON(body));
    EXPECT_EQ(w.status, status) << w.body;
    return json::parse(w.body);
  }
  std::string chatFile(const std::string& key) { return histDir(key) + "/chat.json"; }

  // Declared before the desk, so it is destroyed after it: the desk's config points into this
  // directory.
  TempDir tmp;
  core::Config cfg;
  std::shared_ptr<apphost::Desk> desk;
  int64_t now = kNow;
};

// A reading's answer: the log and the version of the file's bytes.
std::string readAnswer(const std::string& log, const std::string& bytes) {
  // The log and the bytes are separate arguments because they can differ: a missing file reads as
  // [] but has the version of the empty string. The answer is built as text, so its key order is
  // checked as well.
  return R"({"log":)" + log + R"(,"ok":true,"version":")" + chatVersion(bytes) + R"("})";
}

TEST_F(Chat, AConversationIsReadAndWrittenAsThePageSentIt) {
  // No file yet: the version given is that of zero bytes, which a first write may then name.
  EXPECT_EQ(post(R"({"id":"notes"})").body, readAnswer("[]", ""));

  // The page's own bytes survive: blanks, key order and escapes.
  std::string log = R"([ {"text":"caf\u00e9 <b>","role":"user"},{"role":"ai","text":"ok"} ])";
  auto w = post(R"({"id":"notes","log":)" + log + "}");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, R"({"ok":true,"version":")" + chatVersion(log) + R"("})");
  EXPECT_EQ(readAll(chatFile("notes")), log);
  EXPECT_EQ(post(R"({"id":"notes"})").body, readAnswer(log, log));
  struct stat st{};
  ASSERT_EQ(::stat(chatFile("notes").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Keys match whatever their case. The empty list is stored as the two bytes [], so its version
  // is not the one of a missing file.
  EXPECT_EQ(post(R"({"ID":"notes","LOG":[]})").status, 200);
  EXPECT_EQ(post(R"({"id":"notes"})").body, readAnswer("[]", "[]"));

  // A file that is not JSON reads as the empty list.
  writeAll(chatFile("notes"), "[{\"role\":");
  // The version is still taken from the nine broken bytes on disk, not from the [] that the answer
  // shows.
  EXPECT_EQ(post(R"({"id":"notes"})").body, readAnswer("[]", "[{\"role\":"));
}

TEST_F(Chat, AWriteMadeOnAnOlderVersionIsRefused) {
  // What an earlier version of the program wrote reads as it did.
  std::string old = R"([{"role":"user","text":"first"},{"role":"ai","text":"one"}])";
  writeAll(chatFile("notes"), old);
  json read = call({{"id", "notes"}});
  EXPECT_EQ(read["log"], json::parse(old));
  const std::string v0 = read["version"];

  // Tab A adds its ask on what it read; tab B, still on that reading, is
  // refused and the file keeps A's ask.
  json a = json::parse(old);
  a.push_back({{"role", "user"}, {"text", "from A"}});
  json wroteA = call({{"id", "notes"}, {"log", a}, {"version", v0}});
  json b = json::parse(old);
  b.push_back({{"role", "user"}, {"text", "from B"}});
  // B's version v0 is that of the old bytes, while the file now has the version A's write
  // returned, hence 409.
  json refused = call({{"id", "notes"}, {"log", b}, {"version", v0}}, 409);
  // The refusal carries the version of the file as it stands but not its log, so B has to read
  // again before it can add to A's ask.
  EXPECT_EQ(refused, json({{"ok", false}, {"error", kChatChanged}, {"version", wroteA["version"]}}));
  EXPECT_EQ(json::parse(readAll(chatFile("notes"))), a);

  // B reads again and adds its ask to A's.
  read = call({{"id", "notes"}});
  EXPECT_EQ(read["version"], wroteA["version"]);
  json both = read["log"];
  both.push_back(b.back());
  json wroteB = call({{"id", "notes"}, {"log", both}, {"version", read["version"]}});
  EXPECT_EQ(json::parse(readAll(chatFile("notes"))), both);

  // The program's own append makes the page's version old too.
  ASSERT_TRUE(appendChat(chatFile("notes"), json::array({{{"role", "note"}, {"text", "went on"}}})).has_value());
  call({{"id", "notes"}, {"log", both}, {"version", wroteB["version"]}}, 409);
  EXPECT_EQ(json::parse(readAll(chatFile("notes"))).back()["text"], "went on");

  // A version that is there but no text is refused, not taken as none.
  const std::string kept = readAll(chatFile("notes"));
  // 400 marks a malformed version, 409 a well-formed one that is out of date. Null counts as
  // present: a page that sends "version":null is refused and does not fall back to a write without
  // the check.
  for (const json& version : {json(""), json(7), json(nullptr), json::array(), json(false)}) {
    SCOPED_TRACE(version.dump());
    EXPECT_EQ(call({{"id", "notes"}, {"log", json::array()}, {"version", version}}, 400),
              json({{"ok", false}, {"error", "version must be the text a reading gave, or left out"}}));
    EXPECT_EQ(readAll(chatFile("notes")), kept);
  }

  // A write that names no version is taken as before; so is a first write
  // on the version of no file.
  EXPECT_EQ(call({{"id", "notes"}, {"log", json::array()}})["version"], chatVersion("[]"));
  // "fresh-one" has no file, and the version of the empty string stands for just that, so the
  // check passes and the file is created.
  call({{"id", "fresh-one"}, {"log", json::array()}, {"version", chatVersion("")}});
  EXPECT_EQ(readAll(chatFile("fresh-one")), "[]");
}

TEST_F(Chat, RefusalsNameWhatIsWrong) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  } cases[] = {
      {"a log that is an object", R"({"id":"notes","log":{"a":1}})", "log must be a list"},
      {"a null log", R"({"id":"notes","log":null})", "log must be a list"},
      {"a text log", R"({"id":"notes","log":"[]"})", "log must be a list"},
      {"a path for an id", R"({"id":"../x"})", "bad plugin id: \"../x\""},
      {"an empty id", R"({"id":""})", "bad plugin id: \"\""},
      {"a bad space id", R"({"id":"space:Big"})", "bad plugin id: \"space:Big\""},
      {"a component without a library", R"({"id":"comp:a"})", "bad plugin id: \"comp:a\""},
      {"a thread that does not exist", R"({"id":"notes","kind":"discuss","thread":"t1"})",
       "no such discussion"},
      {"not JSON", "{nope", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = post(c.body);
    EXPECT_EQ(w.status, 400) << w.body;
    auto v = json::parse(w.body);
    EXPECT_EQ(v["ok"], false);
    // A row with an empty error, the body that is not JSON, is held only to the 400 and to ok
    // being false.
    if (!c.error.empty()) {
      EXPECT_EQ(v["error"], c.error);
    }
  }
  // Several rows name "notes" with a log that is no list; a refused request must not leave a file
  // behind.
  EXPECT_FALSE(fs::exists(chatFile("notes")));
}

TEST_F(Chat, EveryKindOfConversationHasItsOwnFolder) {
  struct Case {
    const char* id;
    std::string folder;
  } cases[] = {
      {"space:x", "desk-spaces/x"},
      {"agent:_all", "desk-agent/_all"},
      {"agent:", "desk-agent/_all"},
      {"agent:home-lab", "desk-agent/home-lab"},
      {"tessary:fix", "desk-doctor"},
      {"comp:a/b", "component-builds/a/b"},
      {"mod:w/m", "module-builds/w/m"},
      {"water-tracker", "desk-apps-history/water-tracker"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Each row stores its own id, so a read from another row's folder shows. The keys are in
    // sorted order without blanks, which is how call encodes them again; otherwise the version and
    // the bytes compared below would differ.
    std::string log = std::string(R"([{"role":"user","text":")") + c.id + R"("}])";
    // "agent:_all" and "agent:" share a folder. The second write replaces the first because it
    // names no version.
    EXPECT_EQ(call({{"id", c.id}, {"log", json::parse(log)}}), json({{"ok", true}, {"version", chatVersion(log)}}));
    // The path is spelled out from the table and not asked of histDir, so a wrong folder cannot
    // agree with itself.
    EXPECT_EQ(readAll(core::DataDir() + "/" + c.folder + "/chat.json"), log);
    EXPECT_EQ(call({{"id", c.id}})["log"], json::parse(log));
  }
}

TEST_F(Chat, AnOldAppIDWritesToItsNewIDsFolder) {
  writeAll(core::DataDir() + "/desk_aliases.json", R"({"old-notes":"notes"})");
  json hi = json::array({{{"role", "user"}, {"text", "hi"}}});
  EXPECT_EQ(call({{"id", "old-notes"}, {"log", hi}}), json({{"ok", true}, {"version", chatVersion(base::toJSON(hi))}}));
  EXPECT_TRUE(fs::exists(chatFile("notes")));
  EXPECT_FALSE(fs::exists(chatFile("old-notes")));
  EXPECT_EQ(call({{"id", "old-notes"}})["log"][0]["text"], "hi");

  // An app that has the old id again keeps its own chat.
  fs::create_directories(cfg.AppsDir + "/old-notes");
  writeAll(cfg.AppsDir + "/old-notes/plugin.json", R"({"name":"Old notes"})");
  // The plugin.json makes "old-notes" an app of its own, which wins over the alias. It has no chat
  // yet, so the list is empty although the one under "notes" still holds "hi".
  EXPECT_EQ(call({{"id", "old-notes"}})["log"], json::array());
}

TEST_F(Chat, APageWriteRacingAnAppendLeavesAValidList) {
  std::string file = chatFile("notes");
  // A log of over 20,000 bytes gives a reader a real chance to meet a half-written file.
  std::string pageLog = base::toJSON(json::array({{{"role", "user"}, {"text", std::string(20000, 'x')}}}));
  std::thread page([&] {
    // The page names no version, so no append can turn its writes into a 409. Each write replaces
    // the whole list, and notes may be lost between them; the test claims a valid list, not its
    // contents.
    for (int i = 0; i < 200; i++) EXPECT_EQ(post(R"({"id":"notes","log":)" + pageLog + "}").status, 200);
  });
  for (int i = 0; i < 200; i++) {
    EXPECT_TRUE(appendChat(file, json::array({{{"role", "note"}, {"text", "went on"}}})).has_value());
    // With exceptions off, broken text parses to a discarded value, which is not an array, so a
    // torn read fails the next line.
    auto v = json::parse(readAll(file), nullptr, false);
    ASSERT_TRUE(v.is_array()) << i;
  }
  page.join();
  EXPECT_TRUE(json::parse(readAll(file), nullptr, false).is_array());
  EXPECT_FALSE(fs::exists(file + ".tmp"));
}

TEST_F(Chat, AnAppendKeepsTheNewest150) {
  std::string file = chatFile("notes");
  json many = json::array();
  for (int i = 0; i < 200; i++) many.push_back({{"role", "user"}, {"text", std::to_string(i)}});
  writeAll(file, base::toJSON(many));
  ASSERT_TRUE(appendChat(file, json::array({{{"role", "note"}, {"text", "last"}}})).has_value());
  json kept = json::parse(readAll(file));
  // 200 entries and the new one make 201, so the oldest 51, "0" to "50", go. Entry "51" comes
  // first and the appended one sits at index 149.
  ASSERT_EQ(kept.size(), 150u);
  EXPECT_EQ(kept[0]["text"], "51");
  EXPECT_EQ(kept[149]["text"], "last");
}

// ---- history -------------------------------------------------------------------

json history(Chat& t, const std::string& id, const json& more = json::object()) {
  json body = {{"id", id}, {"op", "history"}};
  body.update(more);
  return t.call(body);
}

TEST_F(Chat, ANewChatPutsTheLastOneInHistory) {
  std::string hd = histDir("notes");
  fs::create_directories(hd);
  writeAll(hd + "/session", "s1\n");
  writeAll(hd + "/build-session", "s2\n");
  call({{"id", "notes"}, {"log", json::array({{{"role", "user"}, {"text", "  make me a timer  "}},
                                             {{"role", "ai"}, {"text", "done"}}})}});
  // Starting anew moves chat.json into build-chats and removes both session files, so no session
  // of the old chat is left to be resumed.
  EXPECT_EQ(call({{"id", "notes"}, {"op", "new"}}), json({{"ok", true}}));
  EXPECT_FALSE(fs::exists(hd + "/chat.json"));
  EXPECT_FALSE(fs::exists(hd + "/session"));
  EXPECT_FALSE(fs::exists(hd + "/build-session"));
  // The name is the clock's time to the millisecond: kNow is 09:15:02.123 on 14 March 2025.
  EXPECT_TRUE(fs::exists(hd + "/build-chats/20250314T091502.123.json"));
  EXPECT_EQ(call({{"id", "notes"}})["log"], json::array());

  // An empty chat stays where it is; the sessions go all the same.
  now += 60'000;
  writeAll(hd + "/session", "s3\n");
  call({{"id", "notes"}, {"log", json::array()}});
  EXPECT_EQ(call({{"id", "notes"}, {"op", "new"}}), json({{"ok", true}}));
  EXPECT_TRUE(fs::exists(hd + "/chat.json"));
  EXPECT_FALSE(fs::exists(hd + "/session"));

  // A second chat, listed newest first.
  now += 60'000;
  call({{"id", "notes"}, {"log", json::array({{{"role", "ai"}, {"text", "hi"}},
                                             {{"role", "user"}, {"text", 7}}})}});
  call({{"id", "notes"}, {"op", "new"}});
  json list = history(*this, "notes");
  EXPECT_EQ(list["ok"], true);
  ASSERT_EQ(list["chats"].size(), 2u) << list;
  // The two steps of 60,000 ms make the stamp 09:17:02.123. The title comes from the person's
  // text: "hi" is the ai's and 7 is not a string, so it is empty, while n still counts both
  // entries.
  EXPECT_EQ(list["chats"][0], json({{"at", "20250314T091702.123"}, {"when", kNow + 120'000}, {"title", ""}, {"n", 2}}));
  EXPECT_EQ(list["chats"][1],
            json({{"at", "20250314T091502.123"}, {"when", kNow}, {"title", "make me a timer"}, {"n", 2}}));
  // Only the title is trimmed; the stored chat keeps its blanks.
  EXPECT_EQ(call({{"id", "notes"}, {"op", "old"}, {"at", "20250314T091502.123"}})["log"][0]["text"],
            "  make me a timer  ");
}

TEST_F(Chat, EarlierChatsAreFoundNamedRemovedAndBroughtBack) {
  std::string dir = histDir("notes") + "/build-chats";
  fs::create_directories(dir);
  std::string lead(100, 'a');
  writeAll(dir + "/20250101T000000.000.json",
           base::toJSON(json::array({{{"role", "user"}, {"text", "first"}},
                                     {{"role", "ai"}, {"text", "Well, hello there, friend"}}})));
  writeAll(dir + "/20250102T000000.000.json",
           base::toJSON(json::array({{{"role", "user"}, {"text", lead + "Hello " + std::string(200, 'b')}}})));
  writeAll(dir + "/20250103T000000.000.json", base::toJSON(json::array({{{"role", "user"}, {"text", "other"}}})));
  // Neither name is a stamp, so neither file is taken for a chat: the full listing further down
  // holds three.
  writeAll(dir + "/names.json", "{}");
  writeAll(dir + "/notes.txt", "not a chat");

  json found = history(*this, "notes", {{"q", " Hello "}});
  ASSERT_EQ(found["chats"].size(), 2u) << found;
  EXPECT_EQ(found["chats"][0]["at"], "20250102T000000.000");
  std::string snippet = found["chats"][0]["found"];
  // The query is trimmed to "Hello" and matched without regard to case. The snippet takes 40
  // characters before the hit and 80 after it, here the blank and 79 b's, with an ellipsis at each
  // end that was cut.
  EXPECT_EQ(snippet, "…" + std::string(40, 'a') + "Hello " + std::string(79, 'b') + "…");
  EXPECT_EQ(found["chats"][1]["found"], "Well, hello there, friend");

  struct Case {
    const char* name;
    json body;
    json want;
  } renames[] = {
      {"a name", {{"name", "  Tea \n  timer "}}, {{"ok", true}, {"name", "Tea timer"}}},
      {"a long name", {{"name", std::string(79, 'x') + "é"}}, {{"ok", true}, {"name", std::string(79, 'x')}}},
      {"blanks", {{"name", "   "}}, {{"ok", true}, {"name", ""}}},
      {"no such chat", {{"at", "20240101T000000.000"}, {"name", "x"}}, {{"ok", false}, {"error", "no such chat"}}},
  };
  for (const auto& c : renames) {
    SCOPED_TRACE(c.name);
    json body = {{"id", "notes"}, {"op", "rename"}, {"at", "20250103T000000.000"}};
    // A row's own "at" replaces the default one. In the long name, é takes two bytes, 81 in all,
    // and is dropped whole, not cut in half.
    body.update(c.body);
    EXPECT_EQ(call(body), c.want);
  }
  // The rows ran in order on one chat, so the blank name took away the one the rows before it had
  // set, and the refused rename added none.
  EXPECT_EQ(chatNames(histDir("notes")), (std::map<std::string, std::string>{}));
  call({{"id", "notes"}, {"op", "rename"}, {"at", "20250103T000000.000"}, {"name", "Tea timer"}});
  EXPECT_EQ(history(*this, "notes")["chats"][0]["name"], "Tea timer");
  // A name alone matches, with an empty snippet.
  json byName = history(*this, "notes", {{"q", "tea"}});
  ASSERT_EQ(byName["chats"].size(), 1u);
  EXPECT_EQ(byName["chats"][0]["found"], "");

  // Removed, listed no more, brought back.
  auto at = [](const char* op) {
    return json{{"id", "notes"}, {"at", "20250101T000000.000"}, {"op", op}};
  };
  // A delete keeps the chat under its name with .gone added, which is what lets undelete bring it
  // back.
  EXPECT_EQ(call(at("delete"), 200), json({{"ok", true}}));
  EXPECT_EQ(history(*this, "notes")["chats"].size(), 2u);
  EXPECT_EQ(call(at("undelete")), json({{"ok", true}}));
  EXPECT_EQ(history(*this, "notes")["chats"].size(), 3u);

  // Removed 8 days ago: the listing deletes it, and it cannot come back.
  EXPECT_EQ(call(at("delete")), json({{"ok", true}}));
  std::string gone = dir + "/20250101T000000.000.json.gone";
  struct timeval old[2] = {};
  // A file's times come from the system, so the age is counted from ::time and not from the
  // fixture's clock.
  old[0].tv_sec = old[1].tv_sec = ::time(nullptr) - 8 * 24 * 3600;
  ASSERT_EQ(::utimes(gone.c_str(), old), 0);
  // This call must come before the check of the file, since it is the listing that deletes what
  // was removed long ago.
  EXPECT_EQ(history(*this, "notes")["chats"].size(), 2u);
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_EQ(call(at("undelete")), json({{"ok", false}, {"error", "no such chat"}}));
  EXPECT_EQ(call(at("delete")), json({{"ok", false}, {"error", "no such chat"}}));
}

// New chats begun within one millisecond, or with the clock set back: each
// earlier chat is moved under a stamp of its own after the newest in use,
// so none is written over, none takes a removed one's place or another's
// name, and the list stays newest first.
TEST_F(Chat, ChatsMovedWithTheClockBackKeepEveryEarlierOne) {
  auto chatWith = [&](const char* text) {
    call({{"id", "notes"}, {"log", json::array({{{"role", "user"}, {"text", text}}})}});
    EXPECT_EQ(call({{"id", "notes"}, {"op", "new"}}), json({{"ok", true}}));
  };
  chatWith("first");
  call({{"id", "notes"}, {"op", "rename"}, {"at", stampOf(kNow)}, {"name", "Timer"}});
  chatWith("second");  // the same millisecond
  // An hour back. "first" took kNow and "second" kNow + 1; "third" does not take the earlier time
  // but goes one past the newest, to kNow + 2.
  now -= 3'600'000;
  chatWith("third");
  EXPECT_EQ(call({{"id", "notes"}, {"op", "delete"}, {"at", stampOf(kNow + 2)}}), json({{"ok", true}}));
  // The removed kNow + 2 still counts as in use, so "fourth" gets kNow + 3 and the undelete finds
  // its place free.
  chatWith("fourth");
  EXPECT_EQ(call({{"id", "notes"}, {"op", "undelete"}, {"at", stampOf(kNow + 2)}}), json({{"ok", true}}));

  json chats = history(*this, "notes")["chats"];
  std::vector<std::pair<std::string, std::string>> listed;
  for (const auto& c : chats) listed.emplace_back(c["at"], c["title"]);
  EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::string>>{{stampOf(kNow + 3), "fourth"},
                                                                      {stampOf(kNow + 2), "third"},
                                                                      {stampOf(kNow + 1), "second"},
                                                                      {stampOf(kNow), "first"}}));
  EXPECT_EQ(chatNames(histDir("notes")), (std::map<std::string, std::string>{{stampOf(kNow), "Timer"}}));
}

// Two tabs renaming two earlier chats at once: both names stay.
TEST_F(Chat, RenamesAtOnceKeepEveryName) {
  std::string dir = histDir("notes") + "/build-chats";
  fs::create_directories(dir);
  constexpr int kChats = 8;
  // The day is one digit after a fixed 0, so kChats must stay at 9 or below for these to be
  // stamps.
  auto at = [](int i) { return "2025010" + std::to_string(i) + "T000000.000"; };
  for (int i = 1; i <= kChats; i++) {
    writeAll(dir + "/" + at(i) + ".json", base::toJSON(json::array({{{"role", "user"}, {"text", "x"}}})));
  }
  for (int round = 1; round <= 20; round++) {
    std::vector<std::thread> tabs;
    for (int i = 1; i <= kChats; i++) {
      // i is copied because the loop changes it while the threads run; round can be taken by
      // reference, as all are joined before it moves on.
      tabs.emplace_back([&, i] {
        json body = {{"id", "notes"}, {"op", "rename"}, {"at", at(i)}, {"name", "r" + std::to_string(round)}};
        EXPECT_EQ(json::parse(post(base::toJSON(body)).body)["ok"], true);
      });
    }
    for (auto& t : tabs) t.join();
    auto names = chatNames(histDir("notes"));
    // A rename lost in the first round shows as a missing name. In later rounds the count stays at
    // eight, and only the name of an older round gives it away.
    ASSERT_EQ(names.size(), size_t{kChats}) << "round " << round;
    for (int i = 1; i <= kChats; i++) EXPECT_EQ(names[at(i)], "r" + std::to_string(round)) << "round " << round;
    if (HasFailure()) break;
  }
}

TEST_F(Chat, HistoryOperationsRefuseWhatTheyCannotDo) {
  struct Case {
    const char* name;
    json body;
    std::string error;
  } cases[] = {
      {"old of latest", {{"op", "old"}, {"at", "latest"}}, "which chat"},
      {"rename without at", {{"op", "rename"}, {"name", "x"}}, "which chat"},
      {"delete of a path", {{"op", "delete"}, {"at", "../../x"}}, "which chat"},
      {"undelete of a short stamp", {{"op", "undelete"}, {"at", "20250101T000000"}}, "which chat"},
      {"an unknown op", {{"op", "purge"}}, "new, history, old, rename, delete or undelete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json body = c.body;
    body["id"] = "notes";
    // An "at" that is not a full stamp is a bad request, even one that lacks just the
    // milliseconds.
    EXPECT_EQ(call(body, 400), json({{"ok", false}, {"error", c.error}}));
  }
  // A well-formed stamp with no chat behind it is no bad request: the status is 200, with ok
  // false.
  EXPECT_EQ(call({{"id", "notes"}, {"op", "old"}, {"at", "20250101T000000.000"}}),
            json({{"ok", false}, {"error", "no such chat"}}));
  EXPECT_EQ(history(*this, "notes"), json({{"ok", true}, {"chats", json::array()}}));
}

TEST(ChatFind, TakesTheSnippetAroundTheFirstHit) {
  struct Case {
    const char* name;
    json entries;
    std::string query, want;
  } cases[] = {
      {"no hit", json::array({{{"text", "abc"}}}), "x", ""},
      {"a text that is not a string", json::array({{{"text", 5}}, {{"text", "five"}}}), "five", "five"},
      {"blanks collapse", json::array({{{"text", "  one\n\ntwo  "}}}), "two", "one two"},
      {"characters, not bytes", json::array({{{"text", std::string(45, 'x') + "ééééé" + "hit"}}}), "hit",
       "…" + std::string(35, 'x') + "ééééé" + "hit"},
      {"a cut at the end", json::array({{{"text", "hit" + std::string(81, 'y')}}}), "hit",
       "hit" + std::string(80, 'y') + "…"},
  };
  // In the row on characters, the 40 before the hit are 35 x's and five é's; counted in bytes, the
  // é's would take ten and leave only 30 x's. In the last row, 81 y's are one more than the 80
  // kept, hence the ellipsis.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chatFind(c.entries, c.query), c.want);
  }
}

}  // namespace
}  // namespace tessary::builder
