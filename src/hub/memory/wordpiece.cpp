/*
 * Turns text into the token ids of a BERT WordPiece model. loadWordPiece reads the tokenizer's
 * JSON file into a wordPiece and refuses other tokenizer kinds. Encode then cuts the text at the
 * special tokens, sends the parts between them through normalize, preTokenize and wordIDs in that
 * order, and frames the ids with those of [CLS] and [SEP]. The three steps are const and share
 * just the switches and vocabulary set at load.
 */
#include "hub/memory/wordpiece.h"

#include <algorithm>

#include <utf8proc.h>

#include "base/sys/files.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "base/text/utf8.h"

namespace tessary::memory {

namespace {

using base::json;

utf8proc_category_t category(char32_t r) {
  return static_cast<utf8proc_category_t>(utf8proc_category(static_cast<utf8proc_int32_t>(r)));
}

// Tab and the line breaks are control characters in Unicode, not separators, so they are named
// beside the category.
bool isBertSpace(char32_t r) {
  return r == '\t' || r == '\n' || r == '\r' || r == ' ' || category(r) == UTF8PROC_CATEGORY_ZS;
}

// The three exceptions must stay: normalize drops what this accepts, and a dropped line break
// would join the words on both sides.
bool isBertControl(char32_t r) {
  if (r == '\t' || r == '\n' || r == '\r') return false;
  switch (category(r)) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CN:  // unassigned: none of L, M, N, P, S, Z
      return true;
    default:
      return false;
  }
}

bool isPunctCategory(utf8proc_category_t c) {
  // Relies on utf8proc numbering its punctuation categories in one unbroken run from PC to PO.
  return c >= UTF8PROC_CATEGORY_PC && c <= UTF8PROC_CATEGORY_PO;
}

bool isBertPunct(char32_t r) {
  // The ASCII ranges are needed because signs such as $, +, < and ~ are symbols in Unicode, not
  // punctuation.
  if ((r >= 33 && r <= 47) || (r >= 58 && r <= 64) || (r >= 91 && r <= 96) || (r >= 123 && r <= 126)) {
    return true;
  }
  return isPunctCategory(category(r));
}

// Blocks of Han ideographs; kana and Hangul lie outside them and are not set apart as single
// words.
bool isChineseChar(char32_t r) {
  return (r >= 0x4E00 && r <= 0x9FFF) || (r >= 0x3400 && r <= 0x4DBF) || (r >= 0x20000 && r <= 0x2A6DF) ||
         (r >= 0x2A700 && r <= 0x2B73F) || (r >= 0x2B740 && r <= 0x2B81F) || (r >= 0x2B820 && r <= 0x2CEAF) ||
         (r >= 0xF900 && r <= 0xFAFF) || (r >= 0x2F800 && r <= 0x2FA1F);
}

int combiningClass(char32_t r) {
  return utf8proc_get_property(static_cast<utf8proc_int32_t>(r))->combining_class;
}

// Canonical decomposition with the canonical ordering of combining marks.
std::u32string decompose(const std::u32string& in) {
  std::u32string out;
  out.reserve(in.size());
  utf8proc_int32_t buf[32];
  for (char32_t r : in) {
    int last = 0;
    utf8proc_ssize_t n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(r), buf, 32,
                                                 UTF8PROC_DECOMPOSE, &last);
    // A negative count is an error and one above 32 means the buffer was too small; either way the
    // code point is kept as it was.
    if (n < 0 || n > 32) {
      out.push_back(r);
      continue;
    }
    for (utf8proc_ssize_t i = 0; i < n; i++) out.push_back(static_cast<char32_t>(buf[i]));
  }
  for (size_t i = 0; i < out.size();) {
    if (combiningClass(out[i]) == 0) {
      i++;
      continue;
    }
    size_t j = i;
    while (j < out.size() && combiningClass(out[j]) != 0) j++;
    // Only a run of marks is sorted, so no mark crosses a base character. After "a", U+0301 (class
    // 230) and U+0323 (class 220) change places; marks of equal class must keep their order, hence
    // the stable sort.
    std::stable_sort(out.begin() + static_cast<std::ptrdiff_t>(i), out.begin() + static_cast<std::ptrdiff_t>(j),
                     [](char32_t a, char32_t b) { return combiningClass(a) < combiningClass(b); });
    i = j;
  }
  return out;
}

// A switch of the file: true or false; absent, null or anything else is
// the default.
bool flagOr(const json& object, const char* key, bool fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

std::string textOr(const json& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

// Any failure returns an error instead of a half-filled tokenizer.
base::Result<wordPiece> loadWordPiece(const std::string& path) {
  std::string text = TRY(base::readFile(path));
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return base::fail(path + ": not valid JSON");
  // Stands in for a missing section: textOr gives "" for it, so the type check below fails. Past
  // that check doc, model and norm are known to be objects.
  const json none;
  const json& model = doc.is_object() && doc.contains("model") ? doc["model"] : none;
  const json& norm = doc.is_object() && doc.contains("normalizer") ? doc["normalizer"] : none;
  std::string modelType = textOr(model, "type"), normType = textOr(norm, "type");
  if (modelType != "WordPiece" || normType != "BertNormalizer") {
    return base::fail(base::format("tokenizer %s/%s is not a BERT WordPiece tokenizer", modelType, normType));
  }
  wordPiece wp;
  wp.lowercase = flagOr(norm, "lowercase", true);
  wp.cleanText = flagOr(norm, "clean_text", true);
  wp.chinese = flagOr(norm, "handle_chinese_chars", true);
  // Without a boolean of its own this follows lowercase: null with lowercase on strips accents,
  // null with lowercase off keeps them.
  wp.stripAcc = flagOr(norm, "strip_accents", wp.lowercase);
  if (auto it = model.find("max_input_chars_per_word");
      it != model.end() && it->is_number_integer() && it->get<int64_t>() > 0) {
    // The cap keeps the value within an int; zero, a negative number or another type leaves the
    // default in place.
    wp.maxChars = static_cast<int>(std::min<int64_t>(it->get<int64_t>(), 1 << 30));
  }
  if (std::string p = textOr(model, "continuing_subword_prefix"); !p.empty()) wp.prefix = p;

  auto asID = [](const json& v, int32_t& out) {
    if (!v.is_number_integer()) return false;
    int64_t n = v.get<int64_t>();
    // Checked before the cast, which would otherwise turn a too large id into a different one.
    if (n < INT32_MIN || n > INT32_MAX) return false;
    out = static_cast<int32_t>(n);
    return true;
  };
  if (auto vocab = model.find("vocab"); vocab != model.end() && vocab->is_object()) {
    wp.vocab.reserve(vocab->size());
    for (const auto& [token, id] : vocab->items()) {
      int32_t n;
      if (!asID(id, n)) return base::fail(base::format("tokenizer: the id of %q is not a 32-bit integer", token));
      wp.vocab[token] = n;
    }
  }
  auto idOf = [&](const std::string& token, int32_t& out) {
    auto it = wp.vocab.find(token);
    if (it == wp.vocab.end()) return false;
    out = it->second;
    return true;
  };
  // Runs before the added tokens are merged, so all three must stand in the model's own
  // vocabulary. A missing vocabulary fails here too.
  if (!idOf(textOr(model, "unk_token"), wp.unk) || !idOf("[CLS]", wp.cls) || !idOf("[SEP]", wp.sep)) {
    return base::fail("tokenizer has no [UNK]/[CLS]/[SEP]");
  }
  if (auto added = doc.find("added_tokens"); added != doc.end() && added->is_array()) {
    for (const json& t : *added) {
      std::string content = textOr(t, "content");
      int32_t id;
      if (!t.is_object() || !t.contains("id") || !asID(t["id"], id)) {
        return base::fail(base::format("tokenizer: the added token %q has no 32-bit id", content));
      }
      if (content.empty()) continue;  // an empty text would match everywhere
      wp.special.push_back(content);
      // Encode fetches a special token's id from vocab with at(), so each entry of special needs
      // one here. An added token's id replaces the model's id for the same text.
      wp.vocab[content] = id;
    }
  }
  return wp;
}

std::u32string wordPiece::normalize(std::string_view text) const {
  std::u32string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto d = base::utf8::decode(text, i);
    i += d.size;
    // Invalid UTF-8 becomes the replacement character, which the clean-up below drops.
    char32_t r = d.valid ? d.rune : base::utf8::kRuneError;
    if (cleanText) {
      if (r == 0 || r == base::utf8::kRuneError || isBertControl(r)) continue;
      if (isBertSpace(r)) r = ' ';
    }
    if (chinese && isChineseChar(r)) {
      // The blanks make each ideograph a word of its own in preTokenize: "a", U+4E2D, "b" without
      // gaps gives three words.
      out.push_back(' ');
      out.push_back(r);
      out.push_back(' ');
      continue;
    }
    out.push_back(r);
  }
  if (stripAcc) {
    std::u32string d = decompose(out);
    out.clear();
    for (char32_t r : d) {
      // U+00E9 was split into "e" and U+0301, and dropping the nonspacing mark leaves "e". Nothing
      // is composed again afterwards, so other split characters, such as Hangul syllables, stay
      // split.
      if (category(r) != UTF8PROC_CATEGORY_MN) out.push_back(r);
    }
  }
  if (lowercase) {
    for (char32_t& r : out) r = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
  }
  return out;
}

// White space separates words and is dropped; a punctuation mark ends the word before it and is a
// word itself. "it's ok" gives "it", "'", "s", "ok".
std::vector<std::u32string> wordPiece::preTokenize(const std::u32string& text) const {
  std::vector<std::u32string> words;
  std::u32string cur;
  auto flush = [&] {
    if (!cur.empty()) words.push_back(std::move(cur));
    // A moved-from string has no promised content, so it is cleared before the next word.
    cur.clear();
  };
  for (char32_t r : text) {
    if (base::utf8::isSpace(r)) {
      flush();
    } else if (isBertPunct(r)) {
      flush();
      words.emplace_back(1, r);
    } else {
      cur.push_back(r);
    }
  }
  flush();
  return words;
}

// Takes the longest known piece from the left, then goes on behind it. With "play" and "##ing"
// known and "##" as prefix, "playing" gives two ids, provided no longer piece matches.
void wordPiece::wordIDs(const std::u32string& word, std::vector<int32_t>& out) const {
  // The limit counts code points, not bytes.
  if (word.size() > static_cast<size_t>(maxChars)) {
    out.push_back(unk);
    return;
  }
  // The word's UTF-8 bytes and where each code point starts there.
  std::string bytes;
  std::vector<size_t> at;
  at.reserve(word.size() + 1);
  for (char32_t r : word) {
    at.push_back(bytes.size());
    base::utf8::append(bytes, r);
  }
  // The closing offset makes at[end] valid when a piece reaches the end of the word.
  at.push_back(bytes.size());
  size_t first = out.size();
  std::string key;
  for (size_t start = 0; start < word.size();) {
    bool found = false;
    for (size_t end = word.size(); end > start; end--) {
      // Pieces inside a word are stored with the prefix, so "ing" at the start and "##ing" further
      // on are different entries.
      key.assign(start == 0 ? "" : prefix);
      key.append(bytes, at[start], at[end] - at[start]);
      auto it = vocab.find(key);
      if (it == vocab.end()) continue;
      out.push_back(it->second);
      start = end;
      found = true;
      break;
    }
    if (!found) {
      // One gap makes the whole word unknown: the pieces found for it are taken back, and what out
      // held before the call stays.
      out.resize(first);
      out.push_back(unk);
      return;
    }
  }
}

std::vector<int32_t> wordPiece::Encode(std::string_view text, int maxLen) const {
  std::vector<int32_t> ids{cls};
  // Two places are kept for the framing ids: a maxLen of 5 leaves room for 3 pieces. At 2 or less
  // the answer is still those two ids.
  size_t room = maxLen > 2 ? static_cast<size_t>(maxLen - 2) : 0;
  std::vector<int32_t> pieces;
  // Adds pieces while they fit; false once one did not.
  auto add = [&](const std::vector<int32_t>& more) {
    for (int32_t id : more) {
      // The first id is not counted against the room. The check runs per piece, so a long word can
      // be cut in its middle.
      if (ids.size() - 1 >= room) return false;
      ids.push_back(id);
    }
    return true;
  };
  auto addText = [&](std::string_view part) {
    for (const std::u32string& w : preTokenize(normalize(part))) {
      pieces.clear();
      wordIDs(w, pieces);
      if (!add(pieces)) return false;
    }
    return true;
  };
  size_t pos = 0;
  while (pos < text.size()) {
    size_t at = std::string_view::npos;
    const std::string* tok = nullptr;
    for (const std::string& s : special) {
      size_t i = text.find(s, pos);
      if (i == std::string_view::npos) continue;
      // The earliest special token wins, and at the same place the longest, so a token that begins
      // another one does not hide it.
      if (at == std::string_view::npos || i < at || (i == at && s.size() > tok->size())) {
        at = i;
        tok = &s;
      }
    }
    // Special tokens are sought in the raw text and kept out of normalize, which would lowercase
    // them or split their brackets. Without a match the whole rest is encoded.
    if (!addText(text.substr(pos, at == std::string_view::npos ? std::string_view::npos : at - pos))) break;
    if (!tok) break;
    if (!add({vocab.at(*tok)})) break;
    pos = at + tok->size();
  }
  // Reached after each break too, so a shortened text still ends with the separator.
  ids.push_back(sep);
  return ids;
}

}  // namespace tessary::memory
