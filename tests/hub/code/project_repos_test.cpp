// Further repositories of a space through the project op: adding, ids,
// limits, removing, "@<id>/" paths and the merged status.
#include <string>

#include <gtest/gtest.h>

#include "hub/code/code_repos.h"
#include "project_fixture.h"

namespace tessary::code {
namespace {

using tessary::testing::LogCapture;

// Space "mine" has one folder of this computer as its first repository, and the tests add further
// ones through the op. Neither "set" nor "add_repo" needs the folder to exist, so most paths here
// are made up; only the merged status works on real repositories.
class ProjectRepos : public ::testing::Test {
 protected:
  void SetUp() override {
    d_.ok({{"op", "set"}, {"space", "mine"}, {"project", {{"path", tmp_.path() + "/first"}}}});
  }
  json add(const std::string& name, const json& project) {
    return d_.ok({{"op", "add_repo"}, {"space", "mine"}, {"name", name}, {"project", project}});
  }
  std::string refusedAdd(const std::string& name, const json& project) {
    return d_.refused({{"op", "add_repo"}, {"space", "mine"}, {"name", name}, {"project", project}});
  }
  ProjectDesk d_;
  TempDir tmp_;
};

TEST_F(ProjectRepos, IdsNamesAndLimits) {
  auto& log = LogCapture::get();
  log.take();
  // The name is trimmed and keeps its case. The id is made from it in lower case with "_" for the
  // space and the dot: "My Web.App" gives my_web_app.
  auto got = add("  My Web.App  ", {{"path", "/srv/web"}});
  EXPECT_EQ(got["repo"], json({{"id", "my_web_app"}, {"name", "My Web.App"}, {"path", "/srv/web"}, {"commands", json::array()}}));
  EXPECT_TRUE(log.contains("desk: space mine works on another repository too: my_web_app (this computer:/srv/web)"))
     ;
  // The order matters, since an id depends on those already taken. Without a name the last folder
  // name is used: api, then api-2 for the same path on another machine, then api-3. "***" has
  // nothing usable and becomes "repo"; 41 letters are too long for an id, so that one falls back
  // to "repo" as well and gets -2.
  struct Case {
    const char* name;
    json project;
    const char* id;
  } cases[] = {
      {"", {{"path", "/srv/code/api/"}}, "api"},
      {"", {{"machine", "box"}, {"path", "/srv/code/api"}}, "api-2"},
      {"", {{"path", "/other/api"}}, "api-3"},
      {"***", {{"path", "/srv/stars"}}, "repo"},
      {"", {{"path", "/srv/" + std::string(41, 'l')}}, "repo-2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(add(c.name, c.project)["repo"]["id"], c.id);
  }
  // A name of more than 60 bytes is cut, and the id made from the cut name.
  auto longName = add(std::string(57, 'n') + " é tail", {{"path", "/srv/long"}})["repo"];
  EXPECT_EQ(longName["name"], std::string(57, 'n') + " \xC3\xA9");
  EXPECT_EQ(longName["id"], "repo-3");

  // The first folder itself, with a trailing "/"; on another machine it is
  // another folder.
  EXPECT_EQ(refusedAdd("", {{"path", tmp_.path() + "/first/"}}), "that is the space's first code folder already");
  EXPECT_EQ(add("", {{"machine", "box"}, {"path", tmp_.path() + "/first"}})["repo"]["id"], "first");
  // The same folder twice gives the first entry back, written once.
  auto again = add("Other name", {{"path", "/srv/web/"}});
  EXPECT_EQ(again["repo"]["id"], "my_web_app");
  // One first add, five cases, the long name and "first" make eight; the repeated folder added
  // none, in spite of its other name and trailing "/".
  EXPECT_EQ(readCodeRepos("mine").size(), 8u);
  EXPECT_EQ(refusedAdd("", {{"path", "relative"}}), "on this computer, the folder's whole path");
  EXPECT_EQ(d_.refused({{"op", "add_repo"}, {"space", "mine"}}), "no project");

  // Fills up to 20 further repositories, which with the first folder makes the 21 of the message.
  for (int i = static_cast<int>(readCodeRepos("mine").size()); i < 20; i++) add("", {{"path", "/srv/n" + std::to_string(i)}});
  EXPECT_EQ(refusedAdd("", {{"path", "/srv/twenty-first"}}), "a space keeps at most 21 repositories");
  // A folder already listed is looked for before the limit is checked, so adding it again still
  // works in a full space.
  EXPECT_EQ(add("", {{"path", "/srv/web"}})["repo"]["id"], "my_web_app");

  auto listed = d_.ok({{"op", "get"}, {"space", "mine"}})["repos"];
  // The first folder is not in this list, and the others keep the order in which they were added.
  ASSERT_EQ(listed.size(), 20u);
  EXPECT_EQ(listed[0]["id"], "my_web_app");
}

// The settings file carries the id in its name. Left behind, it would be picked up by a later
// repository that gets the id "api" again.
TEST_F(ProjectRepos, RemoveDeletesTheSettingsFile) {
  add("", {{"path", "/srv/code/api"}});
  std::string settings = d_.spaceFile("mine", "codemap-api.json");
  put(settings, "{}");
  EXPECT_EQ(d_.ok({{"op", "remove_repo"}, {"space", "mine"}, {"repo", "api"}})["repos"], json::array());
  EXPECT_FALSE(fs::exists(settings));
  // The list is written back empty; the file itself stays.
  EXPECT_EQ(readAll(d_.spaceFile("mine", "code-repos.json")), "[]");
  EXPECT_EQ(d_.refused({{"op", "remove_repo"}, {"space", "mine"}, {"repo", "api"}}), "no such repository in this space");
  EXPECT_EQ(d_.refused({{"op", "remove_repo"}, {"space", "mine"}}), "no such repository in this space");
}

// A leading "@<id>" picks a further repository and the rest is the path inside it. A path without
// it belongs to the first folder, whose id is empty.
TEST_F(ProjectRepos, PathsIntoARepository) {
  add("", {{"path", "/srv/code/api"}});
  CodeProject first;
  ASSERT_TRUE(readCodeProj("mine", first));
  struct Case {
    const char* path;
    const char* inside;
    const char* repo;
  } cases[] = {
      {"@api/src/main.py", "src/main.py", "api"},
      {"@api", "", "api"},
      {"@api/", "", "api"},
      {"src/main.py", "src/main.py", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = repoOf("mine", c.path, first);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->first, c.inside);
    EXPECT_EQ(got->second.id, c.repo);
  }
  EXPECT_EQ(repoOf("mine", "@nope/x", first).error().message(), "no such repository in this space: nope");
  // An empty id after "@" is refused and not taken for the first folder, though that one's id is
  // empty too.
  EXPECT_EQ(repoOf("mine", "@/x", first).error().message(), "no such repository in this space: ");
  // Even the unknown op "bogus" gets this answer, so the repository is looked up before the op is
  // chosen.
  for (const char* op : {"file", "diff", "status", "push", "map", "bogus"}) {
    SCOPED_TRACE(op);
    EXPECT_EQ(d_.refused({{"op", op}, {"space", "mine"}, {"file", "@nosuch/x"}}),
              "no such repository in this space: nosuch");
  }
  // A run has no file to carry the prefix, so it names the repository in "repo".
  EXPECT_EQ(d_.refused({{"op", "run"}, {"space", "mine"}, {"repo", "nosuch"}, {"name", "Build"}}),
            "no such repository in this space: nosuch");
}

TEST_F(ProjectRepos, EachRepoLeadsEveryLineWithTheName) {
  CodeProject first;
  ASSERT_TRUE(readCodeProj("mine", first));
  // Returns the text for one repository and a flag. The flag is true for the first folder only,
  // and "quiet" gives nothing but blanks.
  auto step = [](const CodeProject& p) -> std::pair<std::string, bool> {
    if (p.id == "quiet") return {"  ", false};
    return {" did " + p.path + "\n", p.id.empty()};
  };
  auto [alone, any] = eachRepo("mine", step, first);
  // The step's text is trimmed before the name goes in front, and the name is the last part of the
  // path.
  EXPECT_EQ(alone, "first: did " + tmp_.path() + "/first");
  EXPECT_TRUE(any);
  add("Quiet", {{"path", "/srv/q"}});
  add("", {{"path", "/srv/web/"}});
  auto [all, some] = eachRepo("mine", step, first);
  // Blank text leaves no line, so Quiet is missing here. The path keeps its trailing "/" as added,
  // while the name made from it has none.
  EXPECT_EQ(all, "first: did " + tmp_.path() + "/first\nweb: did /srv/web/");
  // One true flag is enough for the whole, whatever the other repositories return.
  EXPECT_TRUE(some);
}

TEST_F(ProjectRepos, MergedStatus) {
  std::string first = tmp_.path() + "/first", web = tmp_.path() + "/web", plain = tmp_.path() + "/plain";
  for (const auto& dir : {first, web}) {
    put(dir + "/a.txt", "one\n");
    run(dir, "git init -q -b main && git add -A && git commit -qm one");
  }
  // Never made a repository, to show that one bad folder doesn't fail the status of the others.
  fs::create_directories(plain);
  // Alone, the first folder's status has no "repos".
  auto alone = d_.ok({{"op", "status"}, {"space", "mine"}})["status"];
  EXPECT_FALSE(alone.contains("repos")) << alone;
  put(first + "/a.txt", "one\ntwo\n");
  put(web + "/new.txt", "x\n");
  // Emptying the one-line file gives 0 added and 1 deleted, while the line appended in the first
  // folder gives 1 and 0.
  put(web + "/a.txt", "");
  add("My Web.App", {{"path", web}});
  add("", {{"path", plain}});
  auto st = d_.ok({{"op", "status"}, {"space", "mine"}})["status"];
  EXPECT_EQ(st["branch"], "main");
  ASSERT_EQ(st["changes"].size(), 3u) << st;
  // The state is git's two-column form: a blank for the index, then M for a change in the work
  // tree. Files of the first folder have no prefix, those of the others start with "@<id>/".
  EXPECT_EQ(st["changes"][0], json({{"file", "a.txt"}, {"state", " M"}, {"add", 1}, {"del", 0}}));
  EXPECT_EQ(st["changes"][1], json({{"file", "@my_web_app/a.txt"}, {"state", " M"}, {"add", 0}, {"del", 1}}));
  EXPECT_EQ(st["changes"][2]["file"], "@my_web_app/new.txt");
  ASSERT_EQ(st["repos"].size(), 3u);
  // In "repos" the changes are a count, not a list, and the first folder is there too, with its
  // empty id.
  EXPECT_EQ(base::toJSON(st["repos"][0]), R"({"branch":"main","changes":1,"git":true,"id":"","name":"first"})");
  EXPECT_EQ(st["repos"][1]["name"], "My Web.App");
  EXPECT_EQ(st["repos"][1]["changes"], 2);
  EXPECT_EQ(st["repos"][2]["git"], false);
  // Git's own message is kept in the entry of that folder.
  EXPECT_NE(st["repos"][2]["error"].get<std::string>().find("not a git repository"), std::string::npos);
}

}  // namespace
}  // namespace tessary::code
