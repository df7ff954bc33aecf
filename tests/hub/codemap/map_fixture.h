// Small code trees for the map tests, and the map script run with local
// bash on them.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/text/text.h"
#include "hub/code/project_fixture.h"
#include "hub/codemap/build_map.h"
#include "hub/codemap/read_map.h"
#include "hub/core/command.h"
#include "test_support.h"

namespace tessary::codemap {

namespace fs = std::filesystem;
using base::json;
using Strings = std::vector<std::string>;

// The git these tests run works on their own folders, never on a repository
// that the environment they were started from names.
inline const bool kNoOuterGit = [] {
  ::unsetenv("GIT_DIR");
  ::unsetenv("GIT_WORK_TREE");
  return true;
}();

inline void file(const std::string& path, const std::string& text = "x\n") { code::put(path, text); }

inline void commitAll(const std::string& dir) {
  for (const char* v : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) ::setenv(v, "t", 1);
  for (const char* v : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) ::setenv(v, "t@example.com", 1);
  code::run(dir, "git init -q -b main && git add -A && git commit -qm one");
}

// A premake build of a server program and two libraries, a header folder
// beside them, tests and more folders than placeholders.
inline void cppTree(const std::string& dir) {
  file(dir + "/premake5.lua",
       "local function lib(name, path) end\n"
       "local function app(name, path, deps) end\n"
       "local function test(name) end\n"
       "lib(\"net\", \"libs/net/*\")\n"
       "lib(\"io\", \"libs/io\")\n"
       "app(\"server\", \"apps/server\", { \"net\", \"io\", \"nothing\" })\n"
       "test(\"net_test\")\n");
  file(dir + "/libs/net/net.h", "#pragma once\n#include \"io/io.h\"\n");
  file(dir + "/libs/net/net.cpp", "#include \"net.h\"\n");
  file(dir + "/libs/io/io.h", "#pragma once\n");
  file(dir + "/libs/io/io.cpp", "#include \"net/net.h\"\n");
  file(dir + "/libs/io/file.cpp", "  #  include \"net/net.h\"\n#include <vector>\n");
  file(dir + "/libs/util/strings.h", "#pragma once\n");
  file(dir + "/apps/server/main.cpp", "#include \"net/net.h\"\n#include \"util/strings.h\"\n#include \"local.h\"\n");
  file(dir + "/tests/net_test.cpp");
  file(dir + "/tests/io_test.cpp");
  for (int i = 0; i < 12; ++i)
    for (int j = 0; j <= i % 3 + 1; ++j) file(dir + "/docs" + std::to_string(i) + "/p" + std::to_string(j) + ".md");
}

// Python and scripts: a package imported from two places, one imported from
// one, a namespace package, research lanes and script folders of 12 and 13.
inline void pyTree(const std::string& dir) {
  file(dir + "/shared/__init__.py");
  file(dir + "/shared/prices.py", "\"\"\"shared prices\"\"\"\n");
  file(dir + "/shared/tests/test_prices.py", "import shared.prices\n");
  file(dir + "/once/__init__.py");
  file(dir + "/once/x.py");
  file(dir + "/ns/mod.py");
  file(dir + "/app/main.py", "from shared import prices\nimport once.x\nfrom ns import mod\n");
  file(dir + "/jobs/daily.py", "import shared.prices\n");
  file(dir + "/research/lane_a/notes.ipynb", "{}\n");
  file(dir + "/research/lane_a/run.py");
  file(dir + "/research/lane_b/study.ipynb", "{}\n");
  file(dir + "/research/lane_b/x.md");
  file(dir + "/research/lane_c/only.ipynb", "{}\n");
  file(dir + "/tools12/fetch.py",
       "\"\"\"fetch.py \u2014 gets the prices\"\"\"\nfrom ns import mod\nimport shared.prices\n"
       "if __name__ == '__main__':\n    pass\n");
  file(dir + "/tools12/a.sh", "#!/bin/bash\n# shellcheck disable=SC2086\n# does a\n");
  file(dir + "/tools12/notes.txt");
  for (int i = 0; i < 10; ++i) file(dir + "/tools12/s" + std::to_string(i) + ".sh");
  for (const char* n : {"fetch_a", "load_b", "plot_c", "plot_d", "check_e", "run_f", "special_g", "special_h",
                        "x1", "x2", "x3", "x4", "gen_config"})
    file(dir + "/tools13/" + std::string(n) + ".sh");
}

// The map script run by local bash in the folder, and its map.
inline std::string scriptOutput(const std::string& dir) {
  code::CodeProject p;
  p.path = dir;
  json got = core::runCommand({{"command", mapCommand(p)}, {"timeout", 120}, {"full", true}}, "test");
  EXPECT_TRUE(got.value("ok", false)) << got.value("text", "");
  return base::stripExit(got.value("text", ""));
}

inline const CodeNode* top(const CodeMap& m, const std::string& id) {
  for (const auto& p : m.modules)
    if (p.id == id) return &p;
  return nullptr;
}

inline Strings ids(const std::vector<CodeNode>& nodes) {
  Strings out;
  for (const auto& n : nodes) out.push_back(n.id);
  return out;
}

}  // namespace tessary::codemap
