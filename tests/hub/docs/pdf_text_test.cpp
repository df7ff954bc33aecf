#include "hub/docs/pdf_text.h"

#include <gtest/gtest.h>

#include <ctime>

#include "base/sys/process.h"
#include "base/text/utf8.h"
#include "doc_fixtures.h"
#include "hub/docs/office.h"

namespace tessary::docs {
namespace {

using testing::onePagePdf;
using testing::pagesPdf;
using testing::PdfWriter;

// The refusals are compared word for word, so a change of wording in the reader has to be made
// here too.
constexpr const char* kNotPdf = "it is not a PDF file";
constexpr const char* kPassword =
    "it is protected with a password, so Tessary can't read it: save a copy without the "
    "protection and attach that";
constexpr const char* kNoPages = "Tessary could not find its pages";
constexpr const char* kNoText =
    "it has no text Tessary can read (a scan, or pictures of text?): attach a photo of the page "
    "instead, and the AI will read it as a picture";

// A refusal comes back as "error: " plus its message, so a test that expected text fails with the
// reason printed instead of dereferencing an empty result.
std::string textOf(const std::string& file) {
  auto r = pdfText(file);
  return r ? *r : "error: " + r.error().message();
}
std::string page1(const std::string& content) { return textOf(onePagePdf(content)); }
// A page is its heading, its text and a blank line: body("ab") is "## Page 1\nab\n\n".
std::string body(const std::string& text) { return "## Page 1\n" + text + "\n\n"; }

TEST(PdfText, SpacingAndLineBreaks) {
  struct Case {
    const char* name;
    std::string content;
    std::string text;
  };
  // Gaps are judged by position, not by operator. With 10 point text a drop of 12 starts a new
  // line, and a jump from 72 to 150 on the same line gives a blank, while 1.5 to the right gives
  // none. In a TJ array -250 is wide enough for a blank and -150 is not. The two Tm cases have
  // font size 1 under a matrix of scale 12, so the size that counts is 12: a drop of 6 stays on
  // the line and one of 7 leaves it.
  const Case cases[] = {
      {"relative move down", "BT /F1 10 Tf 72 700 Td (a) Tj 0 -12 Td (b) Tj ET", "a\nb"},
      {"relative move across adds nothing", "BT 72 700 Td (a) Tj 30 0 Td (b) Tj ET", "ab"},
      {"two text objects on one line", "BT /F1 10 Tf 72 700 Td (a) Tj ET BT 150 700 Td (b) Tj ET",
       "a b"},
      {"two text objects 12 apart", "BT /F1 10 Tf 72 700 Td (a) Tj ET BT 72 688 Td (b) Tj ET",
       "a\nb"},
      {"1.5 to the right is no space", "BT 72 700 Td (a) Tj ET BT 73.5 700 Td (b) Tj ET", "ab"},
      {"TJ -250 is a space", "BT [(a) -250 (b)] TJ ET", "a b"},
      {"TJ -150 is none", "BT [(a) -150 (b)] TJ ET", "ab"},
      {"Tm scaled: 6 is no line", "BT /F1 1 Tf 12 0 0 12 72 700 Tm (a) Tj 12 0 0 12 72 694 Tm (b) Tj ET",
       "ab"},
      {"Tm scaled: 7 is a line", "BT /F1 1 Tf 12 0 0 12 72 700 Tm (a) Tj 12 0 0 12 72 693 Tm (b) Tj ET",
       "a\nb"},
      {"T* and quotes", "BT (a) Tj T* (b) Tj (c) ' 1 2 (d) \" ET", "a\nb\nc\nd"},
      {"latin-1 bytes", "BT (caf\\351) Tj ET", "café"},
      {"operands over 64 drop the oldest", "BT " + std::string(70 * 2, ' ') + "(x) 1 2 3 Tj (y) Tj ET",
       "y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(page1(c.content), body(c.text));
  }
}

// The code space decides how many bytes make one code: the default has four hex digits, so codes
// are two bytes, and "<00> <FF>" makes them one byte.
std::string cmapOf(const std::string& sections, const std::string& space = "<0000> <FFFF>") {
  return "/CIDInit /ProcSet findresource begin\nbegincmap\n1 begincodespacerange\n" + space +
         "\nendcodespacerange\n" + sections + "\nendcmap\n";
}

TEST(PdfText, Fonts) {
  PdfWriter w;
  w.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  w.obj(2, "<< /Type /Pages /Kids [10 0 R] /Count 1 >>");
  w.obj(10,
        "<< /Type /Page /Parent 2 0 R /Contents 11 0 R /Resources << /Font << /R 20 0 R /A 21 0 R "
        "/I 22 0 R /S 23 0 R >> >> >>");
  // Every string selects its font by the Tf before it, and the fonts differ only in their encoding
  // and map. The same hex digits would therefore read differently under another font.
  w.flate(11,
          "BT /R 10 Tf <002000210022> Tj ( ) Tj /A 10 Tf <0005000600070008> Tj /I 10 Tf <0041> Tj "
          "/S 10 Tf <0001> Tj <0002> Tj ET");
  w.obj(20, "<< /Type /Font /Subtype /Type0 /Encoding /Identity-H /ToUnicode 30 0 R >>");
  w.obj(21, "<< /Type /Font /Subtype /Type0 /Encoding /Identity-H /ToUnicode 31 0 R >>");
  w.obj(22, "<< /Type /Font /Subtype /Type0 /Encoding /Identity-H >>");
  // This font names no encoding, so its two-byte codes can be learned only from the map.
  w.obj(23, "<< /Type /Font /Subtype /Type0 /ToUnicode 32 0 R >>");
  // The target counts up with the code: 0020 gives 0041 (A), 0021 gives B and 0022 gives C.
  w.flate(30, cmapOf("1 beginbfrange\n<0020> <0022> <0041>\nendbfrange"));
  w.flate(31, cmapOf("1 beginbfrange\n<0005> <0008> [<0058> <0059> <005A>]\nendbfrange"));
  // The count goes up in the last UTF-16 unit: D835 DC00 is U+1D400, and the second code gives
  // D835 DC01, which is U+1D401. Converting each unit on its own would break the pair.
  w.flate(32, cmapOf("1 beginbfrange\n<0001> <0002> <D835DC00>\nendbfrange"));
  // R: a range; " " (one byte, unmapped) is its own character; A: an array of
  // three for four codes; I: Identity-H without a map gives nothing; S: a
  // surrogate pair counted up as one character.
  EXPECT_EQ(textOf(w.str()), body("ABC XYZ\xF0\x9D\x90\x80\xF0\x9D\x90\x81"));
}

TEST(PdfText, CMaps) {
  // The last argument is the code width in bytes to assume; the code space in the map overrules
  // it, so 2 goes in and 1 comes out.
  CMap m = parseCMap(cmapOf("2 beginbfchar\n<01> <0041>\n<0a> <00420043>\nendbfchar\n"
                            "1 beginbfrange\n<0010> <000F> <0041>\nendbfrange",
                            "<00> <FF>"),
                     2);
  EXPECT_EQ(m.width, 1) << "two digits in the code space";
  ASSERT_NE(m.lookup("\x01"), nullptr);
  EXPECT_EQ(*m.lookup("\x01"), "A");
  // One code may stand for several characters: 00420043 is two UTF-16 units, B and C.
  EXPECT_EQ(*m.lookup("\x0a"), "BC");
  EXPECT_EQ(m.size(), 2u) << "a range with hi below lo adds nothing";
  // The first two units form a pair; the high surrogate left alone at the end becomes U+FFFD, so
  // the result stays valid UTF-8.
  EXPECT_EQ(utf16Hex("D835DC00D835"), "\xF0\x9D\x90\x80\xEF\xBF\xBD");
  // Units are read four digits at a time. Three digits left over add nothing, while the two left
  // over in the next line add a unit of 0.
  EXPECT_EQ(hexU16("0041004"), (std::vector<uint16_t>{0x41}));
  EXPECT_EQ(hexU16("004100"), (std::vector<uint16_t>{0x41, 0}));

  // 100 ranges of 65,536 codes each: the map stops at its cap.
  std::string ranges;
  // Each range fills the low 16 bits, so the ranges do not overlap: i = 1 gives <010000> to
  // <01FFFF>. Together they name 6,553,600 codes.
  for (int i = 0; i < 100; ++i) ranges += base::format("<%06X> <%06X> <0041>\n", i << 16, (i << 16) + 0xFFFF);
  std::clock_t start = std::clock();
  CMap big = parseCMap(cmapOf("100 beginbfrange\n" + ranges + "endbfrange"), 2);
  // Equality, not just an upper bound, shows that the map is filled to its cap before it stops.
  EXPECT_EQ(big.size(), kMaxCMapCodes);
  EXPECT_LT(double(std::clock() - start) / CLOCKS_PER_SEC, 5.0) << "seconds of CPU time";
}

// The checks run in a fixed order: PDF header, encryption, pages, text. Several files here would
// fail more than one check, and the message shows which came first.
TEST(PdfText, RefusalsInTheirOrder) {
  std::string readable = onePagePdf("BT (hi) Tj ET");
  struct Case {
    const char* name;
    std::string file;
    std::string error;
  };
  // The first file is readable but for the 1,024 blanks that push its header out of the range
  // searched. The second has /Encrypt but no header, so the header check must win. In the fourth
  // the encryption dictionary stands in place rather than behind a reference, and the password
  // message wins over the missing pages. The last has pages, one with only a drawn line and one
  // empty, so it gets as far as the check for text.
  const Case cases[] = {
      {"pdf after 1024 bytes", std::string(1024, ' ') + readable, kNotPdf},
      {"not a pdf, though encrypted", "hello /Encrypt 5 0 R", kNotPdf},
      {"encrypted, though readable", readable + "trailer << /Encrypt 9 0 R >>", kPassword},
      {"encrypted in place, no pages", "%PDF-1.7\n<< /Encrypt << /V 4 >> >>", kPassword},
      {"no pages", "%PDF-1.7\n1 0 obj << /Type /Catalog >> endobj", kNoPages},
      {"pages without text", pagesPdf({"0 0 m 10 10 l S", ""}).str(), kNoText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = pdfText(c.file);
    // The text is streamed only when the assertion fails, which is when there is a value to
    // dereference.
    ASSERT_FALSE(r.has_value()) << *r;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // The length 6 is needed because the string starts with NUL bytes and would otherwise be empty.
  // A little junk before the header is accepted, unlike the 1,024 bytes above.
  EXPECT_EQ(textOf(std::string("\0\0\r\n \t", 6) + readable), body("hi"));
  // An empty page keeps its heading as long as another page has text, so page numbers still match
  // the document.
  EXPECT_EQ(textOf(pagesPdf({"BT (a) Tj ET", "", "BT (c) Tj ET"}).str()),
            "## Page 1\na\n\n## Page 2\n\n\n## Page 3\nc\n\n");
}

TEST(PdfText, PageLimitsAndTheCut) {
  // One page more than the limit, so that the note about the left-out page appears with the true
  // total of 301.
  std::vector<std::string> many(301, "BT (p) Tj ET");
  std::string text = textOf(pagesPdf(many).str());
  EXPECT_TRUE(text.ends_with("## Page 300\np\n\n…(301 pages; the first 300 are here)\n"));
  EXPECT_EQ(text.find("## Page 301"), std::string::npos);

  // 5,000 bytes of text a page: the collection stops past 210,000 bytes
  // (page 42) and the result is cut to 200,000 bytes at a character.
  std::string line;
  for (int i = 0; i < 2500; ++i) line += "\\303\\251";  // é
  std::vector<std::string> pages(50, "BT (" + line + ") Tj ET");
  std::string cut = textOf(pagesPdf(pages).str());
  const std::string note = "\n…(cut at 200000 characters)\n";
  ASSERT_TRUE(cut.ends_with(note)) << cut.substr(cut.size() - 100);
  std::string kept = cut.substr(0, cut.size() - note.size());
  // Each character é takes two bytes, so backing up to a whole character loses at most one byte:
  // the kept part is 199,999 or 200,000 bytes long.
  EXPECT_LE(kept.size(), 200000u);
  EXPECT_GE(kept.size(), 199999u);
  // A cut through the middle of an é would leave a lone lead byte and fail here.
  EXPECT_TRUE(base::utf8::valid(kept));
  // Text within the limit comes back unchanged and without a note.
  EXPECT_EQ(cutText("short"), "short");
}

TEST(PdfText, PageTrees) {
  // Kids that come back to an ancestor: every node once.
  PdfWriter cyc;
  cyc.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  cyc.obj(2, "<< /Type /Pages /Kids [3 0 R 10 0 R 2 0 R] >>");
  // The walk goes 2, 3, then skips 2 as seen, takes page 11, skips 3, and returns to 2 for page
  // 10. Depth first order therefore puts "eleven" before "ten". Without the record of visited
  // nodes it would never end. Font object 9 is not written, and the text is read all the same.
  cyc.obj(3, "<< /Type /Pages /Kids [2 0 R 11 0 R 3 0 R] /Resources << /Font << /X 9 0 R >> >> >>");
  cyc.obj(10, "<< /Type /Page /Contents 20 0 R >>");
  cyc.obj(11, "<< /Type /Page /Contents 21 0 R >>");
  cyc.flate(20, "BT (ten) Tj ET");
  cyc.flate(21, "BT (eleven) Tj ET");
  EXPECT_EQ(textOf(cyc.str()), "## Page 1\neleven\n\n## Page 2\nten\n\n");

  // No catalog: the Page objects by number; an array of contents, and
  // Kids kept in an object of their own.
  PdfWriter flat;
  // Object 7 is written before object 5, so the order of the result comes from the numbers and not
  // from the place in the file.
  flat.obj(7, "<< /Type /Page /Contents [31 0 R 32 0 R] >>");
  flat.obj(5, "<< /Type /Page /Contents 30 0 R >>");
  flat.flate(30, "BT (five) Tj ET");
  // The string opens in this stream and closes in the next. Neither can be read alone, so the
  // streams must be joined before they are split into tokens.
  flat.flate(31, "BT (seven");
  flat.flate(32, ") Tj ET");
  EXPECT_EQ(textOf(flat.str()), "## Page 1\nfive\n\n## Page 2\nseven\n\n");

  PdfWriter kids;
  kids.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  kids.obj(2, "<< /Type /Pages /Kids 4 0 R >>");
  kids.obj(4, "[10 0 R]");
  kids.obj(10, "<< /Type /Page /Contents 20 0 R >>");
  kids.flate(20, "BT (kid) Tj ET");
  EXPECT_EQ(textOf(kids.str()), body("kid"));
}

TEST(PdfText, IncrementalUpdatesAndForms) {
  PdfWriter w = pagesPdf({"BT (old) Tj ET"});
  // Objects 11 and 10 are written a second time, as an incremental update does. The later copy
  // must win, or the page would read "old".
  w.flate(11, "BT (new) Tj /Fm Do ET");
  w.obj(10, "<< /Type /Page /Parent 2 0 R /Contents 11 0 R /Resources << /XObject << /Fm 40 0 R /Im 41 0 R >> >> >>");
  // The form has no resources of its own, so its /Fm is found through the page's, and it draws
  // itself. The page's Do opens level one, and the nested ones levels two and three, which gives
  // the phrase three times.
  w.flate(40, "BT ( in the form) Tj /Fm Do ET", "/Type /XObject /Subtype /Form");
  EXPECT_EQ(textOf(w.str()), body("new in the form in the form in the form"))
      << "forms nest three levels below the page";
}

TEST(PdfText, QpdfVariants) {
  testing::TempDir dir;
  std::string src = dir.file("in.pdf");
  testing::writeAll(src, pagesPdf({"BT (first) Tj ET", "BT (second) Tj ET"}).str());
  // Object streams with a cross-reference stream; then encryption.
  ASSERT_NE(testing::runTool({"qpdf", "--object-streams=generate", src, dir.file("objstm.pdf")}), 2);
  std::string objstm = testing::readAll(dir.file("objstm.pdf"));
  // Makes sure qpdf really packed the objects; otherwise the comparison below would test only a
  // plain file again.
  EXPECT_NE(objstm.find("/ObjStm"), std::string::npos);
  EXPECT_EQ(textOf(objstm), "## Page 1\nfirst\n\n## Page 2\nsecond\n\n");
  ASSERT_NE(testing::runTool({"qpdf", "--encrypt", "", "owner", "256", "--", src, dir.file("enc.pdf")}), 2);
  EXPECT_EQ(textOf(testing::readAll(dir.file("enc.pdf"))), std::string("error: ") + kPassword);
}

// A page that draws form 51 a thousand times; the form draws itself a
// thousand times after `form`.
std::string formsPdf(const std::string& page, const std::string& form) {
  std::string thousand;
  for (int i = 0; i < 1000; ++i) thousand += "/F Do ";
  PdfWriter w = pagesPdf({page + thousand, "BT (second page) Tj ET"});
  // The page and the form share resource object 50, so /F means form 51 in both, and the form can
  // call itself. At three levels of a thousand drawings each, that is up to 1,000,000,000 runs of
  // the form if nothing stops it.
  w.obj(10, "<< /Type /Page /Parent 2 0 R /Contents 11 0 R /Resources 50 0 R >>");
  w.obj(50, "<< /XObject << /F 51 0 R >> >>");
  w.flate(51, form + thousand, "/Subtype /Form /Resources 50 0 R");
  return w.str();
}

TEST(PdfText, HostileFilesEndWithinTheirBounds) {
  // CPU time, so a busy machine does not fail the bound.
  std::clock_t start = std::clock();
  // Forms that each show 1,000 bytes: a page stops once its own text
  // passes its limit, and the next page is read.
  std::string loud = formsPdf("", "BT (" + std::string(1000, 'x') + ") Tj ET ");
  PdfLimits smallPage;
  // Each drawing adds 1,000 bytes, so about six pass the limit of 5,000.
  smallPage.pageOutput = 5000;
  auto r = pdfText(loud, smallPage);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The offset of the second heading measures how much of page 1 was kept: more than 5,000 bytes,
  // as the limit is passed first, but less than 7,000.
  size_t second = r->find("## Page 2\nsecond page\n\n");
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(second, 7000u);
  EXPECT_GT(second, 5000u);
  auto loudDefault = pdfText(loud);
  ASSERT_TRUE(loudDefault.has_value());
  EXPECT_TRUE(loudDefault->ends_with("\n…(cut at 200000 characters)\n"));

  // The same drawing nothing: the token budget ends the call, and no
  // further page is read.
  std::string silent = formsPdf("BT (one) Tj ET ", "q Q ");
  PdfLimits small;
  // Unlike the output limit for one page, this budget covers the whole call, so page 2 is missing
  // from the result. The text found before it ran out is still returned as a success.
  small.tokenBudget = 200'000;
  auto s = pdfText(silent, small);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(*s, body("one"));
  auto full = pdfText(silent);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(*full, body("one")) << "the default budget stops it too";

  // Arrays nested two million deep.
  auto deep = pdfText(onePagePdf("BT (a) Tj " + std::string(2'000'000, '[') + " ET"));
  ASSERT_TRUE(deep.has_value());
  EXPECT_EQ(*deep, body("a"));
  EXPECT_LT(double(std::clock() - start) / CLOCKS_PER_SEC, 30.0) << "seconds of CPU time";
}

// Headers met before the last object's end give objects whose texts
// overlap, all to one "endobj" or "stream": 300,000 of them in 3.8 MB (an
// attachment's size) are read in well under a second, not in a minute of
// searching the same text once per object.
TEST(PdfText, HeadersThatShareOneEndAreReadOnce) {
  std::string headers;
  for (int i = 1; i <= 300'000; i++) headers += std::to_string(i) + " 0 obj\n";
  struct Case {
    const char* name;
    std::string tail, error;
  } cases[] = {
      {"to one endobj", "endobj\n", "Tessary could not find its pages"},
      {"to one stream", "stream\nxx\nendstream\n", "Tessary could not find its pages"},
      {"all of them pages", "/Type /Page stream\nxx\nendstream\n", "it has no text Tessary can read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::clock_t start = std::clock();
    auto r = pdfText("%PDF-1.7\n" + headers + c.tail);
    double seconds = double(std::clock() - start) / CLOCKS_PER_SEC;
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
    EXPECT_LT(seconds, 5.0) << "seconds of CPU time";
  }
}

// The same through a page tree: 5,000 pages whose texts all run on to one
// "endobj" behind 4 MiB of names; each page's keys are looked up once in
// the shared text, not once per page.
TEST(PdfText, APageTreeWhoseTextsShareOneEndIsWalkedOnce) {
  std::string file = "%PDF-1.7\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\n2 0 obj\n<< /Type /Pages /Kids [";
  for (int i = 3; i < 5003; i++) file += std::to_string(i) + " 0 R ";
  file += "] >>\n";
  for (int i = 3; i < 5003; i++) file += std::to_string(i) + " 0 obj\n<< /Type /Page >>\n";
  for (int i = 0; i < 2 * 1024 * 1024; i++) file += "/a";
  file += "\nendobj\n";
  std::clock_t start = std::clock();
  auto r = pdfText(file);
  double seconds = double(std::clock() - start) / CLOCKS_PER_SEC;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), kNoText);
  EXPECT_LT(seconds, 5.0) << "seconds of CPU time";
}

// One-page PDFs as report writers make them, by python3's zlib and base64:
// the page's content under ASCII85 or ASCIIHex, in front of Flate or alone.
const char* const kTextEncodedPdfs = R"(
import base64, binascii, os, sys, zlib
out = sys.argv[1]
text = b"BT /F1 12 Tf 72 720 Td (Generated reports) Tj 0 -14 Td (and invoices) Tj ET\n"

def write(name, filters, data):
    objs = [b"<< /Type /Catalog /Pages 2 0 R >>",
            b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] "
            b"/Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>",
            b"<< /Length %d /Filter %s >>\nstream\n" % (len(data), filters) + data + b"\nendstream",
            b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"]
    pdf = b"%PDF-1.4\n%\x93\x8c\x8b\x9e generated\n"
    offsets = []
    for i, o in enumerate(objs, 1):
        offsets.append(len(pdf))
        pdf += b"%d 0 obj\n" % i + o + b"\nendobj\n"
    xref = len(pdf)
    pdf += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)
    for off in offsets:
        pdf += b"%010d 00000 n \n" % off
    pdf += b"trailer\n<< /Root 1 0 R /Size %d >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, xref)
    with open(os.path.join(out, name), "wb") as f:
        f.write(pdf)

def lines(b, n=64):
    return b"\n".join(b[i:i + n] for i in range(0, len(b), n))

write("a85-flate.pdf", b"[ /ASCII85Decode /FlateDecode ]",
      base64.a85encode(zlib.compress(text), wrapcol=72) + b"~>")
write("a85-framed.pdf", b"[/ASCII85Decode/FlateDecode]",
      base64.a85encode(zlib.compress(text), adobe=True))
# Four zero bytes on a group boundary become "z"; the odd tail a short group.
padded = text + b" " * (-len(text) % 4) + b"\0\0\0\0% end"
alone = base64.a85encode(padded, wrapcol=60)
assert b"z" in alone
write("a85-alone.pdf", b"/ASCII85Decode", alone + b"~>")
write("hex-flate.pdf", b"[/ASCIIHexDecode /FlateDecode]",
      lines(binascii.hexlify(zlib.compress(text))) + b">")
write("hex-alone.pdf", b"/ASCIIHexDecode", lines(binascii.hexlify(text).upper(), 50) + b">")
)";

TEST(PdfText, TextEncodedStreamsAsReportWritersMakeThem) {
  testing::TempDir dir;
  base::RunOptions o;
  // The -I option isolates python3 from the user's environment and site packages. The folder
  // arrives in the script as sys.argv[1].
  o.spawn.argv = {"/usr/bin/python3", "-I", "-c", kTextEncodedPdfs, dir.path()};
  o.timeout = std::chrono::seconds(30);
  auto made = base::runProcess(o);
  ASSERT_TRUE(made && made->exitCode == 0) << (made ? made->output : made.error().message());
  for (const char* name : {"a85-flate.pdf", "a85-framed.pdf", "a85-alone.pdf", "hex-flate.pdf",
                           "hex-alone.pdf"}) {
    SCOPED_TRACE(name);
    // Goes through officeAsText rather than pdfText, so the choice of reader by extension is
    // tested as well.
    auto text = officeAsText(testing::readAll(dir.file(name)), ".pdf");
    ASSERT_TRUE(text.has_value()) << text.error().message();
    // All five files carry the same two lines; the move of 14 down at size 12 gives the line
    // break.
    EXPECT_EQ(text->text, body("Generated reports\nand invoices"));
  }
}

// Pages 1 and 3 show plain text; page 2 codes 0 and 1 of a font of its own,
// whose map sends `codes` codes (in ranges of 1,024) to `length`
// characters each.
std::string longTargetsPdf(size_t codes, size_t length) {
  std::string target;
  // Four hex digits make one character, so a length of 1,000 gives a target of 4,000 digits.
  for (size_t i = 0; i < length; ++i) target += "0041";
  std::string ranges;
  for (size_t lo = 0; lo < codes; lo += 1024) {
    // The upper end is inclusive, hence the -1: with 16,384 codes the last range runs from <3C00>
    // to <3FFF>.
    ranges += base::format("<%04X> <%04X> <%s>\n", lo, std::min(lo + 1024, codes) - 1, target);
  }
  PdfWriter w = pagesPdf({"BT (before) Tj ET", "BT /M 10 Tf <00000001> Tj ET", "BT (after) Tj ET"});
  // Object 12 is page 2 of the file pagesPdf made; this later copy replaces it to give the page
  // its own font.
  w.obj(12,
        "<< /Type /Page /Parent 2 0 R /Contents 13 0 R /Resources << /Font << /M 4 0 R >> >> >>");
  w.obj(4, "<< /Type /Font /Subtype /Type0 /Encoding /Identity-H /ToUnicode 5 0 R >>");
  w.flate(5, cmapOf(base::format("%d beginbfrange\n%sendbfrange", (codes + 1023) / 1024, ranges)));
  return w.str();
}

TEST(PdfText, MapsOfLongTargetsStopAtTheBudget) {
  // 16 MiB of text from a map of a few kilobytes; a budget of 4 MiB.
  PdfLimits limits;
  limits.budget = 4 << 20;
  // 16,384 codes of 1,000 bytes each make 16,384,000 bytes, about four times the budget, though
  // the compressed file stays under 20,000.
  std::string file = longTargetsPdf(16 << 10, 1000);
  EXPECT_LT(file.size(), 20000u);
  auto r = pdfText(file, limits);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The page that spent it is read with the codes mapped by then; no page
  // after it is.
  const std::string codes01 = std::string(1999, 'A') + "B";
  EXPECT_EQ(*r, "## Page 1\nbefore\n\n## Page 2\n" + codes01 + "\n\n");
  // Within the budget the same map reads, and so do the pages after it.
  auto small = pdfText(longTargetsPdf(1024, 1000), limits);
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(*small, "## Page 1\nbefore\n\n## Page 2\n" + codes01 + "\n\n## Page 3\nafter\n\n");

  // The target is 1,000 NUL characters and an A, 1,001 bytes in UTF-8. About 1,047 of them fit
  // into 1 MiB, so the map ends far short of its 65,536 codes.
  CMap m = parseCMap(cmapOf("1 beginbfrange\n<0000> <FFFF> <" + std::string(4000, '0') +
                            "0041>\nendbfrange"),
                     2, 1 << 20);
  EXPECT_TRUE(m.cut);
  EXPECT_LE(m.bytes, size_t(1) << 20);
  // The lower bound shows that the map stops only when the next target no longer fits, not long
  // before.
  EXPECT_GT(m.bytes, (size_t(1) << 20) - 1100) << "targets of about 1,000 bytes";
  EXPECT_LT(m.size(), 1100u);
}

}  // namespace
}  // namespace tessary::docs
