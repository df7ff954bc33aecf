// Throughput of maskSecrets on ordinary text and on lines built to be hard,
// at growing sizes: the time per byte should stay flat (linear growth).
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "base/sys/secrets.h"

namespace {

using tessary::base::maskSecrets;

// pattern repeated up to n bytes (the last copy cut short).
std::string fill(std::string_view pattern, size_t n) {
  std::string out;
  out.reserve(n + pattern.size());
  while (out.size() < n) out.append(pattern);
  out.resize(n);
  return out;
}

void run(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto r = maskSecrets(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.SetComplexityN(state.range(0));
}

// A build log with now and then a value to hide.
void BM_NormalText(benchmark::State& state) {
  const std::string text = fill(
      "[12:00:01] compiling src/hub/core/config.cpp (14 of 120)\n"
      "The password is required before the deploy can go on.\n"
      "warning: unused variable 'count' in function 'load'\n"
      "connecting to postgres://deploy:p4ss@db.internal/app\n"
      "commit 9fceb02d0ae598e95dc970b74767f19372d61af8 merged into main\n"
      "password: hunter2 and then a few ordinary words to read\n",
      static_cast<size_t>(state.range(0)));
  run(state, text);
}

// One unbroken run of token characters: the long-word pass sees one match
// as long as the text.
void BM_TokenRun(benchmark::State& state) {
  run(state, fill("aZ9-", static_cast<size_t>(state.range(0))));
}

// Secret words that never get a separator: every position starts a
// candidate phrase.
void BM_SecretWordsOnly(benchmark::State& state) {
  run(state, fill("password ", static_cast<size_t>(state.range(0))));
}

// A quote that never closes, then one short value after another: many
// matches, each search resuming where the last ended.
void BM_ManyValues(benchmark::State& state) {
  run(state, "pwd=\"x " + fill("pwd=x ", static_cast<size_t>(state.range(0))));
}

void BM_Colons(benchmark::State& state) {
  run(state, fill("a:", static_cast<size_t>(state.range(0))));
}

// Bytes of every kind (fixed seed), so the engines meet many different
// states: their caches must not run out and fall back to slow paths.
void BM_RandomBytes(benchmark::State& state) {
  std::mt19937 rng(1);
  std::string text(static_cast<size_t>(state.range(0)), '\0');
  for (char& c : text) c = static_cast<char>(rng());
  run(state, text);
}

#define SIZES RangeMultiplier(4)->Range(64 << 10, 4 << 20)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN)
BENCHMARK(BM_NormalText)->SIZES;
BENCHMARK(BM_TokenRun)->SIZES;
BENCHMARK(BM_SecretWordsOnly)->SIZES;
BENCHMARK(BM_ManyValues)->SIZES;
BENCHMARK(BM_Colons)->SIZES;
BENCHMARK(BM_RandomBytes)->SIZES;

}  // namespace

BENCHMARK_MAIN();
