/*
 * Exercises the store of app copies that phones send, first by direct calls to SharedPut and
 * sharedApp, then through a hub request, the desk's allow page and a running service's settings. A
 * push goes from JSON through SharedPut into one folder per app under sharedDataDir(), and the
 * tests judge it by the returned count or error, the files on disk and what readers such as
 * appsRead get back. That folder, the log capture and the hub and desk route tables are shared by
 * the whole process, so fixtures clear or restore them around their tests. Tables of cases often
 * run against one store, which makes the order of their rows part of the test.
 */
#include "hub/apphost/shared.h"

#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app_host_fixture.h"
#include "hub/apphost/kv.h"
#include "hub/apphost/reads.h"
#include "hub/core/hub.h"
#include "running_service.h"
#include "test_support.h"

namespace tessary::apphost {
namespace {

using base::json;
using tessary::testing::LogCapture;
using tessary::testing::readAll;
using tessary::testing::TempDir;

const char* const kToken = "tok-123456789";

// The id is joined as it stands, with no check, so a test can look for a folder that SharedPut
// should have refused to create.
std::string copyDir(const std::string& id) { return sharedDataDir() + "/" + id; }

// With exceptions turned off, text that does not parse gives a discarded value instead of a throw.
// Such a value is not an object, which is what the concurrency test asserts before it looks at
// fields.
json fileJSON(const std::string& path) { return json::parse(readAll(path), nullptr, false); }

// A caller that passes {} for kv sends a JSON null, not an empty object. The tests that store "a1"
// this way rely on null being accepted as no data.
json oneApp(int64_t at, json kv, const std::string& name = "Notes") {
  return json{{"name", name}, {"icon", "📝"}, {"at", at}, {"kv", std::move(kv)}};
}

class Shared : public ::testing::Test {
 protected:
  // Copies left by an earlier test would change results here, since a stored time decides whether
  // a new copy is taken. Draining the log keeps the contains checks from matching lines of an
  // earlier test.
  void SetUp() override {
    std::filesystem::remove_all(sharedDataDir());
    (void)LogCapture::get().take();
  }
  // Folds count and error into one text, so that a table row can expect either in a single column.
  std::string put(const std::string& device, const json& apps) {
    auto n = SharedPut(device, apps);
    return n ? std::to_string(*n) : "error: " + n.error().message();
  }
};

TEST_F(Shared, TheDeviceIdAndTheNumberOfAppsAreCheckedFirst) {
  json apps = {{"notes", oneApp(1, {{"a", "1"}})}};
  struct Case {
    std::string device;
    const char* want;
  };
  // The cases pin the length at both ends: 3 characters fail and 4 pass, 40 pass and 41 fail. A
  // space or a dot is refused, while capitals, digits and an underscore are accepted.
  const Case cases[] = {
      {"ab", "error: which device"},
      {"abc", "error: which device"},
      {"ab cd", "error: which device"},
      {"ab.cd", "error: which device"},
      {std::string(41, 'a'), "error: which device"},
      {"", "error: which device"},
      {"Ab_1", "1"},
      {std::string(40, 'z'), "1"},
  };
  // The two accepted rows both send "notes" with time 1. The second still counts as taken because
  // an equal time replaces the stored copy.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    EXPECT_EQ(put(c.device, apps), c.want);
  }

  json many = json::object();
  // Makes app0 to app60, which is 61 entries; erasing app60 below leaves exactly the 60 that are
  // allowed.
  for (int i = 0; i < 61; ++i) many["app" + std::to_string(i)] = oneApp(1, json::object());
  EXPECT_EQ(put("phone1", many), "error: at most 60 apps at a time");
  // The count is checked before anything is written, so even the first app of the refused request
  // has no folder.
  EXPECT_FALSE(std::filesystem::exists(copyDir("app0")));
  many.erase("app60");
  EXPECT_EQ(put("phone1", many), "60");
}

TEST_F(Shared, ACopyIsStoredAsAnAppFolderWithItsOrigin) {
  EXPECT_EQ(put("phone1", {{"notes", oneApp(42, {{"b", "2"}, {"a", "{\"x\":1}"}})},
                           {"empty", {{"name", "E"}, {"at", 1}}}}),
            "2");
  std::string dir = copyDir("notes");
  // Keys come out sorted although "b" was sent first. The value of "a" looks like JSON but stays
  // text, so its quotes are escaped in the file.
  EXPECT_EQ(readAll(dir + "/data/kv.json"), R"({"a":"{\"x\":1}","b":"2"})");
  EXPECT_EQ(readAll(dir + "/plugin.json"), R"({"icon":"📝","name":"Notes","shared":true})");
  json from = fileJSON(dir + "/from.json");
  EXPECT_EQ(from["device"], "phone1");
  EXPECT_EQ(from["at"], 42);
  // A clock in milliseconds since 1970 passes this bound, while one in seconds would fall far
  // short of it.
  EXPECT_GT(from["got"].get<int64_t>(), 1'600'000'000'000);
  // Compared as raw text because a parsed json object sorts its keys and would hide the order.
  // Sorted output would begin with "at"; the ten characters checked here must begin with "device".
  EXPECT_EQ(readAll(dir + "/from.json").substr(0, 10), R"({"device":)") << "fields in order";
  for (const char* f : {"/data/kv.json", "/plugin.json", "/from.json"}) {
    SCOPED_TRACE(f);
    EXPECT_EQ(testing::fileMode(dir + f), 0600);
  }
  EXPECT_EQ(testing::fileMode(dir + "/data"), 0700);
  EXPECT_EQ(readAll(copyDir("empty") + "/data/kv.json"), "{}") << "no kv sent";
  EXPECT_TRUE(LogCapture::get().contains("shared: data of 2 app(s) from the phone phone1"));
}

TEST_F(Shared, TheNewestCopyWinsWhicheverPhoneSentIt) {
  ASSERT_EQ(put("phone1", {{"notes", oneApp(10, {{"v", "first"}})}}), "1");
  struct Case {
    const char* name;
    const char* device;
    int64_t at;
    const char* sent;
    const char* taken;
    const char* stored;  // the value kept afterwards
  };
  // The rows build on each other and on the copy stored above: the stored time stays 10 after the
  // first row, is 10 again after the second and becomes 11 after the third. Reordering them
  // changes the expected values.
  const Case cases[] = {
      {"older: passed over", "phone2", 9, "late", "0", "first"},
      {"equal: replaces", "phone2", 10, "equal", "1", "equal"},
      {"newer: replaces", "phone1", 11, "newer", "1", "newer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An older copy is not an error: the call succeeds and reports 0 taken.
    EXPECT_EQ(put(c.device, {{"notes", oneApp(c.at, {{"v", c.sent}})}}), c.taken);
    EXPECT_EQ(fileJSON(copyDir("notes") + "/data/kv.json")["v"], c.stored);
  }
  // The second row came from phone2 and the last from phone1, so the origin must have been
  // rewritten together with the data.
  EXPECT_EQ(fileJSON(copyDir("notes") + "/from.json")["device"], "phone1");
}

// Two phones, or a phone sending again while its first send is stored: the
// newest copy stays, whole (its data with its own time), whatever the order.
TEST_F(Shared, CopiesSentAtOnceLeaveTheNewestWhole) {
  constexpr int kSenders = 6;
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    // Without a fresh folder, time 6 from the round before would still be stored, and a round that
    // lost its newest copy could pass.
    std::filesystem::remove_all(sharedDataDir());
    std::vector<std::thread> senders;
    for (int i = 1; i <= kSenders; ++i) {
      // Captured by value, since the loop goes on changing i while the threads run.
      senders.emplace_back([i] {
        // The sender's time also travels inside the data as text. If the files of two sends were
        // mixed, from.json could say 6 while kv.json held another number.
        std::string at = std::to_string(i);
        (void)SharedPut("phone" + at,
                        {{"notes", oneApp(i, {{"at", at}, {"text", std::string(20000, 'a' + i)}})}});
      });
    }
    // All senders must be done before the files are read, or a write still under way could be
    // taken for a wrong result.
    for (auto& t : senders) t.join();
    json from = fileJSON(copyDir("notes") + "/from.json");
    json kv = fileJSON(copyDir("notes") + "/data/kv.json");
    ASSERT_TRUE(from.is_object() && kv.is_object());
    EXPECT_EQ(from["at"], kSenders);
    EXPECT_EQ(kv["at"], std::to_string(kSenders));
    // EXPECT failures do not leave the loop, so this stops after the first bad round instead of
    // repeating the report up to 30 times.
    if (HasFailure()) break;
  }
}

TEST_F(Shared, ABadIdStopsTheRequestWhereItStands) {
  // Byte order: "a1" and "b2" come before "zZ"; "zz", after it, is never reached.
  EXPECT_EQ(put("phone1", {{"a1", oneApp(1, {})}, {"b2", oneApp(1, {})}, {"zZ", oneApp(1, {})},
                           {"zz", oneApp(1, {})}}),
            "error: \"zZ\" is not an app's id");
  // Apps handled before the bad id stay stored although the request as a whole returns an error.
  // Ids are thus checked one at a time during storing, not all beforehand.
  EXPECT_TRUE(std::filesystem::exists(copyDir("a1")));
  EXPECT_TRUE(std::filesystem::exists(copyDir("b2")));
  EXPECT_FALSE(std::filesystem::exists(copyDir("zz")));

  struct Case {
    const char* id;
    const char* error;
  };
  // There are two refusals with different messages: a malformed id, and a name containing "--t-",
  // which is reported as a team app's name even when short, as in "x--t-y".
  const Case cases[] = {
      {"Notes", "error: \"Notes\" is not an app's id"},
      {"../x", "error: \"../x\" is not an app's id"},
      {"", "error: \"\" is not an app's id"},
      {"notes--t-0123456789abcdef01234567", "error: \"notes--t-0123456789abcdef01234567\" is a team app's name"},
      {"x--t-y", "error: \"x--t-y\" is a team app's name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(put("phone1", {{c.id, oneApp(1, {})}}), c.error);
  }
  EXPECT_FALSE(std::filesystem::exists(sharedDataDir() + "/x"));
}

TEST_F(Shared, AMalformedCopyRefusesTheWholeRequest) {
  struct Case {
    const char* name;
    json apps;
  };
  // Where a bad copy appears, it sits under "b2", after a valid "a1". Since "a1" would be stored
  // first, its absence shows that the shape of every copy is checked before the first write,
  // unlike a bad id, which stops the request midway.
  const Case cases[] = {
      {"apps not an object", json::array({1})},
      {"a copy not an object", {{"a1", oneApp(1, {})}, {"b2", 5}}},
      {"a value that is not text", {{"a1", oneApp(1, {})}, {"b2", oneApp(1, {{"k", 5}})}}},
      {"at not whole", {{"a1", oneApp(1, {})}, {"b2", {{"at", 1.5}}}}},
      {"a name that is not text", {{"a1", oneApp(1, {})}, {"b2", {{"name", true}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls SharedPut directly because put keeps only the message, and the error's kind is needed
    // here.
    auto n = SharedPut("phone1", c.apps);
    ASSERT_FALSE(n.has_value());
    EXPECT_TRUE(n.error().is(base::ErrorKind::badRequest));
    EXPECT_FALSE(std::filesystem::exists(copyDir("a1"))) << "nothing stored";
  }
  // Field names in another letter case are taken, as the body reader does.
  EXPECT_EQ(put("phone1", {{"a1", {{"NAME", "Up"}, {"At", 3}, {"KV", {{"k", "v"}}}}}}), "1");
  EXPECT_EQ(readAll(copyDir("a1") + "/data/kv.json"), R"({"k":"v"})");
}

TEST_F(Shared, ACopyOverTwoMebibytesIsLeftOutAndLogged) {
  // Key "k" (1 byte) and its value: exactly 2 MiB is taken, one byte more is not.
  json apps = {{"fits", oneApp(1, {{"k", std::string(kSharedAppLimit - 1, 'x')}})},
               {"huge", oneApp(1, {{"k", std::string(kSharedAppLimit, 'x')}})},
               {"small", oneApp(1, {{"k", "v"}})}};
  // "huge" sorts between "fits" and "small", so a count of 2 shows that an oversized copy is
  // skipped without ending the request.
  EXPECT_EQ(put("phone1", apps), "2");
  EXPECT_TRUE(std::filesystem::exists(copyDir("fits")));
  EXPECT_FALSE(std::filesystem::exists(copyDir("huge")));
  EXPECT_TRUE(std::filesystem::exists(copyDir("small")));
  // The logged size counts key and value together: 1 + 2097152 = 2097153 bytes.
  EXPECT_TRUE(LogCapture::get().contains("shared: huge from phone1 is too large (2097153 bytes): left out"));
}

TEST_F(Shared, NameAndIconAreCutToTheirBytes) {
  // "é" takes two bytes in UTF-8, so the lengths are 79 + 2 + 19 = 100. A cut at 80 bytes falls
  // inside it and keeps only its first byte.
  std::string name = std::string(79, 'n') + "é" + std::string(19, 'n');  // 100 bytes
  json apps = {{"notes", {{"name", name}, {"icon", std::string(20, 'i')}, {"at", 1}}}};
  ASSERT_EQ(put("phone1", apps), "1");
  json manifest = fileJSON(copyDir("notes") + "/plugin.json");
  // The half character is replaced by U+FFFD, three bytes in UTF-8, so the stored name ends up 82
  // bytes long, over the 80 of the cut.
  EXPECT_EQ(manifest["name"], std::string(79, 'n') + "\xEF\xBF\xBD") << "the cut character";
  EXPECT_EQ(manifest["icon"], std::string(16, 'i'));
}

TEST_F(Shared, AStoredCopyIsPresentedAsASharedApp) {
  ASSERT_EQ(put("phone1", {{"notes", oneApp(1, {{"k", "v"}})},
                           {"plain", {{"at", 1}, {"kv", {{"k", "w"}}}}}}),
            "2");
  // "notes" carries a name and an icon of its own; "plain" was sent without either and shows the
  // fallbacks, its id as the name and a stock icon.
  auto notes = sharedApp("notes");
  ASSERT_TRUE(notes.has_value());
  EXPECT_EQ(notes->name, "Notes");
  EXPECT_EQ(notes->icon, "📝");
  EXPECT_EQ(notes->source, AppSource::shared);
  EXPECT_EQ(appJSON(*notes)["source"], "shared");
  EXPECT_TRUE(notes->permissions.empty());
  EXPECT_FALSE(notes->own);
  EXPECT_EQ(kvAll(*notes).at("k"), "v") << "its data reads as any app's";

  auto plain = sharedApp("plain");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->name, "plain");
  EXPECT_EQ(plain->icon, "📱");

  std::filesystem::remove(copyDir("plain") + "/plugin.json");
  EXPECT_EQ(sharedApp("plain")->name, "plain") << "a missing manifest gives empty fields";
  // The data file decides whether a copy exists at all, while the manifest only supplies its
  // looks.
  std::filesystem::remove(copyDir("plain") + "/data/kv.json");
  EXPECT_FALSE(sharedApp("plain").has_value()) << "no data: no app";
  for (const char* id : {"nobody", "Notes", "../shared-data/notes", ""}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(sharedApp(id).has_value());
  }
}

// ---- through the hub -------------------------------------------------------

class SharedHub : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::remove_all(sharedDataDir());
    // The route table outlives the test, so the old handler is kept here and put back in TearDown.
    saved = core::hubRoutes().sharedPut;
    core::hubRoutes().sharedPut = [](core::Hub&, const std::string& device, const json& apps) {
      return SharedPut(device, apps);
    };
    cfg = core::Defaults();
    cfg.PluginsRepo = tmp.file("data/plugins");
  }
  void TearDown() override { core::hubRoutes().sharedPut = saved; }

  // Builds a new hub for each call from a copy of cfg, so one test can push with sharing off and
  // then on without the two settings touching each other.
  base::Response push(bool sharing, const std::string& body) {
    core::Config c = cfg;
    c.SharedData = sharing;
    core::Hub hub(kToken, false, c);
    base::Request r;
    r.method = "POST";
    r.target = r.path = "/hub/shared";
    r.body = body;
    r.contentLength = body.size();
    r.headers.emplace_back("authorization", std::string("Bearer ") + kToken);
    return hub.ServeHTTP(r);
  }

  TempDir tmp;
  core::Config cfg;
  std::function<base::Result<int>(core::Hub&, const std::string&, const json&)> saved;
};

TEST_F(SharedHub, ThePhonePushesCopiesWhileSharingIsOn) {
  const std::string body = json{{"device", "phone1"},
                                {"apps", {{"notes", oneApp(1, {{"k", "v"}})}}}}.dump();
  auto off = push(false, body);
  EXPECT_EQ(off.status, 200);
  // Being switched off is answered with status 200 and a flag in the body, not with an error
  // status.
  EXPECT_EQ(off.body, R"({"off":true,"ok":false})");
  EXPECT_FALSE(std::filesystem::exists(sharedDataDir()));

  auto on = push(true, body);
  EXPECT_EQ(on.status, 200);
  EXPECT_EQ(on.body, R"({"ok":true,"taken":1})");
  EXPECT_TRUE(sharedApp("notes").has_value());

  // A badRequest from SharedPut reaches the phone as status 400 with its message unchanged in the
  // body.
  auto bad = push(true, R"({"device": "ab", "apps": {}})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"error":{"message":"which device","type":"hub_error"},"type":"error"})");
}

// A phone's copy read by an app from outside, after the person's Allow.
class SharedRead : public testing::AppHostServer {
 protected:
  void configure(core::Config& c) override { c.SharedData = true; }
};

TEST_F(SharedRead, APhonesCopyIsReadLikeAnInstalledApp) {
  std::filesystem::remove_all(sharedDataDir());
  // An Allow left from an earlier test would make the first read return data instead of asking.
  std::filesystem::remove_all(readsPath());
  deskRoutes().allowPage = [](Desk& d, const base::Request& r, const std::string&) {
    return allowPage(d, r);
  };
  deskRoutes().allowAnswer = [](Desk& d, const base::Request& r, const std::string&) {
    return allowAnswer(d, r);
  };
  addApp(pluginsDir(), "board", R"({"permissions": ["read-apps"], "reads": ["steps"]})");
  // An error turns into -1, so the assertion fails normally instead of reading a value that is not
  // there.
  ASSERT_EQ(SharedPut("phone1", {{"steps", oneApp(1, {{"today", "8000"}}, "Steps")}}).value_or(-1), 1);
  auto board = app(desk->dirs(), "board");
  ASSERT_TRUE(board.has_value());

  // Needing permission is a successful result that names the page to open, so has_value() is true
  // both before and after the Allow.
  auto ask = appsRead(*desk, *board, "steps", nullptr);
  ASSERT_TRUE(ask.has_value());
  EXPECT_EQ(base::toJSON(*ask), R"({"need":"allow","url":"/allow?c=board\u0026t=steps"})");

  auto page = send("GET", "/allow?c=board&t=steps", at("127.0.0.1"));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("wants to read what you saved in 📝 Steps."), std::string::npos);
  auto t = page.body.find("var token = \"");
  ASSERT_NE(t, std::string::npos);
  // The searched text is 13 characters long, so t + 13 is the first character after the opening
  // quote, and the next 18 are the token.
  std::string token = page.body.substr(t + 13, 18);
  // The answer carries the token from the page and the headers a browser sends for a request from
  // the same origin.
  auto yes = send("POST", "/api/allow", at("127.0.0.1"), json{{"token", token}, {"yes", true}}.dump(),
                  {{"Origin", "http://" + at("127.0.0.1")}, {"Sec-Fetch-Site", "same-origin"}});
  EXPECT_EQ(yes.body, R"({"ok":true})");

  auto data = appsRead(*desk, *board, "steps", nullptr);
  ASSERT_TRUE(data.has_value());
  // Stored as the text "8000" but read as the number 8000: the reader gets the value parsed as
  // JSON.
  EXPECT_EQ(base::toJSON(*data), R"({"today":8000})");
  deskRoutes().allowPage = nullptr;
  deskRoutes().allowAnswer = nullptr;
}

// The switch turned off and on again as the desk does it, through the
// settings operation of a running service, while the hub and the desk made
// at its start with sharing on keep serving: each step acts at once, and the
// copies outlive the off.
class SharingSwitch : public testing::AppHostServer {
 protected:
  void configure(core::Config& c) override { c.SharedData = true; }
  void SetUp() override {
    std::filesystem::remove_all(sharedDataDir());
    std::filesystem::remove_all(readsPath());
    AppHostServer::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be checked
    // here before going on.
    if (HasFatalFailure()) return;
    savedPut = core::hubRoutes().sharedPut;
    core::hubRoutes().sharedPut = [](core::Hub&, const std::string& device, const json& apps) {
      return SharedPut(device, apps);
    };
    deskRoutes().allowPage = [](Desk& d, const base::Request& r, const std::string&) {
      return allowPage(d, r);
    };
    service = std::make_unique<tessary::testing::RunningService>(
        R"({"desk_port":0,"library_port":0,"relay":"","tls":false,"shared_data":true})");
    ASSERT_EQ(service->error(), "");
  }
  void TearDown() override {
    // The service goes first, so that it no longer runs when the routes it uses are changed.
    service.reset();
    core::hubRoutes().sharedPut = savedPut;
    deskRoutes().allowPage = nullptr;
    AppHostServer::TearDown();
  }

  // Sends to the running service's own hub with that hub's token, not to a hub built for the call.
  // Only so can the test show that a hub already serving follows the changed setting.
  std::string push(const json& apps) {
    auto hub = service->runner.hub();
    base::Request r;
    r.method = "POST";
    r.target = r.path = "/hub/shared";
    r.body = json{{"device", "phone1"}, {"apps", apps}}.dump();
    r.contentLength = r.body.size();
    r.headers.emplace_back("authorization", "Bearer " + hub->Token);
    return hub->ServeHTTP(r).body;
  }
  // Reads through the fixture's desk, a different object from the service's hub, so both sides of
  // the switch are observed. Each outcome becomes text for the table.
  std::string read() {
    auto board = app(desk->dirs(), "board");
    if (!board) return "no reader";
    auto v = appsRead(*desk, *board, "steps", nullptr);
    return v ? base::toJSON(*v) : "error: " + v.error().message();
  }

  std::unique_ptr<tessary::testing::RunningService> service;
  std::function<base::Result<int>(core::Hub&, const std::string&, const json&)> savedPut;
};

TEST_F(SharingSwitch, TurningItOffHidesTheCopiesAtOnceAndOnShowsThemAgain) {
  addApp(pluginsDir(), "board", R"({"permissions": ["read-apps"], "reads": ["steps"]})");
  // Grants the read in advance, so that read() gives data or null and never the request for an
  // Allow.
  ASSERT_TRUE(writeReads({{"board", {{"steps", true}}}}).has_value());
  struct Step {
    bool on;
    int64_t at;
    const char* pushed;
    const char* read;
    int allowPage;
  };
  // The times rise so that the last push is newer than the copy kept from the first and is taken.
  // While sharing is off, the push is turned away, the read gives null and the allow page answers
  // 404.
  const Step steps[] = {
      {true, 1, R"({"ok":true,"taken":1})", R"({"today":1})", 200},
      {false, 2, R"({"off":true,"ok":false})", "null", 404},
      {true, 3, R"({"ok":true,"taken":1})", R"({"today":3})", 200},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.on ? "on" : "off");
    ASSERT_EQ(service->set({{"shared_data", s.on}}), tessary::testing::RunningService::saved());
    EXPECT_EQ(push({{"steps", oneApp(s.at, {{"today", std::to_string(s.at)}}, "Steps")}}), s.pushed);
    EXPECT_EQ(read(), s.read);
    EXPECT_EQ(send("GET", "/allow?c=board&t=steps", at("127.0.0.1")).status, s.allowPage);
    EXPECT_TRUE(std::filesystem::exists(copyDir("steps") + "/data/kv.json")) << "off keeps the copy";
  }
}

}  // namespace
}  // namespace tessary::apphost
