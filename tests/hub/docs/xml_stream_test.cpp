/*
 * Checks the streaming XML reader by writing down the events it sends and comparing them as one
 * string. readXml calls the start, text and end methods of a Transcript in document order, and
 * asks its more method whether to go on. The tests cover well-formed input, the place where
 * reading stops on broken input, and a receiver that has had enough. Errors are not reported to
 * the receiver: a broken part shows only as a transcript that ends early.
 */
#include "hub/docs/xml_stream.h"

#include <gtest/gtest.h>

#include <string>

namespace tessary::docs {
namespace {

// The events as one line: "<name a=v>" for a start, the text in quotes,
// "</name>" for an end.
struct Transcript final : XmlEvents {
  std::string out;
  // The largest size_t, so by default the reader is never told to stop.
  size_t most = size_t(-1);
  size_t events = 0;
  // Compares the events received so far with the limit; the methods below must each count
  // themselves, or the limit would not hold.
  bool more() override { return events < most; }
  void start(std::string_view name, const XmlAttrs& attrs) override {
    ++events;
    out += "<" + std::string(name);
    // Values are written without quotes, so an empty one shows as "e=".
    for (const auto& [n, v] : attrs.list) out += " " + std::string(n) + "=" + std::string(v);
    out += ">";
  }
  void text(std::string_view chars) override {
    ++events;
    // The quotes show where one text event ends and the next begins: text followed by CDATA
    // appears as two quoted pieces side by side.
    out += "\"" + std::string(chars) + "\"";
  }
  void end(std::string_view name) override {
    ++events;
    out += "</" + std::string(name) + ">";
  }
};

std::string events(std::string_view xml) {
  Transcript t;
  readXml(xml, t);
  return t.out;
}

TEST(XmlStream, WellFormedParts) {
  struct Case {
    const char* name;
    std::string xml;
    std::string want;
  };
  // A self-closed element sends both a start and an end. References that are unknown or malformed
  // stay as written, and so does &#X41;, because only a small x marks hex. CR LF and a lone CR
  // become one LF in text, while in attribute values a tab or a line end becomes one blank. Inside
  // CDATA line ends are changed but &amp; is left alone.
  const Case cases[] = {
      {"prefixes dropped from names, kept on attributes",
       R"(<?xml version="1.0" encoding="UTF-8"?><w:p w:rsid="1"><w:t>a</w:t><w:br/></w:p>)",
       R"(<p w:rsid=1><t>"a"</t><br></br></p>)"},
      {"entities and character references",
       "<t>&lt;b&gt; &amp; &quot;&apos; &#233; &#x1F600; &#X41; &bogus; &amp &#; &#x;</t>",
       "<t>\"<b> & \"' \xc3\xa9 \xf0\x9f\x98\x80 &#X41; &bogus; &amp &#; &#x;\"</t>"},
      {"line ends in text and CDATA", "<t>a\r\nb\rc<![CDATA[d\r\n<e>&amp;]]></t>",
       "<t>\"a\nb\nc\"\"d\n<e>&amp;\"</t>"},
      {"white space between tags is text", "<p> <r>\t</r>\n</p>", "<p>\" \"<r>\"\t\"</r>\"\n\"</p>"},
      {"attribute values: references, quotes, white space",
       "<c r='A&amp;1' t=\"a\tb\r\nc\" v = \"x\" e=\"\"/>", "<c r=A&1 t=a b c v=x e=></c>"},
      {"comments, instructions and a document type pass by",
       "<!DOCTYPE x [<!ENTITY e \"v\">]><!-- c --><a><?pi x?><!-- <b> --></a>", "<a></a>"},
      {"text outside the root is dropped", "lead <a>in</a> trail <b/>", "<a>\"in\"</a><b></b>"},
      {"a reference to code 0 ends its text", "<t>ab&#0;cd</t><u>x</u>", "<t>\"ab\"</t><u>\"x\"</u>"},
      {"an end tag may have blanks before its bracket", "<a>x</a  >", "<a>\"x\"</a>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(events(c.xml), c.want);
  }
}

TEST(XmlStream, ReadingStopsAtTheFirstErrorAndOpenElementsGetNoEnd) {
  struct Case {
    const char* name;
    std::string xml;
    std::string want;
  };
  // Everything before the error is still delivered, and open elements are not closed for the
  // receiver. A start tag that breaks after its name is sent with the attributes read so far,
  // whereas an end tag must match the open name in full: </t> does not close tx. The NUL case
  // passes its length of 9, since the string would otherwise end at the NUL.
  const Case cases[] = {
      {"cut inside a text", "<b><p><t>a</t></p><p><t>b", "<b><p><t>\"a\"</t></p><p><t>\"b\""},
      {"an end tag of another name", "<b><p>a</x></p><p>c</p></b>", "<b><p>\"a\""},
      {"an end tag that is a prefix of the name", "<b><tx>a</t></tx></b>", "<b><tx>\"a\""},
      {"an end tag with no element open", "</a><b/>", ""},
      {"the end tag's bracket missing: the element has ended", "<b><t>a</t x><c/></b>",
       "<b><t>\"a\"</t>"},
      {"a start tag broken after its name still starts",
       R"(<r><x Id="r1" Target="t" bad><y/></r>)", "<r><x Id=r1 Target=t bad=>"},
      {"an attribute straight after a value", R"(<r><x a="1"b="2"/></r>)", "<r><x a=1>"},
      {"a start tag cut at the end", "<r><x a=\"1\"", "<r><x a=1>"},
      {"a tag of no name", "<r>a< b</r>", "<r>\"a\""},
      {"an unclosed comment", "<r>a<!-- b</r>", "<r>\"a\""},
      {"a document type inside an element", "<r><!DOCTYPE x></r>", "<r>"},
      {"a NUL ends the part", std::string("<r>a\0</r>", 9), "<r>\"a\""},
      {"cut after a self-closed element", "<b><p><t>c</t><br/><", "<b><p><t>\"c\"</t><br></br>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(events(c.xml), c.want);
  }
}

TEST(XmlStream, EventsStopWhenTheReaderWantsNoMore) {
  // The full input makes five events, so even a limit of 4 lacks the final end tag.
  for (size_t most : {0, 1, 2, 3, 4}) {
    SCOPED_TRACE(most);
    Transcript t;
    t.most = most;
    readXml("<a><b/>x</a>", t);
    // Indexed by the limit. Entry 2 shows that the reader asks again between the start and the end
    // of a self-closed element.
    const char* want[] = {"", "<a>", "<a><b>", "<a><b></b>", "<a><b></b>\"x\""};
    EXPECT_EQ(t.out, want[most]);
  }
}

}  // namespace
}  // namespace tessary::docs
