#include "hub/memory/embedder.h"

#include <cmath>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "memory_fixture.h"

namespace tessary::memory::testing {
namespace {

class EmbedderTest : public MemoryTest {};

// The order is part of the result: single words, pairs of adjoining CJK characters, word pairs,
// then three-character windows. A CJK run gives one word per character but joins a word pair as a
// whole, and it takes no part in the windows. Punctuation and invalid bytes act as a single space,
// so "a-b" still yields the window "a b", while "ab" is too short for one.
TEST_F(EmbedderTest, Features) {
  struct Case {
    const char* text;
    std::vector<std::string> features;
  } cases[] = {
      {"Hello world",
       {"w:hello", "w:world", "b:hello_world", "c:hel", "c:ell", "c:llo", "c:lo ", "c:o w", "c: wo",
        "c:wor", "c:orl", "c:rld"}},
      {"memo 東京", {"w:memo", "w:東", "w:京", "g:東京", "b:memo_東京", "c:mem", "c:emo"}},
      {"a-b", {"w:a", "w:b", "b:a_b", "c:a b"}},
      {"ÉCOLE_1", {"w:école_1", "c:éco", "c:col", "c:ole", "c:le_", "c:e_1"}},
      {"ab", {"w:ab"}},
      {"  ?! ", {}},
      {"", {}},
      {"x\xff" "y", {"w:x", "w:y", "b:x_y", "c:x y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(hashFeatures(c.text), c.features);
  }
}

TEST_F(EmbedderTest, HashingVectors) {
  Hashing h;
  EXPECT_EQ(h.Name(), "hashing");
  // BLAKE2b with an 8-byte digest over each feature (values from an
  // independent implementation).
  std::map<int, int> want = {{9, 2},    {32, 1},   {57, -1},  {69, -1},  {70, 1},  {92, 1},
                             {148, -1}, {194, -1}, {237, -1}, {300, -1}, {376, -1}};
  std::vector<float> v = h.Embed("Hello world");
  ASSERT_EQ(v.size(), 384u);
  // Twelve features fall into eleven slots. Two of them meet in slot 9 with the same sign, so the
  // squares add up to 4 + 10 * 1 = 14.
  float norm = float(std::sqrt(14.0));
  for (int i = 0; i < 384; i++) {
    float expect = want.contains(i) ? float(want[i]) / norm : 0.0f;
    EXPECT_EQ(v[i], expect) << i;
  }
  for (const char* text : {"Hello world", "memo 東京", "go go", "a", "The quick brown fox"}) {
    auto e = h.Embed(text);
    double sum = 0;
    for (float x : e) sum += double(x) * x;
    EXPECT_NEAR(sum, 1.0, 1e-6) << text;
  }
  EXPECT_NE(h.Embed("go go"), h.Embed("go"));
  // Text without features has length 0 and must stay all zeros; scaling it would divide by zero
  // and fill the vector with NaN.
  auto zero = h.Embed(" ... ");
  EXPECT_EQ(zero, std::vector<float>(384, 0.0f));
}

TEST_F(EmbedderTest, ModelChoiceFallsBackToHashing) {
  Config cfg = LoadConfig();
  std::string dir = cfg.ModelDir();
  std::vector<std::string> logged;
  SetLogger([&](const std::string& line) { logged.push_back(line); });
  EXPECT_EQ(GetEmbedder(cfg)->Name(), "hashing");

  write(dir + "/tokenizer.json", "{}");
  // One byte below the 1,000,000 from which a model counts as present. Such a file is treated as
  // absent, so nothing is logged; one byte more leads to a load attempt, which fails on this
  // content and is reported.
  write(dir + "/onnx/model.onnx", std::string(999999, 'x'));
  EXPECT_FALSE(ModelPresent(dir));
  EXPECT_EQ(GetEmbedder(cfg)->Name(), "hashing");
  EXPECT_TRUE(logged.empty());

  write(dir + "/onnx/model.onnx", std::string(1000000, 'x'));
  EXPECT_TRUE(ModelPresent(dir));
  EXPECT_EQ(GetEmbedder(cfg)->Name(), "hashing");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].rfind("memory: could not load the model in " + dir + " (", 0), 0u) << logged[0];
  EXPECT_NE(logged[0].find("); using the hashing embedder"), std::string::npos);
  // Every attempt tries again and logs again.
  (void)GetEmbedder(cfg);
  EXPECT_EQ(logged.size(), 2u);
  // The logger holds a reference to the local list, so it has to be cleared before that list goes
  // out of scope.
  SetLogger({});
}

}  // namespace
}  // namespace tessary::memory::testing
