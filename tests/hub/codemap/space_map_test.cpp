// The merged map of a space: prefixed parts, links between repositories,
// and the whole-word and own-name rules behind them.
#include "hub/codemap/space_map.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tessary::codemap {
namespace {

// Every path and id of a main part gets the prefix, in the children too, so that parts of two
// repositories with equal folder names stay apart. "src/a.py" shows that a file outside the part's
// own folder is prefixed as well.
TEST(SpaceMap, PrefixesOneRepositorysMap) {
  CodeMap m;
  CodeNode core{.id = "lib/core", .files = {"src/a.py"}, .tests = {"tests/t.py"}, .uses = {"lib/util"}, .by = {"app"}};
  core.children.push_back(CodeNode{.id = "lib/core/x", .files = {"lib/core/x/b.py"}, .uses = {"lib/util"}});
  m.modules.push_back(core);
  m.later.push_back(CodeNode{.id = "later/one", .files = {"keep.py"}, .uses = {"keep"}});
  prefixMap(m, "api");
  const CodeNode& n = m.modules[0];
  EXPECT_EQ(n.id, "@api/lib/core");
  EXPECT_EQ(n.files, std::vector<std::string>{"@api/src/a.py"});
  EXPECT_EQ(n.tests, std::vector<std::string>{"@api/tests/t.py"});
  EXPECT_EQ(n.uses, std::vector<std::string>{"@api/lib/util"});
  EXPECT_EQ(n.by, std::vector<std::string>{"@api/app"});
  EXPECT_EQ(n.repo, "api");
  EXPECT_EQ(n.children[0].id, "@api/lib/core/x");
  EXPECT_EQ(n.children[0].files, std::vector<std::string>{"@api/lib/core/x/b.py"});
  EXPECT_EQ(n.children[0].repo, "");
  // A later part gets a new id and its repo, but its files and uses stay as they were.
  EXPECT_EQ(m.later[0].id, "@api/later/one");
  EXPECT_EQ(m.later[0].repo, "api");
  EXPECT_EQ(m.later[0].files, std::vector<std::string>{"keep.py"});
  EXPECT_EQ(m.later[0].uses, std::vector<std::string>{"keep"});
}

// The character on each side of a hit decides: letters, "-" and "_" continue a word, so "web-2"
// does not name web, while ".", "/" and quotes end it. With own set, the text states the name for
// itself, so one whole-word hit is not enough: "apiapi api" has just one and fails, while a second
// one, as in "api==1.0", makes it a mention.
TEST(SpaceMap, WholeWordMentions) {
  struct Case {
    const char* text;
    const char* word;
    bool own;
    bool mentioned;
  } cases[] = {
      {"webapp", "web", false, false},
      {"web.git", "web", false, true},
      {"@org/web", "web", false, true},
      {"web/1.0", "web", false, true},
      {"web-2", "web", false, false},
      {"web_x", "web", false, false},
      {"xweb web", "web", false, true},
      {"web", "web", false, true},
      {"", "web", false, false},
      {"web", "", false, false},
      {"\"name\": \"api\"", "api", true, false},
      {"\"name\": \"api\"\napi==1.0", "api", true, true},
      {"apiapi api", "api", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.word);
    EXPECT_EQ(mentionsWord(c.text, c.word, c.own), c.mentioned);
  }
}

// The dependency text joins files, each under a "#> name" line. A scoped package answers to its
// full name and to the part after the slash, a Go module to its last path part, and a CMake
// project to its exact spelling.
TEST(SpaceMap, OwnNames) {
  struct Case {
    const char* deps;
    const char* name;
    bool own;
  } cases[] = {
      {"#> pyproject.toml\n[project]\nname = \"api\"\n", "api", true},
      {"#> package.json\n{\"name\": \"@org/web-client\"}", "web-client", true},
      {"#> package.json\n{\"name\": \"@org/web-client\"}", "@org/web-client", true},
      {"#> package.json\n{\"name\": \"@org/web-client\"}", "web", false},
      {"#> go.mod\nmodule github.com/team/svc\n", "svc", true},
      {"#> CMakeLists.txt\nPROJECT(Engine CXX)\n", "Engine", true},
      {"#> CMakeLists.txt\nPROJECT(Engine CXX)\n", "engine", false},
      {"", "api", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.deps) + " / " + c.name);
    EXPECT_EQ(ownName(c.deps, c.name), c.own);
  }
}

TEST(SpaceMap, LinksBetweenRepositories) {
  // A repository can be found by several names: the last part of its path, with either kind of
  // slash, and that of its remote without ".git". So the third one is both "api" and "api-server".
  std::vector<CodeRepoInfo> repos = {
      {.id = "", .path = "/home/dev/shop"},
      {.id = "web", .path = "/home/dev/web"},
      {.id = "api", .path = "C:\\code\\api", .remote = "git@host:team/api-server.git"},
      {.id = "ui", .path = "/home/dev/ui"},
  };
  // One text for each repository, matched by index, so the order must be that of repos.
  std::vector<std::string> deps = {
      "#> requirements.txt\napi-server==2\n",
      "#> package.json\n{\"name\": \"web-client\", \"dependencies\": {\"ui\": \"1\"}}",
      "#> requirements.txt\nweb-client>=1\nshop\n",
      "",
  };
  repoLinks(repos, deps);
  EXPECT_EQ(repos[0].uses, std::vector<std::string>{"api"});
  EXPECT_TRUE(repos[1].uses.empty());  // ui is too short a name to link
  // "shop" is the first folder's path name, and its id is empty. "web-client" is no whole-word hit
  // for "web"; it links because web's own package.json declares that name.
  EXPECT_EQ(repos[2].uses, (std::vector<std::string>{"", "web"}));
  EXPECT_TRUE(repos[3].uses.empty());

  // Two repositories of one name: A links to B only when its own text
  // names it a second time.
  std::vector<CodeRepoInfo> same = {{.id = "", .path = "/a/front"}, {.id = "api", .path = "/b/api"}};
  repoLinks(same, {"#> package.json\n{\"name\": \"api\"}", ""});
  EXPECT_TRUE(same[0].uses.empty());
  repoLinks(same, {"#> package.json\n{\"name\": \"api\", \"dependencies\": {\"api\": \"1\"}}", ""});
  EXPECT_EQ(same[0].uses, std::vector<std::string>{"api"});
}

}  // namespace
}  // namespace tessary::codemap
