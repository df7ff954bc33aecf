/*
 * Reads Word, PowerPoint and Excel files into one document model and writes that model as JSON or
 * plain text. A ZIP package is indexed once by entry name; the wanted parts are then read in
 * archive order and streamed through small event handlers that build blocks, slide lines or sheet
 * rows. One byte budget runs through the whole reading and pays both for raw parts and for the
 * text taken from them, so a large document can end early with what was gathered so far. Documents
 * held in memory go through a temporary file, since the package reader works on a path.
 */
#include "hub/docs/office.h"

#include <archive.h>
#include <archive_entry.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "base/sys/files.h"
#include "base/sys/sys.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "hub/docs/pdf_text.h"
#include "hub/docs/xml_stream.h"

namespace tessary::docs {

namespace {

// Go-style Atoi: an optional sign and decimal digits, nothing else.
bool atoi64(std::string_view s, int64_t& out) {
  // from_chars accepts a minus but no plus, so a plus is stepped over by hand. Overflow shows in
  // ec and leftover characters in p. After a false return `out` may still have been written ("12a"
  // leaves 12), so callers must test the result before using it.
  if (s.empty()) return false;
  const char* b = s.data() + (s[0] == '+' ? 1 : 0);
  if (s[0] == '+' && s.size() == 1) return false;
  auto [p, ec] = std::from_chars(b, s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Walks one part's XML as a stream of events. `ev` has more() (asked
// before each event), start(local, attrs), text(chars) and end(local).
template <typename Events>
void walkXml(std::string_view xml, Events& ev) {
  // Forwards the reader's virtual calls to a handler of any type that has the same four members,
  // so the handlers below need no common base. It holds the handler by reference: the results are
  // in the caller's object once the walk ends.
  struct Relay final : XmlEvents {
    explicit Relay(Events& e) : ev(e) {}
    Events& ev;
    bool more() override { return ev.more(); }
    void start(std::string_view name, const XmlAttrs& attrs) override { ev.start(name, attrs); }
    void text(std::string_view chars) override { ev.text(chars); }
    void end(std::string_view name) override { ev.end(name); }
  } relay(ev);
  readXml(xml, relay);
}

std::string trimmed(std::string_view s) { return std::string(base::trimSpace(s)); }

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// A ZIP archive's entries by their exact names (a later entry of one name
// wins), read in one pass per call of `read`.
class Package {
 public:
  // Walks the headers only and notes each name's position; no part's data is kept. An archive of
  // no entries opens as a package without parts, so the failure comes later from the reader that
  // misses its main part.
  [[nodiscard]] base::Status open(const std::string& path) {
    path_ = path;
    auto a = start();
    if (!a) {
      if (emptyArchive()) return {};
      return base::fail(a.error());
    }
    archive_entry* e = nullptr;
    size_t ordinal = 0;
    while (true) {
      int r = archive_read_next_header(a->get(), &e);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) {
        // A bad header before the first entry means the file is no archive at all. After at least
        // one entry, the entries found so far are kept and the walk just ends.
        if (ordinal == 0 && !emptyArchive()) return base::fail(errorOf(a->get()));
        break;
      }
      const char* name = archive_entry_pathname(e);
      // Only a declared size can be judged here. An entry without one is held to the limit while
      // read() copies its data.
      bool tooLarge = archive_entry_size_is_set(e) && archive_entry_size(e) > int64_t(kMaxPartBytes);
      if (name) entries_[name] = {ordinal, tooLarge};
      // Nameless entries are counted too, because read() counts every header on its own pass and
      // the two numberings must agree.
      ++ordinal;
      archive_read_data_skip(a->get());
    }
    return {};
  }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& [name, e] : entries_) out.push_back(name);
    return out;
  }

  // Reads the named parts that open, in archive order: each is handed to
  // `each` and then dropped. The parts' bytes are taken from `budget`; a
  // part that does not fit in what is left is dropped and ends the reading.
  void read(const std::set<std::string>& wanted, DocBudget& budget,
            const std::function<void(const std::string&, std::string_view)>& each) {
    // Names that are absent or too large drop out here. Keying by position lets one forward pass
    // serve them all and stop as soon as the last one is found.
    std::map<size_t, std::string> byOrdinal;
    for (const std::string& name : wanted) {
      auto it = entries_.find(name);
      if (it != entries_.end() && !it->second.tooLarge) byOrdinal[it->second.ordinal] = name;
    }
    if (byOrdinal.empty()) return;
    auto a = start();
    if (!a) return;
    archive_entry* e = nullptr;
    size_t ordinal = 0;
    while (!byOrdinal.empty() && !budget.spent()) {
      int r = archive_read_next_header(a->get(), &e);
      if (r == ARCHIVE_EOF || r < ARCHIVE_WARN) break;
      auto it = byOrdinal.find(ordinal++);
      if (it == byOrdinal.end()) {
        archive_read_data_skip(a->get());
        continue;
      }
      // One byte past what the budget has left tells a part that fits from
      // one that does not.
      size_t cap = budget.left() < kMaxPartBytes ? budget.left() + 1 : kMaxPartBytes;
      std::string data;
      // The declared size is only a hint for the allocation, and is held to the cap because it
      // comes from the file.
      if (archive_entry_size_is_set(e) && archive_entry_size(e) > 0) {
        data.reserve(std::min(static_cast<size_t>(archive_entry_size(e)), cap));
      }
      char buf[65536];
      // With 10 bytes left in the budget the cap is 11: a part of 10 bytes ends by itself and is
      // paid for, while a longer one stops at 11, which take() refuses. When the cap is
      // kMaxPartBytes instead, a longer part without a declared size is cut there and still handed
      // on.
      while (data.size() < cap) {
        la_ssize_t n = archive_read_data(a->get(), buf, sizeof buf);
        if (n <= 0) break;  // the end, or a read error: the data ends there
        data.append(buf, std::min(static_cast<size_t>(n), cap - data.size()));
      }
      if (!budget.take(data.size())) break;
      // The view is good only during the call, so a callback that keeps the text must copy it. The
      // callback may spend from the same budget, which is why the loop asks for the budget again
      // before the next entry.
      each(it->second, data);
      byOrdinal.erase(it);
    }
  }

  // Gives nothing if the part is absent, too large or does not fit in the budget; the caller
  // cannot tell these apart.
  std::optional<std::string> part(const std::string& name, DocBudget& budget) {
    std::optional<std::string> out;
    read({name}, budget, [&](const std::string&, std::string_view d) { out = std::string(d); });
    return out;
  }

 private:
  using Handle = std::unique_ptr<archive, decltype(&archive_read_free)>;
  static std::string errorOf(archive* a) {
    const char* m = archive_error_string(a);
    return m ? m : "not a ZIP archive";
  }
  // An archive of no entries: only the end record, which libarchive
  // refuses as no archive at all.
  bool emptyArchive() const {
    // An end record without a trailing comment is exactly 22 bytes, so it is looked for only at
    // the very end of the file. Its bytes 10 and 11 hold the total number of entries, both zero in
    // an empty archive.
    auto data = base::readRegularFile(path_, 1 << 16);
    if (!data || data->size() < 22) return false;
    std::string_view end = std::string_view(*data).substr(data->size() - 22);
    return end.starts_with(std::string_view("PK\x05\x06", 4)) && end[10] == 0 && end[11] == 0;
  }
  // Every pass opens the file anew, since a handle is only ever walked forward. The handle frees
  // itself on each way out.
  base::Result<Handle> start() {
    Handle a(archive_read_new(), archive_read_free);
    if (!a) return base::fail("out of memory");
    archive_read_support_format_zip_seekable(a.get());
    if (archive_read_open_filename(a.get(), path_.c_str(), 1 << 16) != ARCHIVE_OK) {
      return base::fail(errorOf(a.get()));
    }
    return a;
  }

  // The position among the archive's headers is the sole link between the index made by open() and
  // a later pass of read().
  struct Entry {
    size_t ordinal;
    bool tooLarge;
  };
  // Kept because each read() opens the file again; the file must not change between open() and the
  // last read(), or the positions no longer fit.
  std::string path_;
  std::map<std::string, Entry> entries_;
};

// Word's document part.
struct DocxEvents {
  explicit DocxEvents(DocBudget& b) : budget(b) {}
  DocBudget& budget;
  std::vector<OfficeBlock> blocks;
  std::string para, style;
  bool numbered = false, inText = false;
  // How many tables are open. Rows are kept and a block is made only at depth 1, so a nested table
  // gives no block of its own.
  int64_t depth = 0;
  std::vector<std::string> cell;
  Row row;
  std::vector<Row> rows;

  // A table becomes a block only at its closing tag, so a stop inside one leaves that table out.
  bool more() const { return blocks.size() < kMaxBlocks && !budget.spent(); }
  void start(std::string_view n, const XmlAttrs& node) {
    // Style and numbering belong to one paragraph and arrive after its start tag, so they are
    // reset here and judged at its end.
    if (n == "p") {
      para.clear();
      style.clear();
      numbered = false;
    } else if (n == "t") {
      inText = true;
    } else if (n == "br") {
      // Breaks and tabs are paid for like text, as each adds a byte to the output.
      if (budget.take(1)) para.push_back('\n');
    } else if (n == "tab") {
      if (budget.take(1)) para.push_back('\t');
    } else if (n == "pStyle") {
      style = node.get("val");
    } else if (n == "numPr") {
      numbered = true;
    } else if (n == "tbl") {
      if (depth == 0) rows.clear();
      ++depth;
    } else if (n == "tr") {
      row.clear();
    } else if (n == "tc") {
      cell.clear();
    }
  }
  void text(std::string_view s) {
    if (inText && budget.take(s.size())) para.append(s);
  }
  void end(std::string_view n) {
    if (n == "t") {
      inText = false;
    } else if (n == "p") {
      // Trimming also removes breaks and tabs at either end. A paragraph with nothing else in it
      // leaves no block and no line in a cell.
      std::string t = trimmed(para);
      if (t.empty()) return;
      // Inside a table a paragraph is just one line of its cell; its style and numbering are not
      // looked at.
      if (depth > 0) {
        cell.push_back(std::move(t));
        return;
      }
      // The order of the tests matters: a heading that is also numbered stays a heading, and the
      // list test matches "list" anywhere in the style name.
      OfficeBlock b;
      std::string lower = base::utf8::toLowerText(style);
      if (lower == "title") {
        b.type = "h";
        b.level = 0;
      } else if (lower.starts_with("heading")) {
        b.type = "h";
        int64_t level = 0;
        // Skips the 7 letters of "heading": "Heading2" gives "2" and so level 2. A rest that is
        // empty, not a number or below 1 gives level 1, which leaves level 0 to the title alone.
        b.level = atoi64(std::string_view(lower).substr(7), level) && level > 0 ? level : 1;
      } else if (numbered || lower.find("list") != std::string::npos) {
        b.type = "li";
      } else {
        b.type = "p";
      }
      b.text = std::move(t);
      blocks.push_back(std::move(b));
    } else if (n == "tc") {
      row.push_back(join(cell, "\n"));
    } else if (n == "tr") {
      if (depth == 1) rows.push_back(row);
    } else if (n == "tbl") {
      if (depth == 1 && !rows.empty()) {
        OfficeBlock b;
        b.type = "table";
        b.rows = std::move(rows);
        // A moved-from vector has no promised content, so it is emptied explicitly.
        rows.clear();
        blocks.push_back(std::move(b));
      }
      // The guard keeps an unmatched closing tag from taking the depth below zero.
      if (depth > 0) --depth;
    }
  }
};

// Gathers the text of each paragraph element into one line; the element names are given by the
// caller and must outlive the walk. Runs within a paragraph are joined without a separator.
struct ParagraphEvents {
  ParagraphEvents(std::string_view p, std::string_view t, DocBudget& b)
      : para(p), textName(t), budget(b) {}
  std::string_view para, textName;
  DocBudget& budget;
  TextLines out;
  std::string cur;
  bool collecting = false;

  bool more() const { return !budget.spent(); }
  // Every start tag sets this anew and every end tag clears it, so only characters directly inside
  // the text element count, up to its first child.
  void start(std::string_view n, const XmlAttrs&) { collecting = n == textName; }
  void text(std::string_view s) {
    if (collecting && budget.take(s.size())) cur.append(s);
  }
  void end(std::string_view n) {
    collecting = false;
    // Blank paragraphs leave no line, so a line's index is not the paragraph's number.
    if (n == para) {
      std::string_view t = base::trimSpace(cur);
      if (!t.empty()) out.push_back(t);
      cur.clear();
    }
  }
};

// Builds the list that cells point into by index, so its order and count must match the `si`
// elements exactly.
struct SharedEvents {
  explicit SharedEvents(DocBudget& b) : budget(b) {}
  DocBudget& budget;
  std::vector<std::string> out;
  std::string cur;
  // Text counts only inside an item's `t` and outside `rPh`, whose `t` elements hold a phonetic
  // reading that would otherwise be mixed into the string.
  int64_t inSi = 0, inT = 0, phonetic = 0;

  bool more() const { return !budget.spent(); }
  void start(std::string_view n, const XmlAttrs&) {
    if (n == "si") {
      ++inSi;
      cur.clear();
    } else if (n == "t") {
      ++inT;
    } else if (n == "rPh") {
      ++phonetic;
    }
  }
  void text(std::string_view s) {
    if (inSi > 0 && inT > 0 && phonetic == 0 && budget.take(s.size())) cur.append(s);
  }
  void end(std::string_view n) {
    if (n == "si") {
      if (inSi > 0) --inSi;
      // Pushed even when empty: leaving one out would shift the index of every string after it.
      out.push_back(cur);
      cur.clear();
    } else if (n == "t") {
      if (inT > 0) --inT;
    } else if (n == "rPh") {
      if (phonetic > 0) --phonetic;
    }
  }
};

// Turns a sheet's cells into rows of text. The shared strings are held by reference and must
// outlive the walk. Only `v` and `t` are collected, so a formula's value is taken and its source
// is not.
struct SheetEvents {
  SheetEvents(const std::vector<std::string>& s, DocBudget& b) : shared(s), budget(b) {}
  const std::vector<std::string>& shared;
  DocBudget& budget;
  std::vector<Row> rows;
  Row row;
  std::string cell, ref, type;
  bool hasRef = false, collecting = false;

  bool more() const { return rows.size() < kMaxRows && !budget.spent(); }
  void start(std::string_view n, const XmlAttrs& node) {
    if (n == "row") {
      row.clear();
    } else if (n == "c") {
      cell.clear();
      hasRef = node.has("r");
      ref = node.get("r");
      type = node.get("t");
    } else if (n == "v" || n == "t") {
      collecting = true;
    }
  }
  void text(std::string_view s) {
    if (collecting && budget.take(s.size())) cell.append(s);
  }
  void end(std::string_view n) {
    if (n == "v" || n == "t") {
      collecting = false;
    } else if (n == "row") {
      // Empty rows are kept, but rows the XML leaves out are not filled in, so an index into
      // `rows` need not be the sheet's row number.
      rows.push_back(std::move(row));
      row.clear();
    } else if (n == "c") {
      place();
    }
  }
  // Runs at the cell's end tag, when its value is complete: first resolves the value by the cell's
  // type, then finds its column and pads the row up to it.
  void place() {
    std::string value = cell;
    if (type == "s") {
      int64_t i = 0;
      // For this type the cell's text is an index into the shared strings. One that is no number
      // or lies past the list leaves the cell's text as it stands.
      if (atoi64(cell, i) && i >= 0 && static_cast<uint64_t>(i) < shared.size()) {
        // Every cell may name one long string: each copy is text made.
        if (!budget.take(shared[i].size())) return;
        value = shared[i];
      }
    } else if (type == "b") {
      value = cell == "1" ? "TRUE" : cell == "0" ? "FALSE" : "";
    }
    // A cell without a reference goes right after the last one placed.
    int64_t index = static_cast<int64_t>(row.size());
    if (hasRef) {
      int64_t col = 0;
      for (char c : ref) {
        if (c < 'A' || c > 'Z') break;
        // Columns are letters in base 26 counted from 1: "AB12" gives 1, then 1 * 26 + 2 = 28,
        // stops at the digit and becomes index 27. The cap keeps a long run of letters from
        // overflowing.
        col = std::min<int64_t>(col * 26 + (c - 'A' + 1), 1 << 20);
      }
      index = col - 1;
    }
    // A reference that does not start with a capital letter gives index -1 and is dropped here.
    // The upper bound has to be tested before the resize, which would otherwise grow the row to
    // whatever column the file names.
    if (index < 0 || index >= static_cast<int64_t>(kMaxColumns)) return;
    // The row only grows to the right: a cell at or before the last one placed is dropped, so the
    // first of two cells for one column wins.
    if (index < static_cast<int64_t>(row.size())) return;
    // Fills skipped columns with empty cells: after A1, a cell C1 has index 2, the row grows from
    // 1 to 2 and the push makes it 3.
    row.resize(static_cast<size_t>(index));
    row.push_back(std::move(value));
  }
};

// Entry names carry no leading slash, while a target may be relative to xl/ or absolute:
// "worksheets/sheet1.xml" and "/xl/worksheets/sheet1.xml" both give "xl/worksheets/sheet1.xml".
std::string relTarget(std::string_view t) {
  if (t.starts_with("/xl/")) {
    t.remove_prefix(4);
  } else if (t.starts_with("/")) {
    t.remove_prefix(1);
  }
  return "xl/" + std::string(t);
}

base::Result<OfficeDoc> readDocx(Package& pkg, DocBudget& budget) {
  auto xml = pkg.part("word/document.xml", budget);
  if (!xml) return base::fail("not a Word document");
  OfficeDoc doc;
  doc.kind = "docx";
  // The part's raw bytes are already paid for, and its text is charged again from the same budget,
  // so the blocks may end early although the part fitted.
  doc.blocks = docxBlocks(*xml, budget);
  return doc;
}

// Cuts off "ppt/slides/slide" (16 characters) and ".xml" (4): "ppt/slides/slide12.xml" gives 12.
// The name must have at least 20 characters, which the caller checks. A middle that is not a
// number gives 0.
int64_t slideNumber(std::string_view name) {
  std::string_view mid = name.substr(16, name.size() - 16 - 4);
  int64_t n = 0;
  return atoi64(mid, n) ? n : 0;
}

// Unlike the other two readers this one never fails: a package without slides gives a document
// with none.
OfficeDoc readPptx(Package& pkg, DocBudget& budget) {
  OfficeDoc doc;
  doc.kind = "pptx";
  std::set<std::string> wanted;
  for (const std::string& name : pkg.names()) {
    if (name.size() >= 20 && name.starts_with("ppt/slides/slide") && name.ends_with(".xml")) {
      wanted.insert(name);
    }
  }
  std::vector<std::pair<std::string, OfficeSlide>> found;
  pkg.read(wanted, budget, [&](const std::string& name, std::string_view xml) {
    found.push_back({name, {slideNumber(name), paragraphs(xml, "p", "t", budget)}});
  });
  // Parts come in archive order, and by name slide10 would stand before slide2, so the number
  // decides first. The name settles equal numbers, such as slide1 and slide01.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return a.second.n != b.second.n ? a.second.n < b.second.n : a.first < b.first;
  });
  for (auto& [name, slide] : found) doc.slides.push_back(std::move(slide));
  return doc;
}

// Works in two passes over the archive, as the sheets' part names are known only after the
// workbook and its relationships have been read.
base::Result<OfficeDoc> readXlsx(Package& pkg, DocBudget& budget) {
  std::optional<std::string> workbook, sharedXml, relsXml;
  // These parts may come in any order in the archive, so they are copied out first and parsed
  // afterwards, relationships before workbook.
  pkg.read({"xl/workbook.xml", "xl/sharedStrings.xml", "xl/_rels/workbook.xml.rels"}, budget,
           [&](const std::string& name, std::string_view xml) {
             if (name == "xl/workbook.xml") workbook = std::string(xml);
             if (name == "xl/sharedStrings.xml") sharedXml = std::string(xml);
             if (name == "xl/_rels/workbook.xml.rels") relsXml = std::string(xml);
           });
  if (!workbook) return base::fail("not an Excel workbook");
  std::vector<std::string> shared =
      sharedXml ? sharedStrings(*sharedXml, budget) : std::vector<std::string>{};
  // The raw XML is dropped before the sheets are read, to keep less in memory at once.
  sharedXml.reset();

  std::map<std::string, std::string> rels;
  if (relsXml) {
    struct RelEvents {
      std::map<std::string, std::string>& rels;
      bool more() const { return true; }
      void start(std::string_view n, const XmlAttrs& node) {
        if (n == "Relationship") rels[std::string(node.get("Id"))] = relTarget(node.get("Target"));
      }
      void text(std::string_view) {}
      void end(std::string_view) {}
    } ev{rels};
    walkXml(*relsXml, ev);
  }

  struct Listed {
    std::string name, part;
  };
  struct WorkbookEvents {
    std::map<std::string, std::string>& rels;
    std::vector<Listed> sheets;
    // Counts every sheet element, also those without a known part, so that the limit bounds the
    // walk and not just the sheets found.
    size_t listed = 0;
    bool more() const { return listed < kMaxSheets; }
    void start(std::string_view n, const XmlAttrs& node) {
      if (n != "sheet") return;
      ++listed;
      auto it = rels.find(std::string(node.get("id")));
      if (it != rels.end()) sheets.push_back({std::string(node.get("name")), it->second});
    }
    void text(std::string_view) {}
    void end(std::string_view) {}
  } wb{rels, {}, 0};
  walkXml(*workbook, wb);
  workbook.reset();

  // A set, so a part that several sheets name is read and paid for once.
  std::set<std::string> wanted;
  for (const Listed& s : wb.sheets) wanted.insert(s.part);
  std::map<std::string, std::vector<Row>> rowsOf;
  pkg.read(wanted, budget, [&](const std::string& name, std::string_view xml) {
    rowsOf[name] = sheetRows(xml, shared, budget);
  });
  OfficeDoc doc;
  doc.kind = "xlsx";
  for (const Listed& s : wb.sheets) {
    auto it = rowsOf.find(s.part);
    // A sheet whose part was absent, too large or beyond the budget is left out without an error.
    if (it == rowsOf.end()) continue;
    // Copied and not moved, because another listed sheet may name the same part.
    doc.sheets.push_back({s.name, it->second});
  }
  return doc;
}

// Quotes a field that holds a comma, quote, CR or LF, or starts with a space character, and
// doubles the quotes inside: a"b becomes "a""b". The first character is decoded because it may
// take several bytes.
void csvField(std::string& out, std::string_view f) {
  bool quote = f.find_first_of(",\"\r\n") != std::string_view::npos;
  if (!quote && !f.empty()) {
    auto d = base::utf8::decode(f, 0);
    quote = d.valid && base::utf8::isSpace(d.rune);
  }
  if (!quote) {
    out.append(f);
    return;
  }
  out.push_back('"');
  for (char c : f) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

base::Result<OfficeDoc> readOfficePackage(const std::string& path, std::string_view ext,
                                          DocBudget& budget) {
  Package pkg;
  TRY(pkg.open(path));
  if (ext == ".docx") return readDocx(pkg, budget);
  if (ext == ".pptx") return readPptx(pkg, budget);
  // Any other extension ends up here, so the caller must have checked it first.
  return readXlsx(pkg, budget);
}

// The words, article included, for officeAsText's error message. Null marks an extension that is
// not handled; the match is exact, so capitals do not pass.
const char* describe(std::string_view ext) {
  if (ext == ".xlsx") return "an Excel (.xlsx)";
  if (ext == ".docx") return "a Word (.docx)";
  if (ext == ".pptx") return "a PowerPoint (.pptx)";
  return nullptr;
}

}  // namespace

TextLines paragraphs(std::string_view xml, std::string_view para, std::string_view text,
                     DocBudget& budget) {
  ParagraphEvents ev(para, text, budget);
  walkXml(xml, ev);
  // The explicit move is needed, as a member of a local object would otherwise be copied on
  // return.
  return std::move(ev.out);
}

std::vector<OfficeBlock> docxBlocks(std::string_view xml, DocBudget& budget) {
  DocxEvents ev(budget);
  walkXml(xml, ev);
  return std::move(ev.blocks);
}

std::vector<OfficeBlock> docxBlocks(std::string_view xml) {
  DocBudget budget;
  return docxBlocks(xml, budget);
}

std::vector<std::string> sharedStrings(std::string_view xml, DocBudget& budget) {
  SharedEvents ev(budget);
  walkXml(xml, ev);
  return std::move(ev.out);
}

std::vector<std::string> sharedStrings(std::string_view xml) {
  DocBudget budget;
  return sharedStrings(xml, budget);
}

std::vector<Row> sheetRows(std::string_view xml, const std::vector<std::string>& shared,
                           DocBudget& budget) {
  SheetEvents ev(shared, budget);
  walkXml(xml, ev);
  return std::move(ev.rows);
}

base::Result<OfficeDoc> officeText(const std::string& path, size_t budgetBytes) {
  return officeTextAs(path, std::filesystem::path(path).extension().string(), budgetBytes);
}

// The given extension, dot included, decides the format whatever the path's own name says; ASCII
// capitals are accepted.
base::Result<OfficeDoc> officeTextAs(const std::string& path, std::string_view given, size_t budgetBytes) {
  std::string ext = base::toLowerASCII(given);
  if (ext != ".docx" && ext != ".pptx" && ext != ".xlsx") return base::fail("not an Office document");
  DocBudget budget(budgetBytes);
  auto doc = readOfficePackage(path, ext, budget);
  // The parts and the XML trees are gone by now.
  if (budget.used() >= kLargeRead) returnFreedMemory();
  return doc;
}

std::vector<std::string> TextLines::strings() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (size_t i = 0; i < size(); ++i) out.emplace_back((*this)[i]);
  return out;
}

void appendOfficeJSON(std::string& out, const OfficeDoc& doc) {
  // Room for the text, its quotes and commas, and some escapes.
  size_t room = 64;
  for (const OfficeSlide& s : doc.slides) {
    room += 32 + s.text.size() * 3 + s.text.textBytes();
  }
  out.reserve(out.size() + room + room / 16);
  // Writes the brackets and commas, and calls `item` with each index to write the element itself;
  // nested calls give the rows and their cells.
  auto list = [&out](size_t n, auto item) {
    out.push_back('[');
    for (size_t i = 0; i < n; ++i) {
      if (i) out.push_back(',');
      item(i);
    }
    out.push_back(']');
  };
  auto rows = [&](const std::vector<Row>& rs) {
    list(rs.size(), [&](size_t r) {
      list(rs[r].size(), [&](size_t c) { out += base::jsonString(rs[r][c]); });
    });
  };
  // Keys in byte order, as the value's encoding has them.
  if (doc.kind == "docx") {
    out += "{\"blocks\":";
    list(doc.blocks.size(), [&](size_t i) {
      const OfficeBlock& b = doc.blocks[i];
      if (b.type == "table") {
        out += "{\"rows\":";
        rows(b.rows);
        out += ",\"type\":\"table\"}";
        return;
      }
      out.push_back('{');
      // Only headings carry a level. The comma is written with it, so the object stays valid when
      // the key is left out.
      if (b.type == "h") out += "\"level\":" + std::to_string(b.level) + ",";
      out += "\"text\":";
      out += base::jsonString(b.text);
      out += ",\"type\":";
      out += base::jsonString(b.type);
      out.push_back('}');
    });
    out += ",\"kind\":\"docx\"}";
  } else if (doc.kind == "pptx") {
    out += "{\"kind\":\"pptx\",\"slides\":";
    list(doc.slides.size(), [&](size_t i) {
      const OfficeSlide& s = doc.slides[i];
      out += "{\"n\":" + std::to_string(s.n) + ",\"text\":";
      list(s.text.size(), [&](size_t k) { out += base::jsonString(s.text[k]); });
      out.push_back('}');
    });
    out.push_back('}');
  } else {
    out += "{\"kind\":";
    out += base::jsonString(doc.kind);
    out += ",\"sheets\":";
    list(doc.sheets.size(), [&](size_t i) {
      out += "{\"name\":";
      out += base::jsonString(doc.sheets[i].name);
      out += ",\"rows\":";
      rows(doc.sheets[i].rows);
      out.push_back('}');
    });
    out.push_back('}');
  }
}

nlohmann::json officeJSON(const OfficeDoc& doc) {
  // The one encoding of the model is the text form's.
  std::string text;
  // The parse is taken as certain to succeed, so appendOfficeJSON has to write valid JSON for
  // every document.
  appendOfficeJSON(text, doc);
  return base::must(base::parseJSON(text));
}

std::string officePlain(const OfficeDoc& doc) {
  std::string out;
  if (doc.kind == "xlsx") {
    for (const OfficeSheet& s : doc.sheets) {
      out += base::format("## Sheet: %v\n", s.name);
      for (const Row& r : s.rows) {
        // Trailing empty cells are cut and rows with nothing left are skipped: the cells a, empty,
        // b, empty give "a,,b".
        size_t last = r.size();
        while (last > 0 && r[last - 1].empty()) --last;
        if (last == 0) continue;
        for (size_t i = 0; i < last; ++i) {
          if (i) out.push_back(',');
          csvField(out, r[i]);
        }
        out.push_back('\n');
      }
      // The row count is spelled out in this text and has to agree with kMaxRows.
      if (s.rows.size() >= kMaxRows) out += "…(the sheet is longer: its first 1000 rows are here)\n";
      out.push_back('\n');
    }
  } else if (doc.kind == "docx") {
    for (const OfficeBlock& b : doc.blocks) {
      if (b.type == "h") {
        // The title's level 0 still gets one mark, the same as level 1. The upper bound is there
        // because the level is read from a style name and may be any large number.
        out.append(static_cast<size_t>(std::max<int64_t>(1, std::min<int64_t>(b.level, 1 << 20))), '#');
        out += " " + b.text;
      } else if (b.type == "li") {
        out += "- " + b.text;
      } else if (b.type == "table") {
        for (size_t r = 0; r < b.rows.size(); ++r) {
          if (r) out.push_back('\n');
          for (size_t c = 0; c < b.rows[r].size(); ++c) {
            if (c) out += " | ";
            // A cell may hold several paragraphs joined by newlines; they become spaces, so that
            // each table row stays on one line.
            std::string cell = b.rows[r][c];
            std::replace(cell.begin(), cell.end(), '\n', ' ');
            out += cell;
          }
        }
      } else {
        out += b.text;
      }
      out.push_back('\n');
    }
  } else {
    for (const OfficeSlide& s : doc.slides) {
      out += base::format("## Slide %v\n", s.n);
      for (size_t i = 0; i < s.text.size(); ++i) {
        if (i) out.push_back('\n');
        out.append(s.text[i]);
      }
      out += "\n\n";
    }
  }
  return out;
}

base::Result<AttachedText> officeAsText(std::string_view data, std::string_view ext) {
  if (ext == ".pdf") {
    std::string text = TRY(pdfText(data));
    return AttachedText{std::move(text), ".txt"};
  }
  const char* description = describe(ext);
  if (!description) return base::fail("not an Office document");
  std::error_code ec;
  // This overload reports failure through `ec` instead of throwing.
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  // The extension stays at the end of the name because officeText tells the format from it.
  std::string tmpl = (dir / "tessary-attached-XXXXXX").string() + std::string(ext);
  // Writes the chosen name into `tmpl` in place, so from here on `tmpl` is the real path. The
  // suffix length tells it where the X's end.
  int fd = ::mkstemps(tmpl.data(), static_cast<int>(ext.size()));  // O_EXCL, mode 0600
  if (fd < 0) return base::fail(base::Error::fromErrno("mkstemps", tmpl, errno));
  // Removes the file on every return below, failed writes included. It refers to `tmpl`, which
  // must not change from here on.
  struct Remove {
    const std::string& path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove{tmpl};
  {
    base::sys::FdCloser closer(fd);
    TRY(base::sys::writeAll(fd, data, tmpl));
    TRY(closer.close(tmpl));
  }
  // Declared before the model and the text, so it is destroyed after both.
  GiveBackWhenDone giveBack;  // the model's and the text's copies, once gone
  auto doc = officeText(tmpl);
  // The reader's own error is replaced by a sentence that names the expected kind of file.
  if (!doc) return base::fail(base::format("it does not read as %s file", description));
  std::string text = officePlain(*doc);
  giveBack.large = text.size() >= kLargeRead;
  if (base::trimSpace(text).empty()) return base::fail("it has no text Tessary can read");
  return AttachedText{cutText(text), doc->kind == "xlsx" ? ".csv" : ".txt"};
}

}  // namespace tessary::docs
