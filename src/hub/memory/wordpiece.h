// The BERT WordPiece tokenizer read from a model folder's tokenizer.json:
// text to "[CLS]", word-piece ids, "[SEP]". A loaded wordPiece is never
// changed, so any number of threads may call Encode at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/sys/result.h"

namespace tessary::memory {

struct wordPiece {
  std::unordered_map<std::string, int32_t> vocab;  // vocabulary and added tokens
  int32_t unk = 0, cls = 0, sep = 0;
  std::vector<std::string> special;  // added tokens, file order
  int maxChars = 100;
  std::string prefix = "##";
  bool lowercase = true;
  bool stripAcc = true;
  bool cleanText = true;
  bool chinese = true;

  // At most `maxLen` ids (maxLen >= 2), the first "[CLS]", the last "[SEP]".
  std::vector<int32_t> Encode(std::string_view text, int maxLen) const;

  // The steps of Encode, for tests.
  std::u32string normalize(std::string_view text) const;
  std::vector<std::u32string> preTokenize(const std::u32string& text) const;
  // Appends the word's pieces, or `unk` alone.
  void wordIDs(const std::u32string& word, std::vector<int32_t>& out) const;
};

[[nodiscard]] base::Result<wordPiece> loadWordPiece(const std::string& path);

}  // namespace tessary::memory
