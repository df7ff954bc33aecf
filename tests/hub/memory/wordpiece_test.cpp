/*
 * Checks a BERT WordPiece tokenizer loaded from a tokenizer.json, once against reference ids
 * produced with the fixture model and once against token lists written by hand. One model
 * directory, its references and one loaded tokenizer are built for the whole suite and shared by
 * the tests, which only read them. Expected ids are looked up by token in the loaded vocabulary,
 * so the expectations don't depend on the numbers themselves. The loading test writes altered
 * copies of the same JSON into the shared directory and loads each one separately.
 */
#include "hub/memory/wordpiece.h"

#include <gtest/gtest.h>

#include "base/text/json.h"
#include "bert_fixture.h"
#include "test_support.h"

namespace tessary::memory::testing {
namespace {

using base::json;
using tessary::testing::readAll;
using tessary::testing::TempDir;
using tessary::testing::writeAll;

class WordPieceTest : public ::testing::Test {
 protected:
  // The model has to be written before loadWordPiece can read its tokenizer.json. The references
  // come from the same texts() list that the tests walk later, so refs_[i] belongs to texts()[i].
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    refs_ = makeModel(dir_->file("m"), ModelShape{}, texts());
    auto wp = loadWordPiece(dir_->file("m/tokenizer.json"));
    ASSERT_TRUE(wp) << wp.error().message();
    wp_ = new wordPiece(std::move(*wp));
  }
  static void TearDownTestSuite() {
    delete wp_;
    delete dir_;
  }
  // Builds the same list in the same order on every call; reordering it between the fixture and a
  // test would pair texts with the wrong ids. The entries sit on edges: 100 and 101 letters on
  // either side of the word limit, 600 words against a 512-id limit, special tokens with and
  // without spaces, control characters and invalid UTF-8.
  static std::vector<std::string> texts() {
    std::string longText;
    for (int i = 0; i < 600; i++) longText += "hello ";
    return {
        "",
        "Don't",
        "Café",
        "東京都",
        "hello [SEP] world",
        "hello[SEP]world",
        std::string(101, 'a'),
        std::string(100, 'a'),
        "helloж",
        longText,
        "The Red CARS, prefers\ttoken\u00a0model!",
        "a\u200bb x\u0001y tab\ttab\r\nline",
        "$5+3=8^~|<>`",
        "naïve résumé Ångström",
        "bad \xff\xfe bytes",
        "[CLS][SEP][MASK] [SEP [UNK]",
        "unplayable tokenize",
        "中文 and 東京 mixed",
    };
  }
  int32_t id(const std::string& token) const { return wp_->vocab.at(token); }

  static TempDir* dir_;
  static std::vector<Reference> refs_;
  static wordPiece* wp_;
};
TempDir* WordPieceTest::dir_ = nullptr;
std::vector<Reference> WordPieceTest::refs_;
wordPiece* WordPieceTest::wp_ = nullptr;

TEST_F(WordPieceTest, IdsEqualTheReference) {
  auto all = texts();
  // Fatal, because the loop indexes refs_ by the position in texts().
  ASSERT_EQ(refs_.size(), all.size());
  for (size_t i = 0; i < all.size(); i++) {
    // Keeps the trace short: the longest text is 3600 bytes.
    SCOPED_TRACE(all[i].substr(0, 40));
    EXPECT_EQ(wp_->Encode(all[i], 512), refs_[i].ids);
  }
}

TEST_F(WordPieceTest, TheCasesThatMatter) {
  struct Case {
    std::string text;
    std::vector<std::string> tokens;  // between [CLS] and [SEP]
  } cases[] = {
      {"", {}},
      {"Don't", {"don", "'", "t"}},
      {"Café", {"cafe"}},
      {"東京都", {"東", "京", "都"}},
      {"hello [SEP] world", {"hello", "[SEP]", "world"}},
      {"hello[SEP]world", {"hello", "[SEP]", "world"}},
      {std::string(101, 'a'), {"[UNK]"}},
      {"helloж", {"[UNK]"}},
      {"cars unplayable", {"cars", "un", "##p", "##l", "##a", "##y", "##able"}},
      {"$+<=>^`|~", {"$", "+", "<", "=", ">", "^", "`", "|", "~"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    // Wraps the expected pieces as Encode does. "Don't" becomes five ids: [CLS], don, ', t, [SEP];
    // the empty text is just [CLS] and [SEP]. In "helloж" one unmatched character turns the whole
    // word into a single [UNK], with no "hello" kept in front.
    std::vector<int32_t> want{id("[CLS]")};
    for (const auto& t : c.tokens) want.push_back(id(t));
    want.push_back(id("[SEP]"));
    EXPECT_EQ(wp_->Encode(c.text, 512), want);
  }
  // The word limit is inclusive: 100 letters are still split, 101 give [UNK]. The split is one "a"
  // and 99 "##a", which with [CLS] and [SEP] makes 102 ids, so index 100 is the last piece.
  auto hundred = wp_->Encode(std::string(100, 'a'), 512);
  ASSERT_EQ(hundred.size(), 102u);
  EXPECT_EQ(hundred[1], id("a"));
  EXPECT_EQ(hundred[100], id("##a"));
}

TEST_F(WordPieceTest, TheLengthLimitCutsBeforeSep) {
  std::string text;
  for (int i = 0; i < 600; i++) text += "hello ";
  auto ids = wp_->Encode(text, 512);
  // The limit counts [CLS] and [SEP]: of 600 words 510 remain, at indexes 1 to 510, and [SEP]
  // takes index 511.
  ASSERT_EQ(ids.size(), 512u);
  EXPECT_EQ(ids.front(), id("[CLS]"));
  EXPECT_EQ(ids[510], id("hello"));
  EXPECT_EQ(ids.back(), id("[SEP]"));
  // A word's pieces are cut as they come, and a cut special token too.
  EXPECT_EQ(wp_->Encode("cars red", 3), (std::vector<int32_t>{id("[CLS]"), id("cars"), id("[SEP]")}));
  EXPECT_EQ(wp_->Encode("unable", 4), (std::vector<int32_t>{id("[CLS]"), id("un"), id("##able"), id("[SEP]")}));
  EXPECT_EQ(wp_->Encode("unable", 3), (std::vector<int32_t>{id("[CLS]"), id("un"), id("[SEP]")}));
  EXPECT_EQ(wp_->Encode("red [MASK]", 3), (std::vector<int32_t>{id("[CLS]"), id("red"), id("[SEP]")}));
  // A limit of 2 leaves no room between the two markers, so the word vanishes entirely.
  EXPECT_EQ(wp_->Encode("red", 2), (std::vector<int32_t>{id("[CLS]"), id("[SEP]")}));
}

TEST_F(WordPieceTest, LoadingReadsTheSwitchesAndRefusesOtherTokenizers) {
  json doc = json::parse(readAll(dir_->file("m/tokenizer.json")));
  // The file writes "strip_accents": null, which counts as absent: the
  // lower-casing switch decides.
  ASSERT_TRUE(doc["normalizer"]["strip_accents"].is_null());
  EXPECT_TRUE(wp_->stripAcc && wp_->lowercase && wp_->cleanText && wp_->chinese);
  EXPECT_EQ(wp_->maxChars, 100);
  EXPECT_EQ(wp_->special, (std::vector<std::string>{"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"}));

  // Each case changes a copy of the valid document and names the exact message expected. A missing
  // normaliser shows up as an empty name after the slash in that message.
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    std::string error;  // empty: loads
  } cases[] = {
      {"another model", [](json& d) { d["model"]["type"] = "BPE"; },
       "tokenizer BPE/BertNormalizer is not a BERT WordPiece tokenizer"},
      {"another normaliser", [](json& d) { d["normalizer"] = {{"type", "NFC"}}; },
       "tokenizer WordPiece/NFC is not a BERT WordPiece tokenizer"},
      {"no normaliser", [](json& d) { d.erase("normalizer"); },
       "tokenizer WordPiece/ is not a BERT WordPiece tokenizer"},
      {"no [UNK]", [](json& d) { d["model"]["vocab"].erase("[UNK]"); }, "tokenizer has no [UNK]/[CLS]/[SEP]"},
      {"another unk token", [](json& d) { d["model"]["unk_token"] = "<unk>"; }, "tokenizer has no [UNK]/[CLS]/[SEP]"},
      // The test runs before the added tokens join the vocabulary.
      {"[SEP] only added", [](json& d) { d["model"]["vocab"].erase("[SEP]"); }, "tokenizer has no [UNK]/[CLS]/[SEP]"},
      {"a string id", [](json& d) { d["model"]["vocab"]["red"] = "7"; }, "tokenizer: the id of \"red\" is not a 32-bit integer"},
      {"defaults", [](json& d) {
         // Replacing the whole object also removes the other switches. Cleaning and Chinese
         // splitting then default to on, while accent stripping follows lowercase and is off.
         d["normalizer"] = {{"type", "BertNormalizer"}, {"lowercase", false}};
         // Zero and the empty prefix below count as not set, so the checks expect 100 and "##".
         d["model"]["max_input_chars_per_word"] = 0;
         d["model"]["continuing_subword_prefix"] = "";
       }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that one change can't leak into the next.
    json d = doc;
    c.change(d);
    std::string path = dir_->file(std::string("t-") + c.name + ".json");
    writeAll(path, base::toJSON(d));
    auto wp = loadWordPiece(path);
    if (c.error.empty()) {
      ASSERT_TRUE(wp) << wp.error().message();
      EXPECT_FALSE(wp->lowercase);
      EXPECT_FALSE(wp->stripAcc);
      EXPECT_TRUE(wp->cleanText && wp->chinese);
      EXPECT_EQ(wp->maxChars, 100);
      EXPECT_EQ(wp->prefix, "##");
      // No lower-casing: "Red" is not in the vocabulary.
      EXPECT_EQ(wp->Encode("Red red", 512), (std::vector<int32_t>{id("[CLS]"), id("[UNK]"), id("red"), id("[SEP]")}));
    } else {
      ASSERT_FALSE(wp);
      EXPECT_EQ(wp.error().message(), c.error);
    }
  }
  // Truncated JSON and an absent file both come back as an error value, not as an exception.
  writeAll(dir_->file("broken.json"), "{\"model\":");
  EXPECT_FALSE(loadWordPiece(dir_->file("broken.json")));
  EXPECT_FALSE(loadWordPiece(dir_->file("missing.json")));
}

}  // namespace
}  // namespace tessary::memory::testing
