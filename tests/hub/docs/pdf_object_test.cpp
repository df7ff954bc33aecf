/*
 * Checks the lower layer of PDF reading on small files built in memory. Text helpers that find a
 * key, cut out a balanced value or collect references come first. Then PdfDoc gets a whole file
 * and is asked for objects by number and for their streams, with duplicates, wrong lengths,
 * filters and a decoding budget. Last, lexAll drains PdfLexer to show how tokens are split, nested
 * and cut off.
 */
#include "hub/docs/pdf_object.h"

#include <gtest/gtest.h>

#include "doc_fixtures.h"

namespace tessary::docs {
namespace {

using testing::PdfWriter;
using testing::zlibCompress;

TEST(PdfLookup, KeysValuesAndReferences) {
  // The result is the offset of the slash. /Pages at 3 is a longer name, so the search goes on to
  // /Page at 16.
  EXPECT_EQ(keyAt("<< /Pages 3 0 R /Page 4 0 R >>", "Page"), 16u);
  EXPECT_EQ(keyAt("<< /TypeX /A /Type /B >>", "Type"), 13u);
  EXPECT_EQ(keyAt("<< /Type", "Type"), 3u);
  EXPECT_EQ(keyAt("<< /Types", "Type"), std::string_view::npos);

  EXPECT_EQ(balanced("<< /A << /B 1 >> /C [1 2] >> trailing >>"), "<< /A << /B 1 >> /C [1 2] >>");
  EXPECT_EQ(balanced("[1 [2 3] 4] 5]"), "[1 [2 3] 4]");
  // A name loses its slash and ends at the next space, while a dictionary or array keeps its
  // brackets.
  EXPECT_EQ(balanced("/Catalog /Pages 3 0 R"), "Catalog");
  EXPECT_EQ(balanced("<< /A [1 2"), "<< /A [1 2");
  EXPECT_EQ(balanced("   "), "");

  // Number, generation and R must stand together, so 7 is passed over and 1 2 R gives 1. A letter
  // right before the number does not matter: x5 gives 5.
  EXPECT_EQ(refs("[3 0 R 12 0 R] 7 1 2 R x5 0 R"), (std::vector<int64_t>{3, 12, 1, 5}));
  EXPECT_EQ(dictInt("<< /DecodeParms << /Predictor 12 /Columns 5 >> >>", "Columns"), 5);
  EXPECT_EQ(dictInt("<< /Name 5 /N 7 >>", "N"), 7);
  EXPECT_EQ(dictInt("<< /N /x >>", "N"), 0);
  EXPECT_TRUE(hasType("<</Type/Page/Parent 2 0 R>>", "Page"));
  EXPECT_FALSE(hasType("<</Type /Pages>>", "Page"));
  EXPECT_TRUE(encrypted("trailer << /Encrypt 9 0 R >>"));
  EXPECT_TRUE(encrypted("trailer << /Encrypt << /V 4 >> >>"));
  EXPECT_FALSE(encrypted("<< /EncryptMetadata false >>"));
}

TEST(PdfLookup, ValueAndRawValueResolveReferences) {
  std::string file = PdfWriter()
                         .obj(5, "[6 0 R 7 0 R]")
                         .obj(6, "<< /Type /Page >>")
                         .plain(8, "[9 0 R]")
                         .str();
  PdfDoc doc(file);
  EXPECT_EQ(doc.value("<< /Kids 6 0 R >>", "Kids"), "<< /Type /Page >>");
  EXPECT_EQ(doc.value("<< /Kids 99 0 R >>", "Kids"), "");
  // rawValue follows a reference that leads to an array, as object 5 does. For a missing object
  // the reference text itself comes back, where value gives an empty string.
  EXPECT_EQ(doc.rawValue("<< /Kids 5 0 R >>", "Kids"), "[6 0 R 7 0 R]");
  EXPECT_EQ(doc.rawValue("<< /Kids 8 0 R >>", "Kids"), "8 0 R") << "a stream is no array";
  EXPECT_EQ(doc.rawValue("<< /Kids 99 0 R >>", "Kids"), "99 0 R");
  EXPECT_EQ(doc.rawValue("<< /Kids [6 0 R] >>", "Kids"), "[6 0 R]");
}

// Dictionaries and arrays 200,000 deep, and references to themselves
// and to each other: read as text, one reference at a time.
TEST(PdfLookup, DeepAndSelfReferringValuesReadAsText) {
  const size_t depth = 200'000;
  std::string deepDict;
  for (size_t i = 0; i < depth; ++i) deepDict += "<< /A ";
  for (size_t i = 0; i < depth; ++i) deepDict += ">> ";
  std::string deepArray = std::string(depth, '[') + "1 0 R" + std::string(depth, ']');
  std::string file = PdfWriter()
                         .obj(1, "<< /Self 1 0 R /Other 2 0 R /Kids 1 0 R >>")
                         .obj(2, "<< /Back 1 0 R /Kids 2 0 R >>")
                         .obj(3, "<< /Deep " + deepDict + " /Kids " + deepArray + " >>")
                         .str();
  PdfDoc doc(file);
  const PdfObj* one = doc.find(1);
  const PdfObj* three = doc.find(3);
  ASSERT_TRUE(one && three);
  EXPECT_EQ(doc.value(one->dict, "Self"), "<< /Self 1 0 R /Other 2 0 R /Kids 1 0 R >>");
  // Objects 1 and 2 name each other. One call follows one reference, so the cycle cannot loop.
  EXPECT_EQ(doc.value(doc.value(one->dict, "Other"), "Back"), doc.value(one->dict, "Self"));
  EXPECT_EQ(doc.rawValue(one->dict, "Kids"), "1 0 R");
  EXPECT_EQ(doc.value(three->dict, "Deep").size(), deepDict.size() - 1);
  std::string_view kids = doc.rawValue(three->dict, "Kids");
  EXPECT_EQ(kids, deepArray);
  EXPECT_EQ(refs(kids), (std::vector<int64_t>{1}));
}

TEST(PdfScan, ObjectsAndStreams) {
  std::string payload = "BT (hello) Tj ET";
  std::string z = zlibCompress(payload);
  struct Case {
    const char* name;
    std::string file;
    int64_t obj;
    std::optional<std::string> stream;  // none: absent or without stream
    bool present = true;
  };
  // A direct Length counts when endstream follows, with white space allowed between: Length 2
  // gives "ab". With 99 or 1 that check fails and the data runs to the first endstream, keeping
  // the newline before it. A DCT filter or a bad zlib header leaves the object present but without
  // a stream.
  std::vector<Case> cases = {
      {"later definition wins", PdfWriter().obj(4, "(old)").obj(4, "(new)").str(), 4, std::nullopt},
      {"indirect length: to the first endstream",
       "%PDF-1.4\n4 0 obj << /Length 9 0 R >> stream\nabc\nendstream endobj", 4, "abc\n"},
      {"direct length too long", "%PDF-1.4\n4 0 obj << /Length 99 >> stream\nabc\nendstream endobj",
       4, "abc\n"},
      {"direct length not followed by endstream",
       "%PDF-1.4\n4 0 obj << /Length 1 >> stream\r\nabc\nendstream endobj", 4, "abc\n"},
      {"trusted length", "%PDF-1.4\n4 0 obj << /Length 2 >> stream\nab \r\n endstream endobj", 4,
       "ab"},
      {"no length and no endstream", "%PDF-1.4\n4 0 obj << >> stream\nabc", 4, std::nullopt, false},
      {"flate", PdfWriter().flate(4, payload).str(), 4, payload},
      {"flate then DCT", "%PDF-1.4\n4 0 obj << /Filter [/FlateDecode /DCTDecode] >> stream\n" + z +
                             "\nendstream endobj", 4, std::nullopt},
      {"bad zlib header", "%PDF-1.4\n4 0 obj << /Filter /FlateDecode >> stream\nxyz\nendstream",
       4, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PdfDoc doc(c.file);
    EXPECT_EQ(doc.find(c.obj) != nullptr, c.present);
    auto s = doc.stream(c.obj);
    EXPECT_EQ(s ? std::optional<std::string>(std::string(*s)) : std::nullopt, c.stream);
  }
  std::string twice = PdfWriter().obj(4, "(old)").obj(4, "(new)").str();
  PdfDoc updated(twice);
  // dict holds the text between obj and endobj untrimmed, line breaks included; without endobj it
  // runs to the end of the file.
  EXPECT_EQ(updated.find(4)->dict, "\n(new)\n");
  PdfDoc truncated("%PDF-1.4\n4 0 obj << /A 1 >>");
  EXPECT_EQ(truncated.find(4)->dict, " << /A 1 >>");
}

TEST(PdfScan, PngPredictors) {
  // Two rows of five columns: Sub, then Up.
  std::string rows = std::string("\x01\x01\x01\x01\x01\x01", 6) + std::string("\x02\x01\x01\x01\x01\x01", 6);
  std::string file = PdfWriter()
                         .flate(4, rows, "/DecodeParms << /Predictor 12 /Columns 5 >>")
                         .flate(5, std::string(13, '\x01'), "/DecodeParms << /Predictor 12 /Columns 5 >>")
                         .str();
  PdfDoc doc(file);
  // Columns 5 makes rows of 6 bytes, the first being the filter type. Sub adds the byte to the
  // left: 1 2 3 4 5. Up adds the byte above: 2 3 4 5 6.
  EXPECT_EQ(std::string(*doc.stream(4)), std::string("\x01\x02\x03\x04\x05\x02\x03\x04\x05\x06", 10));
  EXPECT_EQ(std::string(*doc.stream(5)), std::string(13, '\x01')) << "13 bytes do not fit 6-byte rows";
  // Average and Paeth over a zero row above.
  EXPECT_EQ(unpredict(std::string("\x03\x04\x04\x04", 4), 3), std::string("\x04\x06\x07", 3));
  // Under a zero row Paeth picks the left byte: 5, then 1 + 5 = 6, then 1 + 6 = 7.
  EXPECT_EQ(unpredict(std::string("\x04\x05\x01\x01", 4), 3), std::string("\x05\x06\x07", 3));
}

TEST(PdfScan, ObjectStreams) {
  // Offsets are counted from First, the header's length.
  std::string objs = "<< /A 1 >>    << /Type /Page >>(twelve)";
  // Pairs of object number and offset: 10 at 0, 11 at 14, 12 at 31. This header is 17 characters
  // long, hence the First of 17 below.
  std::string data = "10 0 11 14 12 31 " + objs;
  std::string file = PdfWriter()
                         .obj(12, "(direct)")
                         .flate(3, data, base::format("/Type /ObjStm /N 3 /First %d", 17))
                         .str();
  PdfDoc doc(file);
  ASSERT_NE(doc.find(10), nullptr);
  // An object's text runs up to the next offset, 14, so the four spaces after its 10 characters
  // belong to it.
  EXPECT_EQ(doc.find(10)->dict, "<< /A 1 >>    ");
  EXPECT_EQ(doc.find(11)->dict, "<< /Type /Page >>");
  EXPECT_EQ(doc.find(12)->dict, "\n(direct)\n") << "a direct object is never replaced";
  EXPECT_FALSE(doc.stream(10));
}

TEST(PdfScan, StreamsDecodeOnFirstUseWithinTheBudget) {
  // 40 streams that each inflate to 8 MiB claim 320 MiB: past the budget
  // they read as none, and nothing is decoded before it is asked for.
  PdfWriter w;
  std::string big(8 << 20, ' ');
  for (int i = 0; i < 40; ++i) w.flate(100 + i, big);
  std::string file = w.str();
  EXPECT_LT(file.size(), 1u << 20);
  PdfDoc doc(file);
  EXPECT_EQ(doc.decoded(), 0u);
  int read = 0;
  for (int i = 0; i < 40; ++i) {
    if (doc.stream(100 + i)) ++read;
  }
  // 32 streams of 8 MiB make 256 MiB. The other 8 come back as no stream, and the document stays
  // usable.
  EXPECT_EQ(read, 32);
  EXPECT_LE(doc.decoded(), kDecodeBudget);
  EXPECT_TRUE(doc.stream(100)) << "a stream decoded once is kept";
}

std::vector<PdfToken> lexAll(std::string_view s) {
  PdfLexer lx(s);
  std::vector<PdfToken> out;
  PdfToken t;
  while (lx.next(t)) out.push_back(std::move(t));
  return out;
}

TEST(PdfLexer, Tokens) {
  // An odd last hex digit is padded with 0, so 7 becomes 70, the letter p. In the literal string
  // \101 is octal for A and \12 for a line feed, and balanced inner parentheses stay.
  auto t = lexAll("<48 65 6C6C 6F7> (a\\(b\\)\\101\\12(c)) /Name 1.5 -.5 true false null { BI /W 1 ID "
                  "\x01\x02 EI Tj % note\n[1 (x) [2]] >> <<");
  ASSERT_EQ(t.size(), 13u);
  EXPECT_EQ(t[0].bytes, "Hellop");
  EXPECT_EQ(t[1].bytes, "a(b)A\n(c)");
  EXPECT_EQ(t[2].kind, PdfToken::Kind::name);
  EXPECT_EQ(t[2].text, "Name");
  EXPECT_EQ(t[3].num, 1.5);
  EXPECT_EQ(t[4].num, -0.5);
  for (int i : {5, 6, 7, 8, 9}) EXPECT_EQ(t[i].kind, PdfToken::Kind::op) << i;
  EXPECT_EQ(t[8].text, "{");
  EXPECT_EQ(t[9].text, "Tj") << "nothing of the inline image comes through";
  ASSERT_EQ(t[10].kind, PdfToken::Kind::array);
  ASSERT_EQ(t[10].items.size(), 3u);
  EXPECT_EQ(t[10].items[2].items[0].num, 2);
  EXPECT_EQ(t[11].text, ">>");
  EXPECT_EQ(t[12].text, "<<");

  // A backslash before a line end joins the lines, \r\n counting as one end; before an unknown
  // letter it is dropped. The string is never closed, yet its bytes come out.
  auto lit = lexAll("(line\\\ncontinued\\\r\nagain \\q\\");
  EXPECT_EQ(lit[0].bytes, "linecontinuedagain q");
  EXPECT_TRUE(lexAll("<41").empty()) << "an unclosed hex string ends the tokens";
}

TEST(PdfLexer, DeepArraysStopAtTheCap) {
  std::string deep(2'000'000, '[');
  auto t = lexAll(deep + "1");
  ASSERT_EQ(t.size(), 1u);
  int depth = 0;
  const PdfToken* p = &t[0];
  // Walks down through the last item of each array and counts levels. The brackets are never
  // closed, yet one complete token must come out.
  while (p->kind == PdfToken::Kind::array && !p->items.empty()) {
    ++depth;
    p = &p->items.back();
  }
  EXPECT_EQ(depth, kMaxArrayDepth);
  EXPECT_EQ(p->num, 1) << "deeper elements go into the deepest array";
}

}  // namespace
}  // namespace tessary::docs
