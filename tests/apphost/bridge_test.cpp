/*
 * Checks the bridge through which an app's page reaches its stored data, the shared look and the
 * handed-over storage. After two tests of pure helpers, the fixture sets up a desk with two apps,
 * and the tests post requests to it under different hosts and origins. They compare whole answers,
 * and for key-value data also the file on disk, so the exact JSON text is part of what is pinned.
 * Within a test the calls build on each other's stored state.
 */
#include "hub/apphost/bridge.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "app_host_fixture.h"

namespace tessary::apphost {
namespace {

using core::json;
using testing::AppHostServer;
using testing::Headers;

// The route splits the path into exactly two non-empty segments after /bridge/. The op takes only
// letters and underscores, so a digit, a hyphen or a trailing slash means no match, while the id
// is passed on even with a dot in it.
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
    // A null id marks a path that must not match; the op is then not looked at.
    if (!c.id) {
      EXPECT_FALSE(r.has_value());
      continue;
    }
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->first, c.id);
    EXPECT_EQ(r->second, c.op);
  }
}

// Strings come back without quotes, null and a missing key both become empty text, and other
// values become compact JSON, so {"a": 1} loses its space.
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

// Gives each test two apps, so that one can try to reach or share what belongs to the other.
class Bridge : public AppHostServer {
 protected:
  void SetUp() override {
    AppHostServer::SetUp();
    // A fatal assertion in the base set-up only returns from that function, so without this check
    // the apps would be added to a server that failed to start.
    if (HasFatalFailure()) return;
    // Keeps the app's folder, from which kvFile finds the data on disk.
    notes = addApp(mineDir(), "notes", "{}");
    addApp(mineDir(), "tasks", "{}");
  }
  std::string kvFile() const { return tessary::testing::readAll(notes + "/data/kv.json"); }
  std::string notes;
};

TEST_F(Bridge, KeyValueDataSetOnTheAppsOriginLandsInItsFolder) {
  auto set = call("notes", "kvSet", R"({"key": "b", "value": "1"})");
  EXPECT_EQ(set.status, 200);
  EXPECT_EQ(set.body, R"({"ok":true,"value":null})");
  EXPECT_EQ(set.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(set.header("cache-control"), "no-store");
  // A numeric key is stored as its text, which is why kvGet finds it under "5" below. The value
  // keeps its JSON type.
  EXPECT_EQ(call("notes", "kvSet", R"({"key": 5, "value": {"n": 2}})").status, 200);
  // Keys are written in sorted order, not in the order they were set: "5" comes before "b".
  EXPECT_EQ(kvFile(), R"({"5":{"n":2},"b":"1"})");

  EXPECT_EQ(call("notes", "kvGet", R"({"key": "b"})").body, R"({"ok":true,"value":"1"})");
  EXPECT_EQ(call("notes", "kvGet", R"({"key": "5"})").body, R"({"ok":true,"value":{"n":2}})");
  EXPECT_EQ(call("notes", "kvGet", R"({"key": "none"})").body, R"({"ok":true,"value":null})");
  EXPECT_EQ(call("notes", "kvKeys", "").body, R"({"ok":true,"value":["5","b"]})");

  // A missing value removes the key.
  EXPECT_EQ(call("notes", "kvSet", R"({"key": "b"})").status, 200);
  EXPECT_EQ(kvFile(), R"({"5":{"n":2}})");
}

TEST_F(Bridge, NoOtherOriginReadsAnAppsData) {
  // Must succeed first: the last case below expects this value back, and the refusals would prove
  // little if there were nothing to read.
  ASSERT_EQ(call("notes", "kvSet", R"({"key": "secret", "value": "s"})").status, 200);
  std::string body = R"({"key": "secret"})";
  struct Case {
    const char* name;
    std::string host;
    Headers headers;
    int status;
    std::string answer;
  };
  // The first three cases fail on different checks, told apart by their messages: the host belongs
  // to another app, the origin does not fit the host, or a browser page calls from the desk's
  // address. The last sends no browser headers at all and is let through.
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
    // The path names the notes app in every case; only the host and the headers vary.
    auto w = send("POST", "/bridge/notes/kvGet", c.host, body, c.headers);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.answer);
  }
}

TEST_F(Bridge, AnswersForUnknownAppsOpsAndBadBodies) {
  struct Case {
    const char* name;
    std::string id;
    std::string op;
    std::string body;
    int status;
    std::string answer;
  };
  // An empty answer stands for a parser message whose wording is not pinned; those cases only need
  // ok false and some error text.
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

// Tests the limit in two halves without sending a large body: the route must announce the limit,
// and the handler must refuse a request already flagged as too large.
TEST_F(Bridge, BodiesUpToTheBridgesLimitAreRead) {
  core::Request head;
  head.method = "POST";
  head.path = head.target = "/bridge/notes/kvSet";
  EXPECT_EQ(desk->route(head).maxBody, kBridgeBodyLimit);

  core::Request big = head;
  big.headers = {{"host", at("notes.localhost")}};
  // The flag is set by hand in place of a real oversized body, and the handler has to answer it
  // with 400 and its own JSON error.
  big.bodyTooLarge = true;
  auto w = bridge(*desk, big, "notes", "kvSet");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, R"({"ok":false,"error":"request too large"})");
}

TEST_F(Bridge, TheLookIsSharedWithTheDesk) {
  // Nothing has been set yet, so the look starts as an empty object; this call has to come before
  // the one that sets the theme.
  EXPECT_EQ(call("notes", "look", "").body, R"({"ok":true,"value":{}})");
  EXPECT_EQ(call("notes", "look", R"({"key": "desk:theme", "value": "dark"})").body,
            R"({"ok":true,"value":null})");
  // Another app sees what one app set.
  EXPECT_EQ(call("tasks", "look", "{}").body, R"({"ok":true,"value":{"desk:theme":"dark"}})");
  auto refused = call("notes", "look", R"({"key": "color", "value": "red"})");
  // A refused look is still an answered call: the status stays 200 and only ok turns false, unlike
  // the 400 and 404 answers for bad bodies and unknown names.
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(refused.body,
            R"({"ok":false,"error":"look: only desk:theme and desk:size, short values"})");
}

TEST_F(Bridge, TheStorageHandOverReachesTheApps) {
  EXPECT_EQ(call("notes", "legacyStorage", "").body,
            R"({"ok":true,"value":{"items":{},"ready":false}})");
  // The hand-over is posted on the desk's own address. It flips ready from false to true, and the
  // desk:v1:tabs entry is held back from the app while notes:list arrives as the same text, not as
  // a parsed list.
  auto handed = send("POST", "/api/legacy_storage", at("127.0.0.1"),
                     R"({"items": {"notes:list": "[1,2]", "desk:v1:tabs": "x"}})");
  ASSERT_EQ(handed.status, 200);
  EXPECT_EQ(call("notes", "legacyStorage", "").body,
            R"({"ok":true,"value":{"items":{"notes:list":"[1,2]"},"ready":true}})");
}

}  // namespace
}  // namespace tessary::apphost
