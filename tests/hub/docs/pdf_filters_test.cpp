/*
 * Checks the two text filters of PDF streams, ASCII85 and ASCIIHex, first as plain functions from
 * text to bytes, then through decodeStream, which picks filters by the stream's dictionary, and
 * last through PdfDoc with its budget. Damaged input is expected to keep the bytes decoded before
 * the damage, while a filter chain that is not supported gives no result at all.
 */
#include "hub/docs/pdf_filters.h"

#include <gtest/gtest.h>

#include "doc_fixtures.h"
#include "hub/docs/pdf_object.h"

namespace tessary::docs {
namespace {

using testing::PdfWriter;

TEST(PdfFilters, Ascii85) {
  struct Case {
    const char* name;
    std::string text;
    std::string bytes;
  };
  // Five characters are the base-85 digits of a 32-bit number, and a last group of n characters
  // stands for n - 1 bytes: "@/" gives one byte, "@:B" two, a lone "@" none. The largest group is
  // 2^32 - 1; "uuuuu" is 84 in all five digits, 85^5 - 1 = 4437053124, and does not fit. The
  // literal after \x7f is split because E would be read as another hex digit.
  const Case cases[] = {
      {"whole and partial groups", "87cURD_*#4DfTZ)+T~>", "Hello, World!"},
      {"the <~ ~> frame", "<~87cURD_*#4DfTZ)+T~>", "Hello, World!"},
      {"no end marker", "87cURD_*#4DfTZ)+T", "Hello, World!"},
      {"white space anywhere", " \r\n<~87cU\nRD_*#\t4DfT Z)+T\r\n~>", "Hello, World!"},
      {"z is four zeros", "z@:E^~>", std::string("\0\0\0\0abc", 7)},
      {"one, two and three bytes at the end", "@/~>", "a"},
      {"two bytes", "@:B~>", "ab"},
      {"a whole last group", "@:E_W~>", "abcd"},
      {"the largest group", "s8W-!~>", "\xff\xff\xff\xff"},
      {"nothing after the end", "@:E_W~>@:E_W", "abcd"},
      {"a lone character at the end stands for nothing", "@:E_W@~>", "abcd"},
      {"a bad character keeps what came before", "@:E_W@:\x7f" "E_W~>", "abcd"},
      {"z inside a group is damage", "@:E_W@:zE_W~>", "abcd"},
      {"a group past 32 bits is damage", "@:E_Wuuuuu~>", "abcd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ascii85Decode(c.text, 1 << 20), c.bytes);
  }
  // Two z make eight bytes, so a limit of six has to cut inside the second one.
  EXPECT_EQ(ascii85Decode("zzzz~>", 6), std::string(6, '\0')) << "the limit holds for z too";
}

TEST(PdfFilters, AsciiHex) {
  struct Case {
    const char* name;
    std::string text;
    std::string bytes;
  };
  // A missing last digit counts as 0, so the final 6 becomes 0x60, the backquote.
  const Case cases[] = {
      {"digits in either case", "48656c6C6F>", "Hello"},
      {"white space anywhere", " 48 65\r\n6c\t6c 6f >", "Hello"},
      {"an odd last digit is followed by 0", "48656c6c6>", "Hell`"},
      {"no end marker", "4865", "He"},
      {"nothing after the end", "48>65", "H"},
      {"a bad character keeps what came before", "4865x6c>", "He"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(asciiHexDecode(c.text, 1 << 20), c.bytes);
  }
  EXPECT_EQ(asciiHexDecode("41424344>", 3), "ABC");
}

TEST(PdfFilters, WhichChainsAreUndone) {
  const std::string content = "BT (x) Tj ET";
  const std::string hex = "42542028782920546a204554>";
  // The loop variable is unsigned so that bytes from 0x80 up print as two digits and are not
  // sign-extended.
  const std::string flateHex = [&] {
    std::string z = testing::zlibCompress(content), out;
    for (unsigned char b : z) out += base::format("%02x", b);
    return out + ">";
  }();
  // decoded without a value means that decodeStream refuses the chain, which differs from decoding
  // to an empty string.
  struct Case {
    const char* name;
    std::string dict;
    std::string raw;
    std::optional<std::string> decoded;
  };
  // In the double hex case the first pass turns 3432 into "42" and the second turns that into B;
  // the last pair, 3e, is the end mark of the inner text. One filter that is not supported makes
  // the whole chain fail, even when the hex before it could be undone.
  const Case cases[] = {
      {"hex alone", "<< /Filter /ASCIIHexDecode >>", hex, content},
      {"hex alone in an array", "<< /Filter [/ASCIIHexDecode] >>", hex, content},
      {"hex before flate", "<< /Filter [ /ASCIIHexDecode /FlateDecode ] >>", flateHex, content},
      {"two text filters", "<< /Filter [/ASCIIHexDecode /ASCIIHexDecode] >>",
       "3432353432303238373832393230353436613230343535343e>", content},
      {"flate before hex stays undecoded", "<< /Filter [/FlateDecode /ASCIIHexDecode] >>",
       flateHex, std::nullopt},
      {"hex before a picture filter", "<< /Filter [/ASCIIHexDecode /DCTDecode] >>", hex,
       std::nullopt},
      {"hex before LZW", "<< /Filter [/ASCIIHexDecode /LZWDecode] >>", hex, std::nullopt},
      {"the short names of inline images", "<< /Filter /AHx >>", hex, std::nullopt},
      {"a filter by reference", "<< /Filter 7 0 R >>", hex, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeStream(c.dict, c.raw), c.decoded);
  }
}

TEST(PdfFilters, TextFiltersSpendTheDocumentBudget) {
  // 1 MiB of zeros as 256 Ki "z": past a budget of 512 KiB the stream
  // reads as none, as an inflated one does.
  std::string zs(256 << 10, 'z');
  // The added 2 in /Length is for the end mark ~>.
  std::string file =
      PdfWriter()
          .raw(base::format("5 0 obj\n<< /Length %d /Filter /ASCII85Decode >>\nstream\n%s~>\n"
                            "endstream\nendobj\n",
                            zs.size() + 2, zs))
          .str();
  // Each z grows to four bytes, so the output reaches 1 MiB. The failed attempt still uses up the
  // budget: left() is 0 afterwards, not 512 KiB.
  PdfDoc small(file, 512 << 10);
  EXPECT_FALSE(small.stream(5));
  EXPECT_EQ(small.left(), 0u);
  PdfDoc enough(file, 2 << 20);
  ASSERT_TRUE(enough.stream(5));
  EXPECT_EQ(enough.stream(5)->size(), size_t(1) << 20);
}

}  // namespace
}  // namespace tessary::docs
