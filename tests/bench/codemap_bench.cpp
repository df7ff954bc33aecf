// The code map of a generated tree of 20,000 files (C++ folders with
// includes, Python packages with imports, script folders) read over the
// tests' loopback sshd, against universal-ctags over the same alias on the
// same tree in the same run; and the map builder alone on the kept output.
// Run by hand: ninja -C build codemap_bench && build/tests/codemap_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/text/text.h"
#include "fakes/sshd.h"
#include "hub/codemap/build_map.h"
#include "hub/codemap/read_map.h"
#include "hub/core/command.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
namespace codemap = tessary::codemap;
using tessary::base::json;
using Clock = std::chrono::steady_clock;

void put(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  tessary::testing::writeAll(path, text);
}

// 20,000 files: 80 C++ folders of 150 files, 40 Python packages of 150
// modules and 20 script folders of 100 scripts.
void makeTree(const std::string& dir) {
  // The folders form a ring through their includes: libs/mod0/u2.h includes mod1/u2.h, and mod79
  // leads back to mod0. The include path leaves out libs/, so it is not a path from the root of
  // the tree.
  for (int f = 0; f < 80; ++f)
    for (int i = 0; i < 150; ++i) {
      std::string name = "libs/mod" + std::to_string(f) + "/u" + std::to_string(i);
      std::string other = "mod" + std::to_string((f + 1) % 80);
      put(dir + "/" + name + (i % 2 ? ".cpp" : ".h"),
          "#include \"" + other + "/u" + std::to_string(i) + ".h\"\n#include <vector>\nint f" +
              std::to_string(i) + "() { return " + std::to_string(i) + "; }\n");
    }
  // The packages form a ring as well: pkg0 imports from pkg1, and pkg39 from pkg0, always the
  // module with the same number.
  for (int p = 0; p < 40; ++p)
    for (int i = 0; i < 150; ++i)
      put(dir + "/py/pkg" + std::to_string(p) + "/m" + std::to_string(i) + ".py",
          "\"\"\"module " + std::to_string(i) + "\"\"\"\nimport os\nfrom pkg" + std::to_string((p + 1) % 40) +
              " import m" + std::to_string(i) + "\n\ndef run():\n    return os.getcwd()\n");
  // Each script mentions a name of the form mod7 in its text; for numbers below 80 that is also
  // the name of a C++ folder.
  for (int s = 0; s < 20; ++s)
    for (int i = 0; i < 100; ++i)
      put(dir + "/scripts" + std::to_string(s) + "/fetch_" + std::to_string(i) + ".sh",
          "#!/bin/bash\n# fetches part " + std::to_string(i) + "\necho mod" + std::to_string(i) + "\n");
  // One file on top of the 20,000, a build script that names libs/mod0 as a library.
  put(dir + "/premake5.lua", "local function lib(name, path) end\nlib(\"mod0\", \"libs/mod0/*\")\n");
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Sorts its own copy and needs at least one value; five rounds give index 2.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  auto sshd = tessary::fakes::TestSshd::start();
  if (!sshd) {
    std::fprintf(stderr, "no sshd: %s\n", sshd.error().message().c_str());
    return 1;
  }
  const std::string alias = (*sshd)->alias();
  // The remote home is reached directly through the local file system here, which spares sending
  // 20,000 files over ssh. The same folder is ~/bench for the commands that run through the alias,
  // so the two names must be changed together.
  const std::string dir = (*sshd)->remoteHome() + "/bench";
  // Leftovers of an earlier run would be committed and mapped with the new tree, so the folder
  // starts empty.
  fs::remove_all(dir);
  makeTree(dir);
  // Runs without "on", unlike the later commands that go to the alias, hence the full path in dir.
  // The name and mail are given on the command line so that the commit needs no git configuration.
  json made = tessary::core::runCommand(
      {{"command", "cd '" + dir + "' && git init -q && git add -A && git -c user.name=b -c user.email=b@b commit -qm t"},
       {"timeout", 300}},
      "bench");
  if (!made.value("ok", false)) {
    std::fprintf(stderr, "git: %s\n", made.value("text", "").c_str());
    return 1;
  }
  tessary::code::CodeProject p;
  p.machine = alias;
  p.path = "~/bench";
  std::vector<double> maps, tags, builds;
  size_t parts = 0, tagBytes = 0;
  std::string output;
  // Map and ctags take turns within each round, so both meet much the same state of the machine
  // and its file cache.
  for (int round = 0; round < 5; ++round) {
    auto t0 = Clock::now();
    auto m = codemap::readMap(p, "bench", {});
    auto t1 = Clock::now();
    if (!m) {
      std::fprintf(stderr, "map: %s\n", m.error().message().c_str());
      return 1;
    }
    parts = m->modules.size();
    // With -f - the tags go to standard output and travel back over the connection, as the map's
    // data does, instead of into a file on the far side. The result is not tested, so the byte
    // count printed for each round is what shows how much ctags delivered.
    json ctags = tessary::core::runCommand(
        {{"command", "cd ~/bench && ctags -R -f - ."}, {"on", alias}, {"timeout", 300}, {"full", true}}, "bench");
    auto t2 = Clock::now();
    tagBytes = ctags.value("text", "").size();
    maps.push_back(ms(t1 - t0));
    tags.push_back(ms(t2 - t1));
    std::printf("round %d: map %.0f ms (%zu parts), ctags %.0f ms (%zu bytes)\n", round + 1, ms(t1 - t0), parts,
                ms(t2 - t1), tagBytes);
  }
  // Fetches the output of the map command once more, outside the timed rounds, so the builder can
  // be timed without ssh or the remote command.
  json raw = tessary::core::runCommand(
      {{"command", codemap::mapCommand(p)}, {"on", alias}, {"timeout", 120}, {"full", true}}, "bench");
  output = tessary::base::stripExit(raw.value("text", ""));
  for (int i = 0; i < 5; ++i) {
    auto t0 = Clock::now();
    auto m = codemap::buildCodeMap(output, {});
    // The clock is read while m still exists, so freeing the map is not part of the time.
    builds.push_back(ms(Clock::now() - t0));
  }
  // The ratio is map over ctags, so below 1 the map was faster. The buildCodeMap median hints at
  // how much of the map's time is local building rather than remote reading.
  std::printf("median: map %.0f ms, ctags %.0f ms, ratio %.2f; buildCodeMap %.1f ms on %zu bytes\n", median(maps),
              median(tags), median(maps) / median(tags), median(builds), output.size());
  fs::remove_all(dir);
  return 0;
}
