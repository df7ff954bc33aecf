// The lower half of the program's own PDF reader: the object table (found
// by scanning the file for object headers), stream decoding, dictionary
// lookups over the raw dictionary text, and the tokenizer for content
// streams. Nothing here fails: a damaged file yields fewer objects, empty
// values or no stream. A PdfDoc belongs to one call on one thread; it keeps
// views into the file, so the file's bytes must outlive it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "hub/docs/doc_budget.h"

namespace tessary::docs {

inline constexpr size_t kMaxStreamBytes = 64 * 1024 * 1024;
inline constexpr size_t kMaxDictBytes = 64 * 1024;
// All the streams one call decodes together; past it a stream reads as none.
inline constexpr size_t kDecodeBudget = 256 * 1024 * 1024;

struct PdfObj {
  std::string_view dict;
  // The raw stream data in the file; decoded on first use (PdfDoc::stream).
  bool hasData = false;
  size_t dataStart = 0;
  size_t dataLen = 0;
};

class PdfDoc {
 public:
  // Scans the whole file and unpacks its object streams.
  explicit PdfDoc(std::string_view file, size_t decodeBudget = kDecodeBudget);
  // It keeps views into the file's bytes: a string about to go is refused.
  explicit PdfDoc(std::string&& file, size_t decodeBudget = kDecodeBudget) = delete;
  explicit PdfDoc(const char* file, size_t decodeBudget = kDecodeBudget)
      : PdfDoc(std::string_view(file), decodeBudget) {}
  PdfDoc(const PdfDoc&) = delete;
  PdfDoc& operator=(const PdfDoc&) = delete;

  const PdfObj* find(int64_t n) const;
  // The object's decoded stream, or none (no stream, a filter not decoded, a
  // bad zlib header, the budget spent). Decoded once, then kept.
  std::optional<std::string_view> stream(int64_t n);
  // Object numbers in ascending order.
  std::vector<int64_t> numbers() const;
  // Those of the objects whose text holds a match, ascending; `firstIn`
  // gives the first match's position in a text, or npos, and looks only
  // forward from there. Texts that share an end (headers met before the
  // last object's end) are searched once between them, not once each.
  std::vector<int64_t> numbersWhere(const std::function<size_t(std::string_view)>& firstIn) const;
  // The same with where each match starts in its object's text.
  std::vector<std::pair<int64_t, size_t>> matchesWhere(
      const std::function<size_t(std::string_view)>& firstIn) const;

  // The key's value with one indirect reference resolved.
  std::string_view value(std::string_view dict, std::string_view key) const;
  // The same for the key found at `at` (keyAt's answer).
  std::string_view valueAt(std::string_view dict, size_t at, std::string_view key) const;
  // The key's value; a reference stays reference text unless it names an
  // array object without a stream.
  std::string_view rawValue(std::string_view dict, std::string_view key);
  // The same for the key found at `at`.
  std::string_view rawValueAt(std::string_view dict, size_t at, std::string_view key);

  size_t decoded() const { return budget_.used(); }
  size_t left() const { return budget_.left(); }
  // Takes what the reader makes of the file (maps, text) from the same
  // budget; false, and nothing left, when it does not fit.
  bool spend(size_t n) { return budget_.take(n); }

 private:
  void scan();
  void unpackObjectStreams();

  std::string_view file_;
  DocBudget budget_;
  std::unordered_map<int64_t, PdfObj> objs_;
  // Decoded streams by object number; none once tried and failed.
  std::unordered_map<int64_t, std::optional<std::string>> decodedStreams_;
};

// Whether the file has an encryption dictionary (by reference or in place).
bool encrypted(std::string_view file);
// Position of the slash in front of the key, or npos.
size_t keyAt(std::string_view text, std::string_view key);
std::string_view balanced(std::string_view text);
std::vector<int64_t> refs(std::string_view text);
// The same numbers one at a time, for lists too long to hold.
class RefCursor {
 public:
  explicit RefCursor(std::string_view text) : text_(text) {}
  bool next(int64_t& n);

 private:
  std::string_view text_;
  size_t pos_ = 0;
};
int64_t dictInt(std::string_view dict, std::string_view key);
// Whether the text matches "/Type\s*/<name>\b".
bool hasType(std::string_view dict, std::string_view name);
// Where the first match starts, or npos.
size_t typeAt(std::string_view dict, std::string_view name);
// None for filters that are not decoded or a bad zlib header. `limit` caps
// the inflated bytes.
std::optional<std::string> decodeStream(std::string_view dict, std::string_view raw,
                                        size_t limit = kMaxStreamBytes);
std::string unpredict(std::string_view data, int64_t columns);
// "\s+(\d+)\s+\d+\s+R" right at `pos`: the object number, or -1.
int64_t refAt(std::string_view text, size_t pos);

// One token of a content stream. Names and operators are views into the
// buffer; strings are decoded bytes.
struct PdfToken {
  enum class Kind { number, string, name, array, op };
  Kind kind = Kind::op;
  double num = 0;
  std::string_view text;  // name (without "/") or operator
  std::string bytes;      // string
  std::vector<PdfToken> items;  // array
};

// Arrays nest at most this deep; deeper elements join the deepest array.
inline constexpr int kMaxArrayDepth = 256;
// One array keeps at most this many elements, nested ones included; the
// rest are read past.
inline constexpr size_t kMaxArrayItems = 65536;

class PdfLexer {
 public:
  // `buf` must outlive the lexer and its tokens.
  explicit PdfLexer(std::string_view buf) : buf_(buf) {}
  // False at the end of the buffer.
  bool next(PdfToken& out);
  // The literal string after a "(" at the current position.
  std::string literal();
  // Tokens read so far, array elements included: the work done.
  uint64_t tokens() const { return tokens_; }

 private:
  bool scalar(PdfToken& out);
  std::string_view buf_;
  size_t pos_ = 0;
  uint64_t tokens_ = 0;
};

}  // namespace tessary::docs
