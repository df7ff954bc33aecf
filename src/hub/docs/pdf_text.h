// PDF files as plain text for an AI, page by page: the page tree, a small
// content-stream interpreter, fonts' ToUnicode maps and line breaks and
// spaces from the text positions. pdfText is the only way the rest of the
// program reaches a PDF. No state is shared: any thread may call it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/sys/result.h"
#include "hub/docs/doc_budget.h"
#include "hub/docs/pdf_object.h"

namespace tessary::docs {

inline constexpr size_t kPdfTextLimit = 200000;
static_assert(kDocumentBudget == 4 * kMaxStreamBytes, "the document budget is four streams' worth");

// What one call may spend, so a small hostile file cannot make hours of
// work or gigabytes of memory.
struct PdfLimits {
  // The streams inflated, the ToUnicode maps' targets and the text made,
  // together; once spent, no further page is read.
  size_t budget = kDocumentBudget;
  // Tokens interpreted, forms' repeats included; past it no further page
  // is read.
  uint64_t tokenBudget = 50'000'000;
  // Bytes of content run, forms' repeats included.
  uint64_t runBytesBudget = 512ull * 1024 * 1024;
  // One page's own text.
  size_t pageOutput = 1024 * 1024;
};

// The text, or a sentence fragment that follows the file's name and a
// colon.
[[nodiscard]] base::Result<std::string> pdfText(std::string_view file, const PdfLimits& limits = {});

// The text cut to kPdfTextLimit bytes at a character boundary, with a note.
std::string cutText(std::string_view text);

struct PdfPage {
  int64_t obj;
  std::string_view resources;
  std::string_view contents;  // the raw value: references or an array
};
std::vector<PdfPage> pages(PdfDoc& doc);

// A ToUnicode map: codes (their bytes as hex digits) to UTF-8 text.
struct CMap {
  int width = 1;
  // Keys of up to 14 digits: the value with the digit count in the top byte.
  std::unordered_map<uint64_t, std::string> codes;
  std::unordered_map<std::string, std::string> longCodes;  // upper-case digits
  size_t bytes = 0;  // of the targets and long codes held
  bool cut = false;  // the budget ran out before the map's end
  size_t size() const { return codes.size() + longCodes.size(); }
  const std::string* lookup(std::string_view codeBytes) const;
};
// A map stops after this many codes, or where its targets would pass
// `budget` bytes.
inline constexpr size_t kMaxCMapCodes = 1'048'576;
CMap parseCMap(std::string_view text, int defaultWidth, size_t budget = kDocumentBudget);

std::vector<uint16_t> hexU16(std::string_view digits);
std::string utf16Hex(std::string_view digits);

}  // namespace tessary::docs
