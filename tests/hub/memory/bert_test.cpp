#include "hub/memory/bert.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cmath>
#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "base/text/json.h"
#include "bert_fixture.h"
#include "hub/memory/onnx.h"
#include "test_support.h"

namespace tessary::memory::testing {
namespace {

namespace fs = std::filesystem;
using base::json;
using tessary::testing::readAll;
using tessary::testing::TempDir;
using tessary::testing::writeAll;

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

class BertTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    refs_ = makeModel(dir_->file("m"), ModelShape{}, texts());
    auto bert = LoadBert(dir_->file("m"));
    ASSERT_TRUE(bert) << bert.error().message();
    bert_ = new std::shared_ptr<const Embedder>(*bert);
  }
  static void TearDownTestSuite() {
    delete bert_;
    delete dir_;
  }
  static std::vector<std::string> texts() {
    return {"", "Café naïve résumé", "東京都 中文", repeat("hello ", 600), repeat("hello ", 510),
            "Don't play with red cars", "hello [SEP] world [MASK]"};
  }
  const Embedder& bert() const { return **bert_; }
  // Loads the folder `m` with its files changed; the error's text.
  std::string loadError(const std::string& onnx, const std::string& tokenizer = "") {
    std::string d = dir_->file("broken");
    fs::remove_all(d);
    writeAll(d + "/onnx/model.onnx", onnx);
    writeAll(d + "/tokenizer.json", tokenizer.empty() ? readAll(dir_->file("m/tokenizer.json")) : tokenizer);
    auto r = LoadBert(d);
    return r ? "loaded" : r.error().message();
  }
  std::string modelBytes() const { return readAll(dir_->file("m/onnx/model.onnx")); }

  static TempDir* dir_;
  static std::vector<Reference> refs_;
  static std::shared_ptr<const Embedder>* bert_;
};
TempDir* BertTest::dir_ = nullptr;
std::vector<Reference> BertTest::refs_;
std::shared_ptr<const Embedder>* BertTest::bert_ = nullptr;

TEST_F(BertTest, VectorsMatchTheReference) {
  auto all = texts();
  ASSERT_EQ(refs_.size(), all.size());
  EXPECT_EQ(bert().Name(), "m");
  for (size_t i = 0; i < all.size(); i++) {
    SCOPED_TRACE(all[i].substr(0, 30));
    auto v = bert().Embed(all[i]);
    ASSERT_EQ(v.size(), 48u);
    double sum = 0;
    for (size_t j = 0; j < v.size(); j++) {
      EXPECT_NEAR(v[j], refs_[i].vector[j], 1e-5) << j;
      sum += double(v[j]) * v[j];
    }
    EXPECT_NEAR(sum, 1.0, 1e-6);
  }
  // Past 510 pieces the text is cut: the same vector as its first 510.
  EXPECT_EQ(bert().Embed(repeat("hello ", 600)), bert().Embed(repeat("hello ", 510)));
}

// The bits of every vector, against the ones kept in bert_vectors.json: a
// change of threads, tiles or kernels that moves any bit of a vector shows
// here, also where it stays within the reference's tolerance. Where the
// arithmetic changes on purpose, TESSARY_KEEP_VECTORS=1 writes the file
// again, and the failure before it says how far the vectors moved.
TEST_F(BertTest, VectorsKeepTheirBits) {
  std::string narrowDir = dir_->file("kept-narrow");
  std::vector<std::string> narrowTexts = {"red car", repeat("hello world ", 40), ""};
  makeModel(narrowDir, ModelShape{.hidden = 36, .layers = 2, .inter = 40, .extra = {"--inter-first", "72"}});
  auto narrow = LoadBert(narrowDir);
  ASSERT_TRUE(narrow) << narrow.error().message();
  auto bitsOf = [](const std::vector<float>& v) {
    json out = json::array();
    for (float f : v) {
      char hex[9];
      std::snprintf(hex, sizeof hex, "%08x", std::bit_cast<uint32_t>(f));
      out.push_back(hex);
    }
    return out;
  };
  json now = {{"m", json::array()}, {"narrow", json::array()}};
  for (const auto& t : texts()) now["m"].push_back(bitsOf(bert().Embed(t)));
  for (const auto& t : narrowTexts) now["narrow"].push_back(bitsOf((*narrow)->Embed(t)));
  std::string path = tessary::testing::sourcePath() + "/tests/hub/memory/bert_vectors.json";
  if (const char* keep = std::getenv("TESSARY_KEEP_VECTORS"); keep && std::string(keep) == "1") {
    // One vector a line, so a change reads as a diff of the lines that moved.
    std::string text = "{";
    for (const char* model : {"m", "narrow"}) {
      text += std::string(text.size() > 1 ? ",\n" : "\n") + "\"" + model + "\": [";
      for (size_t i = 0; i < now[model].size(); i++) text += (i ? ",\n  " : "\n  ") + base::toJSON(now[model][i]);
      text += "\n]";
    }
    writeAll(path, text + "\n}\n");
    GTEST_SKIP() << "wrote " << path;
  }
  json kept = json::parse(readAll(path));
  double moved = 0;
  size_t differ = 0;
  for (const char* model : {"m", "narrow"}) {
    ASSERT_EQ(kept[model].size(), now[model].size()) << model;
    for (size_t i = 0; i < now[model].size(); i++) {
      ASSERT_EQ(kept[model][i].size(), now[model][i].size()) << model << " " << i;
      for (size_t j = 0; j < now[model][i].size(); j++) {
        auto value = [](const json& hex) {
          return std::bit_cast<float>(static_cast<uint32_t>(std::stoul(hex.get<std::string>(), nullptr, 16)));
        };
        float a = value(kept[model][i][j]), b = value(now[model][i][j]);
        if (std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b)) continue;
        differ++;
        moved = std::max(moved, std::fabs(static_cast<double>(a) - b));
      }
    }
  }
  EXPECT_EQ(differ, 0u) << "values moved, by at most " << moved;
}

// Runs `f` with the calling thread allowed on processor 0 alone.
template <typename F>
auto onOneProcessor(F f) {
  cpu_set_t saved, one;
  EXPECT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  CPU_ZERO(&one);
  CPU_SET(0, &one);
  EXPECT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(usableProcessors(), 1);
  auto r = f();
  EXPECT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  return r;
}

TEST_F(BertTest, TheSameBitsOnOneProcessorAndOnAll) {
  // A 512-token text spreads its layers and heads over threads where there
  // are processors to use.
  std::vector<std::string> some = {repeat("hello world ", 300), "red car", repeat("un ", 40)};
  std::vector<std::vector<float>> one = onOneProcessor([&] {
    std::vector<std::vector<float>> out;
    for (const auto& t : some) out.push_back(bert().Embed(t));
    return out;
  });
  for (size_t i = 0; i < some.size(); i++) EXPECT_EQ(bert().Embed(some[i]), one[i]) << i;
  // Four at once, as index building runs them.
  std::vector<std::thread> ts;
  std::atomic<int> same{0};
  for (int t = 0; t < 4; t++) {
    ts.emplace_back([&, t] { same += bert().Embed(some[t % some.size()]) == one[t % some.size()]; });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(same.load(), 4);
}

TEST_F(BertTest, WidthsOutsideWholePanelsMatchTheReference) {
  // 36 features (three per head) and 40 intermediate ones, 72 in the first
  // layer: the products' last panels are part padding, the heads' values
  // less than one panel, and the first layer's intermediate values more
  // than the last layer's.
  std::string d = dir_->file("narrow");
  std::vector<std::string> some = {"red car", repeat("hello world ", 40), ""};
  auto refs = makeModel(d, ModelShape{.hidden = 36, .layers = 2, .inter = 40, .extra = {"--inter-first", "72"}}, some);
  auto narrow = LoadBert(d);
  ASSERT_TRUE(narrow) << narrow.error().message();
  ASSERT_EQ(refs.size(), some.size());
  for (size_t i = 0; i < some.size(); i++) {
    auto v = (*narrow)->Embed(some[i]);
    ASSERT_EQ(v.size(), 36u);
    for (size_t j = 0; j < v.size(); j++) EXPECT_NEAR(v[j], refs[i].vector[j], 1e-5) << i << " " << j;
  }
}

TEST_F(BertTest, EveryMachinesKernelsGiveTheSameBits) {
  // Machines without AVX2 use kernels of narrower vectors, those with
  // AVX-512 wider ones; every sum keeps its order, so vectors, exponentials
  // and GELU come out bit for bit alike.
  std::vector<std::string> some = {repeat("hello world ", 300), "red car", repeat("un ", 40)};
  std::mt19937 gen(3);
  std::uniform_real_distribution<float> u(-30, 30);
  std::vector<float> values(10'007);
  for (float& x : values) x = u(gen);
  auto run = [&] {
    std::vector<std::vector<float>> out;
    for (const auto& t : some) out.push_back(bert().Embed(t));
    std::vector<float> e = values, g = values;
    detail::softmaxExp(e.data(), e.size(), 3.0f);
    detail::geluInPlace(g.data(), g.size());
    out.push_back(e);
    out.push_back(g);
    return out;
  };
  auto here = run();
  for (auto set : {detail::kernelSet::plain, detail::kernelSet::wide}) {
    detail::useKernels(set);
    auto other = run();
    detail::useKernels(detail::kernelSet::machine);
    ASSERT_EQ(here.size(), other.size());
    for (size_t i = 0; i < here.size(); i++) EXPECT_EQ(here[i], other[i]) << static_cast<int>(set) << " " << i;
  }
}

TEST_F(BertTest, OneProcessorGivesTheSameBitsAsAll) {
  // A long text is split across threads where there are processors for it;
  // each range sums in the same order, so the vector does not depend on how
  // many there were.
  std::string text = repeat("hello world ", 300);
  auto all = bert().Embed(text);
  cpu_set_t was, one;
  ASSERT_EQ(sched_getaffinity(0, sizeof was, &was), 0);
  CPU_ZERO(&one);
  for (int i = 0; i < CPU_SETSIZE; i++)
    if (CPU_ISSET(i, &was)) {
      CPU_SET(i, &one);
      break;
    }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  auto single = bert().Embed(text);
  ASSERT_EQ(sched_setaffinity(0, sizeof was, &was), 0);
  EXPECT_EQ(all, single);
}

// The work is cut into as many ranges as it pays for, never more than the
// processors the process may use: checked with one, two and all of them, so
// it holds on a small machine too.
// Buffers of every size, side by side in shared regions or alone in their
// own, never overlap; a region emptied and filled again keeps its new
// buffers apart too.
TEST(WeightPages, BuffersStayApartAcrossTheirRegions) {
  const size_t sizes[] = {4, 1000, 384 * 1152 * 4, 1536 * 384 * 4, 20u << 20, 64, 3u << 20, 17u << 20, 130};
  for (int pass = 0; pass < 2; pass++) {
    std::vector<std::pair<unsigned char*, size_t>> taken;
    for (int round = 0; round < 6; round++) {
      for (size_t n : sizes) {
        auto* p = static_cast<unsigned char*>(takeWeights(n));
        ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u) << n;
        std::memset(p, static_cast<int>(taken.size() % 251), n);
        taken.emplace_back(p, n);
      }
    }
    for (size_t i = 0; i < taken.size(); i++) {
      auto [p, n] = taken[i];
      auto want = static_cast<unsigned char>(i % 251);
      EXPECT_EQ(std::find_if(p, p + n, [&](unsigned char c) { return c != want; }), p + n)
          << "buffer " << i << " of " << n << " bytes";
    }
    // Every other one first, so regions empty out of order.
    for (size_t i = 0; i < taken.size(); i += 2) giveWeights(taken[i].first);
    for (size_t i = 1; i < taken.size(); i += 2) giveWeights(taken[i].first);
  }
}

TEST(Parallel, ThreadsOnlyWhereTheWorkPays) {
  struct Case {
    size_t items;
    uint64_t work;
    size_t ranges;  // with a processor for each
  } cases[] = {{12, 399'999, 1}, {12, 400'000, 2}, {12, 100'000'000, 12}, {3, 100'000'000, 3}, {1, 1'000'000, 1}};
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> cpus;
  for (int i = 0; i < CPU_SETSIZE; i++)
    if (CPU_ISSET(i, &all)) cpus.push_back(i);
  for (size_t procs : {size_t{1}, size_t{2}, cpus.size()}) {
    if (procs > cpus.size()) continue;
    cpu_set_t some;
    CPU_ZERO(&some);
    for (size_t i = 0; i < procs; i++) CPU_SET(cpus[i], &some);
    ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
    ASSERT_EQ(static_cast<size_t>(usableProcessors()), procs);
    for (const auto& c : cases) {
      size_t want = std::min(c.ranges, procs);
      std::mutex mu;
      std::vector<std::pair<size_t, size_t>> seen;
      parallel(c.items, [&](size_t b, size_t e) {
        std::lock_guard lock(mu);
        seen.emplace_back(b, e);
      }, c.work);
      std::sort(seen.begin(), seen.end());
      ASSERT_EQ(seen.size(), want) << procs << " processors, " << c.items << " " << c.work;
      for (size_t t = 0; t < want; t++) {
        EXPECT_EQ(seen[t], std::make_pair(c.items * t / want, c.items * (t + 1) / want));
      }
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
}

// Every call's helpers come back, also the one that finds the call's end
// while it looks for a range: a helper left behind would make some later
// call wait for it forever.
TEST(Parallel, EveryCallEnds) {
  std::atomic<size_t> covered{0};
  constexpr size_t kCalls = 20'000;
  for (size_t i = 0; i < kCalls; i++) {
    parallel(4, [&](size_t b, size_t e) { covered += e - b; }, 4 * 200'000);
  }
  EXPECT_EQ(covered.load(), 4 * kCalls);
}

TEST_F(BertTest, BrokenModelsAreLoadErrors) {
  std::string good = modelBytes();
  // Names of one length keep every length field right.
  auto renamed = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + 1)) s.replace(at, from.size(), to);
    return s;
  };
  auto initializerRenamed = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.rfind(from), from.size(), to);  // nodes come first, the initializers after
    return s;
  };
  std::string shortDir = dir_->file("short");
  makeModel(shortDir, ModelShape{.extra = {"--short-inter"}});
  json tok = json::parse(readAll(dir_->file("m/tokenizer.json")));
  json pastTable = tok;
  pastTable["model"]["vocab"]["zebra"] = 100000;
  json otherTokenizer = tok;
  otherTokenizer["model"]["type"] = "Unigram";

  struct Case {
    const char* name;
    std::string onnx;
    std::string tokenizer;
    std::string error;
  } cases[] = {
      {"a missing tensor", initializerRenamed("encoder.layer.0.output.dense.bias", "encoder.layer.0.output.dense.bia_"), "",
       "model has no encoder.layer.0.output.dense.bias"},
      {"a wrong size", readAll(shortDir + "/onnx/model.onnx"), "",
       "encoder.layer.0.intermediate.dense.weight has 9024 values, want 9216"},
      {"no layers", renamed("attention.self.query.bias", "attention.self.query.bia_"), "", "model has no encoder layers"},
      {"a cut file", good.substr(0, good.size() / 2), "", "truncated field"},
      {"a cut tag", std::string("\x3a", 1) + "\x80", "", "truncated varint"},
      {"a cut fixed field", "\x0d\x01\x02", "", "truncated"},
      {"an 11-byte varint", "\x08" + std::string(10, '\xff') + "\x01", "", "bad varint"},
      {"wire type 3", "\x0b", "", "wire type 3"},
      {"wire type 7 inside the graph", "\x3a\x01\x0f", "", "wire type 7"},
      {"no graph", "\x08\x08", "", "no graph in the ONNX file"},
      {"an empty file", "", "", "no graph in the ONNX file"},
      {"another tokenizer", good, base::toJSON(otherTokenizer),
       "tokenizer Unigram/BertNormalizer is not a BERT WordPiece tokenizer"},
      {"a vocabulary id past the word table", good, base::toJSON(pastTable),
       "the tokenizer's \"zebra\" has id 100000, past the model's 177 word rows"},
      {"no word table",
       renamed("embeddings.word_embeddings.weight", "embeddings.word_embeddings.weighX"), "",
       "model has no embeddings.word_embeddings.weight"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(loadError(c.onnx, c.tokenizer), c.error);
  }
  // Cut anywhere, the file is refused, never read past its end.
  for (size_t cut = 1; cut < good.size(); cut += good.size() / 97 + 1) {
    EXPECT_NE(loadError(good.substr(0, cut)), "loaded") << cut;
  }
  // Damaged bytes are refused or load a model that still embeds: no crash,
  // no read outside a table.
  std::mt19937 gen(11);
  for (int i = 0; i < 150; i++) {
    std::string bad = good;
    for (int k = 0; k < 3; k++) bad[gen() % bad.size()] = static_cast<char>(gen());
    std::string d = dir_->file("damaged");
    fs::remove_all(d);
    writeAll(d + "/onnx/model.onnx", bad);
    writeAll(d + "/tokenizer.json", readAll(dir_->file("m/tokenizer.json")));
    auto r = LoadBert(d);
    if (r) {
      EXPECT_FALSE((*r)->Embed("hello world [SEP] cars").empty());
    }
  }
}

TEST(EncoderArithmetic, ExpAndErfNarrowLikeTheLibrary) {
  // The vector forms against libm's 64-bit exp and erf, narrowed: a value
  // may differ only where the 64-bit result lies on a rounding boundary.
  std::mt19937 gen(5);
  size_t n = 0, off = 0;
  for (float range : {0.01f, 1.0f, 6.0f, 30.0f, 150.0f}) {
    std::uniform_real_distribution<float> u(-range, range);
    std::vector<float> v(100'003);
    for (float& x : v) x = u(gen);
    v[0] = 0, v[1] = -0.0f, v[2] = 4 * std::sqrt(2.0f), v[3] = -200, v[4] = 1e-30f;
    std::vector<float> e = v, g = v;
    float top = range / 2;
    detail::softmaxExp(e.data(), e.size(), top);
    detail::geluInPlace(g.data(), g.size());
    for (size_t i = 0; i < v.size(); i++) {
      auto wantE = static_cast<float>(std::exp(static_cast<double>(v[i] - top)));
      auto erf = static_cast<float>(std::erf(static_cast<double>(v[i]) / std::sqrt(2.0)));
      float wantG = (0.5f * v[i]) * (erf + 1.0f);
      for (auto [got, want] : {std::pair{e[i], wantE}, std::pair{g[i], wantG}}) {
        n++;
        if (got == want) continue;
        off++;
        EXPECT_EQ(std::nextafter(got, want), want) << v[i];
      }
    }
  }
  EXPECT_LE(off, n / 1'000'000 + 1);
}

// The 64-bit exp and erf on every kernel path, over a sweep of 32-bit
// inputs (every 997th float for exp, every 499th for erf: every step of
// both tables, every exponent), against long double: within an ulp of the
// 64-bit exp, two and a half of the 64-bit erf (of the exact quotient); and
// the 64-bit values bit for bit the same on every path.
TEST(EncoderArithmetic, ExpAndErfWithinAnUlpOrTwoOnEveryKernel) {
  auto sweep = [](float from, float to, uint32_t stride) {
    std::vector<float> v;
    for (float f = from; f < to;) {
      v.push_back(f);
      uint32_t bits = std::bit_cast<uint32_t>(f);
      // Float bits count up away from zero on both sides.
      f = f < 0 ? (bits - 0x80000000u > stride ? std::bit_cast<float>(bits - stride) : 0.0f)
                : std::bit_cast<float>(bits + stride);
    }
    return v;
  };
  auto ulps = [](double got, long double want) {
    auto w = static_cast<double>(want);
    if (got == w) return 0.0;
    double ulp = std::nextafter(std::fabs(w), INFINITY) - std::fabs(w);
    return static_cast<double>(std::fabs(static_cast<long double>(got) - want) / ulp);
  };
  std::vector<float> ex = sweep(-200, 89, 997), er = sweep(-9, 9, 499);
  std::vector<double> exd(ex.begin(), ex.end());
  std::vector<double> expHere(ex.size()), erfHere(er.size());
  detail::exp64(exd.data(), expHere.data(), ex.size());
  detail::erfOverRoot2(er.data(), erfHere.data(), er.size());
  double worstExp = 0, worstErf = 0;
  float atExp = 0, atErf = 0;
  for (size_t i = 0; i < ex.size(); i++) {
    double u = ulps(expHere[i], std::exp(static_cast<long double>(ex[i])));
    if (u > worstExp) worstExp = u, atExp = ex[i];
  }
  for (size_t i = 0; i < er.size(); i++) {
    double u = ulps(erfHere[i], std::erf(static_cast<long double>(er[i]) / std::sqrt(2.0L)));
    if (u > worstErf) worstErf = u, atErf = er[i];
  }
  EXPECT_LE(worstExp, 1.0) << ex.size() << " values, the worst at " << atExp;
  EXPECT_LE(worstErf, 2.5) << er.size() << " values, the worst at " << atErf;
  RecordProperty("exp_max_ulps", std::to_string(worstExp));
  RecordProperty("erf_max_ulps", std::to_string(worstErf));
  for (auto set : {detail::kernelSet::plain, detail::kernelSet::wide}) {
    detail::useKernels(set);
    std::vector<double> e(ex.size()), g(er.size());
    detail::exp64(exd.data(), e.data(), ex.size());
    detail::erfOverRoot2(er.data(), g.data(), er.size());
    detail::useKernels(detail::kernelSet::machine);
    EXPECT_TRUE(std::memcmp(e.data(), expHere.data(), e.size() * sizeof(double)) == 0) << static_cast<int>(set);
    EXPECT_TRUE(std::memcmp(g.data(), erfHere.data(), g.size() * sizeof(double)) == 0) << static_cast<int>(set);
  }
}

TEST(OnnxWire, TensorsInEveryEncoding) {
  // A model whose graph has one initializer, "t": dims 2 and 3 packed, then
  // values as single 32-bit fields, then raw data that replaces them.
  auto varint = [](uint64_t v) {
    std::string s;
    do {
      s += char((v & 0x7F) | (v > 0x7F ? 0x80 : 0));
      v >>= 7;
    } while (v);
    return s;
  };
  auto delim = [&](int field, const std::string& body) { return varint(field << 3 | 2) + varint(body.size()) + body; };
  auto f32 = [](float f) { return std::string(reinterpret_cast<const char*>(&f), 4); };
  std::string t = delim(1, varint(2) + varint(3)) + varint(2 << 3) + varint(1);
  t += varint(4 << 3 | 5) + f32(1.5f) + varint(4 << 3 | 5) + f32(-2);
  t += delim(8, "t");
  std::string raw = t + delim(9, f32(7) + f32(8) + "xy");
  std::string ints = delim(1, varint(4)) + varint(2 << 3) + varint(7) + delim(8, "shape") + delim(9, "12345678");
  std::string node = delim(1, "a") + delim(1, "t") + delim(2, "b") + delim(4, "MatMul") + varint(7 << 3 | 1) +
                     std::string(8, '\0');
  std::string graph = delim(1, node) + delim(5, t) + delim(5, ints) + delim(5, raw + delim(8, "r"));
  std::string file = delim(7, "junk") + varint(1 << 3) + varint(8) + delim(7, graph);
  auto m = parseONNX(file);
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->nodes.size(), 1u);
  EXPECT_EQ(m->nodes[0].op, "MatMul");
  EXPECT_EQ(m->nodes[0].in, (std::vector<std::string>{"a", "t"}));
  EXPECT_EQ(m->nodes[0].out, (std::vector<std::string>{"b"}));
  ASSERT_EQ(m->tensors.size(), 2u);  // the int64 one is left out
  EXPECT_EQ(m->tensors["t"].dims, (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(m->tensors["t"].values(), (std::vector<float>{1.5f, -2}));
  EXPECT_EQ(m->tensors["r"].values(), (std::vector<float>{7, 8}));
  EXPECT_EQ(m->tensors["r"].size(), 2u);
}

}  // namespace
}  // namespace tessary::memory::testing
