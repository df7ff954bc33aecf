// The folder-reading script run with local bash on small code trees, and
// the maps built from what it prints.
#include <gtest/gtest.h>

#include "map_fixture.h"

namespace tessary::codemap {
namespace {

// Every test writes a small tree into its own temporary folder, runs the script on it and hands
// the printed text to buildCodeMap. Where the raw text matters, the sections are checked before
// the map, which tells a wrong script from a wrong builder.
class MapScript : public ::testing::Test {
 protected:
  // The variable is set in this process so that the git started by the script inherits it. Git
  // does not climb into a folder named there while it looks for a repository.
  void SetUp() override {
    // A folder that is no repository must not find one above the test's.
    ::setenv("GIT_CEILING_DIRECTORIES", fs::path(tmp_.path()).parent_path().c_str(), 1);
  }
  tessary::testing::TempDir tmp_;
};

TEST_F(MapScript, CppPartsOfABuildFile) {
  std::string dir = tmp_.file("cpp");
  cppTree(dir);
  file(dir + "/scripts/deploy.sh", "#!/bin/sh\n# deploys\nserver --port 1 server\nnet_test serverx\n");
  file(dir + "/scripts/run.py", "import os\nif __name__ == '__main__':\n    pass\n");
  commitAll(dir);
  // This is written after the commit, so it is the one changed file. It still includes net.h,
  // which keeps the unit as it was.
  file(dir + "/libs/net/net.cpp", "#include \"net.h\"\n// changed\n");
  std::string out = scriptOutput(dir);
  Sections sec(out);
  // Each line is a folder and the first part of what it includes, and a repeated pair is printed
  // once.
  EXPECT_EQ(sec.section("@@includes"), "apps/server net\napps/server util\nlibs/io net\nlibs/net io\n");
  EXPECT_EQ(sec.section("@@status"), " M libs/net/net.cpp\n");
  // The words of the C++ folders and the build file's calls, whole words.
  EXPECT_EQ(sec.section("@@mentions"), "scripts/deploy.sh:net_test\nscripts/deploy.sh:server\n");
  EXPECT_EQ(sec.section("@@mains"), "scripts/run.py\n");
  EXPECT_EQ(sec.section("@@imports"), "scripts/run.py:import os\n");
  // Path and line are parted by a tab, and the line keeps its own indentation.
  EXPECT_EQ(sec.section("@@heads"),
            "scripts/deploy.sh\t#!/bin/sh\nscripts/deploy.sh\t# deploys\nscripts/deploy.sh\tserver --port 1 server\n"
            "scripts/deploy.sh\tnet_test serverx\nscripts/run.py\timport os\n"
            "scripts/run.py\tif __name__ == '__main__':\nscripts/run.py\t    pass\n");

  CodeMap m = buildCodeMap(out, {});
  EXPECT_EQ(m.buildFile, "premake5.lua");
  EXPECT_EQ(ids(m.modules), (Strings{"apps/server", "libs/io", "libs/net", "libs/util", "scripts"}));
  EXPECT_EQ(top(m, "scripts")->uses, (Strings{"apps/server"}));  // a script names the program
  // Both the module and the unit inside it are listed as users.
  EXPECT_EQ(top(m, "apps/server")->by, (Strings{"scripts", "scripts/deploy"}));
  const CodeNode* server = top(m, "apps/server");
  EXPECT_EQ(server->kind, "program");
  EXPECT_EQ(server->uses, (Strings{"libs/io", "libs/net", "libs/util"}));
  const CodeNode* io = top(m, "libs/io");
  EXPECT_EQ(io->uses, (Strings{"libs/net"}));  // two files include net: one arrow
  EXPECT_TRUE(io->tests.empty());
  const CodeNode* net = top(m, "libs/net");
  EXPECT_EQ(net->kind, "library");
  EXPECT_EQ(net->tests, (Strings{"tests/net_test.cpp"}));
  // The one change is the edit made after the commit.
  EXPECT_EQ(net->changed, 1);
  ASSERT_EQ(net->children.size(), 1u);
  EXPECT_EQ(net->children[0].kind, "unit");
  EXPECT_EQ(net->children[0].files, (Strings{"libs/net/net.h", "libs/net/net.cpp"}));
  EXPECT_EQ(top(m, "libs/util")->kind, "headers");
  EXPECT_EQ(top(m, "libs/util")->name, "util");
  ASSERT_EQ(m.later.size(), 10u);
  EXPECT_EQ(m.later[0].id, "docs11");
  EXPECT_EQ(m.later[0].count, 4);
  EXPECT_EQ(m.later[0].note, "Docs");
}

TEST_F(MapScript, PythonSide) {
  std::string dir = tmp_.file("py");
  pyTree(dir);
  commitAll(dir);
  CodeMapSettings s;
  s.groups = {{"special_*", "Special"}};
  CodeMap m = buildCodeMap(scriptOutput(dir), s);
  // Python libraries come first, then the lanes, then the tools.
  EXPECT_EQ(ids(m.modules),
            (Strings{"ns", "shared", "research/lane_a", "research/lane_b", "tools12", "tools13"}));

  const CodeNode* shared = top(m, "shared");
  EXPECT_EQ(shared->kind, "pylib");
  EXPECT_EQ(ids(shared->children), (Strings{"shared/__init__", "shared/prices"}));  // no test file
  EXPECT_EQ(shared->children[1].note, "shared prices");
  EXPECT_EQ(shared->by, (Strings{"tools12"}));
  EXPECT_EQ(shared->children[1].by, (Strings{"tools12/fetch"}));
  // A namespace package: the arrow goes to the folder part.
  const CodeNode* tools12 = top(m, "tools12");
  // The module's uses name whole modules, while those of its unit fetch below also name the single
  // files.
  EXPECT_EQ(tools12->uses, (Strings{"ns", "shared"}));
  const CodeNode& fetch = tools12->children[1];
  EXPECT_EQ(fetch.id, "tools12/fetch");
  EXPECT_EQ(fetch.uses, (Strings{"ns", "ns/mod", "shared/prices"}));
  EXPECT_EQ(fetch.note, "gets the prices");
  EXPECT_EQ(top(m, "ns")->by, (Strings{"tools12", "tools12/fetch"}));

  EXPECT_EQ(top(m, "research/lane_a")->kind, "lane");
  EXPECT_EQ(top(m, "research/lane_a")->name, "Lane a");
  EXPECT_EQ(top(m, "research/lane_a")->count, 2);

  // Twelve units still stand directly under their folder. With thirteen, as in tools13, they are
  // put into groups.
  ASSERT_EQ(tools12->children.size(), 12u);
  EXPECT_EQ(tools12->kind, "tools");
  EXPECT_EQ(tools12->children[0].id, "tools12/a");
  EXPECT_EQ(tools12->children[0].note, "does a");
  EXPECT_EQ(tools12->children[0].kind, "unit");
  const CodeNode* tools13 = top(m, "tools13");
  // The ~ in the id marks a group, as no such folder exists on disk. The group from the settings
  // comes before the built-in ones.
  EXPECT_EQ(ids(tools13->children), (Strings{"tools13/~c-special", "tools13/~data", "tools13/~config", "tools13/~run",
                                             "tools13/~check", "tools13/~analysis", "tools13/~other"}));
  EXPECT_EQ(tools13->children[0].name, "Special");
  EXPECT_EQ(tools13->children[0].group, "c-special");
  EXPECT_EQ(tools13->children[1].count, 2);
  // Grouping does not change the count, which is still that of the files.
  EXPECT_EQ(tools13->count, 13);

  ASSERT_FALSE(m.later.empty());
  EXPECT_EQ(m.later[0].id, "once");
  EXPECT_EQ(m.later[0].note, "Python");

  // Imported by one file, it is a library only when the settings say so.
  s.libraries = {"once"};
  // The tree is the same as before, so only the new setting can turn once into a library.
  m = buildCodeMap(scriptOutput(dir), s);
  ASSERT_NE(top(m, "once"), nullptr);
  EXPECT_EQ(top(m, "once")->kind, "pylib");
}

// Without a repository the script lists the folder itself and leaves out .git, and the sections
// that need git are empty.
TEST_F(MapScript, NoRepositoryAndAQuoteInThePath) {
  std::string dir = tmp_.file("it's here");
  file(dir + "/a/x.py");
  file(dir + "/a/y.py");
  file(dir + "/.git/junk.txt");
  file(dir + "/tessary-library.json", "{\"name\":\"L\"}");
  std::string out = scriptOutput(dir);
  Sections sec(out);
  Strings files = sec.fileList();
  // The order of a plain folder listing is not fixed, so the names are sorted before they are
  // compared.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (Strings{"a/x.py", "a/y.py", "tessary-library.json"}));
  EXPECT_EQ(sec.section("@@status"), "");
  EXPECT_EQ(sec.section("@@remote"), "");
  // The text of each such file follows a line with #> and its path.
  EXPECT_EQ(sec.section("@@components"), "#> tessary-library.json\n{\"name\":\"L\"}\n");
  CodeMap m = buildCodeMap(out, {});
  EXPECT_EQ(m.files, 3);
  ASSERT_EQ(m.later.size(), 1u);
  // The JSON file lies at the root, so it counts as a file but makes no placeholder.
  EXPECT_EQ(m.later[0].id, "a");
}

}  // namespace
}  // namespace tessary::codemap
