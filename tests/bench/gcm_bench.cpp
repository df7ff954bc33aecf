// Sealing and opening 256 KiB pieces (the tunnel's largest chunk) under a
// 32-byte key, the whole envelope call each time: nonce, key set-up,
// cipher, tag and the output buffer. bench/gcm.sh runs it beside
// `openssl speed`.
#include <benchmark/benchmark.h>

#include <string>

#include "base/sys/gcm.h"

namespace {

constexpr size_t kPiece = 256u << 10;
const std::string kKey(32, '\x5a');
const std::string kAAD = "/hub/desk/project_ask";

void Seal(benchmark::State& state) {
  std::string plain(kPiece, 'p');
  for (auto _ : state) {
    auto env = tessary::base::Seal(kKey, kAAD, plain);
    benchmark::DoNotOptimize(env);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kPiece));
}

void Open(benchmark::State& state) {
  std::string plain(kPiece, 'p');
  std::string env = *tessary::base::Seal(kKey, kAAD, plain);
  for (auto _ : state) {
    auto back = tessary::base::Open(kKey, kAAD, env);
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kPiece));
}

}  // namespace

BENCHMARK(Seal)->MinTime(2.0);
BENCHMARK(Open)->MinTime(2.0);
BENCHMARK_MAIN();
