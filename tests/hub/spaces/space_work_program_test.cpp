// A space's documents, tasks and notes and an app's settings against the
// real program, headless, through the desk.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/net/http_client.h"
#include "base/text/json.h"
#include "fakes/desk_program.h"
#include "test_support.h"

namespace tessary {
namespace {

using base::json;
using testing::Program;
using testing::readAll;
using testing::TempDir;
using testing::writeAll;

// Sends the body as JSON to an op under /api/apps/ and checks the HTTP status, 200 unless the
// caller names another. The refusals of the task and document ops below come with status 200 and
// an "error" field, so tests read the reply and not only the status. A reply that isn't JSON
// becomes a null json, and the caller's own checks then fail on it.
json post(const Program& p, const std::string& op, const json& body, int status = 200) {
  auto w = p.post("/api/apps/" + op, base::toJSON(body));
  EXPECT_EQ(w.status, status) << w.body;
  auto v = base::parseJSON(w.body);
  return v ? *v : json();
}

TEST(SpaceWorkProgram, TasksDocumentsAndNotes) {
  TempDir dir;
  // The Documents view lists the spaces stored in the preferences.
  writeAll(dir.file("data/desk_prefs.json"),
           R"({"desk:spaces":{"v":1,"current":"mine","spaces":[{"id":"mine","icon":"🏠","groups":[]}]},"desk:spaces:rev":1})");
  // The stored preferences hold one space, "mine", which the requests below name. "nope" isn't in
  // them, and that is what gives the 404 further down.
  Program program(dir, "{}");
  ASSERT_TRUE(program.start().has_value());

  // Tasks of the home space.
  json one = post(program, "tasks", {{"space", "mine"}, {"op", "add"}, {"title", "  ship  it\nnow "}});
  // Each run of whitespace, the newline included, becomes one space and both ends are trimmed, so
  // "  ship  it\nnow " is kept as "ship it now".
  ASSERT_EQ(one["tasks"].size(), 1u);
  EXPECT_EQ(one["tasks"][0]["id"], "t1");
  EXPECT_EQ(one["tasks"][0]["title"], "ship it now");
  EXPECT_EQ(one["tasks"][0]["state"], "open");
  EXPECT_EQ(one["tasks"][0]["by"], "person");
  // The first add had no earlier state to keep, so there is nothing to go back to, and t1 stays.
  EXPECT_EQ(post(program, "tasks", {{"space", "mine"}, {"op", "undo"}})["error"], "nothing to undo");
  post(program, "tasks", {{"space", "mine"}, {"op", "add"}, {"title", "two"}});
  // Undo exchanges the current tasks with the one state kept before them. After the second add it
  // gives one task, and a second undo brings t2 back instead of going further into the past.
  EXPECT_EQ(post(program, "tasks", {{"space", "mine"}, {"op", "undo"}})["tasks"].size(), 1u);
  json back = post(program, "tasks", {{"space", "mine"}, {"op", "undo"}});
  ASSERT_EQ(back["tasks"].size(), 2u);
  EXPECT_EQ(back["tasks"][1]["id"], "t2");
  EXPECT_EQ(post(program, "tasks", {{"space", "mine"}, {"op", "add"}, {"title", " "}})["error"], "a task needs a title");
  // An unknown space is the one refusal in this test that changes the status; the others are
  // answered with 200.
  EXPECT_EQ(post(program, "tasks", {{"space", "nope"}}, 404)["error"], "no such space");

  // Documents.
  EXPECT_EQ(post(program, "space_docs", {{"space", "mine"}, {"op", "new"}, {"path", "idea"}})["path"], "idea.md");
  // A name without an ending gets .md. As idea.md now exists, the second request for the same name
  // gets idea-2.md and the first file is left alone.
  EXPECT_EQ(post(program, "space_docs", {{"space", "mine"}, {"op", "new"}, {"path", "idea"}})["path"], "idea-2.md");
  EXPECT_EQ(readAll(dir.file("data/desk-spaces/mine/docs/idea.md")), "# idea\n\n");
  EXPECT_EQ(post(program, "space_docs", {{"space", "mine"}, {"op", "new"}, {"path", "report.pdf"}})["error"],
            "a space's documents are .md, .txt or .csv");
  // A write without a sum is accepted. The sum in its answer stands for the text "A" and is what
  // later writes send to show which version they started from.
  json a = post(program, "space_docs", {{"space", "mine"}, {"op", "write"}, {"path", "idea.md"}, {"text", "A"}});
  post(program, "space_docs", {{"space", "mine"}, {"op", "write"}, {"path", "idea.md"}, {"text", "B"}, {"sum", a["sum"]}});
  // The sum is still that of "A", but the write before this one put "B" in the file. The mismatch
  // refuses "C", sets "changed" and leaves "B" on disk.
  json stale = post(program, "space_docs",
                    {{"space", "mine"}, {"op", "write"}, {"path", "idea.md"}, {"text", "C"}, {"sum", a["sum"]}});
  EXPECT_EQ(stale["error"], "the document changed since it was opened");
  EXPECT_EQ(stale["changed"], true);
  EXPECT_EQ(readAll(dir.file("data/desk-spaces/mine/docs/idea.md")), "B");
  post(program, "space_docs", {{"space", "mine"}, {"op", "undo"}, {"path", "idea.md"}});
  json read = post(program, "space_docs", {{"space", "mine"}, {"op", "read"}, {"path", "idea.md"}});
  EXPECT_EQ(read["text"], "A");
  // Undo put "A" back, and the document still reports an earlier version to return to.
  EXPECT_EQ(read["prev"], true);
  // In the request the path is \design\v2.md: backslashes become slashes and the leading one is
  // dropped. The write also creates the document, with no "new" before it.
  EXPECT_EQ(post(program, "space_docs", {{"space", "mine"}, {"op", "write"}, {"path", "\\design\\v2.md"}, {"text", "v2"}})["path"],
            "design/v2.md");
  EXPECT_EQ(post(program, "space_docs", {{"space", "mine"}, {"op", "read"}, {"path", "a/b/c.md"}})["error"],
            "one folder at most in a document's name, e.g. design/v2.md");
  EXPECT_EQ(post(program, "space_docs", {{"space", "mine"}, {"op", "read"}, {"path", "x:y.md"}})["error"],
            "not a document name: x:y.md");

  // The Documents view lists and opens it.
  json listed = post(program, "documents", {{"op", "list"}});
  // Stays null when no item has the path, so the is_object check below fails and prints the whole
  // list.
  json found;
  for (const auto& item : listed["docs"]) {
    if (item.value("path", "") == "design/v2.md") found = item;
  }
  ASSERT_TRUE(found.is_object()) << listed.dump();
  EXPECT_EQ(found["src"], "space");
  // A space's document is listed under "space:" and the space's id. The read below hands src, app
  // and path back in the same form.
  EXPECT_EQ(found["app"], "space:mine");
  EXPECT_EQ(found["kind"], "md");
  json opened = post(program, "documents", {{"op", "read"}, {"src", "space"}, {"app", "space:mine"}, {"path", "design/v2.md"}});
  EXPECT_EQ(opened["ok"], true) << opened.dump();
  EXPECT_NE(opened.dump().find("v2"), std::string::npos);

  // Notes.
  json hidden = post(program, "notes", {{"scope", "space:mine"}, {"text", "password: hunter2hunter2"}});
  // The password line is counted in "hidden", yet the answer to the person still holds the text
  // unchanged.
  EXPECT_EQ(hidden["hidden"], 1);
  EXPECT_EQ(hidden["text"], "password: hunter2hunter2");
  struct ::stat st {};
  ASSERT_EQ(::stat(dir.file("data/desk-spaces/mine/notes.md").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode, leaving the permissions: 0600 lets only the
  // owner read and write the notes.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  post(program, "notes", {{"scope", "space:mine"}, {"text", "A"}});
  post(program, "notes", {{"scope", "space:mine"}, {"text", "B"}});
  // Notes undo is an exchange too: after "A" and then "B", the first undo gives "A" and the second
  // gives "B" again.
  EXPECT_EQ(post(program, "notes", {{"scope", "space:mine"}, {"undo", true}})["text"], "A");
  EXPECT_EQ(post(program, "notes", {{"scope", "space:mine"}, {"undo", true}})["text"], "B");
  // Saving empty text removes the file instead of leaving an empty one, and "updated" is then 0.
  json emptied = post(program, "notes", {{"scope", "space:mine"}, {"text", ""}});
  EXPECT_EQ(emptied["updated"], 0);
  EXPECT_FALSE(std::filesystem::exists(dir.file("data/desk-spaces/mine/notes.md")));
}

base::HttpResponse page(const Program& p, const std::string& id, std::vector<std::pair<std::string, std::string>> more,
                        const std::string& path = "/") {
  base::HttpRequest r;
  r.url = "http://127.0.0.1:" + std::to_string(p.deskPort()) + path;
  r.headers = {{"Host", id + ".localhost:" + std::to_string(p.deskPort())}};
  for (auto& h : more) r.headers.push_back(h);
  auto a = base::httpRequest(r);
  EXPECT_TRUE(a.has_value());
  return a ? *a : base::HttpResponse{};
}

TEST(SpaceWorkProgram, SettingsAndTheBuildButton) {
  TempDir dir;
  writeAll(dir.file("apps/notes/plugin.json"), R"({"name":"Notes"})");
  writeAll(dir.file("apps/notes/index.html"), "<h1>Notes</h1>");
  writeAll(dir.file("home/plugins/plugins/bought/plugin.json"), R"({"name":"Bought"})");
  Program program(dir, "{}");
  // plugins_repo points at the folder holding "bought", while "notes" lies in the apps folder. The
  // settings requests below turn on this difference.
  ASSERT_TRUE(program.start({{"plugins_repo", dir.file("home/plugins")}}).has_value());

  EXPECT_EQ(program.post("/api/apps/settings", R"({"id":"notes","set":{"build_button":true}})").body,
            R"({"ok":true,"settings":{"build_button":true}})");
  EXPECT_EQ(program.post("/api/apps/settings", R"({"id":"bought","set":{"discuss_data":true}})").body,
            R"({"ok":true,"settings":{"build_button":false,"discuss_data":true}})");
  // discuss_data alone was accepted for this app just above, so it is build_button that draws the
  // 400.
  auto refused = program.post("/api/apps/settings", R"({"id":"bought","set":{"discuss_data":true,"build_button":true}})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body,
            R"({"error":"bought was not made in Tessary on this computer, so Tessary does not change its code","ok":false})");

  // The app's page has its own host name, so the link back to the desk must be a full address with
  // the port of this run.
  std::string tag = "<script src=\"/tessary-build-button.js\" data-href=\"http://127.0.0.1:" +
                    std::to_string(program.deskPort()) + "/desk/#build=notes\"></script>";
  // Browsers send Sec-Fetch-Dest to say what a load is for. The tag is added for a page opened as
  // a document, but not for one in an iframe, nor for the /app/notes/ request that lacks the
  // header.
  EXPECT_NE(page(program, "notes", {{"Sec-Fetch-Dest", "document"}}).body.find(tag), std::string::npos);
  EXPECT_EQ(page(program, "notes", {{"Sec-Fetch-Dest", "iframe"}}).body.find("tessary-build-button"), std::string::npos);
  EXPECT_EQ(page(program, "notes", {}, "/app/notes/?desk_theme=dark").body.find("tessary-build-button"), std::string::npos);
  // The tag's src has no host, so the browser asks the app's own host for the script, and it must
  // be served there as well.
  auto script = page(program, "notes", {}, "/tessary-build-button.js");
  EXPECT_EQ(script.status, 200);

  // The app list reports the switch.
  auto listed = program.get("/api/plugins");
  auto list = base::parseJSON(listed.body);
  ASSERT_TRUE(list.has_value()) << listed.body;
  // Without this flag the test would pass when the list has no "notes" entry at all.
  bool seen = false;
  for (const auto& a : list->value("plugins", json::array())) {
    if (a.value("id", "") == "notes") {
      EXPECT_EQ(a.value("build_button", false), true);
      seen = true;
    }
  }
  EXPECT_TRUE(seen) << listed.body.substr(0, 400);
}

const char* kPlannedHolder = R"({"desk:spaces":{"v":1,"current":"home","spaces":[{"id":"home","name":"Home",
  "groups":[{"id":"g1","name":"Kitchen","ids":[]}],
  "canvas":{"holders":[{"id":"h1","gid":"g1","name":"Recipes","purpose":"what to cook"}]}}]},
  "desk:spaces:rev":4})";

TEST(SpaceWorkProgram, ABuildFromAHolderLeavesADoneTask) {
  TempDir dir;
  // The inner braces build arrays of one object each: {"runs":[{"steps":[{"text":"Made it."}]}]}.
  json scenario = {{"runs", {{{"steps", {{{"text", "Made it."}}}}}}}};
  writeAll(dir.file("scenario.json"), base::toJSON(scenario));
  writeAll(dir.file("data/desk_prefs.json"), kPlannedHolder);
  Program program(dir, dir.file("scenario.json"));
  ASSERT_TRUE(program.start().has_value());
  // The holder is given as space id and holder id, "home/h1", matching the preferences stored
  // above.
  auto built = testing::ask(program, {{"prompt", "a recipes app"}, {"name", "Recipes"}, {"holder", "home/h1"}});
  ASSERT_EQ(built.status, 200) << built.body;
  json tasks = post(program, "tasks", {{"space", "home"}});
  ASSERT_EQ(tasks["tasks"].size(), 1u) << tasks.dump();
  EXPECT_EQ(tasks["tasks"][0]["title"], "Build Recipes");
  EXPECT_EQ(tasks["tasks"][0]["state"], "done");
  EXPECT_EQ(tasks["tasks"][0]["by"], "tessary");
  // The part is the id of the app that was built, not the holder's h1, so the done task points at
  // the app.
  EXPECT_EQ(tasks["tasks"][0]["part"], built.appID);
}

}  // namespace
}  // namespace tessary
