// The code view's diff of two versions of an app with 50 files of 5,000
// lines each, 1-5 % of their lines changed, against `diff -ru` over the
// same two folders in the same run. Prints both times, their ratio and
// whether the added and removed counts agree with GNU diff's.
// Run by hand: ninja -C build code_diff_bench && build/tests/code_diff_bench
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/sys/process.h"
#include "base/text/json.h"
#include "hub/codemap/code_diff.h"
#include "hub/codemap/code_view.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Parent folders are created as needed, so callers can name a path in a folder that does not exist
// yet, such as a + "/src/part0.js".
void put(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  tessary::testing::writeAll(path, text);
}

// Every pattern takes three integers and prints i first, so no two lines of one generated file are
// equal and a diff has no repeated lines to match wrongly. The second number is the file's, which
// makeVersions shifts to mark lines that belong to the new version only.
std::string codeLine(std::mt19937& rng, int file, int i) {
  static const char* const kinds[] = {"  const v%d = compute(%d, %d);", "  if (x%d > %d) return y%d;",
                                      "  // note %d on %d: %d", "  items.push(%d, %d, %d);"};
  char buf[96];
  std::snprintf(buf, sizeof buf, kinds[rng() % 4], i, file, static_cast<int>(rng() % 1000));
  return buf;
}

// The seed is fixed, so repeated runs of one build compare the same text. The plugin.json files
// differ too, which adds one removed and one added line to those from the sources.
void makeVersions(const std::string& a, const std::string& b) {
  std::mt19937 rng(74);
  put(a + "/plugin.json", "{\"name\":\"Bench\"}");
  put(b + "/plugin.json", "{\"name\":\"Bench\",\"permissions\":[\"net\"]}");
  for (int f = 0; f < 50; f++) {
    std::vector<std::string> lines;
    for (int i = 0; i < 5000; i++) lines.push_back(codeLine(rng, f, i));
    std::vector<std::string> changed;
    // The share goes round from 1 to 5 % by file: file 7 gets 1 + 7 % 5 = 3, so draws 0, 1 and 2
    // out of 100 change a line, about 150 of its 5,000.
    int percent = 1 + f % 5;
    for (int i = 0; i < 5000; i++) {
      if (static_cast<int>(rng() % 100) >= percent) {
        changed.push_back(lines[static_cast<size_t>(i)]);
        continue;
      }
      // A replaced line counts as one removed and one added. Its file number is f + 100, which no
      // original line has (f stays below 50), so it cannot come out equal to the line it replaces.
      switch (rng() % 3) {
        case 0: changed.push_back(codeLine(rng, f + 100, i)); break;                   // replaced
        case 1: break;                                                                 // removed
        default: changed.push_back(lines[static_cast<size_t>(i)]); changed.push_back(codeLine(rng, f + 200, i));  // added
      }
    }
    std::string ta, tb;
    for (const auto& l : lines) ta += l + "\n";
    for (const auto& l : changed) tb += l + "\n";
    std::string name = "/src/part" + std::to_string(f) + ".js";
    put(a + name, ta);
    put(b + name, tb);
  }
}

// CPU seconds (user and system) of this process or of its ended children.
double cpuOf(int who) {
  struct rusage u {};
  ::getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Takes a copy, so the caller's samples keep their order. Needs at least one value; the seven
// rounds here give index 3, the true middle.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  tessary::testing::TempDir tmp;
  std::string a = tmp.file("a"), b = tmp.file("b");
  // With KEEP set, both versions are written under that folder instead of the temporary one, so
  // the same input can be examined or diffed by hand.
  if (const char* keep = std::getenv("KEEP")) a = std::string(keep) + "/a", b = std::string(keep) + "/b";
  makeVersions(a, b);
  std::vector<double> ours, gnu, oursCPU, gnuCPU;
  int64_t added = 0, removed = 0, gnuAdded = 0, gnuRemoved = 0;
  // Both tools run in every round, so a slow spell of the machine tends to touch both, and the
  // medians drop single outliers.
  for (int round = 0; round < 7; round++) {
    double c0 = cpuOf(RUSAGE_SELF);
    auto t0 = Clock::now();
    auto out = tessary::codemap::diffFolders(a, b);
    auto t1 = Clock::now();
    // The children's total is read only now, after diffFolders, so a child it might start would
    // not be charged to diff.
    double c1 = cpuOf(RUSAGE_SELF), k1 = cpuOf(RUSAGE_CHILDREN);
    tessary::base::RunOptions o;
    o.spawn.argv = {"diff", "-ru", a, b};
    auto run = tessary::base::runProcess(o);
    auto t2 = Clock::now();
    oursCPU.push_back((c1 - c0) * 1000);
    gnuCPU.push_back((cpuOf(RUSAGE_CHILDREN) - k1) * 1000);
    ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    gnu.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    // The folders do not change between rounds, so the lines are counted once, after the clocks
    // for this round have been read.
    if (round == 0) {
      for (const auto& f : out["files"]) {
        added += f.value("added", int64_t{0});
        removed += f.value("removed", int64_t{0});
      }
      if (run) {
        for (auto line : tessary::codemap::splitLines(run->output)) {
          // The file headers start with the same signs as changed lines. No content is lost by
          // this test: generated lines begin with two spaces, so a removed one reads "-  " and
          // never "---".
          if (line.starts_with("+++") || line.starts_with("---")) continue;
          if (!line.empty() && line[0] == '+') gnuAdded++;
          if (!line.empty() && line[0] == '-') gnuRemoved++;
        }
      }
    }
  }
  {
    // A single measurement after the rounds, not a median, so compare it only roughly with the
    // diffFolders time below.
    auto t0 = Clock::now();
    (void)tessary::codemap::codeReachOf(a, "");
    (void)tessary::codemap::codeReachOf(b, "");
    auto t1 = Clock::now();
    std::printf("of which the two reach scans: %.1f ms\n", std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  // A ratio above 1 means diffFolders took longer than diff.
  double mo = median(ours), mg = median(gnu);
  std::printf("codeDiff (diffFolders) median %.1f ms, diff -ru median %.1f ms, ratio %.2f\n", mo, mg, mo / mg);
  std::printf("CPU: ours median %.1f ms, diff -ru median %.1f ms\n", median(oursCPU), median(gnuCPU));
  // Differing counts do not change the exit status; whoever runs this has to compare the two
  // pairs.
  std::printf("lines added/removed: ours %lld/%lld, diff -ru %lld/%lld\n", static_cast<long long>(added),
              static_cast<long long>(removed), static_cast<long long>(gnuAdded), static_cast<long long>(gnuRemoved));
  return 0;
}
