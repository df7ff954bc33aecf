/*
 * Runs detectCodeProj over throwaway folders and checks what it reports: the kinds of project, the
 * commands to build and test it, its git branch, and whether Claude Code can be started here. The
 * marker files in a folder decide the kinds and commands, while the environment decides the Claude
 * Code answer. ClaudeAt therefore sets CORVANE_CLAUDE for one scope and puts the earlier value
 * back, so that neither the computer's own settings nor an earlier row leaks into a result.
 */
#include "hub/code/detect.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sys/env.h"
#include "project_fixture.h"

namespace tessary::code {
namespace {

// Claude Code named by the settings' environment while it lives.
class ClaudeAt {
 public:
  // An empty path removes the variable instead of setting it to an empty text, which is how a row
  // says that there is no setting.
  explicit ClaudeAt(const std::string& path) : saved_(base::getEnv("CORVANE_CLAUDE")) {
    if (path.empty()) base::unsetEnv("CORVANE_CLAUDE");
    else base::setEnv("CORVANE_CLAUDE", path);
  }
  ~ClaudeAt() {
    if (saved_) base::setEnv("CORVANE_CLAUDE", *saved_);
    else base::unsetEnv("CORVANE_CLAUDE");
  }

 private:
  // Holds no value when the variable was not set before. The destructor then unsets it again,
  // which is not the same as leaving it set but empty.
  std::optional<std::string> saved_;
};

// The execute permission is what counts: a file written by put alone is the row "only a file that
// does not run" below, and it is not found.
void executable(const std::string& path) {
  put(path, "#!/bin/sh\n");
  fs::permissions(path, fs::perms::owner_all);
}

TEST(DetectCodeProj, RulesOverLocalFolders) {
  TempDir tmp;
  executable(tmp.file("bin/claude"));
  // Lives for the whole test, so claude_found is true in every row whatever is installed on the
  // computer.
  ClaudeAt claude(tmp.file("bin/claude"));
  const std::string cmake =
      R"j([{"name":"Build","run":"cmake -S . -B build && cmake --build build -j8"},{"name":"Test","run":"ctest --test-dir build --output-on-failure"}])j";
  struct Case {
    std::string name;
    std::vector<std::string> files;  // a trailing "/" makes a folder
    std::string env;                  // scripts/env.sh when not empty
    std::string kinds, commands;
  };
  // Some rows settle which marker wins: code/premake5.lua over the one at the top, and
  // CMakeLists.txt over Makefile. A vorn_release in scripts/env.sh replaces the plain premake
  // commands. A tests folder adds a Test command for Python but not for make. The mixed row cuts
  // the closing "]" off the cmake list and appends "Python tests". An empty folder gives null for
  // kinds but an empty list for commands.
  std::vector<Case> cases = {
      {"premake with vorn_release", {"premake5.lua"}, "vorn_release() { :; }\n", R"(["cpp"])",
       R"j([{"name":"Build","run":"source scripts/env.sh && vorn_release"},{"name":"Test","run":"source scripts/env.sh && vorn_test"}])j"},
      {"premake without it", {"premake5.lua"}, "export X=1\n", R"(["cpp"])",
       R"j([{"name":"Build","run":"cd . && premake5 gmake2 && make -j$(nproc)"}])j"},
      {"premake in code/ only", {"code/premake5.lua"}, "", R"(["cpp"])",
       R"j([{"name":"Build","run":"cd code && premake5 gmake2 && make -j$(nproc)"}])j"},
      {"both premake files", {"premake5.lua", "code/premake5.lua"}, "", R"(["cpp"])",
       R"j([{"name":"Build","run":"cd code && premake5 gmake2 && make -j$(nproc)"}])j"},
      {"cmake before make", {"CMakeLists.txt", "Makefile"}, "", R"(["cpp"])", cmake},
      {"bazel", {"MODULE.bazel"}, "", R"(["cpp"])",
       R"j([{"name":"Build","run":"bazel build //..."},{"name":"Test","run":"bazel test //..."}])j"},
      {"meson", {"meson.build"}, "", R"(["cpp"])",
       R"j([{"name":"Build","run":"meson setup build 2>/dev/null; meson compile -C build"},{"name":"Test","run":"meson test -C build"}])j"},
      {"make with tests", {"Makefile", "tests/"}, "", R"(["cpp"])", R"j([{"name":"Build","run":"make -j8"}])j"},
      {"python alone", {"pyproject.toml", "tests/"}, "", R"(["python"])",
       R"j([{"name":"Test","run":"python3 -m pytest -q"}])j"},
      {"python without tests", {"requirements.txt"}, "", R"(["python"])", "[]"},
      {"cmake and python", {"CMakeLists.txt", "pyproject.toml", "tests/"}, "", R"(["cpp","python"])",
       cmake.substr(0, cmake.size() - 1) + R"j(,{"name":"Python tests","run":"python3 -m pytest -q"}])j"},
      {"empty", {}, "", "null", "[]"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // Each row gets its own folder, p0, p1 and so on, so no marker file from one row is seen by
    // the next.
    std::string dir = tmp.file("p" + std::to_string(i));
    fs::create_directories(dir);
    for (const auto& f : c.files) {
      if (f.back() == '/') fs::create_directories(dir + "/" + f);
      else put(dir + "/" + f, "x");
    }
    if (!c.env.empty()) put(dir + "/scripts/env.sh", c.env);
    CodeProject p;
    p.path = dir;
    auto got = detectCodeProj(p);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ((*got)["kinds"], base::ordered_json::parse(c.kinds));
    EXPECT_EQ((*got)["commands"], base::ordered_json::parse(c.commands));
    EXPECT_EQ((*got)["git"], false);
    EXPECT_EQ((*got)["branch"], "");
    EXPECT_EQ((*got)["claude"], "");
    EXPECT_EQ((*got)["claude_found"], true);
    EXPECT_EQ((*got)["conventions"], false);
  }
}

// Claude Code is found on this computer where the code chat would start it,
// and only there.
TEST(DetectCodeProj, ClaudeCodeOnThisComputer) {
  TempDir tmp;
  testing::EnvGuard env;
  executable(tmp.file("set/claude"));
  executable(tmp.file("path/claude"));
  put(tmp.file("plain/claude"), "not a program");
  fs::create_directories(tmp.file("home"));
  fs::create_directories(tmp.file("repo"));
  // Points HOME at an empty folder, so that nothing in the real home can affect the result.
  base::setEnv("HOME", tmp.file("home"));
  struct Case {
    std::string name, setting, path;
    bool found;
  };
  // The third row is the strict one: a setting that names a missing file gives "not found" even
  // though a claude that runs is on PATH. The search path counts only when there is no setting.
  const Case cases[] = {
      {"the settings' path", tmp.file("set/claude"), "/usr/bin:/bin", true},
      {"on the search path", "", tmp.file("path") + ":/usr/bin:/bin", true},
      {"a settings path that is not there", tmp.file("gone/claude"), tmp.file("path") + ":/usr/bin:/bin", false},
      {"only a file that does not run", "", tmp.file("plain") + ":/usr/bin:/bin", false},
      {"nowhere", "", "/usr/bin:/bin", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClaudeAt claude(c.setting);
    base::setEnv("PATH", c.path);
    CodeProject p;
    p.path = tmp.file("repo");
    auto got = detectCodeProj(p);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ((*got)["claude_found"], c.found);
    EXPECT_EQ((*got)["claude"], "");
  }
}

TEST(DetectCodeProj, GitConventionsAndMissingFolders) {
  TempDir tmp;
  std::string dir = tmp.file("repo");
  // The repository has no commit yet, so the branch must be found without one.
  run(tmp.path(), "git init -q -b trunk repo");
  put(dir + "/CLAUDE.md", "rules");
  CodeProject p;
  p.path = dir;
  auto got = detectCodeProj(p);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ((*got)["git"], true);
  EXPECT_EQ((*got)["branch"], "trunk");
  EXPECT_EQ((*got)["conventions"], true);

  // A path that exists but is a plain file gets the same refusal as one that does not exist.
  put(tmp.file("file"), "x");
  for (const std::string& path : {tmp.file("file"), tmp.file("missing")}) {
    p.path = path;
    auto none = detectCodeProj(p);
    ASSERT_FALSE(none) << path;
    EXPECT_EQ(none.error().message(), "there is no such folder on this computer");
  }
}

}  // namespace
}  // namespace tessary::code
