/*
 * Exercises the gate through which one app reads what another has saved. A read by an app from the
 * phones' folder first gives back an address; the page there holds a token for one answer, and
 * posting that token records yes or no in reads.json, which the next read follows. The tests reach
 * the gate directly through appsRead, over HTTP and through the bridge. The table, the hooks and
 * the routes outlive a single test, so the fixture clears them around each one.
 */
#include "hub/apphost/reads.h"

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "app_host_fixture.h"
#include "base/sys/clock.h"
#include "hub/apphost/bridge.h"
#include "hub/apphost/shared.h"
#include "running_service.h"

namespace tessary::apphost {
namespace {

using base::json;
using testing::AppHostServer;
using testing::Headers;
using tessary::testing::readAll;
using tessary::testing::writeAll;

// The manifest of the usual reading app. It lists more than exists at the start: gone is never
// installed, while old, phonenotes and big get their meaning in single tests.
const char* const kReader = R"({"permissions": ["read-apps"],
  "reads": ["notes", "gone", "old", "phonenotes", "big", "mine"]})";

// Sets up a desk with two apps of the person's own and three from the phones' folder, which differ
// in what their manifests allow. The helpers cover the three ways in: a direct read, an answer
// written straight into the table, and the page with its token.
class Reads : public AppHostServer {
 protected:
  void SetUp() override {
    // Answers and phone copies lie on disk and would carry over from the test before, so they go
    // before the desk is made.
    std::filesystem::remove_all(readsPath());
    std::filesystem::remove_all(sharedDataDir());
    setReadsNeighbours({});
    AppHostServer::SetUp();
    // A failed ASSERT in the base SetUp leaves only that function, so without this check the lines
    // below would work on a desk that may not exist.
    if (HasFatalFailure()) return;
    auto& routes = deskRoutes();
    // The route hands over a third argument that allowPage does not take, so a lambda drops it.
    routes.allowPage = [](Desk& d, const base::Request& r, const std::string&) {
      return allowPage(d, r);
    };
    routes.allowAnswer = [](Desk& d, const base::Request& r, const std::string&) {
      return allowAnswer(d, r);
    };
    addApp(mineDir(), "mine", "{}");
    // Stored values are mostly strings holding JSON, as "b" holds the text 2. "c" is text that is
    // no JSON and "d" is a bare number, so the reads show how each form is handed over.
    addApp(mineDir(), "notes", R"({"name": "Notes", "icon": "📝"})",
           {{"data/kv.json", R"({"a": "{\"x\": 1}", "b": "2", "c": "plain text", "d": 5})"}});
    // Apps from the phones' folder are not the person's own.
    addApp(pluginsDir(), "reader", kReader);
    addApp(pluginsDir(), "noperm", R"({"reads": ["notes"]})");
    // Has the permission but lists another app, so it gets past the first check and is stopped by
    // the second.
    addApp(pluginsDir(), "unlisted", R"({"permissions": ["read-apps"], "reads": ["other"]})");
  }
  // The hooks, the routes and the clock do not belong to the fixture, so they are put back by hand
  // or the next test would inherit them.
  void TearDown() override {
    AppHostServer::TearDown();
    setReadsNeighbours({});
    deskRoutes().allowPage = nullptr;
    deskRoutes().allowAnswer = nullptr;
    base::setClockForTest(nullptr);
  }

  // Finds an installed app by its id. ASSERT cannot be used in a function that returns a value, so
  // a missing app is marked as a failure and an empty App lets the test run on.
  App must(const std::string& id) {
    auto a = app(desk->dirs(), id);
    EXPECT_TRUE(a.has_value()) << id;
    return a ? *a : App{};
  }
  // appsRead's value as JSON text, or "error: <text>".
  std::string read(Desk& d, const std::string& reader, const std::string& target,
                   const json& keys = nullptr) {
    auto v = appsRead(d, must(reader), target, keys);
    return v ? base::toJSON(*v) : "error: " + v.error().message();
  }
  std::string read(const std::string& reader, const std::string& target,
                   const json& keys = nullptr) {
    return read(*desk, reader, target, keys);
  }
  // Records an answer without going through the page. It reads the whole table first because
  // writeReads replaces the file, and the other answers have to survive.
  void answer(const std::string& reader, const std::string& target, bool yes) {
    ReadsTable t = readsAll();
    t[reader][target] = yes;
    ASSERT_TRUE(writeReads(t).has_value());
  }

  // The desk's own page asking for /allow, and the token it carries.
  base::HttpResponse openPage(const std::string& query) {
    // A browser sends none when the person opened the address directly and no other site led
    // there.
    return send("GET", "/allow?" + query, at("127.0.0.1"), "",
                {{"Sec-Fetch-Site", "none"}});
  }
  // Takes the token out of the script in the page. The pattern allows only letters, digits, dash
  // and underscore, and a page without a token gives an empty string.
  static std::string tokenOf(const std::string& page) {
    static const std::regex kToken(R"re(var token = "([A-Za-z0-9_-]+)")re");
    std::smatch m;
    return std::regex_search(page, m, kToken) ? m[1].str() : "";
  }
  // Each call opens a page and with it a new question, so two calls never share a token.
  std::string newToken(const std::string& query = "c=reader&t=notes") {
    return tokenOf(openPage(query).body);
  }
  // The page's answer as the browser sends it from the desk's origin.
  base::HttpResponse post(const std::string& body, Headers headers = {}) {
    // An empty list means the headers of the desk's own page. A test that wants to send no headers
    // at all therefore has to use send().
    if (headers.empty()) {
      headers = {{"Origin", "http://" + at("127.0.0.1")}, {"Sec-Fetch-Site", "same-origin"}};
    }
    return send("POST", "/api/allow", at("127.0.0.1"), body, std::move(headers));
  }
  static std::string answerBody(const std::string& token, bool yes) {
    return json{{"token", token}, {"yes", yes}}.dump();
  }
};

// ---- the gate --------------------------------------------------------------

TEST_F(Reads, RefusalsComeBackAsTheAppsError) {
  struct Case {
    const char* reader;
    const char* target;
    const char* error;
  };
  // Reading one's own data is refused first: mine declares no permission and still gets the hint
  // about ostrel.kv. The last case puts a quote and a backslash into the id, and both come back
  // escaped in the message.
  const Case cases[] = {
      {"reader", "reader", "an app reads its own data with ostrel.kv, not ostrel.apps.read"},
      {"mine", "mine", "an app reads its own data with ostrel.kv, not ostrel.apps.read"},
      {"noperm", "notes", "plugin.json does not declare the \"read-apps\" permission"},
      {"unlisted", "notes", "\"notes\" is not in this app's \"reads\" in plugin.json"},
      {"unlisted", "a\"b\\c", "\"a\\\"b\\\\c\" is not in this app's \"reads\" in plugin.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.reader) + " reads " + c.target);
    EXPECT_EQ(read(c.reader, c.target), std::string("error: ") + c.error);
  }
  EXPECT_FALSE(std::filesystem::exists(readsPath()));
}

TEST_F(Reads, TheOwnAppsReadAnyAppWithoutAskingEvenAfterANo) {
  // What the file's strings turn into: the text {"x": 1} becomes an object and "2" a number, plain
  // text stays a string, and the bare 5 passes through.
  const std::string data = R"({"a":{"x":1},"b":2,"c":"plain text","d":5})";
  EXPECT_EQ(read("mine", "notes"), data);
  EXPECT_FALSE(std::filesystem::exists(readsPath())) << "no question was asked";
  // Even a recorded no has no effect here, since the table is not what decides for an app of the
  // person's own.
  answer("mine", "notes", false);
  EXPECT_EQ(read("mine", "notes"), data);
  EXPECT_EQ(read("mine", "gone"), "null");
}

// The reader comes from the phones' folder, so its first read returns a question in place of data.
// After that the recorded answer decides, and a changed answer counts from the next read on.
TEST_F(Reads, AnOutsideAppAsksOnceThenFollowsThePersonsAnswer) {
  EXPECT_EQ(read("reader", "notes"), R"({"need":"allow","url":"/allow?c=reader\u0026t=notes"})");
  EXPECT_EQ(read("reader", "gone"), "null") << "no app: no question";
  answer("reader", "notes", true);
  EXPECT_EQ(read("reader", "notes", json::array({"b"})), R"({"b":2})");
  answer("reader", "notes", false);
  // A refused read looks just like one of an app that does not exist: both give null, so the
  // reader cannot tell them apart.
  EXPECT_EQ(read("reader", "notes"), "null");
}

// Only strings in the list count as wanted keys, and a list without a single string means every
// key. An unknown key is still a string, so "zz" narrows the result to an empty object and does
// not open up everything.
TEST_F(Reads, TheWantedKeysAndHowStoredValuesAreHandedOver) {
  answer("reader", "notes", true);
  struct Case {
    const char* name;
    json keys;
    const char* want;
  };
  // The cases keep pointers into this string, so it has to outlive them.
  const std::string all = R"({"a":{"x":1},"b":2,"c":"plain text","d":5})";
  const Case cases[] = {
      {"only a, parsed", json::array({"a"}), R"({"a":{"x":1}})"},
      {"an empty list gives every key", json::array(), all.c_str()},
      {"non-strings ignored", json::array({1, "b", nullptr}), R"({"b":2})"},
      {"no string at all gives every key", json::array({1, true}), all.c_str()},
      {"not a list gives every key", "a", all.c_str()},
      {"null gives every key", nullptr, all.c_str()},
      {"a key not there", json::array({"zz"}), "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read("reader", "notes", c.keys), c.want);
  }
}

TEST_F(Reads, MoreThanTwoMebibytesOfTextGivesNull) {
  answer("reader", "big", true);
  // Key "k" (1 byte) and the value: exactly at the limit passes, one more does not.
  struct Case {
    size_t valueBytes;
    bool given;
  };
  // The key counts along with its value: 1 + (kReadLimit - 1) is exactly the limit and passes, 1 +
  // kReadLimit is one over. The number under "n" adds nothing.
  for (const Case c : {Case{kReadLimit - 1, true}, Case{kReadLimit, false}}) {
    SCOPED_TRACE(c.valueBytes);
    // Puts the same app in place again with a new store, and the yes given above still holds
    // because it belongs to the id.
    addApp(mineDir(), "big", "{}",
           {{"data/kv.json", json{{"k", std::string(c.valueBytes, 'x')}, {"n", 7}}.dump()}});
    auto v = appsRead(*desk, must("reader"), "big", nullptr);
    ASSERT_TRUE(v.has_value());
    if (c.given) {
      EXPECT_EQ((*v)["k"].get<std::string>().size(), c.valueBytes);
      EXPECT_EQ((*v)["n"], 7);
    } else {
      // Too much text is no error: the reader gets a null value, as for a refusal.
      EXPECT_TRUE(v->is_null());
    }
  }
  // Only strings count: the same text left out of the wanted keys is no weight.
  EXPECT_EQ(read("reader", "big", json::array({"n"})), R"({"n":7})");
}

// The reader's manifest still names the old id. The read is led to notes, and both the question
// and the stored answer use the new id, so one yes serves either name.
TEST_F(Reads, AChangedLinkIsFollowedAndTheQuestionIsAboutTheNewId) {
  ReadsNeighbours nb;
  nb.aliases = [](Desk&) {
    // An alias to an empty id stands for an app that leads nowhere, and reading it gives null.
    return std::map<std::string, std::string>{{"old", "notes"}, {"gone", ""}};
  };
  setReadsNeighbours(nb);
  EXPECT_EQ(read("reader", "old"), R"({"need":"allow","url":"/allow?c=reader\u0026t=notes"})");
  EXPECT_EQ(read("reader", "gone"), "null");
  answer("reader", "notes", true);
  EXPECT_EQ(read("reader", "old", json::array({"b"})), R"({"b":2})");
}

// Only a read that hands over data is counted. Questions, missing apps and refusals are not, and
// an own app's read counts although nobody was asked.
TEST_F(Reads, EachAllowedReadIsCountedAsAFlowOfTheTarget) {
  std::vector<std::pair<std::string, std::string>> flows;
  ReadsNeighbours nb;
  nb.noteFlowRead = [&](const std::string& read, const std::string& reader) {
    flows.emplace_back(read, reader);
  };
  setReadsNeighbours(nb);
  (void)read("reader", "notes");  // a question
  (void)read("reader", "gone");   // nothing
  (void)read("noperm", "notes");  // refused
  EXPECT_TRUE(flows.empty());
  (void)read("mine", "notes");
  answer("reader", "notes", true);
  (void)read("reader", "notes");
  using Flow = std::pair<std::string, std::string>;
  // Each pair names the app that was read first and the reader second, in the order of the reads.
  EXPECT_EQ(flows, (std::vector<Flow>{{"notes", "mine"}, {"notes", "reader"}}));
}

TEST_F(Reads, PhoneSharedCopiesStandInOnlyWhileTheSettingIsOn) {
  // Stores a copy as if a phone had sent it. It lies beside the installed apps and is not one of
  // them.
  auto taken = SharedPut("phone1", json::parse(R"({"phonenotes": {"name": "Phone notes",
      "at": 5, "kv": {"list": "[1,2]"}}})"));
  ASSERT_TRUE(taken.has_value()) << taken.error().message();
  // The copy is there already, so it is the setting that keeps it from being read.
  EXPECT_EQ(read("reader", "phonenotes"), "null") << "shared_data is off";

  // A second desk over the same folders with the setting on, as the fixture's desk was made with
  // it off.
  core::Config on = cfg;
  on.SharedData = true;
  auto sharing = Desk::NewDesk(on);
  // A phone's copy is guarded like an installed app: the reader has to be allowed first.
  EXPECT_EQ(read(*sharing, "reader", "phonenotes"),
            R"({"need":"allow","url":"/allow?c=reader\u0026t=phonenotes"})");
  answer("reader", "phonenotes", true);
  EXPECT_EQ(read(*sharing, "reader", "phonenotes"), R"({"list":[1,2]})");
  // An installed app of that id wins over the phone's copy.
  addApp(mineDir(), "phonenotes", "{}", {{"data/kv.json", R"({"here": "1"})"}});
  EXPECT_EQ(read(*sharing, "reader", "phonenotes"), R"({"here":1})");
}

// ---- reads.json ------------------------------------------------------------

TEST_F(Reads, TheTableKeepsOnlyTrueAndFalseAndMovesWithAChangedLink) {
  // Of "a" only the true survives, "d" is dropped whole because it holds no object, and the false
  // of "e" is kept since it is an answer too.
  writeAll(readsPath(), R"({"a": {"b": true, "c": "yes"}, "d": 3, "e": {"f": false}})");
  EXPECT_EQ(readsAll(), (ReadsTable{{"a", {{"b", true}}}, {"e", {{"f", false}}}}));
  writeAll(readsPath(), "{broken");
  // A file that cannot be parsed counts as no answers at all, so apps ask again and nothing is let
  // through.
  EXPECT_TRUE(readsAll().empty());

  ASSERT_TRUE(writeReads({{"old", {{"x", true}}}, {"y", {{"old", false}, {"z", true}}}}).has_value());
  EXPECT_EQ(testing::fileMode(readsPath()), 0600);
  // The id is replaced both where it is the reader and where it is the target, and the answers
  // themselves stay as they were.
  ASSERT_TRUE(moveReads("old", "new").has_value());
  EXPECT_EQ(readAll(readsPath()), R"({"new":{"x":true},"y":{"new":false,"z":true}})");
  // The time of the last write shows whether the file was touched, which its unchanged content
  // could not.
  auto before = std::filesystem::last_write_time(readsPath());
  ASSERT_TRUE(moveReads("nobody", "else").has_value());
  EXPECT_EQ(std::filesystem::last_write_time(readsPath()), before) << "nothing moved: not written";
}

// ---- the Allow page --------------------------------------------------------

TEST_F(Reads, TheAllowPageAsksAboutBothAppsByTheirLabels) {
  // The name holds every character that HTML needs escaped: angle brackets, an ampersand and both
  // kinds of quote. If one came through raw, an app could put its own markup into the page that
  // asks about it.
  addApp(pluginsDir(), "sly", std::string(R"({"name": "<b>\"R&D's\"</b>", "icon": " ",)") +
                                  R"("permissions": ["read-apps"], "reads": ["notes"]})");
  auto page = openPage("c=sly&t=notes");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("cache-control"), "no-store");
  // The page must not be shown inside a frame, where another page could lead the person to press
  // Allow unawares. The policy below says the same through frame-ancestors.
  EXPECT_EQ(page.header("x-frame-options"), "DENY");
  EXPECT_EQ(page.header("content-security-policy"),
            "frame-ancestors 'none'; default-src 'none'; style-src 'unsafe-inline'; "
            "script-src 'unsafe-inline'; connect-src 'self'");
  const std::string& b = page.body;
  EXPECT_NE(b.find("<title>Vellumark Tessary</title>"), std::string::npos);
  // The icon is only blanks: the label trims down to the escaped name.
  EXPECT_NE(b.find("&lt;b&gt;&#34;R&amp;D&#39;s&#34;&lt;/b&gt; wants to read what you saved in 📝 Notes."),
            std::string::npos)
      << b;
  auto no = b.find(R"(<button id="n" type="button">Don’t allow</button>)");
  auto yes = b.find(R"(<button id="y" type="button">Allow</button>)");
  // Both positions have to be real before they are compared, as npos would make the order below
  // meaningless.
  ASSERT_NE(no, std::string::npos);
  ASSERT_NE(yes, std::string::npos);
  EXPECT_LT(no, yes) << "Don't allow comes first";
  EXPECT_EQ(tokenOf(b).size(), 18u);
  // A second page for the same pair carries another token, so answering one does not answer the
  // other.
  EXPECT_NE(tokenOf(b), newToken()) << "every page has its own question";
}

TEST_F(Reads, TheAllowPageOfAnUnknownAppIsNotFound) {
  // Covers an unknown app on either side, a missing parameter on either side, an id in the wrong
  // letter case, and a target that the reader lists but that is not there. They all get the same
  // plain answer, which does not tell which of the two was wrong.
  for (const char* q : {"c=nobody&t=notes", "c=reader&t=nobody", "c=reader", "t=notes",
                        "c=Reader&t=notes", "c=reader&t=phonenotes"}) {
    SCOPED_TRACE(q);
    auto page = openPage(q);
    EXPECT_EQ(page.status, 404);
    EXPECT_EQ(page.body, "no such app\n");
  }
}

// The reader has neither a name nor an icon, so its label falls back to the puzzle piece and its
// id. A language without a translation, here fr, and an empty setting both give English.
TEST_F(Reads, TheAllowPageSpeaksTheSettingsLanguageOrEnglish) {
  struct Case {
    const char* lang;
    const char* question;
    const char* no;
    const char* done;
  };
  const Case cases[] = {
      {"en", "🧩 reader wants to read what you saved in 📝 Notes.", "Don’t allow",
       "Done. You can close this tab."},
      {"zh", "“🧩 reader”想读取你在“📝 Notes”里保存的内容。", "不允许", "好了，可以关闭这个标签页。"},
      {"zh-hant", "「🧩 reader」想讀取你在「📝 Notes」裡儲存的內容。", "不允許", "好了，可以關閉這個分頁。"},
      {"es", "🧩 reader quiere leer lo que guardaste en 📝 Notes.", "No permitir",
       "Listo. Puedes cerrar esta pestaña."},
      {"pt", "🧩 reader quer ler o que você salvou em 📝 Notes.", "Não permitir",
       "Pronto. Você pode fechar esta aba."},
      {"fr", "🧩 reader wants to read what you saved in 📝 Notes.", "Don’t allow",
       "Done. You can close this tab."},
      {"", "🧩 reader wants to read what you saved in 📝 Notes.", "Don’t allow",
       "Done. You can close this tab."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    core::Config speaking = cfg;
    speaking.Lang = c.lang;
    // The language is part of the configuration here, so each case needs its own desk, and the
    // page is asked for directly without a server.
    auto d = Desk::NewDesk(speaking);
    base::Request r;
    r.method = "GET";
    r.path = "/allow";
    r.rawQuery = "c=reader&t=notes";
    std::string b = allowPage(*d, r).body;
    EXPECT_NE(b.find(c.question), std::string::npos) << b;
    EXPECT_NE(b.find(std::string(">") + c.no + "</button>"), std::string::npos);
    // The closing sentence sits in the page's script, where it is shown after the answer, so it is
    // searched for as a quoted value.
    EXPECT_NE(b.find(std::string("done = \"") + c.done + "\""), std::string::npos);
  }
}

// The language saved on the This computer view since the desk was made.
TEST_F(Reads, TheAllowPageSpeaksTheLanguageSavedNow) {
  tessary::testing::RunningService service(R"({"desk_port":0,"library_port":0,"relay":"","tls":false})");
  ASSERT_EQ(service.error(), "");
  for (auto [lang, no] : {std::pair{"es", "No permitir"}, {"zh", "不允许"}, {"", "Don’t allow"}}) {
    SCOPED_TRACE(lang);
    // The page is fetched only after the setting is reported as saved. It comes from the fixture's
    // desk, which is not made again, so the language has to be looked up for each page.
    ASSERT_EQ(service.set({{"lang", lang}}), tessary::testing::RunningService::saved());
    std::string b = openPage("c=reader&t=notes").body;
    EXPECT_NE(b.find(std::string(">") + no + "</button>"), std::string::npos) << b;
  }
}

// ---- the answer ------------------------------------------------------------

TEST_F(Reads, AllowingLetsTheNextReadThroughAndTheQuestionAnswersOnce) {
  EXPECT_EQ(read("reader", "notes"), R"({"need":"allow","url":"/allow?c=reader\u0026t=notes"})");
  std::string token = newToken();
  auto yes = post(answerBody(token, true));
  EXPECT_EQ(yes.status, 200);
  EXPECT_EQ(yes.body, R"({"ok":true})");
  EXPECT_EQ(yes.header("cache-control"), "no-store");
  EXPECT_EQ(readAll(readsPath()), R"({"reader":{"notes":true}})");
  EXPECT_EQ(testing::fileMode(readsPath()), 0600);
  EXPECT_EQ(read("reader", "notes", json::array({"b"})), R"({"b":2})");

  // The used token is sent with the opposite answer, so a wrongly accepted reuse would show in the
  // next read.
  auto again = post(answerBody(token, false));
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(again.body, R"({"ok":false,"error":"this question has expired: open the app again"})");
  EXPECT_EQ(read("reader", "notes", json::array({"b"})), R"({"b":2})") << "the reused token changed nothing";

  // A later question replaces the earlier answer for the pair.
  EXPECT_EQ(post(answerBody(newToken(), false)).status, 200);
  EXPECT_EQ(read("reader", "notes"), "null");
}

// An app's page runs in the same browser as the desk's, so it could try to press Allow for itself.
// Each request here carries a valid token, which leaves its origin or host as the only reason for
// the refusal.
TEST_F(Reads, NoOtherOriginCanAnswerForThePerson) {
  std::string token = newToken();
  std::string app = "http://" + at("reader.localhost");
  struct Case {
    const char* name;
    std::string host;
    Headers headers;
    // A null body means that only an error status is asked for. Those requests go to the app's own
    // origin, where other routes answer.
    const char* body;
  };
  const Case cases[] = {
      // The desk hands an app's origin to the app's own routes: never here.
      {"the app's own origin", at("reader.localhost"),
       {{"Origin", app}, {"Sec-Fetch-Site", "same-origin"}}, nullptr},
      {"the app's origin with no browser headers", at("reader.localhost"), {}, nullptr},
      {"an app's page posting to the desk", at("127.0.0.1"),
       {{"Origin", app}, {"Sec-Fetch-Site", "same-site"}},
       "refused: this request came from another site\n"},
      {"an app's page, no Sec-Fetch-Site", at("127.0.0.1"), {{"Origin", app}},
       "refused: this request came from another site\n"},
      {"a web site", at("127.0.0.1"),
       {{"Origin", "https://example.com"}, {"Sec-Fetch-Site", "cross-site"}},
       "refused: this request came from another site\n"},
      {"another local server", at("127.0.0.1"), {{"Origin", "http://localhost:1"}},
       "refused: this request came from another site\n"},
      {"a name that is not loopback", at("example.com"), {{"Sec-Fetch-Site", "same-origin"}},
       "refused: not a loopback address\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Headers h = c.headers;
    // Uses send() because post() would fill in the desk's headers for the cases that have none.
    auto a = send("POST", "/api/allow", c.host, answerBody(token, true), h);
    if (c.body) {
      EXPECT_EQ(a.status, 403);
      EXPECT_EQ(a.body, c.body);
    } else {
      EXPECT_GE(a.status, 400);
    }
  }
  // Should such a request ever reach the answer, it refuses it itself.
  base::Request r;
  r.method = "POST";
  r.path = "/api/allow";
  r.headers = {{"host", at("reader.localhost")}};
  r.body = answerBody(token, true);
  // No connection has filled in the length here, so it is set to match the body.
  r.contentLength = r.body.size();
  auto direct = allowAnswer(*desk, r);
  EXPECT_EQ(direct.status, 403);
  EXPECT_EQ(direct.body, "refused\n");
  // No refused request wrote an answer, and the next read still asks.
  EXPECT_FALSE(std::filesystem::exists(readsPath()));
  EXPECT_EQ(read("reader", "notes"), R"({"need":"allow","url":"/allow?c=reader\u0026t=notes"})");
  // None of them spent the question: the person can still answer it.
  EXPECT_EQ(post(answerBody(token, true)).status, 200);
}

// A body that is malformed gets 400 with the reason, while a well-formed one without a known token
// gets 403. An empty object is of the second kind: the missing token is treated like an expired
// one.
TEST_F(Reads, BadAnswersAreRefusedWithTheirReason) {
  std::string token = newToken();
  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* error;  // nullptr: any text
  };
  // Two of the cases carry the real token, one with a wrong yes and one with padding that pushes
  // the body past 4096 bytes. The answer after the loop uses that token again, so a refused body
  // must not spend the question.
  const Case cases[] = {
      {"not JSON", "{yes", 400, nullptr},
      {"not an object", "[]", 400, "the body is not a JSON object"},
      {"a token that is not text", R"({"token": 5, "yes": true})", 400, "\"token\": want a string"},
      {"a yes that is not true or false", json{{"token", token}, {"yes", "yes"}}.dump(), 400,
       "\"yes\": want true or false"},
      {"over 4096 bytes", json{{"token", token}, {"yes", true}, {"pad", std::string(4096, ' ')}}.dump(),
       400, "request too large"},
      {"an unknown token", answerBody("AAAAAAAAAAAAAAAAAA", true), 403,
       "this question has expired: open the app again"},
      {"no token", "{}", 403, "this question has expired: open the app again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = post(c.body);
    EXPECT_EQ(a.status, c.status);
    // With false as the last argument a parse error gives a discarded value and does not throw, so
    // a bad reply fails the checks below and does not end the test.
    auto body = json::parse(a.body, nullptr, false);
    EXPECT_EQ(body["ok"], false);
    if (c.error) {
      EXPECT_EQ(body["error"], c.error);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(readsPath()));
  // Keys in another letter case are taken, as the body reader does.
  EXPECT_EQ(post(R"({"Token": ")" + token + R"(", "YES": true})").status, 200);
  EXPECT_EQ(readAll(readsPath()), R"({"reader":{"notes":true}})");
}

TEST_F(Reads, AQuestionLivesTenMinutes) {
  // Time moves only when the test adds to it, so ten minutes pass at once and the limits can be
  // hit to the millisecond.
  tessary::testing::HandClock now(1'700'000'000'000);
  auto ask = [&](const std::string& c) {
    base::Request r;
    r.method = "GET";
    r.path = "/allow";
    r.rawQuery = "c=" + c + "&t=notes";
    return tokenOf(allowPage(*desk, r).body);
  };
  auto reply = [&](const std::string& token) {
    base::Request r;
    r.method = "POST";
    r.path = "/api/allow";
    r.headers = {{"host", at("127.0.0.1")}};
    r.body = answerBody(token, true);
    r.contentLength = r.body.size();
    return allowAnswer(*desk, r).status;
  };
  // Earlier tests in this process may have left questions open, so the counts below are compared
  // with this starting number.
  size_t open = detail::openQuestions();
  std::string late = ask("reader");
  std::string inTime = ask("mine");
  // Lands exactly on the limit, which still counts as in time. The next step goes a minute beyond
  // it.
  now += kAskLifeMs;
  EXPECT_EQ(reply(inTime), 200) << "still answerable at ten minutes";
  now += 60'000;
  EXPECT_EQ(reply(late), 403) << "eleven minutes";
  // The late yes was not stored. readsAll() gives a copy, so looking up a missing reader with []
  // adds nothing to the file.
  EXPECT_FALSE(readsAll()["reader"].contains("notes"));

  // Expired questions are swept when the next page is opened.
  std::string stale = ask("reader");
  EXPECT_EQ(detail::openQuestions(), open + 1);
  // One millisecond past the limit is enough for the question to be swept.
  now += kAskLifeMs + 1;
  (void)ask("reader");
  EXPECT_EQ(detail::openQuestions(), open + 1) << "the stale one is gone, the new one open";
  EXPECT_EQ(reply(stale), 403);
}

// The question is used up before the write is tried, so a failed write costs the person a new
// page, but the same token can never be answered twice.
TEST_F(Reads, AFailedWriteKeepsTheFileAndSpendsTheQuestion) {
  std::filesystem::create_directories(readsPath());  // in the way of the rename
  std::string token = newToken();
  auto a = post(answerBody(token, true));
  EXPECT_EQ(a.status, 500);
  auto body = json::parse(a.body, nullptr, false);
  EXPECT_EQ(body["ok"], false);
  EXPECT_FALSE(body["error"].get<std::string>().empty());
  // What stood at the path is untouched by the failed write.
  EXPECT_TRUE(std::filesystem::is_directory(readsPath()));
  std::filesystem::remove_all(readsPath());
  // The way is clear again, so the refusal comes from the spent token and not from the disk.
  EXPECT_EQ(post(answerBody(token, true)).status, 403);
}

// ---- through the bridge ----------------------------------------------------

TEST_F(Reads, TheBridgeOpAnswersTheQuestionThenTheData) {
  BridgeNeighbours nb;
  // The bridge calls whatever is put in here, so the real function is wired in for this test.
  nb.appsRead = appsRead;
  setBridgeNeighbours(nb);
  auto first = call("reader", "appsRead", R"({"id": "notes"})");
  // The op is built: a 404 is a regression.
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, R"({"ok":true,"value":{"need":"allow","url":"/allow?c=reader\u0026t=notes"}})");
  EXPECT_EQ(post(answerBody(newToken(), true)).status, 200);
  EXPECT_EQ(call("reader", "appsRead", R"({"id": "notes", "keys": ["a"]})").body,
            R"({"ok":true,"value":{"a":{"x":1}}})");
  EXPECT_EQ(call("noperm", "appsRead", R"({"id": "notes"})").body,
            R"({"ok":false,"error":"plugin.json does not declare the \"read-apps\" permission"})");
  // Takes the function out again, as the TearDown above clears only the hooks of the reads and the
  // routes.
  setBridgeNeighbours({});
}

}  // namespace
}  // namespace tessary::apphost
