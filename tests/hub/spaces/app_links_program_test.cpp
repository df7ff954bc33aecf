// App links and the space packs against the real program: a change of link
// through the desk with its redirects on both hosts, a change cut off by a
// crash rolled back or finished when the program starts, and the packs
// from a Gallery stand-in.
#include <filesystem>

#include <gtest/gtest.h>

#include "base/text/json.h"
#include "fakes/desk_program.h"
#include "fakes/gallery.h"
#include "test_support.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using base::json;
using testing::Program;
using testing::readAll;
using testing::TempDir;
using testing::writeAll;

// Runs the real program on a temporary folder and judges it by its HTTP answers, its log and the
// files it leaves. addApp writes an app straight to disk, as a folder with a plugin.json and one
// script whose body is "1". What the program should find when it starts, such as a half-done
// change of link, must be written before start(); an app may also be added while it runs. Recovery
// is over by the time start() returns, so the tests look at the files at once.
void addApp(const Program& p, const std::string& id) {
  writeAll(p.appsDir() + "/" + id + "/plugin.json", R"({"name":"My app"})");
  writeAll(p.appsDir() + "/" + id + "/x.js", "1");
}

TEST(AppLinksProgram, ARenameRedirectsTheOldLink) {
  TempDir dir;
  Program program(dir, "{}");
  ASSERT_TRUE(program.start().has_value());
  addApp(program, "myapp");
  writeAll(program.histDir("myapp") + "/chat.json", "[]");
  std::string port = std::to_string(program.deskPort());

  // A refused link leaves the app where it was; the next request still finds it as myapp.
  auto w = program.post("/api/apps/rename", R"({"id":"myapp","newId":"Bad_Link"})");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(json::parse(w.body)["error"], "a link may only have lowercase letters, digits and single hyphens (my-app-2)");

  w = program.post("/api/apps/rename", R"({"id":"myapp","newId":"my-new","name":"New"})");
  ASSERT_EQ(w.status, 200) << w.body;
  json a = json::parse(w.body);
  EXPECT_EQ(a["ok"], true) << a;
  // The link stands in the address twice, as the host's first label and in the path, and both have
  // to change.
  EXPECT_EQ(a["url"], "http://my-new.localhost:" + port + "/app/my-new/");
  EXPECT_EQ(a["app"]["name"], "New");
  EXPECT_TRUE(fs::exists(program.appsDir() + "/my-new/x.js"));
  EXPECT_TRUE(fs::exists(program.histDir("my-new") + "/chat.json"));
  // The old link is the key and the current one the value. The text is compared exactly, so the
  // one-space indent and the missing final newline count.
  EXPECT_EQ(readAll(dir.file("data/desk_aliases.json")), "{\n \"myapp\": \"my-new\"\n}");
  EXPECT_TRUE(program.waitForLog("desk: myapp is now my-new (the old link redirects)"));

  std::string target = "http://my-new.localhost:" + port + "/app/my-new/x.js?a=1";
  // The old link can be reached on its own host and on the plain address. Both must lead to the
  // same place with the path and the query kept.
  for (const std::string& host : {"myapp.localhost:" + port, "127.0.0.1:" + port}) {
    SCOPED_TRACE(host);
    auto moved = program.get("/app/myapp/x.js?a=1", host);
    EXPECT_EQ(moved.status, 302) << moved.body;
    EXPECT_EQ(moved.header("location"), target);
  }
  // Only reads are redirected. Clients commonly repeat a redirected POST as a GET, which would
  // lose the body, so this one gets a 404.
  auto r = program.request("POST", "/app/myapp/x.js", "myapp.localhost:" + port);
  auto posted = base::httpRequest(r);
  ASSERT_TRUE(posted.has_value());
  EXPECT_EQ(posted->status, 404);
  auto served = program.get("/app/my-new/x.js", "my-new.localhost:" + port);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, "1");
}

TEST(AppLinksProgram, AChangeCutOffIsMendedAtStart) {
  TempDir dir;
  Program program(dir, "{}");
  addApp(program, "a");
  // The history already lies under b while the app's folder is still a. The folder decides: the
  // change counts as not done, and the history goes back.
  writeAll(dir.file("data/desk-apps-history/b/chat.json"), "[]");
  writeAll(dir.file("data/desk_rename.json"), R"({"from":"a","to":"b"})");
  ASSERT_TRUE(program.start().has_value());
  // Its log line comes before the desk's address (the unit test reads it).
  EXPECT_TRUE(fs::exists(program.histDir("a") + "/chat.json"));
  EXPECT_FALSE(fs::exists(program.histDir("b")));
  // A journal left behind would be acted on again at the next start.
  EXPECT_FALSE(fs::exists(dir.file("data/desk_rename.json")));
}

TEST(AppLinksProgram, AChangeWithTheFolderMovedIsFinishedAtStart) {
  TempDir dir;
  Program program(dir, "{}");
  // Here the app's folder already has the new name d and only the history is still under c. The
  // change is therefore carried on and not undone.
  addApp(program, "d");
  writeAll(dir.file("data/desk-apps-history/c/chat.json"), "[]");
  writeAll(dir.file("data/desk_rename.json"), R"({"from":"c","to":"d"})");
  ASSERT_TRUE(program.start().has_value());
  EXPECT_TRUE(fs::exists(program.histDir("d") + "/chat.json"));
  EXPECT_EQ(readAll(dir.file("data/desk_aliases.json")), "{\n \"c\": \"d\"\n}");
  EXPECT_FALSE(fs::exists(dir.file("data/desk_rename.json")));
  // The alias written by the recovery works in this same run, with no second start.
  auto moved = program.get("/app/c/", "c.localhost:" + std::to_string(program.deskPort()));
  EXPECT_EQ(moved.status, 302);
}

TEST(AppLinksProgram, SpacePacksFromTheGallery) {
  fakes::FakeGallery gallery;
  gallery.put("gallery/spaces.json", R"([{"id":"study","apps":["cards"]}])");
  TempDir dir;
  Program program(dir, "{}", {{"TESSARY_GALLERY_BASE", gallery.base()}, {"TESSARY_GALLERY_KEY", gallery.publicKey()}});
  ASSERT_TRUE(program.start().has_value());
  auto w = program.post("/api/apps/space_packs", "");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(json::parse(w.body), json::parse(R"({"ok":true,"auto_apps":false,"packs":[{"id":"study","apps":["cards"]}]})"));
  // The text changes but its signature stays the old one. The second call must fetch and check
  // again: it answers with an error and no packs, and does not fall back on the list it accepted
  // before.
  gallery.changeAfterSigning("gallery/spaces.json", "[]");
  w = program.post("/api/apps/space_packs", "");
  EXPECT_EQ(json::parse(w.body),
            json::parse(R"({"ok":false,"error":"the Gallery's list of spaces is not as Vellumark signed it"})"));
}

}  // namespace
}  // namespace tessary
