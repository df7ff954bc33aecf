/*
 * Looks at a project folder, here or on another machine, and proposes how to build and test it. A
 * fixed list of marker files is checked, directly on disk or by one shell script whose printed
 * lines are read back, and both ways fill the same record. From that record come the kinds of code
 * and the commands; the git state is asked for separately and joined to the answer.
 */
#include "hub/code/detect.h"

#include <set>
#include <string>

#include "base/sys/files.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/agents/brain.h"
#include "hub/agents/workspace.h"
#include "hub/core/config.h"
#include "hub/code/git_status.h"

namespace tessary::code {
namespace {

constexpr const char* kLabel = "code project";

// has() can only be true for names in this list, so a new check in detectCodeProj needs its marker
// here too. The names go unquoted into the shell script and must not contain blanks or shell
// characters.
constexpr const char* kMarkers[] = {
    "CMakeLists.txt", "premake5.lua", "code/premake5.lua", "scripts/env.sh", "Makefile",
    "BUILD.bazel",    "WORKSPACE",    "MODULE.bazel",      "meson.build",    "pyproject.toml",
    "setup.py",       "requirements.txt", "pytest.ini",    "tox.ini",        "tests",
    "CLAUDE.md"};

// Prints "has Makefile" for each marker present and ends with "claude" and a path. If the command
// is not on the search path, the copies inside the editor extension are sorted by version and the
// last, highest one is taken; with none found the line is just "claude". A folder that can't be
// entered ends the script with 9.
std::string markerScript(const CodeProject& p) {
  std::string names;
  for (const char* m : kMarkers) names += (names.empty() ? "" : " ") + std::string(m);
  return "cd " + agents::remotePath(p.path) + " || exit 9; for f in " + names +
         "; do if [ -e \"$f\" ]; then echo \"has $f\"; fi; done; "
         "CL=$(command -v claude || ls -d "
         "~/.vscode-server/extensions/anthropic.claude-code-*/resources/native-binary/claude "
         "2>/dev/null | sort -V | tail -1); echo claude $CL";
}

// claude is filled only by the remote look and claudeHere only by the local one.
struct Found {
  std::set<std::string> has;
  std::string claude;
  bool claudeHere = false;
};

// Whether the code chat finds Claude Code on this computer, where it would
// start it: the settings' path, or the search path.
bool claudeOnThisComputer() {
  const agents::Brain* claude = agents::BrainByID("claude");
  if (!claude) return false;
  auto cfg = core::Load();
  return agents::found(claude->Binary(cfg ? *cfg : core::Defaults()));
}

base::Result<Found> lookLocal(const CodeProject& p) {
  if (!base::isDir(p.path)) return base::fail("there is no such folder on this computer");
  Found f;
  for (const char* m : kMarkers)
    if (base::fileExists(p.path + "/" + m)) f.has.insert(m);
  f.claudeHere = claudeOnThisComputer();
  return f;
}

base::Result<Found> lookRemote(const CodeProject& p) {
  // A login shell is used so that the search path the user's profile sets up applies when the
  // script looks for commands.
  auto [out, ok] = p.sh("bash -lc " + agents::shellQuote(markerScript(p)), kLabel, 40);
  if (!ok) {
    std::string t(base::trimSpace(out));
    // Three failures are told apart: output without "No such file" is passed on as it is, no
    // output gets a general message, and a missing folder is named together with its machine.
    if (!t.empty() && out.find("No such file") == std::string::npos)
      return base::fail(base::clipText(out, 300));
    if (t.empty()) return base::fail("no such folder, or the machine did not answer");
    return base::fail(base::format("could not open that folder on %s: %s", p.machine, base::clipText(t, 300)));
  }
  Found f;
  for (const auto& raw : base::split(out, "\n")) {
    std::string line(base::trimSpace(raw));
    if (base::startsWith(line, "has ")) {
      f.has.insert(line.substr(4));
    } else if (line.size() > 6 && base::startsWith(line, "claude ")) {
      f.claude = std::string(base::trimSpace(std::string_view(line).substr(7)));
    }
  }
  return f;
}

}  // namespace

bool envHasBB(const CodeProject& p) {
  if (!p.machine.empty()) {
    auto [out, ok] = p.sh(p.inDir("grep -c vorn_release scripts/env.sh"), kLabel, 20);
    // grep -c prints the number of matching lines; a missing file or a failed call counts as no.
    return ok && base::trimSpace(out) != "0";
  }
  auto text = base::readFile(p.path + "/scripts/env.sh");
  return text && text->find("vorn_release") != std::string::npos;
}

base::Result<base::ordered_json> detectCodeProj(const CodeProject& p) {
  auto found = p.machine.empty() ? lookLocal(p) : lookRemote(p);
  if (!found) return base::fail(found.error());
  auto has = [&](const char* m) { return found->has.count(m) > 0; };

  std::vector<std::string> kinds;
  std::vector<CodeCommand> commands;
  // The first build system that matches wins, so a folder with both CMakeLists.txt and a Makefile
  // gets the CMake commands. envHasBB may cost a remote call, so it runs only when premake and
  // scripts/env.sh are both there.
  bool premake = has("premake5.lua") || has("code/premake5.lua");
  if (premake && has("scripts/env.sh") && envHasBB(p)) {
    commands = {{"Build", "source scripts/env.sh && vorn_release"},
                {"Test", "source scripts/env.sh && vorn_test"}};
  } else if (premake) {
    commands = {{"Build", has("code/premake5.lua") ? "cd code && premake5 gmake2 && make -j$(nproc)"
                                                   : "cd . && premake5 gmake2 && make -j$(nproc)"}};
  } else if (has("CMakeLists.txt")) {
    commands = {{"Build", "cmake -S . -B build && cmake --build build -j8"},
                {"Test", "ctest --test-dir build --output-on-failure"}};
  } else if (has("BUILD.bazel") || has("WORKSPACE") || has("MODULE.bazel")) {
    commands = {{"Build", "bazel build //..."}, {"Test", "bazel test //..."}};
  } else if (has("meson.build")) {
    commands = {{"Build", "meson setup build 2>/dev/null; meson compile -C build"},
                {"Test", "meson test -C build"}};
  } else if (has("Makefile")) {
    commands = {{"Build", "make -j8"}};
  }
  if (!commands.empty()) kinds.push_back("cpp");
  // Taken before Python adds its command. With CMakeLists.txt, pyproject.toml and tests the
  // commands are Build, Test and Python tests; without CMakeLists.txt the Python one is simply
  // Test.
  bool native = !commands.empty();
  if (has("pyproject.toml") || has("setup.py") || has("requirements.txt") || has("pytest.ini") ||
      has("tox.ini")) {
    kinds.push_back("python");
    // pyproject.toml alone marks the project as Python but gives no test command, as nothing shows
    // that there are tests.
    if (has("tests") || has("pytest.ini") || has("tox.ini"))
      commands.push_back({native ? "Python tests" : "Test", "python3 -m pytest -q"});
  }

  CodeStatus st = p.status(kLabel);
  base::ordered_json cmds = base::ordered_json::array();
  for (const auto& c : commands) cmds.push_back({{"name", c.name}, {"run", c.run}});
  base::ordered_json o = base::ordered_json::object();
  // No kinds gives null, whereas no commands gives an empty array.
  o["kinds"] = kinds.empty() ? base::ordered_json(nullptr) : base::ordered_json(kinds);
  o["commands"] = cmds;
  o["git"] = st.git;
  o["branch"] = st.git ? st.branch : "";
  o["claude"] = found->claude;
  o["claude_found"] = p.machine.empty() ? found->claudeHere : !found->claude.empty();
  o["conventions"] = has("CLAUDE.md");
  return o;
}

}  // namespace tessary::code
