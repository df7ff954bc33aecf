// Two real programs, each with a data folder of its own, kept in step
// through the Google stand-in: the status the desk's shell route gives, the
// copies a pass leaves on Drive, what the other computer takes on its next
// pass, a conflict, a removal that travels, a malformed desk_prefs.json that
// removes nothing, and Google forgetting the sign-in. The programs run from
// a folder whose path marks them as test binaries, with short loop periods.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/sys/digest.h"
#include "base/sys/env.h"
#include "base/text/json.h"
#include "fakes/desk_program.h"
#include "fakes/google_fake.h"
#include "test_support.h"

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;
using base::json;
using namespace std::chrono_literals;

json readJSON(const std::string& path) {
  std::string text = readAll(path);
  auto j = base::parseJSON(text);
  return j ? *j : json(nullptr);
}

json spacesOf(const TempDir& dir) {
  json prefs = readJSON(dir.file("data/desk_prefs.json"));
  if (!prefs.is_object() || !prefs.contains("desk:spaces")) return json::array();
  return prefs["desk:spaces"].value("spaces", json::array());
}

bool hasSpace(const TempDir& dir, const std::string& id) {
  for (const auto& s : spacesOf(dir)) {
    if (s.value("id", "") == id) return true;
  }
  return false;
}

std::string spaceName(const TempDir& dir, const std::string& id) {
  for (const auto& s : spacesOf(dir)) {
    if (s.value("id", "") == id) return s.value("name", "");
  }
  return "";
}

void writePrefs(const TempDir& dir, const json& spaces) {
  writeAll(dir.file("data/desk_prefs.json"),
           base::toJSON(json{{"desk:spaces", {{"v", 1}, {"current", spaces[0]["id"]}, {"spaces", spaces}}}}));
}

class DriveProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program's test build: it reaches the Google stand-in.
    oldBin = base::envOr("TESSARY_BIN", "");
    programBin = fs::absolute(programPath()).string();
    base::setEnv("TESSARY_BIN", testProgramPath());
    env = google.env();
    env["TESSARY_DRIVE_FIRST_MS"] = "100";
    env["TESSARY_DRIVE_EVERY_MS"] = "300";
  }
  void TearDown() override {
    if (oldBin.empty()) base::unsetEnv("TESSARY_BIN");
    else base::setEnv("TESSARY_BIN", oldBin);
  }
  static void signIn(const TempDir& dir) {
    writeAll(dir.file("data/google-drive.json"), R"({"refresh_token":"test-refresh"})");
    writeAll(dir.file("data/drive.json"), R"({"on":true})");
  }

  FakeGoogle google;
  TempDir root, a, b;
  std::map<std::string, std::string> env;
  std::string oldBin, programBin;
};

// Google's settings come from the environment only in the test build: the
// program itself keeps its own (none in this build: no Drive), even run from
// a "_test" folder or under a test's name.
TEST_F(DriveProgram, OnlyTheTestBuildTakesGoogleFromTheEnvironment) {
  for (const char* name : {"_test/vellumark-tessary", "bin/drive_test"}) {
    SCOPED_TRACE(name);
    std::string bin = root.file(name);
    fs::create_directories(fs::path(bin).parent_path());
    fs::create_symlink(programBin, bin);
    base::setEnv("TESSARY_BIN", bin);
    TempDir home;
    Program p(home, "ok", env);
    ASSERT_TRUE(p.start().has_value());
    auto r = p.post("/api/apps/shell", R"({"fn":"DriveStatus","args":[]})");
    EXPECT_EQ(json::parse(r.body)["value"]["available"], false) << r.body;
  }
}

TEST_F(DriveProgram, TwoComputersKeepAppsSpacesAndDeploymentsInStep) {
  // The second computer, Drive off: the shell route's status.
  {
    Program off(b, "ok", env);
    ASSERT_TRUE(off.start().has_value());
    auto r = off.post("/api/apps/shell", R"({"fn":"DriveStatus","args":[]})");
    EXPECT_EQ(r.body,
              R"({"ok":true,"value":{"available":true,"on":false,"signing":false,"at":0,"apps":0,"added":0,)"
              R"("bytes":0,"big":[],"left":[],"err":""}})");
  }

  writeAll(a.file("apps/notes/plugin.json"), R"({"name":"Notes"})");
  writeAll(a.file("apps/notes/index.html"), "<p>notes</p>");
  writeAll(a.file("apps/notes/data/kv.json"), R"({"k":"v"})");
  writePrefs(a, json::array({{{"id", "work"}, {"name", "Work"}, {"undo", json::array({1})}},
                             {{"id", "home"}, {"name", "Home"}}}));
  writeAll(a.file("data/desk-spaces/work/notes.md"), "the work notes");
  writeAll(a.file("data/computer.json"),
           R"({"deployments":{"notes-web1":{"id":"notes-web1","app":"notes","machine":"me@web1","dir":"~/notes",)"
           R"("added":5,"status":{"at":1,"reached":true,"dir_exists":true}}}})");
  signIn(a);
  std::optional<Program> pa(std::in_place, a, "ok", env);
  ASSERT_TRUE(pa->start().has_value());
  ASSERT_TRUE(waitUntil([&] {
    return !google.file("app.notes.json").is_null() && !google.file("space.home.json").is_null() &&
           !google.file("server.notes-web1.json").is_null();
  }));
  json app = google.file("app.notes.json");
  std::string body = app["content"];
  EXPECT_EQ(app["appProperties"]["hash"], base::sha256Hex(body));
  EXPECT_TRUE(std::regex_match(app["appProperties"]["at"].get<std::string>(), std::regex("[0-9]{13}")));
  EXPECT_TRUE(std::regex_match(app["appProperties"]["by"].get<std::string>(), std::regex("pc-[A-Za-z0-9_-]{8}")));
  EXPECT_EQ(app["appProperties"]["runs"], "computer");
  EXPECT_TRUE(waitUntil([&] { return modeOf(a.file("data/drive-sync.json")) == 0600u; }));
  json server = json::parse(google.file("server.notes-web1.json")["content"].get<std::string>());
  EXPECT_FALSE(server.contains("status"));
  EXPECT_FALSE(server.contains("last"));
  EXPECT_FALSE(server.contains("public"));

  signIn(b);
  std::optional<Program> pb(std::in_place, b, "ok", env);
  ASSERT_TRUE(pb->start().has_value());
  ASSERT_TRUE(waitUntil([&] {
    return fs::exists(b.file("data/drive-apps/notes/plugin.json")) && hasSpace(b, "work") && hasSpace(b, "home") &&
           readJSON(b.file("data/computer.json")).contains("deployments");
  }));
  EXPECT_EQ(readAll(b.file("data/drive-apps/notes/data/kv.json")), R"({"k":"v"})");
  EXPECT_EQ(readAll(b.file("data/desk-spaces/work/notes.md")), "the work notes");
  json dep = readJSON(b.file("data/computer.json"))["deployments"]["notes-web1"];
  EXPECT_EQ(dep["machine"], "me@web1");
  EXPECT_FALSE(dep.contains("status"));
  EXPECT_FALSE(dep.contains("public"));
  EXPECT_TRUE(pb->waitForLog("desk: servers: notes-web1 (me@web1:~/notes) taken from the Drive copy"));

  // A space changed on both sides: the later sender's version wins, the
  // other is kept beside it on Drive.
  std::string agreed = google.file("space.work.json")["appProperties"]["hash"];
  ASSERT_TRUE(waitUntil([&] {
    json mem = readJSON(b.file("data/drive-sync.json"));
    return mem.is_object() && mem["spaces"].contains("work") && mem["spaces"].contains("home");
  }));
  pa.reset();
  pb.reset();
  writePrefs(a, json::array({{{"id", "work"}, {"name", "Work A"}}, {{"id", "home"}, {"name", "Home"}}}));
  json bSpaces = spacesOf(b);
  for (auto& s : bSpaces) {
    if (s["id"] == "work") s["name"] = "Work B";
  }
  writePrefs(b, bSpaces);
  Program pa2(a, "ok", env);
  ASSERT_TRUE(pa2.start().has_value());
  ASSERT_TRUE(waitUntil([&] { return google.file("space.work.json")["appProperties"]["hash"] != agreed; }));
  Program pb2(b, "ok", env);
  ASSERT_TRUE(pb2.start().has_value());
  ASSERT_TRUE(waitUntil([&] { return !google.file("space.work.prev.json").is_null(); }));
  EXPECT_NE(google.file("space.work.prev.json")["content"].get<std::string>().find("Work A"), std::string::npos);
  EXPECT_TRUE(waitUntil([&] { return spaceName(a, "work") == "Work B"; }));
  EXPECT_NE(readAll(a.file("data/drive-prev/space.work.json")).find("Work A"), std::string::npos);

  // A space removed on one computer goes on the other.
  ASSERT_TRUE(waitUntil([&] { return spaceName(b, "work") == "Work B" && spaceName(a, "work") == "Work B"; }));
  json aSpaces = spacesOf(a);
  json kept = json::array();
  for (const auto& s : aSpaces) {
    if (s["id"] != "home") kept.push_back(s);
  }
  writePrefs(a, kept);
  ASSERT_TRUE(waitUntil([&] { return !google.file("gone.space.home.json").is_null(); }));
  EXPECT_TRUE(waitUntil([&] { return !hasSpace(b, "home"); }));
  EXPECT_TRUE(hasSpace(b, "work"));
  EXPECT_NE(readAll(b.file("data/drive-prev/space.home.json")).find("Home"), std::string::npos);

  // desk_prefs.json made malformed between passes: nothing is removed on
  // Drive or on the other computer, and the pass says why.
  std::string good = readAll(a.file("data/desk_prefs.json"));
  writeAll(a.file("data/desk_prefs.json"), good.substr(0, good.size() / 2));
  EXPECT_TRUE(pa2.waitForLog(
      "drive: spaces and servers: desk_prefs.json is not a JSON object: the spaces are left as they are"));
  EXPECT_TRUE(pa2.waitForLog(
      "drive: spaces and servers: desk_prefs.json is not a JSON object: the spaces are left as they are"));
  EXPECT_FALSE(google.file("space.work.json").is_null());
  EXPECT_TRUE(google.file("gone.space.work.json").is_null());
  EXPECT_TRUE(hasSpace(b, "work"));

  // Google forgets the sign-in.
  google.set({{"fail401", 1000000}, {"invalid_grant", true}});
  EXPECT_TRUE(waitUntil([&] {
    return !fs::exists(a.file("data/google-drive.json")) && !fs::exists(b.file("data/google-drive.json"));
  }));
  EXPECT_TRUE(waitUntil([&] {
    return readJSON(a.file("data/drive.json")).value("err", "") == "sign in to Google again in Settings";
  }));
  auto status = pa2.post("/api/apps/shell", R"({"fn":"DriveStatus","args":[]})");
  EXPECT_NE(status.body.find(R"("err":"sign in to Google again in Settings")"), std::string::npos);
}

}  // namespace
}  // namespace tessary::testing
