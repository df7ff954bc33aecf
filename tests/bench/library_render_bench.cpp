// The library page view's render step on one Markdown file, with the links
// of a 2,000-page collection to resolve (pages s00/page0000.md to
// s19/page1999.md). Prints the best and the median time of the rounds, so
// bench/library_render.sh can set them beside cmark-gfm's command line on
// the same text. Not a test.
//   library_render_bench <page.md> [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/sys/files.h"
#include "hub/library/render.h"

using namespace tessary;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: library_render_bench <page.md> [rounds]\n");
    return 2;
  }
  auto text = base::readFile(argv[1]);
  if (!text) {
    std::fprintf(stderr, "%s\n", text.error().message().c_str());
    return 1;
  }
  int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
  std::vector<library::Page> pages;
  for (int p = 0; p < 2000; ++p) {
    char path[32];
    std::snprintf(path, sizeof path, "s%02d/page%04d.md", p % 20, p);
    pages.push_back({path, "Page", "", false, ""});
  }
  std::vector<double> ms;
  size_t bytes = 0, headings = 0;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    library::RenderedPage r = library::render("bench", "s03/page0003.md", *text, pages);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    bytes = r.html.size();
    headings = r.headings.size();
  }
  std::sort(ms.begin(), ms.end());
  std::printf("render: %zu bytes of HTML, %zu level-2 headings; best %.2f ms, median %.2f ms\n", bytes,
              headings, ms.front(), ms[ms.size() / 2]);
  std::printf("best_ms=%.3f\n", ms.front());
  return 0;
}
