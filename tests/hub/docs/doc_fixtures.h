// Fixtures for the document readers' tests, made by the tests: PDFs written
// as text (streams compressed with zlib), OOXML packages through python3's
// zipfile (large ones through libarchive), PDF variants through qpdf.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/sys/process.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "test_support.h"

namespace tessary::testing {

inline std::string zlibCompress(const std::string& data) {
  uLongf n = compressBound(data.size());
  std::string out(n, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(data.data()),
            data.size(), 6);
  out.resize(n);
  return out;
}

// A PDF as text: objects in the order given, then a trailer (never read).
class PdfWriter {
 public:
  PdfWriter& obj(int n, const std::string& body) {
    text_ += base::format("%d 0 obj\n%s\nendobj\n", n, body);
    return *this;
  }
  // A Flate stream; `dict` holds the entries besides /Length and /Filter.
  PdfWriter& flate(int n, const std::string& data, const std::string& dict = "") {
    std::string z = zlibCompress(data);
    text_ += base::format("%d 0 obj\n<< /Length %d /Filter /FlateDecode %s >>\nstream\n", n,
                          z.size(), dict);
    text_ += z;
    text_ += "\nendstream\nendobj\n";
    return *this;
  }
  PdfWriter& plain(int n, const std::string& data, const std::string& dict = "") {
    text_ += base::format("%d 0 obj\n<< /Length %d %s >>\nstream\n%s\nendstream\nendobj\n", n,
                          data.size(), dict, data);
    return *this;
  }
  PdfWriter& raw(const std::string& text) {
    text_ += text;
    return *this;
  }
  std::string str() const { return text_ + "trailer\n<< /Root 1 0 R >>\n%%EOF\n"; }

 private:
  std::string text_ = "%PDF-1.4\n";
};

// Catalog 1, page tree 2, a width-1 font 3 without ToUnicode as /F1; page
// k (from 0) is object 10 + 2k with its content in 11 + 2k.
inline PdfWriter pagesPdf(const std::vector<std::string>& contents,
                          const std::string& fonts = "/F1 3 0 R") {
  PdfWriter w;
  std::string kids;
  for (size_t k = 0; k < contents.size(); ++k) kids += base::format("%d 0 R ", 10 + 2 * k);
  w.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  w.obj(2, base::format("<< /Type /Pages /Kids [%s] /Count %d /Resources << /Font << %s >> >> >>",
                        kids, contents.size(), fonts));
  w.obj(3, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (size_t k = 0; k < contents.size(); ++k) {
    w.obj(static_cast<int>(10 + 2 * k),
          base::format("<< /Type /Page /Parent 2 0 R /Contents %d 0 R >>", 11 + 2 * k));
    w.flate(static_cast<int>(11 + 2 * k), contents[k]);
  }
  return w;
}

inline std::string onePagePdf(const std::string& content) { return pagesPdf({content}).str(); }

// Writes a ZIP archive with these entries, in this order, through python3.
// The system's own interpreter by its path: a version manager's shim on
// PATH costs seconds per start on a busy machine.
inline void writeZip(const std::string& path,
                     const std::vector<std::pair<std::string, std::string>>& entries) {
  base::json list = base::json::array();
  for (const auto& [name, data] : entries) list.push_back({name, data});
  base::RunOptions o;
  o.spawn.argv = {"/usr/bin/python3", "-I", "-c",
                  "import json,sys,zipfile\n"
                  "z=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED)\n"
                  "for n,d in json.load(sys.stdin): z.writestr(n,d.encode('utf-8','surrogateescape'))\n"
                  "z.close()\n",
                  path};
  o.input = base::toJSON(list);
  o.timeout = std::chrono::seconds(30);
  auto r = base::runProcess(o);
  if (!r || r->exitCode != 0) {
    throw std::runtime_error("python3 zipfile failed: " + (r ? r->output : r.error().message()));
  }
}

// An entry too large to hold: `head`, then `fill` `times` over, then `tail`.
struct BigEntry {
  std::string name, head, fill;
  size_t times = 0;
  std::string tail;
  size_t size() const { return head.size() + fill.size() * times + tail.size(); }
};

// Writes a ZIP archive of such entries, in this order, a piece at a time.
inline void writeBigZip(const std::string& path, const std::vector<BigEntry>& entries) {
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(),
                                                            archive_write_free);
  auto check = [&](int r, const char* what) {
    if (r < ARCHIVE_WARN) {
      throw std::runtime_error(std::string(what) + ": " + archive_error_string(a.get()));
    }
  };
  check(archive_write_set_format_zip(a.get()), "zip format");
  check(archive_write_set_options(a.get(), "zip:compression=deflate,zip:compression-level=1"),
        "zip options");
  check(archive_write_open_filename(a.get(), path.c_str()), "open");
  std::string piece, pieceOf;
  for (const BigEntry& b : entries) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(),
                                                                    archive_entry_free);
    archive_entry_set_pathname(e.get(), b.name.c_str());
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), 0644);
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(b.size()));
    check(archive_write_header(a.get(), e.get()), "header");
    auto put = [&](const std::string& s) {
      if (!s.empty() && archive_write_data(a.get(), s.data(), s.size()) < 0) {
        check(ARCHIVE_FATAL, "data");
      }
    };
    put(b.head);
    // The fill in pieces of about 1 MiB, made once for entries that share it.
    size_t per = std::max<size_t>(1, (1 << 20) / std::max<size_t>(1, b.fill.size()));
    if (pieceOf != b.fill) {
      pieceOf = b.fill;
      piece = b.fill;
      while (piece.size() < per * b.fill.size()) piece += piece;
      piece.resize(per * b.fill.size());
    }
    for (size_t left = b.times; left > 0 && !b.fill.empty();) {
      size_t n = std::min(left, per);
      put(n == per ? piece : piece.substr(0, n * b.fill.size()));
      left -= n;
    }
    put(b.tail);
  }
  check(archive_write_close(a.get()), "close");
}

inline std::string zipBytes(const std::vector<std::pair<std::string, std::string>>& entries) {
  TempDir dir;
  writeZip(dir.file("x.zip"), entries);
  return readAll(dir.file("x.zip"));
}

inline const char* kW = "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"";

inline std::string docxOf(const std::string& body) {
  return zipBytes({{"[Content_Types].xml", "<Types/>"},
                   {"word/document.xml", base::format("<?xml version=\"1.0\"?><w:document %s>"
                                                      "<w:body>%s</w:body></w:document>",
                                                      kW, body)}});
}

inline std::string wpara(const std::string& text, const std::string& style = "",
                         bool numbered = false) {
  std::string ppr;
  if (!style.empty()) ppr += "<w:pStyle w:val=\"" + style + "\"/>";
  if (numbered) ppr += "<w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"1\"/></w:numPr>";
  if (!ppr.empty()) ppr = "<w:pPr>" + ppr + "</w:pPr>";
  return "<w:p>" + ppr + "<w:r><w:t xml:space=\"preserve\">" + text + "</w:t></w:r></w:p>";
}

// A workbook with these sheets (name, sheetData XML) and shared strings.
inline std::string xlsxOf(const std::vector<std::pair<std::string, std::string>>& sheets,
                          const std::vector<std::string>& shared = {}) {
  std::vector<std::pair<std::string, std::string>> entries;
  std::string list, rels;
  for (size_t i = 0; i < sheets.size(); ++i) {
    list += base::format("<sheet name=\"%s\" sheetId=\"%d\" r:id=\"rId%d\"/>", sheets[i].first,
                         i + 1, i + 1);
    rels += base::format("<Relationship Id=\"rId%d\" Target=\"worksheets/sheet%d.xml\"/>", i + 1,
                         i + 1);
    entries.push_back({base::format("xl/worksheets/sheet%d.xml", i + 1),
                       "<worksheet><sheetData>" + sheets[i].second + "</sheetData></worksheet>"});
  }
  entries.push_back({"xl/workbook.xml",
                     "<workbook xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                     "relationships\"><sheets>" + list + "</sheets></workbook>"});
  entries.push_back({"xl/_rels/workbook.xml.rels", "<Relationships>" + rels + "</Relationships>"});
  if (!shared.empty()) {
    std::string sst = "<sst>";
    for (const std::string& s : shared) sst += "<si><t xml:space=\"preserve\">" + s + "</t></si>";
    entries.push_back({"xl/sharedStrings.xml", sst + "</sst>"});
  }
  return zipBytes(entries);
}

inline std::string slideXml(const std::vector<std::string>& lines) {
  std::string body;
  for (const std::string& l : lines) body += "<a:p><a:r><a:t>" + l + "</a:t></a:r></a:p>";
  return "<p:sld xmlns:a=\"a\" xmlns:p=\"p\"><p:cSld><p:spTree><p:sp><p:txBody>" + body +
         "</p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
}

// Runs a tool of the machine (qpdf) on files; its exit code.
inline int runTool(const std::vector<std::string>& argv) {
  base::RunOptions o;
  o.spawn.argv = argv;
  o.timeout = std::chrono::seconds(60);
  auto r = base::runProcess(o);
  return r ? r->exitCode : -1;
}

}  // namespace tessary::testing
