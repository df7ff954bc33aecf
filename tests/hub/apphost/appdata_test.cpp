/*
 * Checks how runAppData answers a phone that syncs an app's keys with the copy on this computer.
 * In the first test a table row fills the app's store, sends one request, then compares both the
 * reply and the store that is left. The rows share one app, so a row begins by writing a whole new
 * store over what the row before it left behind. The clock stands still meanwhile, which lets a
 * backup's times be compared exactly. The second test covers requests that end in an error instead
 * of an answer.
 */
#include "hub/apphost/appdata.h"

#include <gtest/gtest.h>

#include <string>

#include "base/sys/clock.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "hub/apphost/app_host_fixture.h"
#include "hub/apphost/kv.h"

namespace tessary::apphost {
namespace {

using base::json;

constexpr int64_t kNow = 1'700'000'000'000;
// In milliseconds: 7 * 24 * 3600 * 1000 = 604,800,000, so a backup made at kNow runs until
// 1,700,604,800,000.
constexpr int64_t kWeek = 7LL * 24 * 3600 * 1000;

class AppDataTest : public testing::AppHostServer {
 protected:
  void SetUp() override {
    AppHostServer::SetUp();
    base::setClockForTest([] { return kNow; });
    // "_rev" is listed in sync too, so the row that sends a forged "_rev" shows that listing this
    // key does not let the phone write it.
    addApp(mineDir(), "notes", R"({"name":"Notes","sync":["notes","todo","_rev"]})");
  }
  void TearDown() override {
    // The fixed clock is set outside the fixture object and would outlast it, so it is cleared for
    // the tests that follow.
    base::setClockForTest({});
    AppHostServer::TearDown();
  }

  App notes() { return *app(desk->dirs(), "notes"); }
  // The lock covers only the write and is free again before run() is called. A failed ASSERT in
  // here leaves this helper, not the test that called it.
  void setStore(const json& store) {
    std::lock_guard lock(desk->kvMu);
    ASSERT_TRUE(kvWriteLocked(notes(), store.get<KVMap>()).has_value());
  }
  json store() { return json(kvAll(notes())); }
  base::Result<json> run(const json& input) {
    return runAppData(std::chrono::steady_clock::now(), desk.get(), input);
  }
};

// A revision is a string inside the store and is compared as text, so field order and spacing
// count: rev("h1", 100) must be exactly {"hash":"h1","at":100}.
std::string rev(const char* hash, int at) {
  return base::format(R"({"hash":"%s","at":%d})", hash, at);
}

// When data is sent, time decides: 200 against a stored 100, or 100 against 100, is stored, while
// 200 against 300 gets the newer values back. When no data is sent, the hash is looked at first:
// an equal hash is "same" even at 100 against 300, and another hash at 300 or 400 against 300 is
// "need".
TEST_F(AppDataTest, TheFourAnswersAndWhatIsKept) {
  struct Case {
    const char* name;
    json before;  // the app's key-value data
    json input;
    json output;
    json after;  // null: unchanged
  };
  // The backup holds parsed values, not the stored text: "[1]" in the store becomes [1] here, and
  // the old revision becomes an object.
  std::string backup =
      base::format(R"({"at":%d,"until":%d,"rev":{"hash":"h1","at":100},"data":{"notes":[1]}})",
                   kNow, kNow + kWeek);
  // A key takes part only if it is both asked for and in sync, and is not a bookkeeping key: of
  // "notes", "other", "_rev", "_backup" and 5, only "notes" is left. Stored text that does not
  // parse is dropped from a backup and from a "newer" reply alike.
  const Case cases[] = {
      {"the first sync stores the phone's data, with no backup",
       json::object(),
       {{"app", "notes"},
        {"keys", json::array({"notes"})},
        {"hash", "h1"},
        {"at", 100},
        {"data", {{"notes", {1, 2}}}}},
       {{"stored", true}, {"hash", "h1"}, {"at", 100}},
       {{"notes", "[1,2]"}, {"_rev", rev("h1", 100)}}},
      {"the same hash at a later time is stored again, with no backup",
       {{"notes", "[1]"}, {"_rev", rev("h1", 100)}},
       {{"app", "notes"},
        {"keys", json::array({"notes"})},
        {"hash", "h1"},
        {"at", 200},
        {"data", {{"notes", {1, 3}}}}},
       {{"stored", true}, {"hash", "h1"}, {"at", 200}},
       {{"notes", "[1,3]"}, {"_rev", rev("h1", 200)}}},
      {"another hash keeps the replaced revision for 7 days",
       {{"notes", "[1]"}, {"_rev", rev("h1", 100)}},
       {{"app", "notes"},
        {"keys", json::array({"notes"})},
        {"hash", "h2"},
        {"at", 200},
        {"data", {{"notes", {9}}}}},
       {{"stored", true}, {"hash", "h2"}, {"at", 200}},
       {{"notes", "[9]"}, {"_rev", rev("h2", 200)}, {"_backup", backup}}},
      {"a key the phone does not send keeps its value; bad JSON is left out of the backup",
       {{"notes", "{bad"}, {"todo", "[2]"}, {"_rev", rev("h1", 100)}},
       {{"app", "notes"},
        {"keys", json::array({"notes", "todo"})},
        {"hash", "h2"},
        {"at", 100},
        {"data", {{"notes", 7}}}},
       {{"stored", true}, {"hash", "h2"}, {"at", 100}},
       {{"notes", "7"},
        {"todo", "[2]"},
        {"_rev", rev("h2", 100)},
        {"_backup",
         base::format(R"({"at":%d,"until":%d,"rev":{"hash":"h1","at":100},"data":{"todo":[2]}})",
                      kNow, kNow + kWeek)}}},
      {"older data is not stored: this computer's newer values come back",
       {{"notes", "[1]"}, {"todo", "not json"}, {"_rev", rev("h1", 300)}},
       {{"app", "notes"},
        {"keys", json::array({"notes", "todo"})},
        {"hash", "h2"},
        {"at", 200},
        {"data", {{"notes", {9}}}}},
       {{"newer", true}, {"hash", "h1"}, {"at", 300}, {"data", {{"notes", {1}}}}},
       nullptr},
      {"no data and the same hash",
       {{"notes", "[1]"}, {"_rev", rev("h1", 300)}},
       {{"app", "notes"}, {"keys", json::array({"notes"})}, {"hash", "h1"}, {"at", 100}},
       {{"same", true}},
       nullptr},
      {"no data, another hash at the same time",
       {{"notes", "[1]"}, {"_rev", rev("h1", 300)}},
       {{"app", "notes"}, {"keys", json::array({"notes"})}, {"hash", "h2"}, {"at", 300}},
       {{"need", true}},
       nullptr},
      {"no data, another hash later",
       {{"notes", "[1]"}, {"_rev", rev("h1", 300)}},
       {{"app", "notes"}, {"keys", json::array({"notes"})}, {"hash", "h2"}, {"at", 400}},
       {{"need", true}},
       nullptr},
      {"an unreadable revision counts as none",
       {{"notes", "[1]"}, {"_rev", "garbage"}},
       {{"app", "notes"},
        {"keys", json::array({"notes"})},
        {"hash", "h2"},
        {"at", 0},
        {"data", {{"notes", {2}}}}},
       {{"stored", true}, {"hash", "h2"}, {"at", 0}},
       {{"notes", "[2]"}, {"_rev", rev("h2", 0)}}},
      {"keys outside sync and the bookkeeping keys take no part",
       json::object(),
       {{"app", "notes"},
        {"keys", json::array({"notes", "other", "_rev", "_backup", 5})},
        {"hash", "h1"},
        {"at", 1},
        {"data", {{"notes", "n"}, {"other", 1}, {"_rev", "forged"}}}},
       {{"stored", true}, {"hash", "h1"}, {"at", 1}},
       {{"notes", "\"n\""}, {"_rev", rev("h1", 1)}}},
      {"an app that is not here",
       json::object(),
       {{"app", "gone"}, {"keys", json::array({"notes"})}, {"hash", "h"}},
       {{"installed", false}},
       nullptr},
      {"an app id that is no text",
       json::object(),
       {{"app", 12}, {"keys", json::array({"notes"})}},
       {{"installed", false}},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setStore(c.before);
    auto out = run(c.input);
    // Stops the whole test, since *out below may not be read without a value; later rows then do
    // not run.
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(base::toJSON(*out), base::toJSON(c.output));
    EXPECT_EQ(base::toJSON(store()), base::toJSON(c.after.is_null() ? c.before : c.after));
  }
}

// An app that is not installed still gets an answer, {"installed":false}; the requests here fail
// outright and carry a message for the person.
TEST_F(AppDataTest, Refusals) {
  struct Case {
    const char* name;
    bool withDesk;
    json input;
    std::string error;
  };
  // An empty match, a value that is not a list and a missing field all end in this one message.
  const std::string noKeys =
      "this app lists no matching keys under \"sync\" in its plugin.json on this computer";
  const Case cases[] = {
      {"apps switched off",
       false,
       {{"app", "notes"}, {"keys", json::array({"notes"})}},
       "apps are switched off on this computer (Tessary → Settings → Apps in the browser)"},
      {"no key in sync",
       true,
       {{"app", "notes"}, {"keys", json::array({"other", "_backup"})}},
       noKeys},
      {"keys not a list", true, {{"app", "notes"}, {"keys", "notes"}}, noKeys},
      {"no keys at all", true, {{"app", "notes"}}, noKeys},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null desk is how the call says that apps are switched off. That row's keys are valid, so
    // they can't be the cause of its error.
    auto out =
        runAppData(std::chrono::steady_clock::now(), c.withDesk ? desk.get() : nullptr, c.input);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), c.error);
  }
}

}  // namespace
}  // namespace tessary::apphost
