// Embeddings per second of the sentence encoder on a model folder, for texts
// of 32 and 256 tokens, on one processor and then on all; prints JSON with
// the load time, the token ids and the vectors, so bench/bert_embed.sh can
// run the peer on the same ids and compare.
//   bert_bench MODEL_DIR [SECONDS]
#include <sched.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/text/json.h"
#include "hub/memory/bert.h"

namespace {

using Clock = std::chrono::steady_clock;
using tessary::memory::Bert;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Embeddings per second over at least `limit` seconds (and three calls).
double rate(const Bert& bert, const std::string& text, double limit) {
  (void)bert.Embed(text);
  int n = 0;
  auto start = Clock::now();
  while (n < 3 || seconds(Clock::now() - start) < limit) {
    (void)bert.Embed(text);
    n++;
  }
  return n / seconds(Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bert_bench MODEL_DIR [SECONDS]\n");
    return 2;
  }
  double limit = argc > 2 ? std::stod(argv[2]) : 3.0;
  auto t0 = Clock::now();
  auto loaded = tessary::memory::LoadBert(argv[1]);
  double loadMs = seconds(Clock::now() - t0) * 1000;
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().message().c_str());
    return 1;
  }
  const auto& bert = dynamic_cast<const Bert&>(**loaded);
  const char* words[] = {"hello", "world", "red", "car", "the", "memo", "token", "model"};
  tessary::base::json out = {{"load_ms", loadMs}, {"cases", tessary::base::json::array()}};
  cpu_set_t all, one;
  sched_getaffinity(0, sizeof all, &all);
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; c++) {
    if (CPU_ISSET(c, &all)) {
      CPU_SET(c, &one);
      break;
    }
  }
  for (int tokens : {32, 256}) {
    std::string text;
    for (int i = 0; i < tokens - 2; i++) text += std::string(words[i % 8]) + " ";
    std::vector<int32_t> ids = bert.tok.Encode(text, 512);
    sched_setaffinity(0, sizeof one, &one);
    double single = rate(bert, text, limit);
    sched_setaffinity(0, sizeof all, &all);
    double many = rate(bert, text, limit);
    out["cases"].push_back({{"tokens", tokens},
                            {"ids", ids},
                            {"vector", bert.Embed(text)},
                            {"one", single},
                            {"all", many},
                            {"processors", tessary::memory::usableProcessors()}});
  }
  std::printf("%s\n", tessary::base::toJSON(out).c_str());
  return 0;
}
