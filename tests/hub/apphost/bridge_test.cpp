#include "hub/apphost/bridge.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>
#include <csignal>
#include <sys/stat.h>
#include <sys/resource.h>

#include "app_host_fixture.h"
#include "base/sys/clock.h"
#include "base/sys/env.h"
#include "base/sys/process.h"
#include "hub/core/hub.h"
#include "running_service.h"
#include "skip_outside_ci.h"

namespace tessary::apphost {
namespace {

using base::json;
using testing::AppHostServer;
using testing::Headers;

// The id may be any non-empty text without a slash, so "No.tes" passes here and fails only when
// the app is looked up. The op is stricter: a hyphen ("kv-get"), a digit ("kv1") or a trailing
// slash makes the whole path no match.
TEST(BridgeRoute, AnIdThenAnOpOfLettersAndUnderscores) {
  struct Case {
    const char* path;
    const char* id;  // nullptr: no match
    const char* op;
  };
  const Case cases[] = {
      {"/bridge/notes/kvGet", "notes", "kvGet"},
      {"/bridge/notes/run_cancel", "notes", "run_cancel"},
      {"/bridge/No.tes/kvGet", "No.tes", "kvGet"},  // the app lookup refuses it later
      {"/bridge/notes/kvGet/", nullptr, nullptr},
      {"/bridge/notes/kv-get", nullptr, nullptr},
      {"/bridge/notes/kv1", nullptr, nullptr},
      {"/bridge/notes/", nullptr, nullptr},
      {"/bridge//kvGet", nullptr, nullptr},
      {"/bridge/a/b/kvGet", nullptr, nullptr},
      {"/bridges/notes/kvGet", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = bridgeRoute(c.path);
    // The expected values are null pointers in these rows, so the loop has to move on before
    // comparing a string with them. The ASSERT further down serves the same end for the result: an
    // empty optional must not be dereferenced.
    if (!c.id) {
      EXPECT_FALSE(r.has_value());
      continue;
    }
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->first, c.id);
    EXPECT_EQ(r->second, c.op);
  }
}

// Strings come back without quotes, other values in compact JSON form. Null and a missing key both
// give "", so an op reading its input this way cannot tell the two apart. Later tests lean on
// this: key 5 is stored as "5", and a log level of 1 prints as "1".
TEST(BridgeInput, TextInputsTakeAnyValuesPrintedForm) {
  json body = json::parse(R"({"s": "x", "n": 12, "f": 2.5, "b": true, "z": null, "o": {"a": 1}})");
  struct Case {
    const char* key;
    const char* want;
  };
  const Case cases[] = {{"s", "x"},   {"n", "12"}, {"f", "2.5"},     {"b", "true"},
                        {"z", ""},    {"missing", ""}, {"o", "{\"a\":1}"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(textInput(body, c.key), c.want);
  }
}

// Both apps have an empty manifest and so hold no permission. A test that needs one adds its own
// app. The member notes is the path of that app's folder, not its id, which tests use to look
// behind the bridge at the real files.
class Bridge : public AppHostServer {
 protected:
  void SetUp() override {
    AppHostServer::SetUp();
    // A fatal failure in the parent's SetUp only returns from that function. Without this check
    // the apps would be added to a server that never came up.
    if (HasFatalFailure()) return;
    notes = addApp(mineDir(), "notes", "{}");
    addApp(mineDir(), "tasks", "{}");
  }
  // Returns the raw text and not parsed JSON, so tests also pin the compact layout and the key
  // order on disk.
  std::string kvFile() const { return tessary::testing::readAll(notes + "/data/kv.json"); }
  std::string notes;
};

// A parser that recurses once per bracket would run out of stack on 100000 levels and take the
// whole process down. The second body is a complete object followed by a NUL and more text: code
// that treats it as a C string would see only the valid part. It is built from pieces because a
// literal converted to a string ends at its first NUL.
TEST_F(Bridge, DeepNestingAndBytesAfterTheBodyAreRefusedAndTheProgramLives) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string bodies[] = {
      R"({"key": "a", "value": )" + deep + "}",
      std::string(R"({"key":"a","value":1})") + std::string(1, '\0') + "junk",
  };
  for (const auto& body : bodies) {
    // The notes app may not use py, hub or remind, yet the expected answer is 400 and not the 200
    // of a missing permission. The body is therefore judged before the op looks at the manifest,
    // for every op listed here.
    for (const char* op : {"kvSet", "log", "py", "hub", "remind"}) {
      SCOPED_TRACE(op);
      auto w = call("notes", op, body);
      EXPECT_EQ(w.status, 400) << w.body.substr(0, 200);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(notes + "/data/kv.json"));
  // A kv.json nested that deep on disk reads as damaged.
  std::filesystem::create_directories(notes + "/data");
  tessary::testing::writeAll(notes + "/data/kv.json", R"({"a": )" + deep + "}");
  // This time the deep nesting comes from the file, not from the request, so the body check cannot
  // catch it. Getting any answer shows that reading the file survived it, and a damaged file is no
  // HTTP error.
  auto got = call("notes", "kvGet", R"({"key": "a"})");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(call("notes", "kvKeys", "").status, 200);
}

TEST_F(Bridge, KeyValueDataSetOnTheAppsOriginLandsInItsFolder) {
  auto set = call("notes", "kvSet", R"({"key": "b", "value": "1"})");
  EXPECT_EQ(set.status, 200);
  EXPECT_EQ(set.body, R"({"ok":true,"value":null})");
  EXPECT_EQ(set.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(set.header("cache-control"), "no-store");
  // A key that is a number is turned into text, so 5 is stored as "5" and is found again below by
  // the string "5". The value keeps its JSON type: "1" stays a string and the object stays an
  // object.
  EXPECT_EQ(call("notes", "kvSet", R"({"key": 5, "value": {"n": 2}})").status, 200);
  // Keys are in sorted order, not in the order they were set: "b" was written first, but "5" sorts
  // before it. kvKeys lists them the same way.
  EXPECT_EQ(kvFile(), R"({"5":{"n":2},"b":"1"})");

  EXPECT_EQ(call("notes", "kvGet", R"({"key": "b"})").body, R"({"ok":true,"value":"1"})");
  EXPECT_EQ(call("notes", "kvGet", R"({"key": "5"})").body, R"({"ok":true,"value":{"n":2}})");
  // An unknown key is not an error. It answers ok with null.
  EXPECT_EQ(call("notes", "kvGet", R"({"key": "none"})").body, R"({"ok":true,"value":null})");
  EXPECT_EQ(call("notes", "kvKeys", "").body, R"({"ok":true,"value":["5","b"]})");

  // A missing value removes the key.
  EXPECT_EQ(call("notes", "kvSet", R"({"key": "b"})").status, 200);
  EXPECT_EQ(kvFile(), R"({"5":{"n":2}})");
}

// Each of the first three rows breaks a different rule: the calling app is not the app in the
// path, the Origin does not match the host, or a browser page calls from the desk's origin. The
// last row uses the same host as the third but sends neither header, which is how a local program
// looks, and it gets the value. These refusals are plain text with a newline, not the JSON that
// ops answer with.
TEST_F(Bridge, NoOtherOriginReadsAnAppsData) {
  // The value has to exist first. Otherwise a row that wrongly got through would return null, and
  // the last row could not show that there was something to read.
  ASSERT_EQ(call("notes", "kvSet", R"({"key": "secret", "value": "s"})").status, 200);
  std::string body = R"({"key": "secret"})";
  struct Case {
    const char* name;
    std::string host;
    Headers headers;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"another app's page", at("tasks.localhost"),
       {{"Origin", origin("tasks")}, {"Sec-Fetch-Site", "same-origin"}}, 403,
       "refused: an app may only use its own bridge\n"},
      {"another app's page posting to the app's host", at("notes.localhost"),
       {{"Origin", origin("tasks")}, {"Sec-Fetch-Site", "same-site"}}, 403,
       "refused: this request came from another site\n"},
      {"a page of the desk's origin", at("127.0.0.1"),
       {{"Origin", "http://" + at("127.0.0.1")}, {"Sec-Fetch-Site", "same-origin"}}, 403,
       "refused: apps call their bridge from their own origin (http://<id>.localhost)\n"},
      {"a local program on the desk's origin", at("127.0.0.1"), {}, 200,
       R"({"ok":true,"value":"s"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = send("POST", "/bridge/notes/kvGet", c.host, body, c.headers);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.answer);
  }
}

// "kv_get" and "KVGET" fit the letters-and-underscores form of a route, so they get as far as the
// op lookup and fail there by name. Ids and ops that are not known give 404, bodies that cannot be
// used give 400, both in the usual JSON shape.
TEST_F(Bridge, AnswersForUnknownAppsOpsAndBadBodies) {
  struct Case {
    const char* name;
    std::string id;
    std::string op;
    std::string body;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"an app that is not there", "ghost", "kvGet", "", 404,
       R"({"ok":false,"error":"no app \"ghost\""})"},
      {"an op with another spelling", "notes", "kv_get", "", 404,
       R"({"ok":false,"error":"unknown bridge method kv_get"})"},
      {"names are compared exactly", "notes", "KVGET", "", 404,
       R"({"ok":false,"error":"unknown bridge method KVGET"})"},
      {"a body that is not JSON", "notes", "kvGet", "{", 400, ""},
      {"a body that is a list", "notes", "kvGet", "[1]", 400,
       R"({"ok":false,"error":"the body is not a JSON object"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Through the desk's origin, where a local program may name any app.
    auto w = send("POST", "/bridge/" + c.id + "/" + c.op, at("127.0.0.1"), c.body);
    EXPECT_EQ(w.status, c.status);
    // An empty answer in the table means the wording is left open, as with the text for broken
    // JSON. Only the shape is then checked: ok is false and the error is a non-empty string.
    if (!c.answer.empty()) {
      EXPECT_EQ(w.body, c.answer);
    } else {
      auto parsed = json::parse(w.body);
      EXPECT_EQ(parsed["ok"], false);
      EXPECT_FALSE(parsed["error"].get<std::string>().empty());
    }
  }
  // A ghost app's own origin answers the same.
  EXPECT_EQ(call("ghost", "kvGet", "").status, 404);
}

// The limit is needed before the body arrives, so it is read from the route chosen by method and
// path alone.
TEST_F(Bridge, BodiesUpToTheBridgesLimitAreRead) {
  base::Request head;
  head.method = "POST";
  head.path = head.target = "/bridge/notes/kvSet";
  EXPECT_EQ(desk->route(head).maxBody, kBridgeBodyLimit);

  // The flag is set by hand and the bridge called directly, which tests the answer without sending
  // a body of that size. The op must look at the flag before the body, which is empty here. The
  // answer is 400 in the bridge's JSON form.
  base::Request big = head;
  big.headers = {{"host", at("notes.localhost")}};
  big.bodyTooLarge = true;
  auto w = bridge(*desk, big, "notes", "kvSet");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, R"({"ok":false,"error":"request too large"})");
}

// One op both reads and writes. Without a key it returns everything set so far, whether the body
// is empty or "{}". With a key it sets one entry and answers null. A refused key still answers
// 200, so a page has to look at ok.
TEST_F(Bridge, TheLookIsSharedWithTheDesk) {
  EXPECT_EQ(call("notes", "look", "").body, R"({"ok":true,"value":{}})");
  EXPECT_EQ(call("notes", "look", R"({"key": "desk:theme", "value": "dark"})").body,
            R"({"ok":true,"value":null})");
  // Another app sees what one app set.
  EXPECT_EQ(call("tasks", "look", "{}").body, R"({"ok":true,"value":{"desk:theme":"dark"}})");
  auto refused = call("notes", "look", R"({"key": "color", "value": "red"})");
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(refused.body,
            R"({"ok":false,"error":"look: only desk:theme and desk:size, short values"})");
}

// The desk hands over two entries, but the app gets back only "notes:list"; the one starting with
// "desk:" is held back. The ready flag matters because empty items alone would not say whether the
// hand-over has happened.
TEST_F(Bridge, TheStorageHandOverReachesTheApps) {
  EXPECT_EQ(call("notes", "legacyStorage", "").body,
            R"({"ok":true,"value":{"items":{},"ready":false}})");
  auto handed = send("POST", "/api/legacy_storage", at("127.0.0.1"),
                     R"({"items": {"notes:list": "[1,2]", "desk:v1:tabs": "x"}})");
  ASSERT_EQ(handed.status, 200);
  EXPECT_EQ(call("notes", "legacyStorage", "").body,
            R"({"ok":true,"value":{"items":{"notes:list":"[1,2]"},"ready":true}})");
}

TEST_F(Bridge, TheAppsOwnSmallOps) {
  // The empty string in the permissions is there on purpose. A call of can without perm asks for
  // "", which this app lists and the notes app does not, so the same body "{}" gives true for one
  // and false for the other. The file under data/ exists to show that listFiles leaves it out.
  addApp(mineDir(), "mic", R"({"name": "Mic", "permissions": ["microphone", ""]})",
         {{"index.html", "<p>"}, {"css/a.css", ""}, {"data/kv.json", "{}"}});
  struct Case {
    const char* name;
    std::string id, op, body, answer;
  };
  const Case cases[] = {
      {"can: a declared permission", "mic", "can", R"({"perm": "microphone"})",
       R"({"ok":true,"value":true})"},
      {"can: compared exactly", "mic", "can", R"({"perm": "Microphone"})",
       R"({"ok":true,"value":false})"},
      {"can: no perm is the empty permission", "mic", "can", "{}", R"({"ok":true,"value":true})"},
      {"can: not listed", "notes", "can", "{}", R"({"ok":true,"value":false})"},
      {"probe", "notes", "probe", R"({"x": 1})", R"({"ok":true,"value":null})"},
      {"listFiles leaves data out", "mic", "listFiles", "",
       R"({"ok":true,"value":["css/a.css","index.html","plugin.json"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = call(c.id, c.op, c.body);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, c.answer);
  }

  auto list = json::parse(call("notes", "listPlugins", "").body);
  ASSERT_EQ(list["ok"], true);
  std::vector<std::string> ids;
  for (const auto& a : list["value"]) ids.push_back(a["id"].get<std::string>());
  // The mic app was added last but comes first, so the list does not follow the order of adding.
  // The check after this one relies on that when it reads the name from entry 0.
  EXPECT_EQ(ids, (std::vector<std::string>{"mic", "notes", "tasks"}));
  EXPECT_EQ(list["value"][0]["name"], "Mic");
}

TEST_F(Bridge, LogWritesOneLineCutTo2000Bytes) {
  auto& logs = tessary::testing::LogCapture::get();
  // Drops whatever was logged before, such as during SetUp, so that the line counts below cover
  // only this test's calls.
  logs.take();
  std::string message(5000, 'm');
  auto w = call("notes", "log", json{{"level", "warn"}, {"message", message}}.dump());
  EXPECT_EQ(w.body, R"({"ok":true,"value":null})");
  auto lines = logs.take();
  ASSERT_EQ(lines.size(), 1u);
  // The limit applies to the message alone. The prefix "notes/warn " comes on top, so the whole
  // line is longer than 2000 bytes.
  EXPECT_EQ(lines[0], "notes/warn " + std::string(2000, 'm'));
  // A cut never leaves half a character behind.
  call("notes", "log", json{{"level", 1}, {"message", std::string(1999, 'm') + "é"}}.dump());
  lines = logs.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "notes/1 " + std::string(1999, 'm'));
  // A key in the message is masked, also one the cut would have halved.
  const std::string key = "ghp_" + std::string(36, 'a');
  call("notes", "log", json{{"level", "info"}, {"message", "token " + key}}.dump());
  // Masking has to come before the cut. The key starts at byte 1991 and is 40 bytes long, so
  // cutting first would leave 9 bytes of it that no longer look like a key. Masked first, the
  // message is 1991 + 8 = 1999 bytes and nothing is cut.
  call("notes", "log",
       json{{"level", "info"}, {"message", std::string(1990, 'm') + " " + key}}.dump());
  lines = logs.take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "notes/info token [hidden]");
  EXPECT_EQ(lines[1], "notes/info " + std::string(1990, 'm') + " [hidden]");
}

TEST_F(Bridge, FilesAreReadAndWrittenInsideTheAppsFolder) {
  // Neither a nor a/b exists yet: the write makes the folders on the way. The modes checked below
  // are those of a newly made file and folder; an existing file keeps its own, as a later test
  // shows.
  auto put = call("notes", "writeFile", R"({"path": "a/b/c.txt", "content": "hi"})");
  EXPECT_EQ(put.body, R"({"ok":true,"value":null})");
  EXPECT_EQ(tessary::testing::readAll(notes + "/a/b/c.txt"), "hi");
  EXPECT_EQ(testing::fileMode(notes + "/a/b/c.txt"), 0644);
  EXPECT_EQ(testing::fileMode(notes + "/a/b"), 0755);
  EXPECT_EQ(call("notes", "readFile", R"({"path": "a/b/c.txt"})").body,
            R"({"ok":true,"value":"hi"})");
  // A missing content writes an empty file; a leading "/" stays inside.
  EXPECT_EQ(call("notes", "writeFile", R"({"path": "/empty.txt"})").status, 200);
  EXPECT_EQ(tessary::testing::readAll(notes + "/empty.txt"), "");

  std::filesystem::create_directories(tmp.file("outside"));
  tessary::testing::writeAll(tmp.file("outside/secret"), "s");
  // The link lies inside the app's folder but points out of it. Comparing path text would accept
  // "out/secret", so the check has to follow links. For "out/new" the file does not exist yet, and
  // the folder part must be resolved on its own.
  std::filesystem::create_directory_symlink(tmp.file("outside"), notes + "/out");
  struct Case {
    const char* name;
    std::string op, body, error;
  };
  // The error repeats the path as the page sent it, not the resolved one. A folder and a missing
  // file get the same answer, and so does a body with no path, since the empty path names the
  // app's folder itself.
  const Case cases[] = {
      {"climbing out", "readFile", R"({"path": "../x"})", "path escapes the repository: ../x"},
      {"climbing out to write", "writeFile", R"({"path": "../x", "content": "x"})",
       "path escapes the repository: ../x"},
      {"a link that leads out", "readFile", R"({"path": "out/secret"})",
       "path escapes the repository: out/secret"},
      {"writing through a link that leads out", "writeFile",
       R"({"path": "out/new", "content": "x"})", "path escapes the repository: out/new"},
      {"a folder", "readFile", R"({"path": "a"})", "no such file"},
      {"a missing file", "readFile", R"({"path": "none.txt"})", "no such file"},
      {"the folder itself", "readFile", "{}", "no such file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = call("notes", c.op, c.body);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(json::parse(w.body), json({{"ok", false}, {"error", c.error}}));
  }
  // The answer alone would not show that nothing was written, so the disk is checked too.
  EXPECT_FALSE(std::filesystem::exists(tmp.file("outside/new")));
  EXPECT_FALSE(std::filesystem::exists(tmp.file("x")));
}

TEST_F(Bridge, ReadFileStopsAtItsSizeCap) {
  {
    std::filesystem::path big = notes + "/big.bin";
    tessary::testing::writeAll(big, "");
    // One byte over the limit, so a comparison that is off by one would let the file through.
    std::filesystem::resize_file(big, kBridgeReadLimit + 1);  // sparse: nothing is written
  }
  auto w = call("notes", "readFile", R"({"path": "big.bin"})");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body,
            R"({"ok":false,"error":"file too large: the bridge reads files of at most 32 MiB"})");
}

// The path is normalised before it is judged, so "css/../plugin.json" counts as the manifest. That
// rule holds only at the top: "docs/plugin.json" is allowed. Python is known by its suffix in any
// case, and everything below a __pycache__ folder counts, even "lib/__pycache__/notes" with no
// suffix. Everything under _components/ is refused. Paths under data/ are exempt from these rules.
TEST(BridgeWrites, APageCannotChangeWhatTheAppMayDo) {
  struct Case {
    const char* path;
    bool allowed;
  };
  const Case cases[] = {
      {"plugin.json", false},
      {"./plugin.json", false},
      {"css/../plugin.json", false},
      {"main.py", false},
      {"lib/helper.py", false},
      {"MAIN.PY", false},
      {"x.pyc", false},
      {"__pycache__/main.cpython-311.pyc", false},
      {"lib/__pycache__/notes", false},
      {"data/plugin.json", true},
      {"data/notes.py", true},
      {"data/__pycache__/x.pyc", true},
      {"_components/chart/chart.py", false},
      {"_components/chart/chart.js", false},
      {"./_components/__init__.py", false},
      {"index.html", true},
      {"docs/plugin.json", true},
      {"python.txt", true},
      {"data", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Only whether a value comes back is compared here. The wording of each refusal is pinned by
    // the writeFile test that follows.
    EXPECT_EQ(pageMayWrite(c.path).has_value(), c.allowed);
  }
}

TEST_F(Bridge, WriteFileRefusesTheManifestAndPythonCode) {
  std::string dir = addApp(mineDir(), "py", R"({"permissions": ["python"]})",
                           {{"main.py", "def f(): return 1\n"}, {"data/x", ""}});
  struct Case {
    const char* name;
    std::string path;
    std::string error;
  };
  const std::string manifest =
      "plugin.json is the app's manifest: only a build changes it, not the app's page";
  const std::string python =
      "the app's page cannot write Python code: only under data/";
  const std::string components =
      "_components/ holds the app's components: they change through the component operations, "
      "not the app's page";
  // "_components/helper.py" breaks two rules and gets the components message, so that rule is
  // tried before the Python one. Changing the order would send the page a reason that does not fit
  // the path.
  const Case cases[] = {
      {"a component's code", "_components/helper.py", components},
      {"a component's page", "_components/c/c.js", components},
      {"the manifest", "plugin.json", manifest},
      {"the manifest by another spelling", "data/../plugin.json", manifest},
      {"the backend", "main.py", python},
      {"a new module", "helpers.py", python},
      {"compiled code", "__pycache__/main.cpython-311.pyc", python},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = call("py", "writeFile", json{{"path", c.path}, {"content", "import os"}}.dump());
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(json::parse(w.body), json({{"ok", false}, {"error", c.error}}));
  }
  EXPECT_EQ(tessary::testing::readAll(dir + "/plugin.json"), R"({"permissions": ["python"]})");
  EXPECT_EQ(tessary::testing::readAll(dir + "/main.py"), "def f(): return 1\n");
  EXPECT_FALSE(std::filesystem::exists(dir + "/helpers.py"));

  // The refusal comes before any folder is made: even an empty _components would be a change the
  // page must not cause.
  EXPECT_FALSE(std::filesystem::exists(dir + "/_components"));
  // Data may hold Python files.
  EXPECT_EQ(call("py", "writeFile", R"({"path": "data/saved.py", "content": "x"})").body,
            R"({"ok":true,"value":null})");

  // A link inside the folder is judged where it leads.
  std::filesystem::create_directory_symlink(".", dir + "/code");
  std::filesystem::create_symlink("plugin.json", dir + "/notes.txt");
  // The folder has to be emptied first, as remove fails on one that is not empty. Then data itself
  // becomes a link to the app's folder. "data/main.py" now starts with the exempt prefix but is
  // really the app's main.py, so the exemption must be decided on the resolved path.
  std::filesystem::remove(dir + "/data/x");
  std::filesystem::remove(dir + "/data/saved.py");
  std::filesystem::remove(dir + "/data");
  std::filesystem::create_directory_symlink(".", dir + "/data");
  const Case linked[] = {
      {"a folder link to the app's own folder", "data/main.py", python},
      {"a file link to the manifest", "notes.txt", manifest},
      {"the manifest through a folder link", "code/plugin.json", manifest},
  };
  for (const auto& c : linked) {
    SCOPED_TRACE(c.name);
    // The content would give the app the "net" permission if it reached the manifest, so a write
    // that slipped through would show in the comparison at the end.
    auto w = call("py", "writeFile",
                  json{{"path", c.path}, {"content", "{\"permissions\": [\"net\"]}"}}.dump());
    EXPECT_EQ(json::parse(w.body), json({{"ok", false}, {"error", c.error}}));
  }
  EXPECT_EQ(tessary::testing::readAll(dir + "/plugin.json"), R"({"permissions": ["python"]})");
  EXPECT_EQ(tessary::testing::readAll(dir + "/main.py"), "def f(): return 1\n");
}

// The system calls stop at a NUL: what the checks judged by the whole text
// (a ".txt", a folder) would not be the file written.
TEST_F(Bridge, APathWithANulIsRefusedBeforeItsNameIsJudged) {
  std::string dir = addApp(mineDir(), "py", R"({"permissions": ["python"]})",
                           {{"main.py", "import csv\n"}, {"helper.py", "x = 1\n"}});
  // Joins the parts around a real NUL; a literal with the NUL inside would end there when
  // converted. For example nul("csv.py", ".txt") is 11 bytes and ends in ".txt" as a whole, while
  // a system call would read only "csv.py".
  auto nul = [](std::string_view before, std::string_view after) {
    return std::string(before) + '\0' + std::string(after);
  };
  struct Case {
    const char* name;
    std::string op, path;
  };
  const Case cases[] = {
      {"a module first on Python's path", "writeFile", nul("csv.py", ".txt")},
      {"the module Python runs at start", "writeFile", nul("sitecustomize.py", ".js")},
      {"a package in a new folder", "writeFile", nul("pkg/__init__.py", ".css")},
      {"a module by another spelling", "writeFile", nul("helper.PY", ".txt")},
      {"a module by way of data/", "writeFile", nul("data/../helper.py", ".txt")},
      {"the manifest", "writeFile", nul("plugin.json", ".txt")},
      {"reading the backend", "readFile", nul("main.py", ".txt")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The dump writes the NUL as an escape, so the request itself is valid JSON and passes the
    // body check. The NUL appears only once the path has been parsed, which is where this refusal
    // has to catch it.
    auto w = call("py", c.op, json{{"path", c.path}, {"content", "import os"}}.dump());
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(json::parse(w.body),
              json({{"ok", false}, {"error", "path escapes the repository: " + c.path}}));
  }
  // The whole tree is listed because the harm would be a new file or folder, not only a changed
  // one. Folders are entries as well, so an empty "pkg" would be seen. The iterator promises no
  // order, hence the sort.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    left.push_back(std::filesystem::relative(e.path(), dir).string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"helper.py", "main.py", "plugin.json"}));
  EXPECT_EQ(tessary::testing::readAll(dir + "/helper.py"), "x = 1\n");
  EXPECT_EQ(tessary::testing::readAll(dir + "/main.py"), "import csv\n");
  EXPECT_EQ(tessary::testing::readAll(dir + "/plugin.json"), R"({"permissions": ["python"]})");
}

TEST_F(Bridge, WriteFileWritesOnlyRegularFilesAndKeepsTheOldOneOnAFailedWrite) {
  // Opening a pipe for writing normally blocks until someone reads from it. The target's type must
  // therefore be checked first, or this call could hang instead of answering.
  ASSERT_EQ(::mkfifo((notes + "/pipe").c_str(), 0644), 0);
  EXPECT_EQ(call("notes", "writeFile", R"({"path": "pipe", "content": "x"})").body,
            R"({"ok":false,"error":"pipe is not a regular file"})");
  // Whatever lies at a copy's name is another's: it stays, and the write
  // goes through a copy of its own.
  ASSERT_EQ(::mkfifo((notes + "/a.txt.tmp").c_str(), 0644), 0);
  EXPECT_EQ(call("notes", "writeFile", R"({"path": "a.txt", "content": "x"})").body, R"({"ok":true,"value":null})");
  EXPECT_EQ(tessary::testing::readAll(notes + "/a.txt"), "x");
  EXPECT_TRUE(std::filesystem::is_fifo(notes + "/a.txt.tmp"));
  std::filesystem::create_directory(notes + "/folder");
  EXPECT_EQ(call("notes", "writeFile", R"({"path": "folder", "content": "x"})").body,
            R"({"ok":false,"error":"folder is not a regular file"})");

  // The file's mode stays; a link inside the folder stays a link.
  tessary::testing::writeAll(notes + "/run.sh", "old");
  ::chmod((notes + "/run.sh").c_str(), 0750);
  // Putting the new file in place under the link's own name would turn the link into a plain file
  // and leave run.sh with the old text. The link has to be resolved first and its target replaced.
  std::filesystem::create_symlink("run.sh", notes + "/link.sh");
  EXPECT_EQ(call("notes", "writeFile", R"({"path": "link.sh", "content": "new"})").body,
            R"({"ok":true,"value":null})");
  struct stat st {};
  ASSERT_EQ(::stat((notes + "/run.sh").c_str(), &st), 0);
  // st_mode also holds the file type; the mask keeps only the permission and special bits.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(tessary::testing::readAll(notes + "/run.sh"), "new");
  EXPECT_TRUE(std::filesystem::is_symlink(notes + "/link.sh"));

  // A write that fails part-way (as on a full disk) leaves the old file whole.
  tessary::testing::writeAll(notes + "/keep.txt", "the old text");
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Going over the file size limit raises SIGXFSZ, which by default ends the process. Ignored, the
  // write fails with an error instead, and that is the case to be tested.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered, so the old value can be set again without extra rights. The
  // limit covers the whole process, so it is lifted right after the one call, with no ASSERT in
  // between that could return early and leave it in force.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // At 100000 bytes the content is far over the 4096 allowed, so the write starts well and then
  // fails. Writing straight into keep.txt would already have destroyed the old text by then.
  auto w = call("notes", "writeFile",
                json{{"path", "keep.txt"}, {"content", std::string(100000, 'x')}}.dump());
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(json::parse(w.body)["ok"], false) << w.body;
  EXPECT_EQ(tessary::testing::readAll(notes + "/keep.txt"), "the old text");
  // The half-written copy must be gone too. Any name that starts with "keep.txt." would be such a
  // leftover.
  for (const auto& e : std::filesystem::directory_iterator(notes)) {
    EXPECT_FALSE(e.path().filename().string().starts_with("keep.txt.")) << e.path();
  }
}

// A delete, a link change or an update moves the app's folder away while
// its page saves: a write already past the app's lookup must not make the
// folder again (answered ok, the data in a folder that is no app, and
// Bring back then refused by the folder in its way).
TEST_F(Bridge, AWriteDuringAMoveOfTheAppsFolderNeverMakesTheFolderAgain) {
  namespace fs = std::filesystem;
  const std::string away = mineDir() + "/notes-away";
  constexpr int kWriters = 3;
  std::atomic<bool> done{false};
  std::atomic<int64_t> calls[kWriters] = {};
  std::vector<std::thread> writers;
  // Writer 0 goes through the key-value file, the other two through writeFile with a folder of
  // their own under data/. Each of these paths may have to make folders, which is how a missing
  // app folder could come back. Their answers are ignored, since a refusal while the folder is
  // away is fine.
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      for (int n = 0; !done; ++n) {
        if (i == 0) {
          (void)call("notes", "kvSet", json{{"key", "n"}, {"value", n}}.dump());
        } else {
          (void)call(
              "notes", "writeFile",
              json{{"path", "data/w" + std::to_string(i) + "/n.txt"}, {"content", std::to_string(n)}}.dump());
        }
        // Counted only after the call has returned, which the waiting below depends on.
        ++calls[i];
      }
    });
  }
  // Until every writer has ended a call begun after this point.
  auto settled = [&] {
    int64_t seen[kWriters];
    for (int i = 0; i < kWriters; ++i) seen[i] = calls[i].load();
    // Two more calls are needed, not one. If a writer stood at 7, its eighth call may have begun
    // before the count was read. The ninth can begin only after the eighth has ended, so reaching
    // 9 proves that a whole call ran after this point.
    for (int i = 0; i < kWriters; ++i) {
      while (calls[i].load() < seen[i] + 2) std::this_thread::yield();
    }
  };
  std::string ghost;
  // The gap between looking up the app and writing is short, so one move would seldom hit it. The
  // loop repeats the move many times and stops once files were found in a folder made again.
  for (int round = 0; round < 300 && ghost.empty(); ++round) {
    settled();
    // Failures here are recorded and leave the loop. An ASSERT would return from the test with the
    // writer threads still running, and destroying a thread that was not joined ends the process.
    if (::rename(notes.c_str(), away.c_str()) != 0) {
      ADD_FAILURE() << "rename: " << std::strerror(errno);
      break;
    }
    // Lets calls that began before the move finish, and others run entirely while the folder is
    // away. Looking at once could miss a late write.
    settled();
    if (fs::exists(notes)) {
      for (const auto& e : fs::recursive_directory_iterator(notes)) ghost += e.path().string() + " ";
      // The remade folder has to go, because a rename onto a folder that is not empty fails and
      // the real app could not be put back.
      fs::remove_all(notes);
    }
    if (::rename(away.c_str(), notes.c_str()) != 0) {
      ADD_FAILURE() << "rename back: " << std::strerror(errno);
      break;
    }
  }
  // The threads use this function's variables by reference, so they are stopped and joined before
  // the results are read and before the variables go away.
  done = true;
  for (auto& t : writers) t.join();
  EXPECT_EQ(ghost, "");
  EXPECT_TRUE(fs::exists(notes + "/plugin.json"));
}

// The permission is not always named like the op: http needs "net" and remind needs "reminders".
// All ops get the same body, with a URL and a prompt, so that http and ai are not turned down for
// lack of those.
TEST_F(Bridge, OpsRefuseWhatTheManifestDoesNotDeclare) {
  struct Case {
    const char* op;
    const char* permission;
  };
  const Case cases[] = {
      {"reply", "reply"}, {"http", "net"},       {"ai", "ai"},
      {"hub", "hub"},     {"hubActions", "hub"}, {"remind", "reminders"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    auto w = call("notes", c.op, R"({"url": "https://example.com/", "prompt": "hi"})");
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(json::parse(w.body),
              json({{"ok", false},
                    {"error", std::string("plugin.json does not declare the \"") + c.permission +
                                  "\" permission"}}));
  }
  // aiRoute answers ok at the top, the refusal inside value.
  EXPECT_EQ(
      call("notes", "aiRoute", "").body,
      R"({"ok":true,"value":{"error":"plugin.json does not declare the \"ai\" permission","ok":false}})");
  // The raw string has its own delimiter because the expected text contains a closing bracket
  // followed by a quote, which would end a plain one too early.
  EXPECT_EQ(
      call("notes", "py", R"({"function": "f"})").body,
      R"x({"ok":false,"error":"this app has no Python backend (plugin.json needs the \"python\" permission and a main.py)"})x");
  // Only the app "assets" reaches the assets library.
  EXPECT_EQ(call("notes", "assets", R"({"op": "list"})").body,
            R"({"ok":false,"error":"assets:denied"})");
}

TEST_F(Bridge, PartsNotBuiltYetSaySo) {
  // The permissions are declared so that the calls get past the manifest check and reach the
  // missing part. The second app is needed because the assets op answers only the app with that
  // id. This relies on no hooks being set, which is why the hook fixture clears them afterwards.
  addApp(mineDir(), "all", R"({"permissions": ["reply", "ai", "hub", "reminders"]})");
  addApp(mineDir(), "assets", "{}");
  struct Case {
    const char* id;
    const char* op;
    const char* what;
  };
  const Case cases[] = {
      {"all", "reply", "replies to an app's owner"},
      {"all", "hub", "hub actions"},
      {"all", "remind", "reminders"},
      {"all", "appsRead", "reads of other apps' data"},
      {"all", "run_cancel", "background runs"},
      {"all", "tv", "TVs"},
      {"all", "replies", "app inboxes"},
      {"all", "fromPhone", "requests to the phone"},
      {"all", "phonePhoto", "photos from the phone"},
      {"all", "liveNotify", "live board notifications"},
      {"all", "agent", "agent sessions"},
      {"all", "stream", "service streams"},
      {"all", "services", "services"},
      {"assets", "assets", "app assets"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    auto w = call(c.id, c.op, "{}");
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(
        json::parse(w.body),
        json({{"ok", false}, {"error", std::string(c.what) + " are not part of this build yet"}}));
  }
  EXPECT_EQ(
      call("all", "aiRoute", "").body,
      R"({"ok":true,"value":{"error":"this computer's AI is not part of this build yet","ok":false}})");
}

// The neighbours' hooks, recording what the bridge hands them.
class BridgeHooks : public Bridge {
 protected:
  // The hooks hold a pointer to this fixture and stay installed beyond it, so TearDown has to
  // replace them before the object goes away. The memory of sent replies is process-wide too:
  // without clearing it, a reply sent by an earlier test could come back as a duplicate.
  void SetUp() override {
    Bridge::SetUp();
    if (HasFatalFailure()) return;
    addApp(mineDir(), "all",
           R"({"name": "All", "permissions": ["reply", "ai", "hub", "reminders"]})");
    addApp(mineDir(), "assets", "{}");
    BridgeNeighbours n;
    n.siteDataChanged = [this](const std::string& id) { record("siteDataChanged", {{"id", id}}); };
    n.aiRoute = [](const core::Config&) { return std::string("starter"); };
    n.sendReply = [this](const App& a, const json& data,
                         const std::string& sender) -> base::Result<json> {
      record("sendReply", {{"app", a.id}, {"data", data}, {"sender", sender}});
      // This one value makes the send fail, so a test picks the outcome through its data. A failed
      // send does not use up a number in seq.
      if (data == "bad")
        return base::fail("this app has no inbox — its creator has not enabled replies");
      return json{{"ok", true}, {"seq", ++seq}};
    };
    n.runAction = [this](Desk&, const std::string& name, const json& args, const core::Config&) {
      record("runAction", {{"name", name}, {"args", args}});
      return json{{"ok", true}, {"output", "done"}, {"seconds", 1}};
    };
    n.actionList = [](Desk&, const core::Config&) {
      return json::array({json{{"name", "appdata"}}});
    };
    n.remind = [this](const std::string& id, const std::string& op, const json& o) {
      record("remind", {{"id", id}, {"op", op}, {"o", o}});
      return json{{"ok", true}};
    };
    n.runRoutes = [this](Desk&, const base::Request&, const App& a, const std::string& op,
                         const json& body) {
      record("runRoutes", {{"app", a.id}, {"op", op}, {"body", body}});
      base::Response w;
      // The status and the plain text differ from the usual JSON envelope, so a test can see that
      // this answer is passed on unchanged.
      w.status = 202;
      w.body = "run";
      return w;
    };
    n.appStream = [this](Desk&, const BridgeContext& ctx, const App& a, const std::string& op,
                         const std::string& other, int64_t limit, double since,
                         const std::string& name) -> base::Result<json> {
      // The time left varies from run to run, so only a lower bound is recorded. The cast drops
      // fractions: 59.9 seconds becomes 59 and still passes. The services hook does the same with
      // a longer limit, 88 instead of 58.
      auto left = std::chrono::duration_cast<std::chrono::seconds>(
          ctx.deadline - std::chrono::steady_clock::now());
      record("appStream", {{"app", a.id},
                           {"op", op},
                           {"other", other},
                           {"limit", limit},
                           {"since", since},
                           {"name", name},
                           {"deadline", left.count() >= 58}});
      return base::fail("read or list");
    };
    n.appServices = [this](Desk&, const BridgeContext& ctx, const App&, const std::string& op,
                           const std::string& name, const json& values, const std::string& action,
                           const std::string& key) -> base::Result<json> {
      auto left = std::chrono::duration_cast<std::chrono::seconds>(
          ctx.deadline - std::chrono::steady_clock::now());
      record("appServices", {{"op", op},
                             {"name", name},
                             {"values", values},
                             {"action", action},
                             {"key", key},
                             {"deadline", left.count() >= 88}});
      return json::array();
    };
    n.assets = [this](const std::string& dir, const std::string& op,
                      const json& body) -> base::Result<base::ordered_json> {
      record("assets", {{"dir", dir}, {"op", op}, {"body", body}});
      return json{{"items", json::array()}};
    };
    setBridgeNeighbours(std::move(n));
    detail::clearReplyMemory();
  }
  void TearDown() override {
    setBridgeNeighbours({});
    base::setClockForTest({});
    Bridge::TearDown();
  }
  // Hooks can run on a thread other than the test's, so the list is changed and read under the
  // lock.
  void record(const std::string& hook, json args) {
    std::lock_guard lock(mu);
    calls.push_back({{"hook", hook}, {"args", std::move(args)}});
  }
  // Hands over the calls and empties the list in one locked step, so each check sees only what
  // happened since the last one.
  json take() {
    std::lock_guard lock(mu);
    json out = calls;
    calls = json::array();
    return out;
  }
  std::mutex mu;
  json calls = json::array();
  int seq = 0;
};

TEST_F(BridgeHooks, OpsHandTheirInputsToTheirOwners) {
  struct Case {
    const char* name;
    std::string id, op, body;
    int status;
    std::string answer;
    json calls;
  };
  // The rows show how loose inputs are made regular before a hook sees them. The name "app data!"
  // becomes "appdata", args that are no object become {}, an o that is no object becomes null, the
  // limit 7.9 becomes 7 and the action 3 becomes "3". The hub answers put their fields at the top
  // level and not under value.
  const Case cases[] = {
      {"hub keeps an action name's own characters", "all", "hub",
       R"({"name": "app data!", "args": [1]})", 200, R"({"ok":true,"output":"done","seconds":1})",
       json::parse(R"([{"hook":"runAction","args":{"name":"appdata","args":{}}}])")},
      {"hubActions lists under actions", "all", "hubActions", "", 200,
       R"({"actions":[{"name":"appdata"}],"ok":true})", json::array()},
      {"remind with an object", "all", "remind", R"({"op": "set", "o": {"title": "t"}})", 200,
       R"({"ok":true,"value":{"ok":true}})",
       json::parse(R"([{"hook":"remind","args":{"id":"all","op":"set","o":{"title":"t"}}}])")},
      {"remind with no object", "all", "remind", R"({"op": "list", "o": "x"})", 200,
       R"({"ok":true,"value":{"ok":true}})",
       json::parse(R"([{"hook":"remind","args":{"id":"all","op":"list","o":null}}])")},
      {"the run routes write their own answer", "notes", "run_cancel", R"({"id": "r1"})", 202,
       "run",
       json::parse(
           R"([{"hook":"runRoutes","args":{"app":"notes","op":"run_cancel","body":{"id":"r1"}}}])")},
      {"stream cuts limit to a whole number", "notes", "stream",
       R"({"op": "read", "app": "other", "limit": 7.9, "since": 12.5, "name": "temp"})", 200,
       R"({"ok":false,"error":"read or list"})",
       json::parse(
           R"([{"hook":"appStream","args":{"app":"notes","op":"read","other":"other","limit":7,"since":12.5,"name":"temp","deadline":true}}])")},
      {"services with values", "notes", "services",
       R"({"op": "set_settings", "name": "web", "values": {"a": 1}, "action": 3, "key": "k1"})", 200,
       R"({"ok":true,"value":[]})",
       json::parse(
           R"([{"hook":"appServices","args":{"op":"set_settings","name":"web","values":{"a":1},"action":"3","key":"k1","deadline":true}}])")},
      {"aiRoute with the permission", "all", "aiRoute", "", 200,
       R"({"ok":true,"value":{"ok":true,"route":"starter"}})", json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = call(c.id, c.op, c.body);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.answer);
    // An empty list also covers hooks that ran but do not record, such as actionList and aiRoute;
    // for those the answer text shows that they were used.
    EXPECT_EQ(take(), c.calls);
  }
  auto assets = call("assets", "assets", R"({"op": "list", "kind": "image"})");
  EXPECT_EQ(assets.body, R"({"ok":true,"value":{"items":[]}})");
  json got = take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["args"]["op"], "list");
  EXPECT_EQ(got[0]["args"]["body"], json::parse(R"({"op": "list", "kind": "image"})"));
  // Compared as files and not as text, because the same folder can be spelled in more than one
  // way, for instance through a link in the temporary path.
  EXPECT_TRUE(
      std::filesystem::equivalent(got[0]["args"]["dir"].get<std::string>(), mineDir() + "/assets"));
}

TEST_F(BridgeHooks, AWrittenFileTellsTheSiteItsDataChanged) {
  ASSERT_EQ(call("notes", "writeFile", R"({"path": "data/x.json", "content": "{}"})").status, 200);
  // The hook gets the app's id, not the path, and runs once for the write.
  EXPECT_EQ(take(), json::parse(R"([{"hook":"siteDataChanged","args":{"id":"notes"}}])"));
  // A refused write changes nothing.
  call("notes", "writeFile", R"({"path": "plugin.json", "content": "{}"})");
  EXPECT_EQ(take(), json::array());
}

TEST_F(BridgeHooks, TheSameReplyIsSentOnceAnHour) {
  // Time moves only when the test adds to it, so the hour can be checked to the minute. The
  // preview below is not remembered either: the same data sent right after it goes out as the
  // first reply.
  tessary::testing::HandClock now(1'700'000'000'000);
  // The builder's preview sends nothing.
  EXPECT_EQ(call("all", "reply", R"({"data": {"v": 1}, "look": true})").body,
            R"({"ok":true,"value":{"ok":true,"preview":true,"seq":0}})");
  EXPECT_EQ(take(), json::array());

  EXPECT_EQ(call("all", "reply", R"({"data": {"v": 1}})").body,
            R"({"ok":true,"value":{"ok":true,"seq":1}})");
  EXPECT_EQ(
      take(),
      json::parse(
          R"([{"hook":"sendReply","args":{"app":"all","data":{"v":1},"sender":"someone"}}])"));
  // After 59 minutes the same data still answers with the first reply's number, and the hook is
  // not called.
  now += 59 * 60 * 1000;
  EXPECT_EQ(call("all", "reply", R"({"data": {"v": 1}})").body,
            R"({"ok":true,"value":{"duplicate":true,"ok":true,"seq":1}})");
  EXPECT_EQ(take(), json::array());
  // Other data, or the same from another app, is its own reply.
  EXPECT_EQ(call("all", "reply", R"({"data": {"v": 2}})").body,
            R"({"ok":true,"value":{"ok":true,"seq":2}})");
  take();
  // Now exactly 60 minutes have passed since the first send, and the reply goes out again. The
  // duplicate one minute earlier did not start the hour anew. The number is 3 because the other
  // data took 2.
  now += 60 * 1000;
  EXPECT_EQ(call("all", "reply", R"({"data": {"v": 1}})").body,
            R"({"ok":true,"value":{"ok":true,"seq":3}})");
  EXPECT_EQ(take().size(), 1u);

  // A failed send is not remembered.
  std::string refusal =
      R"({"ok":false,"error":"this app has no inbox — its creator has not enabled replies"})";
  EXPECT_EQ(call("all", "reply", R"({"data": "bad"})").body, refusal);
  EXPECT_EQ(call("all", "reply", R"({"data": "bad"})").body, refusal);
  // Both tries reached the hook. Had the failure been remembered, the second would have been
  // answered without a send and the page could not try again.
  EXPECT_EQ(take().size(), 2u);
}

// Two of the same reply at one moment (a page's double send, two tabs):
// the second waits for the first and, when that one went out, answers it
// as a duplicate; when it failed, the second is sent.
TEST_F(BridgeHooks, TheSameReplyTwiceAtOnceIsSentOnce) {
  for (bool firstFails : {false, true}) {
    SCOPED_TRACE(firstFails ? "the first fails" : "the first goes out");
    // Both rounds use the same app and data, so the second would be answered from the first one's
    // memory without this.
    detail::clearReplyMemory();
    std::atomic<int> sends{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    BridgeNeighbours n;
    // The first send is held here until the test lets it go, which keeps it under way while the
    // second call arrives. Later sends pass straight through, and their number shows which attempt
    // produced an answer.
    n.sendReply = [&](const App&, const json&, const std::string&) -> base::Result<json> {
      int k = ++sends;
      if (k == 1) {
        released.wait();
        if (firstFails) return base::fail("the relay is away");
      }
      return json{{"ok", true}, {"seq", k}};
    };
    setBridgeNeighbours(n);
    base::HttpResponse a, b;
    std::thread first([&] { a = call("all", "reply", R"({"data": {"v": 1}})"); });
    // The second call starts only once the first is inside the hook. Otherwise either thread could
    // be the first, and the expected answers would be swapped at random.
    ASSERT_TRUE(tessary::testing::waitUntil([&] { return sends == 1; }));
    std::thread second([&] { b = call("all", "reply", R"({"data": {"v": 1}})"); });
    // The second is either sent too or waits for the first.
    bool both = tessary::testing::waitUntil([&] { return sends == 2 || detail::replyWaiters() == 1; });
    // Released whether or not the second call was seen, and the finding is checked only after both
    // joins. Checking earlier with an ASSERT could leave a thread stuck in the hook.
    release.set_value();
    first.join();
    second.join();
    EXPECT_TRUE(both);
    // When the first fails, the waiting call has to send for itself and gets number 2 with no
    // duplicate mark. When it went out, the waiting call takes over number 1 and the hook has run
    // only once.
    if (firstFails) {
      EXPECT_EQ(a.body, R"({"ok":false,"error":"the relay is away"})");
      EXPECT_EQ(b.body, R"({"ok":true,"value":{"ok":true,"seq":2}})");
      EXPECT_EQ(sends, 2);
    } else {
      EXPECT_EQ(a.body, R"({"ok":true,"value":{"ok":true,"seq":1}})");
      EXPECT_EQ(b.body, R"({"ok":true,"value":{"duplicate":true,"ok":true,"seq":1}})");
      EXPECT_EQ(sends, 1);
    }
  }
}

// The zero byte keeps the two parts apart. Without it the id "a" with the text "bc" and the id
// "ab" with the text "c" would give the same key, and one app's reply could pass for another's.
TEST(BridgeReplyKey, HashesTheAppIdAZeroByteAndTheDataText) {
  // sha256("notes\0{\"a\":1}")
  EXPECT_EQ(detail::replyKey("notes", json{{"a", 1}}),
            "646bdb098c76a45e2d67362d01ef67d51fd097f56cc4c21da02de1dce2cd1dc2");
}

// The one-shot function is process-wide, and these tests set lambdas that write to a local
// variable. It has to be cleared before the next test, which may also count on finding none.
class BridgeAI : public Bridge {
 protected:
  void TearDown() override {
    core::hubRoutes().oneShot = nullptr;
    Bridge::TearDown();
  }
};

// The agent and its models chosen since the desk was made are those an
// app's ask is given.
TEST_F(BridgeAI, AnAskIsGivenTheAgentAsSavedNow) {
  addApp(mineDir(), "asker", R"({"permissions": ["ai"]})");
  tessary::testing::RunningService service(R"({"desk_port":0,"library_port":0,"relay":"","tls":false})");
  ASSERT_EQ(service.error(), "");
  json seen;
  // Records the config passed in, which is what the test is about. The desk was made in SetUp,
  // before either save, so a config copied at that time would show old values here.
  core::hubRoutes().oneShot = [&seen](const std::string&, const std::string&, const std::string&,
                                      const json&, const core::Config& cfg) {
    seen = {{"agent", cfg.Agent}, {"models", cfg.Models}, {"starter_off", cfg.NoStarterAI}};
    return json{{"ok", true}, {"text", "hi"}};
  };
  // The second save changes each setting the first one made, back to an empty models list. A value
  // kept from the earlier round would therefore fail the comparison.
  const json saves[] = {
      {{"agent", "codex"}, {"models", {{"codex", "gpt-8"}}}, {"no_starter_ai", true}},
      {{"agent", "claude"}, {"models", json::object()}, {"no_starter_ai", false}},
  };
  for (const json& saved : saves) {
    SCOPED_TRACE(saved.dump());
    ASSERT_EQ(service.set(saved), tessary::testing::RunningService::saved());
    ASSERT_EQ(call("asker", "ai", R"({"prompt": "hi"})").status, 200);
    EXPECT_EQ(seen, (json{{"agent", saved["agent"]},
                          {"models", saved["models"]},
                          {"starter_off", saved["no_starter_ai"]}}));
  }
}

TEST_F(BridgeAI, AiGivesThePromptAndPicturesToTheOneShot) {
  addApp(mineDir(), "asker", R"({"permissions": ["ai"]})");
  // Without the agents the answer is that of an AI that is not there.
  auto none = json::parse(call("asker", "ai", R"({"prompt": "hi"})").body);
  EXPECT_EQ(none["ok"], false);
  EXPECT_EQ(none["text"],
            "this computer's AI is not available: the AI back-ends are not part of this build yet");

  json seen;
  // The one-shot answers with a failure on purpose: its ok and text have to reach the page as they
  // are, with status 200, and not be wrapped in value or error.
  core::hubRoutes().oneShot = [&seen](const std::string& prompt, const std::string& system,
                                      const std::string& model, const json& images,
                                      const core::Config&) {
    seen = {{"prompt", prompt}, {"system", system}, {"model", model}, {"images", images}};
    return json{{"ok", false}, {"text", "the agent is not signed in"}};
  };
  // Loose inputs again: the system number 5 becomes "5" and the missing model becomes "". In the
  // picture list the plain string is dropped, while the object without a mime type stays and gets
  // an empty one.
  auto w = call("asker", "ai", R"({"prompt": "what is this?", "system": 5,
      "images": [{"mime": "image/png", "data": "iVBO"}, "skip", {"data": "x"}]})");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, R"({"ok":false,"text":"the agent is not signed in"})");
  EXPECT_EQ(seen, json::parse(R"({"prompt": "what is this?", "system": "5", "model": "",
      "images": [{"mime": "image/png", "data": "iVBO"}, {"mime": "", "data": "x"}]})"));
}

TEST_F(Bridge, PyCallsTheAppsPythonFunction) {
  // This test runs a real interpreter, so it needs python3 on the PATH. Outside CI a missing one
  // skips the test.
  if (!base::lookPath("python3", base::envOr("PATH"))) TESSARY_SKIP_OUTSIDE_CI("no python3");
  addApp(mineDir(), "calc", R"({"permissions": ["python"]})",
         {{"main.py", "def add(args):\n    return args['a'] + args['b']\n"}});
  auto w = call("calc", "py", R"({"function": "add", "args": {"a": 2, "b": 3}})");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(w.header("cache-control"), "no-store");
  auto answer = json::parse(w.body);
  EXPECT_EQ(answer["ok"], true) << w.body;
  // The function's return value, 2 + 3 = 5, comes under result and not under value as with most
  // ops.
  EXPECT_EQ(answer["result"], 5);
}
}  // namespace
}  // namespace tessary::apphost
