// Backups through the running program's desk: the file "backup" answers,
// a restore in skip and replace mode with its log line, the refusals that
// leave an app byte for byte as it was, the body limit, and a restore into
// a second program with a data folder of its own.
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "base/text/encoding.h"
#include "base/text/json.h"
#include "fakes/desk_program.h"
#include "hub/core/crypto.h"
#include "test_support.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using base::json;
using base::ordered_json;
using testing::keysOf;
using testing::Program;
using testing::readAll;
using testing::TempDir;
using testing::tree;
using testing::writeAll;

// An app with code, data and an inbox whose relay address is empty.
void addNotes(const TempDir& dir, const Program& p) {
  // The callers start the program before they add the app, so it has to be found on disk without a
  // restart.
  std::string app = p.appsDir() + "/notes";
  writeAll(app + "/plugin.json", R"({"name":"Notes","permissions":["reply"]})");
  writeAll(app + "/index.html", "<p>notes</p>");
  writeAll(app + "/data/kv.json", R"({"k":"v"})");
  writeAll(app + "/data/doc.txt", "doc");
  // A real key is needed, as the backup writes it out as a JWK with d, x and y, and the "pub"
  // below is no more than the letter p.
  auto key = core::newECDHKey();
  // A failed ASSERT leaves this helper but not the test that called it, which would go on without
  // the inbox.
  ASSERT_TRUE(key.has_value());
  writeAll(dir.file("data/inboxes/notes/owner.json"),
           base::toJSON(json{{"iid", "abc"}, {"read", "r"}, {"write", "w"}, {"priv", key->D}, {"pub", "p"},
                             {"relay", ""}, {"last_seq", 4}, {"created", 1700000000000}}));
}

std::string restoreBody(const json& backup, const std::string& mode) {
  return base::toJSON(json{{"backup", backup}, {"mode", mode}});
}

json answer(const base::HttpResponse& w) {
  // EXPECT is used because ASSERT cannot stand in a function that returns a value. A body that
  // does not parse comes back as null, so the caller's comparison fails too. Refused restores also
  // answer 200, with ok false in the body.
  EXPECT_EQ(w.status, 200) << w.body;
  auto v = base::parseJSON(w.body);
  EXPECT_TRUE(v.has_value()) << w.body;
  return v ? *v : json();
}

TEST(BackupProgram, BackUpAndRestoreInSkipAndReplaceMode) {
  TempDir dir;
  Program program(dir, "{}");
  ASSERT_TRUE(program.start().has_value());
  addNotes(dir, program);

  auto w = program.post("/api/apps/backup", "");
  ASSERT_EQ(w.status, 200) << w.body;
  // Kept in the order received, since the checks below are about key order; plain json would sort
  // the keys.
  auto backup = ordered_json::parse(w.body);
  EXPECT_EQ(backup["corvane_backup"], 1);
  ASSERT_EQ(backup["apps"].size(), 1u);
  EXPECT_EQ(keysOf(backup["apps"][0]), (std::vector<std::string>{"id", "files", "data"}));
  EXPECT_EQ(keysOf(backup["docs"]["inbox:notes"]["privJwk"]),
            (std::vector<std::string>{"kty", "crv", "d", "x", "y", "ext"}));
  // Parsed again as plain json, which sorts its keys, so the restore gets them in another order
  // than the backup gave and must not depend on it.
  json file = json::parse(w.body);

  // The app is still there, so skip mode counts it and leaves it alone. The log line also counts
  // spaces, which the answer does not.
  EXPECT_EQ(answer(program.post("/api/apps/restore_backup", restoreBody(file, "skip"))),
            json::parse(R"({"ok":true,"added":0,"replaced":0,"skipped":1})"));
  EXPECT_TRUE(program.waitForLog("desk: backup restored (0 added, 0 replaced, 1 skipped, 0 spaces)"));

  std::string app = program.appsDir() + "/notes";
  // Each change tests one rule of replace mode: an edited file returns to its old text, an added
  // code file goes, the key-value data is put back, and of the two data files the backup lacks the
  // one of 1,048,576 bytes stays while the one a byte shorter goes.
  writeAll(app + "/index.html", "changed");
  writeAll(app + "/new.js", "new");
  writeAll(app + "/data/kv.json", R"({"k":"changed"})");
  writeAll(app + "/data/big.bin", std::string(1'048'576, 'b'));
  writeAll(app + "/data/small.bin", std::string(1'048'575, 's'));
  EXPECT_EQ(answer(program.post("/api/apps/restore_backup", restoreBody(file, "replace"))),
            json::parse(R"({"ok":true,"added":0,"replaced":1,"skipped":0})"));
  EXPECT_TRUE(program.waitForLog("desk: backup restored (0 added, 1 replaced, 0 skipped, 0 spaces)"));
  EXPECT_EQ(tree(app), (std::map<std::string, std::string>{
                           {"plugin.json", R"({"name":"Notes","permissions":["reply"]})"},
                           {"index.html", "<p>notes</p>"},
                           {"data/kv.json", R"({"k":"v"})"},
                           {"data/doc.txt", "doc"},
                           {"data/big.bin", std::string(1'048'576, 'b')},
                       }));
}

TEST(BackupProgram, RefusalsLeaveTheAppAsItWas) {
  TempDir dir;
  Program program(dir, "{}");
  ASSERT_TRUE(program.start().has_value());
  addNotes(dir, program);
  json file = json::parse(program.post("/api/apps/backup", "").body);
  auto before = tree(program.appsDir() + "/notes");

  // Changes a copy of the good backup, so each case is wrong in one place. Replace mode is used
  // because it puts the app on disk at stake.
  auto with = [&](auto change) {
    json b = file;
    change(b);
    return restoreBody(b, "replace");
  };
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  };
  // The wording shows where a case is caught. The first three fail the check of the backup itself,
  // while the last two pass it and fail when the app is laid down, so their message starts with
  // the app's id.
  const Case cases[] = {
      {"version 2", with([](json& b) { b["corvane_backup"] = 2; }), "not a Tessary backup"},
      {"an id in capitals", with([](json& b) { b["apps"][0]["id"] = "Notes"; }), R"(the backup is damaged: "Notes")"},
      {"a path that climbs", with([](json& b) { b["apps"][0]["files"]["../x"] = "x"; }),
       "the backup is damaged: notes/../x"},
      {"a data record's file leading out", with([](json& b) { b["apps"][0]["data"]["files"]["../../x"] = "x"; }),
       "notes: path escapes the repository: ../../x"},
      {"broken base64", with([](json& b) { b["apps"][0]["data"]["py"]["doc.txt"]["b64"] = "%%%"; }),
       "notes: the copy in Drive is damaged: notes/doc.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json a = answer(program.post("/api/apps/restore_backup", c.body));
    EXPECT_EQ(a, json({{"ok", false}, {"error", c.error}}));
    EXPECT_EQ(tree(program.appsDir() + "/notes"), before);
  }
  EXPECT_FALSE(fs::exists(dir.file("x")));

  std::string head = R"({"backup":{},"mode":")", tail = "\"}";
  // One byte more than 64 MiB (67,108,864). The body is well-formed JSON, padded inside the mode
  // string, so its size is what gets it refused.
  std::string big = head + std::string(67'108'865 - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(big.size(), 67'108'865u);
  auto w = program.post("/api/apps/restore_backup", big);
  // The size is refused with status 400, unlike the damaged backups above, which answer 200 with
  // ok false.
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(json::parse(w.body), json({{"ok", false}, {"error", "request too large"}}));
}

TEST(BackupProgram, ARestoreIntoAnotherDataFolder) {
  TempDir first, second;
  Program from(first, "{}");
  ASSERT_TRUE(from.start().has_value());
  addNotes(first, from);
  std::string file = from.post("/api/apps/backup", "").body;

  Program to(second, "{}");
  ASSERT_TRUE(to.start().has_value());
  // The backup is pasted in as the text it came in, not parsed and written again, so the second
  // program reads the very bytes the first one gave.
  json a = answer(to.post("/api/apps/restore_backup", R"({"backup":)" + file + R"(,"mode":"skip"})"));
  EXPECT_EQ(a, json::parse(R"({"ok":true,"added":1,"replaced":0,"skipped":0})"));
  EXPECT_EQ(tree(to.appsDir() + "/notes"), tree(from.appsDir() + "/notes"));
  json owner = json::parse(readAll(second.file("data/inboxes/notes/owner.json")));
  // The relay was empty in the first folder and is filled in by the restore; the inbox id and the
  // last sequence number come over unchanged.
  EXPECT_EQ(owner["relay"], "https://relay.vellumark.com");
  EXPECT_EQ(owner["iid"], "abc");
  EXPECT_EQ(owner["last_seq"], 4);
  // This file holds the inbox's private key, so nobody but its owner may read it.
  EXPECT_EQ(testing::modeOf(second.file("data/inboxes/notes/owner.json")), 0600u);
  // The app is asked for under a host name of its own, which shows that it is served and not just
  // present on disk.
  auto served = to.get("/app/notes/", "notes.localhost:" + std::to_string(to.deskPort()));
  EXPECT_EQ(served.status, 200);
  EXPECT_NE(served.body.find("<p>notes</p>"), std::string::npos);
}

// Spaces that cannot be written are no success: the answer says so, and
// the apps laid down before stay.
TEST(BackupProgram, SpacesThatCannotBeKeptFailTheRestoreAndTheAppsStay) {
  TempDir first, second;
  Program from(first, "{}");
  ASSERT_TRUE(from.start().has_value());
  addNotes(first, from);
  json work = {{"v", 1}, {"current", "mine"}, {"spaces", json::array({{{"id", "mine"}}, {{"id", "work"}, {"name", "Work"}}})}};
  ASSERT_EQ(answer(from.post("/api/apps/prefs", base::toJSON(json{{"set", {{"desk:spaces", work}}}})))["ok"], true);
  json file = json::parse(from.post("/api/apps/backup", "").body);
  // Stops here if the backup has no spaces, since the restore below would then have nothing to
  // fail on.
  ASSERT_TRUE(file["docs"].contains("spaces"));

  Program to(second, "{}");
  ASSERT_TRUE(to.start().has_value());
  // A folder where the settings file goes: its write fails.
  writeAll(second.file("data/desk_prefs.json/x"), "");
  // The apps are laid down before the spaces are written, so the app is already in place when that
  // write fails. The answer is ok false, but its message carries the counts, so the user can tell
  // what did get through.
  json a = answer(to.post("/api/apps/restore_backup", restoreBody(file, "skip")));
  EXPECT_EQ(a["ok"], false) << a;
  EXPECT_TRUE(a.value("error", "").starts_with("the apps were restored (1 added, 0 replaced, 0 skipped), but not the spaces: "))
      << a;
  EXPECT_EQ(tree(to.appsDir() + "/notes"), tree(from.appsDir() + "/notes"));

  // With the way clear, the same restore can simply be run again. The app is now there and is
  // skipped, and skipping it does not hold back the spaces.
  fs::remove_all(second.file("data/desk_prefs.json"));
  a = answer(to.post("/api/apps/restore_backup", restoreBody(file, "skip")));
  EXPECT_EQ(a, json::parse(R"({"ok":true,"added":0,"replaced":0,"skipped":1})"));
  EXPECT_TRUE(to.waitForLog("desk: backup restored (0 added, 0 replaced, 1 skipped, 1 spaces)"));
}

TEST(BackupProgram, APrefsWriteThatRemovesASpaceLeavesACopy) {
  TempDir dir;
  Program program(dir, "{}");
  ASSERT_TRUE(program.start().has_value());
  // Wraps a list of spaces in the form the setting is stored in, so the two writes differ in
  // nothing but the list.
  auto spaces = [](json list) { return json{{"v", 1}, {"current", "mine"}, {"spaces", list}}; };
  json two = json::array({{{"id", "mine"}}, {{"id", "work"}, {"name", "Work"}}});
  auto w = program.post("/api/apps/prefs", base::toJSON(json{{"set", {{"desk:spaces", spaces(two)}}}}));
  ASSERT_EQ(answer(w)["ok"], true) << w.body;
  std::string before = readAll(dir.file("data/desk_prefs.json"));
  // The program stores a revision beside the setting. The next write sends it as its base, to say
  // which state the change started from.
  int rev = json::parse(before)["desk:spaces:rev"];
  w = program.post("/api/apps/prefs", base::toJSON(json{{"set", {{"desk:spaces", spaces(json::array({{{"id", "mine"}}}))}}},
                                                        {"base", {{"desk:spaces", rev}}}}));
  ASSERT_EQ(answer(w)["ok"], true) << w.body;

  std::vector<std::string> copies;
  for (auto& e : fs::directory_iterator(dir.file("data/desk-prefs-copies"))) copies.push_back(e.path().string());
  // Exactly one copy: the first write, which removed nothing, left none.
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(copies[0].ends_with("-before-removing-work.json")) << copies[0];
  // The copy is the whole settings file as it was before the write, byte for byte, and its name
  // carries the id of the removed space.
  EXPECT_EQ(readAll(copies[0]), before);
  EXPECT_EQ(testing::modeOf(copies[0]), 0600u);
  EXPECT_EQ(testing::modeOf(dir.file("data/desk-prefs-copies")), 0700u);
}

// A build writes into the app's folder for minutes: a restore laid down
// meanwhile would take the agent's later writes into the restored app, and
// be answered done while the build goes on changing it. It is refused with
// nothing changed, and goes through once the build is done.
TEST(BackupProgram, ARestoreOverAnAppBeingBuiltIsRefusedUntilTheBuildEnds) {
  TempDir dir;
  // The steps run in order: write the page, say a line, wait until the file "go" appears, write
  // tags.js. The wait holds the build open for as long as the test needs.
  json held = {{"steps",
                {{{"tool", "write_file"}, {"input", {{"path", "index.html"}, {"content", "<p>built</p>"}}}},
                 {{"text", "Working on it."}},
                 {{"wait_file", dir.file("go")}, {"timeout", 60}},
                 {{"tool", "write_file"}, {"input", {{"path", "tags.js"}, {"content", "tags"}}}},
                 {{"text", "Done."}}}}};
  writeAll(dir.file("scenario.json"), base::toJSON(held));
  Program program(dir, dir.file("scenario.json"));
  ASSERT_TRUE(program.start().has_value());
  addNotes(dir, program);
  json file = json::parse(program.post("/api/apps/backup", "").body);
  std::string app = program.appsDir() + "/notes";

  testing::AskStream build(program, {{"id", "notes"}, {"prompt", "add tags"}});
  // The line comes after the first write, so once it is seen index.html is already changed and the
  // build is held at the wait. Taking the tree any earlier would race with that write.
  ASSERT_TRUE(build.waitFor("Working on it."));
  auto during = tree(app);
  EXPECT_EQ(answer(program.post("/api/apps/restore_backup", restoreBody(file, "replace"))),
            json({{"ok", false},
                  {"error", "notes: Notes is being built right now: try when that finishes"}}));
  // Creating the file lets the build go on; finish() then waits for it to end.
  writeAll(dir.file("go"), "");
  EXPECT_EQ(build.finish().status, 200);
  // The tree taken mid-build plus tags.js must be all there is, which shows both that the refused
  // restore changed nothing and that the build was not disturbed by it.
  during["tags.js"] = "tags";
  EXPECT_EQ(tree(app), during);

  // The same request as before now goes through. It undoes the build: the old page is back, and
  // tags.js, which the backup does not have, is gone.
  EXPECT_EQ(answer(program.post("/api/apps/restore_backup", restoreBody(file, "replace"))),
            json::parse(R"({"ok":true,"added":0,"replaced":1,"skipped":0})"));
  EXPECT_EQ(readAll(app + "/index.html"), "<p>notes</p>");
  EXPECT_FALSE(fs::exists(app + "/tags.js"));
}

}  // namespace
}  // namespace tessary
