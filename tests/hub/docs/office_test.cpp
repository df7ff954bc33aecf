/*
 * Builds Word, Excel and PowerPoint packages in memory and compares what the readers make of them,
 * as blocks, sheets or slides, with exact expected results. The bytes take one of two ways: readAs
 * writes them to a file and calls officeText, whose result is checked as a structure, as JSON or
 * as plain text, while asText hands them to officeAsText and gets the text of an attachment.
 * Broken XML and the size budget are expected to shorten a result, while a wrong container or a
 * missing main part is an error. The expected strings are exact to the line break, so a change in
 * output format shows up in several tests at once.
 */
#include "hub/docs/office.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "doc_fixtures.h"

namespace tessary::docs {
namespace {

namespace fs = std::filesystem;
using testing::docxOf;
using testing::TempDir;
using testing::wpara;
using testing::xlsxOf;

// The name matters as well as the bytes, since its extension tells officeText which reader to use.
// The static directory is made on the first call and shared by the later ones, so files stay in
// place between tests.
base::Result<OfficeDoc> readAs(const std::string& bytes, const std::string& name,
                               size_t budget = kDocumentBudget) {
  static TempDir dir;
  std::string path = dir.file(name);
  testing::writeAll(path, bytes);
  return officeText(path, budget);
}

// Turns a failure into text with the prefix "error: ", so one comparison covers both outcomes and
// a failed test prints the message.
std::string asText(const std::string& bytes, const std::string& ext) {
  auto r = officeAsText(bytes, ext);
  return r ? r->text : "error: " + r.error().message();
}

TEST(Word, Blocks) {
  // The style names sit on the edges of the rules: "Heading" without a number and "heading0" both
  // come out as level 1, ListParagraph makes a list item without any numbering, and the paragraph
  // of blanks and a tab leaves no block at all.
  std::string doc = docxOf(
      wpara("T", "Title") + wpara("H", "Heading2") + wpara("item", "", true) + wpara("plain") +
      wpara(" \t ") + "<w:p><w:r><w:t>two</w:t><w:br/><w:t>lines</w:t><w:tab/><w:t>x</w:t></w:r></w:p>" +
      wpara("listed", "ListParagraph") + wpara("bare heading", "Heading") +
      wpara("zero", "heading0") + wpara("&lt;b&gt; &amp; &#233;", "Normal") +
      "<w:tbl><w:tr><w:tc>" + wpara("a") + wpara("b") + "</w:tc><w:tc>" + wpara("c") +
      "</w:tc></w:tr><w:tr><w:tc>" + wpara("d") + "</w:tc></w:tr></w:tbl>" + wpara("after"));
  // The upper-case extension is deliberate: it must be recognised like .docx.
  auto r = readAs(doc, "a.DOCX");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(base::toJSON(officeJSON(*r)),
            R"({"blocks":[{"level":0,"text":"T","type":"h"},{"level":2,"text":"H","type":"h"},)"
            R"({"text":"item","type":"li"},{"text":"plain","type":"p"},)"
            R"({"text":"two\nlines\tx","type":"p"},{"text":"listed","type":"li"},)"
            R"({"level":1,"text":"bare heading","type":"h"},{"level":1,"text":"zero","type":"h"},)"
            R"({"text":"\u003cb\u003e \u0026 é","type":"p"},)"
            R"({"rows":[["a\nb","c"],["d"]],"type":"table"},{"text":"after","type":"p"}],"kind":"docx"})");
  EXPECT_EQ(asText(docxOf(wpara("T", "Title") + wpara("H", "Heading2") + wpara("item", "", true) +
                          wpara("plain")),
                   ".docx"),
            "# T\n## H\n- item\nplain\n");
  // The two paragraphs of the first cell are kept apart by a line break in the JSON but by a space
  // here, so that a table row stays on one line. Were "a b" not found, substr would throw and the
  // test would fail.
  EXPECT_EQ(officePlain(*r).substr(officePlain(*r).find("a b")), "a b | c\nd\nafter\n");
}

TEST(Word, BrokenXmlKeepsWhatCameBefore) {
  struct Case {
    const char* name;
    std::string xml;
    std::vector<std::string> texts;
  };
  // A paragraph counts once its end tag has been read. So the text b is lost when the input stops
  // inside its paragraph or when </w:x> closes the wrong element, but kept when the damage, a lone
  // <, comes after </w:p>.
  const Case cases[] = {
      {"cut inside a paragraph", "<w:body><w:p><w:t>a</w:t></w:p><w:p><w:t>b", {"a"}},
      {"cut after a paragraph", "<w:body><w:p><w:t>a</w:t></w:p><w:p><w:t>b</w:t></w:p><", {"a", "b"}},
      {"bad end tag", "<w:body><w:p><w:t>a</w:t></w:p><w:p><w:t>b</w:x></w:p>", {"a"}},
      {"self-closed last", "<w:body><w:p><w:t>a</w:t><w:br/></w:p><w:p><w:t>c</w:t><w:br/><", {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (const OfficeBlock& b : docxBlocks(c.xml)) got.push_back(b.text);
    EXPECT_EQ(got, c.texts);
  }
}

TEST(Excel, Cells) {
  // The four rows of the first sheet cover gaps, the column limit, references that run backwards,
  // and odd values. The shared strings have indexes 0 to 2, so index 99 names none of them.
  std::string book = xlsxOf(
      {{"Data",
        R"(<row r="1"><c r="B1" t="s"><v>0</v></c><c r="D1" t="inlineStr"><is><t>y</t></is></c></row>)"
        R"(<row><c r="BI7"><v>61</v></c><c r="BH7"><v>60</v></c></row>)"
        R"(<row><c r="C1"><v>c</v></c><c r="B1"><v>b</v></c></row>)"
        R"(<row><c t="b"><v>1</v></c><c t="b"><v>2</v></c><c t="s"><v>99</v></c><c t="s"><v>1</v></c>)"
        R"(<c><f>SUM(A1)</f><v>3</v></c><c r="a5"><v>lower</v></c></row>)"},
       {"Two, &quot;quoted&quot;", R"(<row><c t="s"><v>2</v></c><c><v>x,y</v></c></row><row></row>)"}},
      {"x", "  spaced  ", "has \"quotes\""});
  auto r = readAs(book, "b.xlsx");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->sheets.size(), 2u);
  const auto& rows = r->sheets[0].rows;
  ASSERT_EQ(rows.size(), 4u);
  // B1 and D1 are placed by their letters, at indexes 1 and 3, and the columns between are filled
  // with empty strings.
  EXPECT_EQ(rows[0], (Row{"", "x", "", "y"}));
  // BH is column 2 * 26 + 8 = 60, the last one kept, at index 59. BI is the 61st and is dropped,
  // although it comes first in the row.
  EXPECT_EQ(rows[1].size(), 60u);
  EXPECT_EQ(rows[1][59], "60");
  // B1 comes after C1, and a cell that goes back to an earlier column is left out instead of
  // filling the gap.
  EXPECT_EQ(rows[2], (Row{"", "", "c"}));
  // A boolean of 1 reads TRUE and one of 2 reads as empty. The shared index 99 stays as its
  // number, the formula cell gives its stored value 3, and the cell with the reference a5 adds
  // nothing.
  EXPECT_EQ(rows[3], (Row{"TRUE", "", "99", "  spaced  ", "3"}));
  // Quotes go around values with a comma, a quote or outer spaces, and inner quotes are doubled.
  // The empty row of the second sheet writes no line.
  EXPECT_EQ(asText(book, ".xlsx"),
            "## Sheet: Data\n,x,,y\n" + std::string(59, ',') + "60\n,,c\nTRUE,,99,\"  spaced  \",3\n\n"
            "## Sheet: Two, \"quoted\"\n\"has \"\"quotes\"\"\",\"x,y\"\n\n");

  // A phonetic run is no part of its string.
  EXPECT_EQ(sharedStrings("<sst><si><r><t>ab</t></r><rPh><t>phon</t></rPh><r><t xml:space=\"preserve\"> c </t></r></si></sst>"),
            (std::vector<std::string>{"ab c "}));
}

TEST(Excel, LongSheetsAndRelationshipTargets) {
  std::string many;
  // The rows hold their own numbers, so the text itself shows where the reading stopped.
  for (int i = 1; i <= 1500; ++i) many += base::format("<row><c><v>%d</v></c></row>", i);
  std::string text = asText(xlsxOf({{"Long", many}}), ".xlsx");
  EXPECT_TRUE(text.ends_with("\n1000\n…(the sheet is longer: its first 1000 rows are here)\n\n"));
  // 1001 is the first row past the limit. The note mentions only 1000, so it cannot cause a match.
  EXPECT_EQ(text.find("1001"), std::string::npos);

  // An absolute target, an unknown id and a missing part.
  std::string book = testing::zipBytes(
      {{"xl/workbook.xml", R"(<workbook xmlns:r="r"><sheets><sheet name="A" r:id="r1"/>)"
                           R"(<sheet name="B" r:id="nope"/><sheet name="C" r:id="r3"/></sheets></workbook>)"},
       {"xl/_rels/workbook.xml.rels", R"(<Relationships><Relationship Id="r1" Target="/xl/worksheets/s.xml"/>)"
                                      R"(<Relationship Id="r3" Target="worksheets/gone.xml"/></Relationships>)"},
       {"xl/worksheets/s.xml", "<worksheet><sheetData><row><c><v>1</v></c></row></sheetData></worksheet>"}});
  // A sheet whose id or part cannot be found is left out without failing the workbook, so of A, B
  // and C only A remains.
  auto r = readAs(book, "c.xlsx");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(base::toJSON(officeJSON(*r)), R"({"kind":"xlsx","sheets":[{"name":"A","rows":[["1"]]}]})");
}

TEST(PowerPoint, SlidesByNumber) {
  using testing::slideXml;
  // The parts are stored out of order on purpose: an order by zip position or by name would put
  // slide 10 before slide 2.
  std::string deck = testing::zipBytes({{"ppt/slides/slide10.xml", slideXml({"ten"})},
                                        {"ppt/slides/slide2.xml", slideXml({"two", " ", "more"})},
                                        {"ppt/slides/_rels/slide1.xml.rels", "<Relationships/>"},
                                        {"ppt/slides/slide1.xml", slideXml({"one"})},
                                        {"ppt/slides/slide3.xml", slideXml({})}});
  auto r = readAs(deck, "d.pptx");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(base::toJSON(officeJSON(*r)),
            R"({"kind":"pptx","slides":[{"n":1,"text":["one"]},{"n":2,"text":["two","more"]},)"
            R"({"n":3,"text":[]},{"n":10,"text":["ten"]}]})");
  // A slide without text keeps its heading, so the numbers in the text still match the deck.
  EXPECT_EQ(asText(deck, ".pptx"),
            "## Slide 1\none\n\n## Slide 2\ntwo\nmore\n\n## Slide 3\n\n\n## Slide 10\nten\n\n");
}

TEST(Office, Errors) {
  // A valid zip with an unrelated part, so the errors below come from the extension or the missing
  // main part and not from the container.
  std::string zip = testing::zipBytes({{"other.xml", "<x/>"}});
  struct Case {
    const char* name;
    std::string bytes, file;
    std::string error;
  };
  const Case cases[] = {
      {"extension", zip, "e.txt", "not an Office document"},
      {"no document part", zip, "e.docx", "not a Word document"},
      {"no workbook", zip, "e.xlsx", "not an Excel workbook"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = readAs(c.bytes, c.file);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
  }
  // The wording for a broken container is left open here; it just must not be empty.
  auto notZip = readAs("plain text", "f.docx");
  ASSERT_FALSE(notZip.has_value());
  EXPECT_FALSE(notZip.error().message().empty());
  auto empty = readAs(testing::zipBytes({}), "g.pptx");
  ASSERT_TRUE(empty.has_value()) << "no slides is no error here";
  EXPECT_EQ(base::toJSON(officeJSON(*empty)), R"({"kind":"pptx","slides":[]})");
}

TEST(Office, ReadingStopsAtTheDocumentBudget) {
  // Parts and texts of 64 KiB that add up past a budget of 1 MiB, each
  // within its own limit: the reading stops with what it got by then.
  constexpr size_t kBudget = 1 << 20;
  const std::string chunk(64 << 10, 'y');
  std::string rows, paras;
  // The sheet's part stays small, but 40 cells that each expand to the same 64 KiB string make 2.5
  // MiB of text.
  for (int i = 0; i < 40; ++i) rows += R"(<row><c t="s"><v>0</v></c></row>)";
  // Ten paragraphs make a part of just over 640 KiB. That leaves less than 384 KiB of the 1 MiB
  // for the text, which needs 640 KiB again.
  for (int i = 0; i < 10; ++i) paras += wpara(chunk);
  std::vector<std::pair<std::string, std::string>> slides;
  // The bulk sits in an XML comment and the text is a single letter, so what adds up here is the
  // size of the parts, 40 times 64 KiB.
  for (int i = 1; i <= 40; ++i) {
    slides.push_back({base::format("ppt/slides/slide%d.xml", i),
                      "<p:sld><!--" + chunk + "-->" + testing::slideXml({"s"}) + "</p:sld>"});
  }
  struct Case {
    const char* name;
    std::string bytes, file;
    size_t all;  // blocks, rows or slides read without a budget
  };
  const Case cases[] = {
      {"cells that all name one long shared string", xlsxOf({{"S", rows}}, {chunk}), "s.xlsx", 40},
      {"a document whose text fills what its part left", docxOf(paras), "w.docx", 10},
      {"slides that add up", testing::zipBytes(slides), "d.pptx", 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto whole = readAs(c.bytes, c.file);
    ASSERT_TRUE(whole.has_value()) << whole.error().message();
    // A document fills one of the three lists, so the sum is the count for its kind. The check for
    // no sheets guards the access to the first one.
    auto count = [](const OfficeDoc& d) {
      return d.blocks.size() + d.slides.size() + (d.sheets.empty() ? 0 : d.sheets[0].rows.size());
    };
    EXPECT_EQ(count(*whole), c.all) << "the default budget reads it all";
    auto cut = readAs(c.bytes, c.file, kBudget);
    ASSERT_TRUE(cut.has_value()) << cut.error().message();
    // The exact place of the cut is not fixed: something must be read, less than everything, and
    // the plain text must stay below the budget.
    EXPECT_GT(count(*cut), 0u);
    EXPECT_LT(count(*cut), c.all);
    EXPECT_LT(officePlain(*cut).size(), kBudget);
  }
}

TEST(Office, AttachmentSentencesAndNoTemporaryFileLeft) {
  // TMPDIR points to this empty directory during the calls below, so a file that one of them left
  // there would show in the is_empty check.
  TempDir tmp;
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  const std::pair<const char*, const char*> refusals[] = {
      {".docx", "it does not read as a Word (.docx) file"},
      {".xlsx", "it does not read as an Excel (.xlsx) file"},
      {".pptx", "it does not read as a PowerPoint (.pptx) file"},
  };
  for (const auto& [ext, error] : refusals) {
    EXPECT_EQ(asText("just some text", ext), std::string("error: ") + error);
  }
  // A deck without slides is a valid result for officeText, as the test above shows, but an
  // attachment without text is an error.
  EXPECT_EQ(asText(testing::zipBytes({{"docProps/app.xml", "<x/>"}}), ".pptx"),
            "error: it has no text Tessary can read");
  EXPECT_EQ(asText(docxOf(wpara("x")), ".docx"), "x\n");
  EXPECT_EQ(asText("not a pdf", ".pdf"), "error: it is not a PDF file");
  EXPECT_TRUE(fs::is_empty(tmp.path())) << "every temporary file is removed";
  ::unsetenv("TMPDIR");

  // 300,000 bytes whose byte 200,000 falls inside a character.
  std::string para = "a";
  while (para.size() < 150000) para += "é";
  // One a and then two-byte characters: each starts at an odd offset in the first paragraph, which
  // is 150001 bytes long. With its line break the second begins at 150002, so its characters start
  // at odd offsets too, and one covers bytes 199999 and 200000. The cut has to step back to 199999
  // to keep the UTF-8 whole.
  auto cut = officeAsText(docxOf(wpara(para) + wpara(para)), ".docx");
  ASSERT_TRUE(cut.has_value());
  const std::string note = "\n…(cut at 200000 characters)\n";
  ASSERT_TRUE(cut->text.ends_with(note));
  EXPECT_EQ(cut->text.size() - note.size(), 199999u);
  EXPECT_EQ(cut->ext, ".txt");
}

}  // namespace
}  // namespace tessary::docs
