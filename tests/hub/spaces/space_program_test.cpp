// The spaces against the real program, headless: Undo of a space through
// the desk, and holders that builds through the build ask claim (and give
// back when the new app's folder is gone at the end).
#include <filesystem>
#include <functional>
#include <future>

#include <gtest/gtest.h>

#include "base/sys/process.h"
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

// Posting an empty object changes nothing and is answered with the stored preferences; the same
// route saves when the body has a "set". The status is checked with EXPECT because a gtest ASSERT
// cannot be used in a function that returns a value.
json prefsOf(const Program& p) {
  auto w = p.post("/api/apps/prefs", "{}");
  EXPECT_EQ(w.status, 200) << w.body;
  return json::parse(w.body)["prefs"];
}

// The result is a copy, and JSON null when no space has the id, so a caller can test for a deleted
// space with is_null. The preferences passed in must already hold "desk:spaces" with its "spaces"
// list: the lookup is on a const value and cannot add a missing key.
json spaceIn(const json& prefs, const std::string& id) {
  for (const auto& s : prefs["desk:spaces"]["spaces"]) {
    if (s.value("id", "") == id) return s;
  }
  return nullptr;
}

// Starts without stored preferences, so the refusals come first and the version file is written
// only afterwards, while the program runs: Undo has to look in the folder at the time it is asked.
TEST(SpaceProgram, UndoThroughTheDesk) {
  TempDir dir;
  Program program(dir, "{}");
  ASSERT_TRUE(program.start().has_value());
  struct Case {
    std::string body;
    int status;
    // Null where only the status counts, as for the body whose pad alone is 10,001 characters.
    const char* answer;
  } cases[] = {
      {R"({"space":"mine"})", 200, R"({"error":"nothing to undo","ok":false})"},
      {R"({"space":"Demo"})", 200, R"({"error":"nothing to undo","ok":false})"},
      {R"({"space":"mine","pad":")" + std::string(10'001, 'x') + "\"}", 400, nullptr},
  };
  for (const auto& c : cases) {
    // Cut to 40 characters, so that a failure in the long case does not print its whole pad.
    SCOPED_TRACE(c.body.substr(0, 40));
    auto w = program.post("/api/apps/space_undo", c.body);
    EXPECT_EQ(w.status, c.status) << w.body;
    if (c.answer) {
      EXPECT_EQ(w.body, c.answer);
    }
  }

  // A space no longer listed comes back from its one version.
  writeAll(dir.file("data/desk-spaces/demo/versions/20261101T080000.000.json"),
           R"({"id":"demo","name":"Demo","icon":"🧪","groups":[]})");
  // The only version is used up by this Undo, hence 0 left. The space was in no list before, so
  // Undo has to add it and not just replace an entry.
  auto w = program.post("/api/apps/space_undo", R"({"space":"demo"})");
  EXPECT_EQ(w.body, R"({"left":0,"ok":true})");
  json prefs = prefsOf(program);
  EXPECT_EQ(spaceIn(prefs, "demo")["name"], "Demo");
  EXPECT_EQ(prefs["desk:spaces:rev"], 1);
  // Asked again, there is nothing: the first Undo took the one version and left none of its own to
  // go back to.
  EXPECT_EQ(program.post("/api/apps/space_undo", R"({"space":"demo"})").body,
            R"({"error":"nothing to undo","ok":false})");
}

// One space with a planned app. In "pos" and "links" a holder is written as "h:" and its id, a
// group as "g:" and its id, so h:h1 is the holder h1 placed at 40,60 and linked to the group g1.
// The holder's own "gid" names the group that the built app joins. Stored before the program
// starts.
const char* kPlanned = R"({"desk:spaces":{"v":1,"current":"home","spaces":[{"id":"home","name":"Home",
  "groups":[{"id":"g1","name":"Kitchen","ids":[]}],
  "canvas":{"pos":{"h:h1":{"x":40,"y":60}},"links":[{"id":"l1","from":"h:h1","to":"g:g1","label":""}],
            "holders":[{"id":"h1","gid":"g1","gname":"Kitchen","name":"Recipes","purpose":"what to cook"}]}}]},
  "desk:spaces:rev":4})";

// The first build keeps its app and the second loses it, both from the same holder. Between them
// Undo restores the holder, so the second claim starts from the same plan as the first.
TEST(SpaceProgram, ABuildFromAHolderTakesItsPlaceAndAnAbandonedOneGivesItBack) {
  TempDir dir;
  // The depth of the braces decides the shape: a list of pairs that start with a string becomes an
  // object, and one more pair of braces around it makes an array holding that object. The runs are
  // used in order, one for each ask.
  json scenario = {{"log", dir.file("agent.jsonl")},
                   {"runs",
                    {{{"steps", {{{"text", "Made it."}}}}},
                     // The second build's app folder is gone when it ends.
                     {{"steps", {{{"shell", "rm -rf '" + dir.file("apps/recipes-two") + "'"}}, {{"text", "Gone."}}}}}}}};
  writeAll(dir.file("scenario.json"), base::toJSON(scenario));
  writeAll(dir.file("data/desk_prefs.json"), kPlanned);
  Program program(dir, dir.file("scenario.json"));
  ASSERT_TRUE(program.start().has_value());

  // The holder is given as the space's id, a slash and the holder's id.
  auto first = testing::ask(program, {{"prompt", "a recipes app"}, {"name", "Recipes"}, {"holder", "home/h1"}});
  ASSERT_EQ(first.status, 200) << first.body;
  std::string id = first.appID;
  ASSERT_FALSE(id.empty());
  json home = spaceIn(prefsOf(program), "home");
  // The app takes over every place of the holder: its id joins the group's ids, the key h:h1 in
  // "pos" becomes the app's id with 40,60 unchanged, the link now starts at the app, and the list
  // of holders is empty.
  EXPECT_EQ(home["groups"][0]["ids"], json::array({id}));
  EXPECT_EQ(base::toJSON(home["canvas"]["pos"]), R"({")" + id + R"(":{"x":40,"y":60}})");
  EXPECT_EQ(home["canvas"]["links"][0]["from"], id);
  EXPECT_EQ(home["canvas"]["holders"], json::array());
  // The claim kept exactly one version of the space, which is the one the Undo below uses up.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.file("data/desk-spaces/home/versions")),
                          std::filesystem::directory_iterator()),
            1);

  // Undo brings the holder back; a build whose folder is gone at its end
  // leaves the space as it was before its claim.
  EXPECT_EQ(program.post("/api/apps/space_undo", R"({"space":"home"})").body, R"({"left":0,"ok":true})");
  // Taken from the program after the Undo and not from kPlanned, so the comparison at the end is
  // between two values read in the same way.
  json planned = spaceIn(prefsOf(program), "home");
  ASSERT_EQ(planned["canvas"]["holders"].size(), 1u);
  auto second = testing::ask(program, {{"prompt", "recipes again"}, {"name", "Recipes two"}, {"holder", "home/h1"}});
  ASSERT_EQ(second.status, 200) << second.body;
  // The scenario's shell step names the folder recipes-two in advance. With another id it would
  // delete nothing, and the build would end with its app in place.
  ASSERT_EQ(second.appID, "recipes-two");
  EXPECT_FALSE(std::filesystem::exists(program.appsDir() + "/" + second.appID));
  // The ask is answered with 200 although the folder is gone, so its status does not tell whether
  // the claim was given back. The log line does, and the preferences are read only after it.
  ASSERT_TRUE(program.waitForLog("desk: space home is back as it was before the build"));
  json after = spaceIn(prefsOf(program), "home");
  EXPECT_EQ(after, planned);
}


// What the person does to the space while such a build runs stays: only
// the claim is given back, and a space deleted meanwhile stays deleted.
TEST(SpaceProgram, AGivenBackHolderKeepsWhatThePersonDidMeanwhile) {
  TempDir dir;
  // One build in step with the test: it creates the file started1 to say that it runs, waits for
  // go1, then deletes its app's folder. The app given here must be the id made from the ask's
  // name, as lost-one from "Lost one", or the wrong folder is deleted.
  auto run = [&](const std::string& n, const std::string& app) {
    return json{{"steps",
                 {{{"shell", "touch '" + dir.file("started" + n) + "'"}},
                  {{"wait_file", dir.file("go" + n)}, {"timeout", 60}},
                  {{"shell", "rm -rf '" + dir.file("apps/" + app) + "'"}},
                  {{"text", "Gone."}}}}};
  };
  json scenario = {{"log", dir.file("agent.jsonl")}, {"runs", {run("1", "lost-one"), run("2", "lost-two")}}};
  writeAll(dir.file("scenario.json"), base::toJSON(scenario));
  writeAll(dir.file("data/desk_prefs.json"), kPlanned);
  Program program(dir, dir.file("scenario.json"));
  ASSERT_TRUE(program.start().has_value());
  auto waitFor = [](const std::string& path) {
    return testing::waitUntil([&] { return std::filesystem::exists(path); });
  };
  // The desk page's save: the whole spaces value on the revision it read.
  auto save = [&](const std::function<void(json&)>& change) {
    // Read anew for each save, so the value sent holds whatever the build has stored by then and
    // the revision matches it. An older copy would test a conflict of saves instead.
    json prefs = prefsOf(program);
    json value = prefs["desk:spaces"];
    change(value);
    json body{{"set", {{"desk:spaces", value}}}, {"base", {{"desk:spaces", prefs["desk:spaces:rev"]}}}};
    auto w = program.post("/api/apps/prefs", base::toJSON(body));
    EXPECT_EQ(json::parse(w.body).value("ok", false), true) << w.body;
  };

  // The ask returns only when the build ends, and the build waits for a file that this test
  // writes, so it needs a thread of its own. Without launch::async the call may be put off until
  // get(), and started1 would never appear.
  auto first = std::async(std::launch::async, [&] {
    return testing::ask(program, {{"prompt", "recipes"}, {"name", "Lost one"}, {"holder", "home/h1"}});
  });
  ASSERT_TRUE(waitFor(dir.file("started1")));
  // The name and the notes are not part of the claim. Putting back the whole version kept at the
  // claim would lose both, so their survival shows that only the claim's own changes are reversed.
  save([](json& v) {
    v["spaces"][0]["name"] = "Home, renamed";
    v["spaces"][0]["canvas"]["notes"] = json::array({{{"id", "n1"}, {"x", 1}, {"y", 2}, {"text", "mine"}}});
  });
  // Written only after the save was answered, so the change surely falls within the build.
  writeAll(dir.file("go1"), "");
  ASSERT_EQ(first.get().status, 200);
  ASSERT_TRUE(program.waitForLog("desk: space home is back as it was before the build"));
  json home = spaceIn(prefsOf(program), "home");
  EXPECT_EQ(home["name"], "Home, renamed");
  EXPECT_EQ(home["canvas"]["notes"].size(), 1u) << home;
  // The holder's side is back as in kPlanned: h1 is listed, the group is empty, and the position
  // and the link are under h:h1 again.
  ASSERT_EQ(home["canvas"]["holders"].size(), 1u) << home;
  EXPECT_EQ(home["canvas"]["holders"][0]["id"], "h1");
  EXPECT_EQ(home["groups"][0]["ids"], json::array());
  EXPECT_EQ(base::toJSON(home["canvas"]["pos"]), R"({"h:h1":{"x":40,"y":60}})");
  EXPECT_EQ(home["canvas"]["links"][0]["from"], "h:h1");

  auto second = std::async(std::launch::async, [&] {
    return testing::ask(program, {{"prompt", "recipes"}, {"name", "Lost two"}, {"holder", "home/h1"}});
  });
  ASSERT_TRUE(waitFor(dir.file("started2")));
  // Saving an empty list is how the space is deleted here.
  save([](json& v) { v["spaces"] = json::array(); });
  writeAll(dir.file("go2"), "");
  ASSERT_EQ(second.get().status, 200);
  // This sentence differs from the one logged for the first build, so that earlier line cannot
  // satisfy the wait.
  ASSERT_TRUE(program.waitForLog("desk: space home was deleted during the build: nothing to give back"));
  EXPECT_TRUE(spaceIn(prefsOf(program), "home").is_null());
}

// The cases run in order and build on each other: the status at the end needs the space my-project
// that the open before it made. The check of p/new answers that the folder does not exist, and a
// check is no refusal for that.
TEST(SpaceProgram, FolderSpacesThroughTheDesk) {
  TempDir dir;
  // The data folder one level down, so that its parent is not the home folder.
  Program program(dir, "{}", {{"CORVANE_DATA", dir.file("tessary/data")}});
  ASSERT_TRUE(program.start().has_value());
  struct Case {
    std::string body;
    // Empty for the status case, whose longer answer is written out in the loop.
    std::string answer;
  } cases[] = {
      {R"({"op":"check","dir":"~"})", R"({"error":"not your whole home folder: choose a folder inside it","ok":false})"},
      {R"({"OP":"check","Dir":"projects/x"})", R"({"error":"a full path to a folder, please: projects/x","ok":false})"},
      {R"({"op":"check","dir":")" + dir.file("tessary") + R"("})",
       R"({"error":"not inside Tessary's own files, or holding them: )" + dir.file("tessary/data") + R"(","ok":false})"},
      {R"({"op":"check","dir":")" + dir.file("p/new") + R"("})",
       R"({"dir":")" + dir.file("p/new") + R"(","exists":false,"git":false,"ok":true})"},
      {R"({"op":"sig"})", R"({"ok":true,"sig":"e3b0c44298fc1c14"})"},
      {R"({"op":"open","dir":")" + dir.file("p/My Project") + R"("})",
       R"({"clashes":null,"ok":true,"space":"my-project"})"},
      {R"({"op":"status","space":"my-project"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The route is chosen by the word "status" anywhere in the body, so a new case with that word
    // in a path would go to folder_git too.
    std::string route = c.body.find("status") != std::string::npos ? "/api/apps/folder_git" : "/api/apps/folders";
    auto w = program.post(route, c.body);
    EXPECT_EQ(w.status, 200) << w.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(w.body, c.answer);
    } else {
      EXPECT_EQ(w.body, R"({"ok":true,"status":{"git":false,"branch":"","ahead":0,"behind":0,"changes":[],)"
                        R"("conflicts":[],"merging":false,"remote":false}})");
    }
  }
  // The id is made from the folder's name, "My Project" giving my-project, while the name shown
  // stays as the folder has it.
  json mine = spaceIn(prefsOf(program), "my-project");
  EXPECT_EQ(mine["kind"], "own");
  EXPECT_EQ(mine["name"], "My Project");
  EXPECT_EQ(program.post("/api/apps/to_folder", R"({"id":"nope","space":"my-project"})").body,
            R"({"error":"no app \"nope\"","ok":false})");
}

// A copy or a move into a folder space sent again with its key (its answer
// lost) is the app it put there: no second copy, no refusal of the move.
TEST(SpaceProgram, ACopyOrMoveIntoAFolderSentAgainWithItsKeyIsDoneOnce) {
  TempDir dir;
  for (const char* app : {"notes", "diary"}) {
    writeAll(dir.file(std::string("apps/") + app + "/plugin.json"),
             R"({"name":"App","entry":"index.html","version":1})");
    writeAll(dir.file(std::string("apps/") + app + "/index.html"), "<p>app</p>");
  }
  Program program(dir, "{}");
  ASSERT_TRUE(program.start().has_value());
  auto opened = json::parse(
      program.post("/api/apps/folders", R"({"op":"open","dir":")" + dir.file("p/Yard") + R"("})").body);
  ASSERT_EQ(opened["space"], "yard") << opened;
  auto put = [&](const std::string& body) {
    return json::parse(program.post("/api/apps/to_folder", body).body);
  };
  json copy = put(R"({"id":"notes","space":"yard","key":"k1"})");
  ASSERT_EQ(copy["ok"], true) << copy;
  std::string id = copy["app"]["id"];
  // The same key gives the first copy's id again; a new key is a new request and makes a second
  // copy.
  EXPECT_EQ(put(R"({"id":"notes","space":"yard","key":"k1"})")["app"]["id"], id);
  EXPECT_NE(put(R"({"id":"notes","space":"yard","key":"k2"})")["app"]["id"], id) << "another press";
  json moved = put(R"({"id":"diary","space":"yard","move":true,"key":"k3"})");
  ASSERT_EQ(moved["ok"], true) << moved;
  EXPECT_EQ(put(R"({"id":"diary","space":"yard","move":true,"key":"k3"})")["app"]["id"], "diary");
  // Without the key the same move is no repeat but a new request, and it is refused because the
  // app is there already. "App" is the name in the manifest, not the id.
  EXPECT_EQ(put(R"({"id":"diary","space":"yard","move":true})")["error"], "App is in that folder already");
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.file("p/Yard/apps"))) ++n;
  // Five requests were accepted and one refused, yet there are three folders: the copies for k1
  // and k2, and the moved diary. The repeats of k1 and k3 added none.
  EXPECT_EQ(n, 3u) << "two copies of notes and diary";
  EXPECT_EQ(put(R"({"id":"notes","space":"yard","key":")" + std::string(101, 'k') + R"("})")["error"],
            "the key is too long");
}

TEST(SpaceProgram, AComponentLibraryClonedFromItsRepository) {
  TempDir dir;
  Program program(dir, "{}", {{"CORVANE_DATA", dir.file("tessary/data")}});
  ASSERT_TRUE(program.start().has_value());
  base::RunOptions o;
  // A bare repository without a commit, so the tessary-library.json found after cloning cannot
  // come from it: the program adds that file itself.
  o.spawn.argv = {"git", "init", "-q", "--bare", "-b", "main", dir.file("parts.git")};
  o.timeout = std::chrono::seconds(60);
  auto made = base::runProcess(o);
  ASSERT_TRUE(made && made->exitCode == 0);

  // The "~" stands for the test's folder, so the clone is looked for in libs/parts below it. The
  // relative libs/x at the end is refused.
  auto w = program.post("/api/apps/folder_git",
                        R"({"op":"clone_lib","url":"file://)" + dir.file("parts.git") + R"(","dir":"~/libs/parts"})");
  ASSERT_EQ(w.status, 200);
  json got = json::parse(w.body);
  ASSERT_EQ(got["ok"], true) << w.body;
  std::string lib = got["lib"];
  EXPECT_TRUE(std::filesystem::exists(dir.file("libs/parts/tessary-library.json")));
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("libs/parts/.git")));

  // The library is named by the id from the clone's answer, not by its path.
  w = program.post("/api/apps/folder_git", R"({"op":"status","lib":")" + lib + R"("})");
  got = json::parse(w.body);
  EXPECT_EQ(got["status"]["git"], true) << w.body;
  EXPECT_EQ(program.post("/api/apps/folder_git", R"({"op":"status","lib":"nolib"})").body,
            R"({"error":"no such library","ok":false})");
  EXPECT_EQ(program.post("/api/apps/folder_git", R"({"op":"clone_lib","url":"file://x","dir":"libs/x"})").body,
            R"({"error":"the whole path of a new folder for it","ok":false})");
}

// The space's Undo of a site whose build runs (from a tab that did not see
// it start) is refused as the app's own Undo is: the files stay as the
// agent wrote them, and the version the build kept stays for its Undo.
TEST(SpaceProgram, UndoOfASiteWaitsForItsBuild) {
  TempDir dir;
  const std::string page = "<p>tagged</p>";
  // The text comes after the write and before the wait, so once the test has seen "Working on it."
  // the new page is on disk and the build is still running.
  json scenario = {{"log", dir.file("agent.jsonl")},
                   {"steps",
                    {{{"tool", "write_file"}, {"input", {{"path", "index.html"}, {"content", page}}}},
                     {{"text", "Working on it."}},
                     {{"wait_file", dir.file("go")}, {"timeout", 60}},
                     {{"text", "Done."}}}}};
  writeAll(dir.file("scenario.json"), base::toJSON(scenario));
  // The space's "site" is the id of the app notes, which is why Undo of the space web concerns
  // that app's files and versions.
  writeAll(dir.file("data/desk_prefs.json"),
           R"({"desk:spaces":{"v":1,"current":"web","spaces":[{"id":"web","name":"Web","site":"notes","groups":[]}]},"desk:spaces:rev":1})");
  writeAll(dir.file("apps/notes/plugin.json"), R"({"name":"Notes","entry":"index.html","version":1})");
  writeAll(dir.file("apps/notes/index.html"), "<p>notes</p>");
  Program program(dir, dir.file("scenario.json"));
  ASSERT_TRUE(program.start().has_value());

  testing::AskStream a(program, {{"id", "notes"}, {"prompt", "add tags"}});
  ASSERT_TRUE(a.waitFor("Working on it."));
  // Lists the folders of the app's kept versions. The order of a directory listing is not fixed,
  // but with the one entry asserted below the lists can be compared directly.
  auto kept = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(program.histDir("notes")))
      if (e.is_directory()) names.push_back(e.path().filename().string());
    return names;
  };
  auto before = kept();
  ASSERT_EQ(before.size(), 1u);
  // The refusal must come before anything is touched: the page and the list of versions are
  // compared right after it, while the build still waits for the file go.
  EXPECT_EQ(program.post("/api/apps/space_undo", R"({"space":"web"})").body,
            R"({"error":"a build is changing this app right now; go back to a version when the build is done","ok":false})");
  EXPECT_EQ(readAll(program.appsDir() + "/notes/index.html"), page);
  EXPECT_EQ(kept(), before);
  writeAll(dir.file("go"), "");
  // The build has to be over before the next Undo, or that would be refused as well.
  EXPECT_EQ(a.finish().status, 200);
  // Done, the Undo goes back to the version the build kept.
  EXPECT_EQ(program.post("/api/apps/space_undo", R"({"space":"web"})").body, R"({"left":0,"ok":true,"site":true})");
  EXPECT_EQ(readAll(program.appsDir() + "/notes/index.html"), "<p>notes</p>");
}

}  // namespace
}  // namespace tessary
