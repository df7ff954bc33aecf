// Word, Excel and PowerPoint files (Office Open XML: ZIP archives of XML
// parts) read without any Office library: officeText gives a small model
// of the text for the document viewer, officeAsText one plain text of an
// attached file for an AI. Every call works on its own archive, buffers and
// temporary file, so calls may run on any threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/sys/result.h"
#include "hub/docs/doc_budget.h"

namespace tessary::docs {

inline constexpr size_t kMaxPartBytes = 64 * 1024 * 1024;
inline constexpr size_t kMaxBlocks = 5000;
inline constexpr size_t kMaxSheets = 30;
inline constexpr size_t kMaxRows = 1000;
inline constexpr size_t kMaxColumns = 60;
static_assert(kDocumentBudget == 4 * kMaxPartBytes, "the document budget is four parts' worth");

using Row = std::vector<std::string>;

struct OfficeBlock {
  std::string type;  // "h", "p", "li" or "table"
  int64_t level = 0;
  std::string text;
  std::vector<Row> rows;
};
struct OfficeSheet {
  std::string name;
  std::vector<Row> rows;
};
// Lines of text in one buffer: a deck can hold millions of short lines,
// and a string object for each would cost more than their text.
class TextLines {
 public:
  void push_back(std::string_view line) {
    bytes_.append(line);
    ends_.push_back(bytes_.size());
  }
  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  // The lines' bytes together.
  size_t textBytes() const { return bytes_.size(); }
  std::string_view operator[](size_t i) const {
    size_t from = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(bytes_).substr(from, ends_[i] - from);
  }
  std::vector<std::string> strings() const;

 private:
  std::string bytes_;
  std::vector<size_t> ends_;
};

struct OfficeSlide {
  int64_t n = 0;
  TextLines text;
};
// The office model; `kind` ("docx", "pptx" or "xlsx") says which list
// holds the file's text.
struct OfficeDoc {
  std::string kind;
  std::vector<OfficeBlock> blocks;
  std::vector<OfficeSheet> sheets;
  std::vector<OfficeSlide> slides;
};

// The model as the Documents API sends it: {"kind", and "blocks", "slides"
// or "sheets"}. The text form is written straight from the model (the
// same bytes as the value's encoding), so a large document's answer costs
// its text and no tree of values.
nlohmann::json officeJSON(const OfficeDoc& doc);
void appendOfficeJSON(std::string& out, const OfficeDoc& doc);

// The reader is chosen by the path's extension, without regard to case.
// Once the parts read and the text made reach `budget` bytes, reading stops
// with the text got so far.
[[nodiscard]] base::Result<OfficeDoc> officeText(const std::string& path,
                                                 size_t budget = kDocumentBudget);
// The same with the reader chosen by `ext`, for a file read under a name
// that has none (an open descriptor's).
[[nodiscard]] base::Result<OfficeDoc> officeTextAs(const std::string& path, std::string_view ext,
                                                   size_t budget = kDocumentBudget);

struct AttachedText {
  std::string text;
  std::string ext;  // ".csv" for a workbook, ".txt" otherwise
};
// `data` is the whole file, `ext` one of ".pdf", ".xlsx", ".docx", ".pptx".
// Errors are sentence fragments that follow the file's name and a colon.
[[nodiscard]] base::Result<AttachedText> officeAsText(std::string_view data, std::string_view ext);

// The model as the attachment's text, before the length cut.
std::string officePlain(const OfficeDoc& doc);

// Inner steps, over one XML part's bytes. Each takes the text it collects
// from `budget` and stops when that is spent (without one: a budget of its
// own).
TextLines paragraphs(std::string_view xml, std::string_view para,
                                    std::string_view text, DocBudget& budget);
std::vector<OfficeBlock> docxBlocks(std::string_view xml, DocBudget& budget);
std::vector<OfficeBlock> docxBlocks(std::string_view xml);
std::vector<std::string> sharedStrings(std::string_view xml, DocBudget& budget);
std::vector<std::string> sharedStrings(std::string_view xml);
std::vector<Row> sheetRows(std::string_view xml, const std::vector<std::string>& shared,
                           DocBudget& budget);

}  // namespace tessary::docs
