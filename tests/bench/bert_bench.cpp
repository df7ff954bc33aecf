// Embeddings per second of the sentence encoder on a model folder, for texts
// of 32 and 256 tokens, on one processor and then on all; prints JSON with
// the load time, the token ids and the vectors, so bench/bert_embed.sh can
// run the peer on the same ids and compare.
//   bert_bench MODEL_DIR [SECONDS [TOKENS]]
#include <sched.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <string>
#include <vector>

#include "base/text/json.h"
#include "hub/memory/bert.h"

namespace {

using Clock = std::chrono::steady_clock;
using tessary::memory::Bert;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double processSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Rate {
  double perSecond, cpuMs;  // embeddings per second; processor time per embedding
};

// Embeddings per second over at least `limit` seconds (and three calls),
// and the processor time each took on all threads: other work on the
// machine changes the first much more than the second.
Rate rate(const Bert& bert, const std::string& text, double limit) {
  (void)bert.Embed(text);
  int n = 0;
  auto start = Clock::now();
  double cpu0 = processSeconds();
  while (n < 3 || seconds(Clock::now() - start) < limit) {
    (void)bert.Embed(text);
    n++;
  }
  return {n / seconds(Clock::now() - start), (processSeconds() - cpu0) * 1000 / n};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bert_bench MODEL_DIR [SECONDS [TOKENS]]\n");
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
  std::vector<int> sizes = {32, 256};
  if (argc > 3) sizes = {std::stoi(argv[3])};
  for (int tokens : sizes) {
    std::string text;
    for (int i = 0; i < tokens - 2; i++) text += std::string(words[i % 8]) + " ";
    std::vector<int32_t> ids = bert.tok.Encode(text, 512);
    sched_setaffinity(0, sizeof one, &one);
    Rate single = rate(bert, text, limit);
    sched_setaffinity(0, sizeof all, &all);
    Rate many = rate(bert, text, limit);
    out["cases"].push_back({{"tokens", tokens},
                            {"ids", ids},
                            {"vector", bert.Embed(text)},
                            {"one", single.perSecond},
                            {"all", many.perSecond},
                            {"cpu_ms_one", single.cpuMs},
                            {"cpu_ms_all", many.cpuMs},
                            {"processors", tessary::memory::usableProcessors()}});
  }
  std::printf("%s\n", tessary::base::toJSON(out).c_str());
  return 0;
}
