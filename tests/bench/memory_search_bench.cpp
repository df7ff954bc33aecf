// The memory search against a float16 .vlmem of random unit vectors:
// searchIndex's scoring and top-k on an Index already read, and the whole
// SearchMemory (file read, decode, query embedding, scoring). Writes the
// file it measures so bench/memory_search.sh can time numpy on the same
// vectors. Not a test.
//   memory_search_bench <records> <folder> [queries]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "base/sys/clock.h"
#include "base/sys/env.h"
#include "hub/memory/config.h"
#include "hub/memory/embedder.h"
#include "hub/memory/index_file.h"
#include "hub/memory/operations.h"

using namespace tessary;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: memory_search_bench <records> <folder> [queries]\n");
    return 2;
  }
  size_t n = std::strtoul(argv[1], nullptr, 10);
  std::string folder = argv[2];
  int queries = argc > 3 ? std::atoi(argv[3]) : 200;
  base::setEnv("VELLUMARK_HOME", folder);
  memory::Config cfg = memory::LoadConfig(folder);
  cfg.ProjectRoot.clear();

  std::mt19937 rng(42);
  std::normal_distribution<float> gauss;
  const float now = float(base::nowMs() / 1000);
  std::vector<memory::Entry> entries(n);
  for (size_t i = 0; i < n; i++) {
    memory::Entry& e = entries[i];
    e.Name = "record " + std::to_string(i);
    e.Description = "a random record";
    e.Body = "body of record " + std::to_string(i);
    e.SrcPath = folder + "/memory/record-" + std::to_string(i) + ".md";
    e.Confidence = 0.6f;
    e.AsOf = now - float(rng() % (400 * 86400));
    e.Vec.resize(memory::kEmbedDims);
    for (float& x : e.Vec) x = gauss(rng);
    memory::normalize(e.Vec);
  }
  auto written = memory::WriteIndex(cfg.MemoryGlobalBin(), entries, memory::kEmbedDims, false, "hashing");
  if (!written) {
    std::fprintf(stderr, "%s\n", written.error().message().c_str());
    return 1;
  }
  auto ix = memory::ReadIndex(cfg.MemoryGlobalBin());
  if (!ix) return 1;

  std::vector<std::vector<float>> qs(queries, std::vector<float>(memory::kEmbedDims));
  for (auto& q : qs) {
    for (float& x : q) x = gauss(rng);
    memory::normalize(q);
  }
  memory::SearchWeights w;
  w.nowSeconds = base::nowMs() / 1000;
  size_t sink = 0;
  for (int i = 0; i < 3; i++) sink += memory::searchIndex(*ix, qs[i], 25, "", w)[0].pos;
  auto t0 = Clock::now();
  for (const auto& q : qs) sink += memory::searchIndex(*ix, q, 25, "", w)[0].pos;
  double scoreMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / queries;

  int wholeRuns = n > 50000 ? 10 : 30;
  sink += memory::SearchMemory(cfg, "warm up", 5, "", "global").size();
  auto t1 = Clock::now();
  for (int i = 0; i < wholeRuns; i++) {
    sink += memory::SearchMemory(cfg, "record body " + std::to_string(i), 5, "", "global").size();
  }
  double wholeMs = std::chrono::duration<double, std::milli>(Clock::now() - t1).count() / wholeRuns;
  std::printf("ours n=%zu score+top25 %.3f ms/query; SearchMemory %.2f ms/query (%zu)\n", n, scoreMs,
              wholeMs, sink % 2);
  return 0;
}
