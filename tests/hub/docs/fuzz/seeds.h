// The starting inputs of the fuzz loop: small files that reach each path
// of the readers. Streams are mostly left uncompressed, so mutations reach
// their contents.
#pragma once

#include <zlib.h>

#include <string>
#include <utility>
#include <vector>

namespace tessary::fuzzseeds {

// The compressed bytes come back as a string, so they can go straight into streamObj as stream
// data and take their /Length from the result's real size.
inline std::string deflated(const std::string& data) {
  // n has two roles: compress2 reads it as the room in the buffer, then overwrites it with the
  // number of bytes written. The bound is the worst case for this input, so the buffer starts too
  // large, and the resize at the end drops the zero bytes that would otherwise count as stream
  // data.
  uLongf n = compressBound(data.size());
  std::string out(n, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(data.data()),
            data.size(), 6);
  out.resize(n);
  return out;
}

// /Length is taken from the data, so it stays right when a seed's text is edited. The line break
// before endstream is not counted in it. dict holds further entries without the outer brackets,
// and may be empty.
inline std::string streamObj(int n, const std::string& dict, const std::string& data) {
  return std::to_string(n) + " 0 obj\n<< /Length " + std::to_string(data.size()) + " " + dict +
         " >>\nstream\n" + data + "\nendstream\nendobj\n";
}

inline std::vector<std::string> pdfSeeds() {
  const std::string head = "%PDF-1.7\n";
  const std::string catalog = "1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n";
  // Both forms of bfrange are here. In the first, codes count up from one start, so 0010 maps to
  // 0061 (a) and 0011 to 0062 (b); in the second, the array names one target per code, so 0030
  // maps to A and 0031 to B. <D835DC00> is a surrogate pair, a single character outside the 16-bit
  // range.
  const std::string cmap =
      "begincmap 1 begincodespacerange <0000> <FFFF> endcodespacerange\n"
      "2 beginbfchar <0001> <0048> <0002> <D835DC00> endbfchar\n"
      "2 beginbfrange <0010> <0020> <0061> <0030> <0032> [<0041> <0042> <0043>] endbfrange endcmap";
  std::vector<std::string> out;
  // The plain case: one page, one simple font and one uncompressed content stream. The text comes
  // as a literal with escaped parentheses, as an array with a spacing number between its strings,
  // and as hex digits.
  out.push_back(head + catalog +
                "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
                "3 0 obj << /Type /Page /Parent 2 0 R /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >> endobj\n" +
                streamObj(4, "", "BT /F1 12 Tf 72 700 Td (Hello \\(world\\)) Tj 0 -14 Td [(a) -250 (b)] TJ T* <414243> Tj ET") +
                "5 0 obj << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> endobj\ntrailer << /Root 1 0 R >>\n");
  // This seed has two loops that a reader must get out of: node 6 lists its own parent 2 among its
  // kids, and form 9 draws /X, which is itself. The font and the form are named only on the root
  // node, so page 3 has to inherit them. Its text uses two-byte codes that need the cmap in object
  // 8, and its second content stream holds an inline image.
  out.push_back(head + catalog +
                "2 0 obj << /Type /Pages /Kids [3 0 R 6 0 R] /Resources << /Font << /T 7 0 R >> /XObject << /X 9 0 R >> >> >> endobj\n"
                "3 0 obj << /Type /Page /Contents [4 0 R 10 0 R] >> endobj\n"
                "6 0 obj << /Type /Pages /Kids [11 0 R 2 0 R] >> endobj\n"
                "11 0 obj << /Type /Page /Contents 12 0 R >> endobj\n" +
                streamObj(4, "", "BT /T 1 Tf 1 0 0 12 10 700 Tm <00010002> Tj 1 0 0 12 10 690 Tm <001000300031> Tj ET") +
                streamObj(10, "", "/X Do q 1 0 0 1 0 0 cm BI /W 2 /H 2 ID xx EI Q") +
                streamObj(12, "/Filter /FlateDecode", deflated("BT (compressed page) ' ET")) +
                "7 0 obj << /Type /Font /Subtype /Type0 /Encoding /Identity-H /ToUnicode 8 0 R >> endobj\n" +
                streamObj(8, "", cmap) +
                streamObj(9, "/Type /XObject /Subtype /Form", "BT (in a form) Tj /X Do ET"));
  // Objects in an object stream, a predictor stream and an update.
  std::string objs = "<< /Type /Pages /Kids [3 0 R] >> << /Type /Page /Contents 4 0 R >>";
  // Pairs of object number and offset, counted from /First: object 2 at 0 and object 3 at 32, the
  // space right after the 32 characters of the first dictionary. Changing the text in objs means
  // recounting the 32; /First follows from the header's size.
  std::string header = "2 0 3 32 ";
  // With /Columns 4 a predictor row is five bytes, a filter type and four of data, so the 20 bytes
  // are four rows. The length is passed explicitly because the data starts with a zero byte, and
  // the literals are split so that letters such as B or a are not read as part of the hex escape.
  // Object 4 is then defined again without a filter, with a /Length of 14 that matches its text.
  out.push_back(head + catalog +
                streamObj(20, "/Type /ObjStm /N 2 /First " + std::to_string(header.size()), header + objs) +
                streamObj(4, "/Filter /FlateDecode /DecodeParms << /Predictor 12 /Columns 4 >>",
                          deflated(std::string("\x00" "BT (\x02" "ab) \x00" "Tj E\x00" "T   ", 20))) +
                "4 0 obj << /Length 14 >> stream\nBT (new) Tj ET\nendstream endobj\n");
  // Contents under the text encodings, alone and in front of Flate.
  out.push_back(head + catalog +
                "2 0 obj << /Type /Pages /Kids [3 0 R] >> endobj\n"
                "3 0 obj << /Type /Page /Contents [4 0 R 5 0 R 6 0 R] >> endobj\n" +
                streamObj(4, "/Filter /ASCIIHexDecode", "42542028756e646572204153 43494948\n65782920546a204554 0>") +
                streamObj(5, "/Filter [/ASCII85Decode]",
                          "<~6<#'UFCf]=+E_R4ATAnZ;aX,J3&N--<,*OE<$3;+z+9~>") +
                streamObj(6, "/Filter [/ASCII85Decode /FlateDecode]",
                          "Garg^;:'7jG4tR80NBOC8Bk(Pb=O6VePlgr;K*'G!-h3D:]~>"));
  return out;
}

using Parts = std::vector<std::pair<std::string, std::string>>;

// Gives packages as lists of part name and content, not as zip bytes. A kind other than docx or
// xlsx gets the slides.
inline std::vector<Parts> officeSeeds(const std::string& kind) {
  std::vector<Parts> out;
  if (kind == "docx") {
    out.push_back({{"word/document.xml",
                    "<?xml version=\"1.0\"?><w:document xmlns:w=\"w\"><w:body>"
                    "<w:p><w:pPr><w:pStyle w:val=\"Title\"/></w:pPr><w:r><w:t>T &amp; t</w:t></w:r></w:p>"
                    "<w:p><w:pPr><w:pStyle w:val=\"Heading2\"/></w:pPr><w:r><w:t>H</w:t></w:r></w:p>"
                    "<w:p><w:pPr><w:numPr><w:numId w:val=\"1\"/></w:numPr></w:pPr><w:r><w:t>item</w:t><w:br/><w:tab/></w:r></w:p>"
                    "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>a</w:t></w:r></w:p><w:tbl><w:tr><w:tc><w:p><w:r><w:t>in</w:t></w:r></w:p></w:tc></w:tr></w:tbl></w:tc></w:tr></w:tbl>"
                    "<w:p><w:r><w:t xml:space=\"preserve\"> plain </w:t></w:r></w:p></w:body></w:document>"}});
  } else if (kind == "xlsx") {
    // The two relationships differ in form: the first target is relative to xl/, the second is
    // absolute. Cells B1 and D1 leave gaps in their row, the second row has cells without a
    // reference, and BH2 is far to the right, at column 2 * 26 + 8 = 60.
    out.push_back({{"xl/workbook.xml",
                    "<workbook xmlns:r=\"r\"><sheets><sheet name=\"S1\" r:id=\"rId1\"/><sheet name=\"S2\" r:id=\"rId2\"/></sheets></workbook>"},
                   {"xl/_rels/workbook.xml.rels",
                    "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/>"
                    "<Relationship Id=\"rId2\" Target=\"/xl/worksheets/sheet2.xml\"/></Relationships>"},
                   {"xl/sharedStrings.xml", "<sst><si><t>x</t></si><si><r><t>y</t></r><rPh><t>p</t></rPh></si></sst>"},
                   {"xl/worksheets/sheet1.xml",
                    "<worksheet><sheetData><row><c r=\"B1\" t=\"s\"><v>0</v></c><c r=\"D1\" t=\"b\"><v>1</v></c></row>"
                    "<row><c t=\"inlineStr\"><is><t>in, \"line\"</t></is></c><c><f>1+1</f><v>2</v></c></row></sheetData></worksheet>"},
                   {"xl/worksheets/sheet2.xml", "<worksheet><sheetData><row><c r=\"BH2\"><v>9</v></c></row></sheetData></worksheet>"}});
  } else {
    // The text goes into the XML as it is, so it must not hold a bare < or &.
    auto slide = [](const std::string& text) {
      return "<p:sld xmlns:a=\"a\" xmlns:p=\"p\"><p:txBody><a:p><a:r><a:t>" + text +
             "</a:t></a:r></a:p><a:p><a:r><a:t>more</a:t></a:r></a:p></p:txBody></p:sld>";
    };
    // Slide 10 stands before slide 2, as it would in an order by name, and the .rels part lies
    // under the slides folder without being a slide.
    out.push_back({{"ppt/slides/slide1.xml", slide("one")},
                   {"ppt/slides/slide10.xml", slide("ten")},
                   {"ppt/slides/slide2.xml", slide("two")},
                   {"ppt/slides/_rels/slide1.xml.rels", "<Relationships/>"}});
  }
  return out;
}

// Pages for the page reader: links, tables, lists, misnested and deep tags.
inline std::vector<std::string> htmlSeeds() {
  // The &amp;amp; in the title shows whether entities are decoded once or twice, and the '<div>'
  // in the script must not open an element. The second page has unquoted attributes, crossed b and
  // i, and end tags that nothing opened.
  return {
      "<!doctype html><html><head><title> A &amp;amp; B </title><style>p{}</style></head><body>"
      "<h1>Head</h1><p>One <a href=\"/x\">link</a> <a href=\"#top\">top</a><br>two</p>"
      "<ul><li><p>item</p></li><li>next</li></ul><table><tr><td>a</td><th>b</th></tr></table>"
      "<script>var s = '<div>';</script><svg><text>t</text></svg></body></html>",
      "<a href=x>one<p>two</a><b><i>three</b></i><table>stray<tr><td>c</table></div></li>",
      "<div><div><div><section><article><blockquote><pre>deep &lt;&amp;lt;</pre></blockquote>"
      "</article></section></div></div></div><a href=\"javascript:go()\">go</a><a href=\"mailto:a@b\">m</a>",
      "<template><p>hidden</p></template><noscript>n</noscript><iframe>f</iframe><title>t2</title>"
      "<!-- comment --><![CDATA[x]]><math><mi>x</mi></math><svg/><p>after</p>",
  };
}

}  // namespace tessary::fuzzseeds
