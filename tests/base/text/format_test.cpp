/*
 * Checks the printf-like formatter by comparing finished texts, then the shortest float form and
 * errorf, which builds an Error's message with the same verbs. Arguments that do not match the
 * verbs give a marker in the text instead of a failure.
 */
#include "base/text/format.h"

#include <gtest/gtest.h>

namespace tessary::base {
namespace {

TEST(Format, GoStyleVerbs) {
  struct Case {
    std::string got, want;
  };
  // The width counts the sign, so %05d turns -42 into "-0042". A precision on %s cuts the text:
  // %.3s keeps "abc" of "abcdef".
  const Case cases[] = {
      {format("%s and %d", "a", 42), "a and 42"},
      {format("%q", "say \"hi\"\n"), R"("say \"hi\"\n")"},
      {format("%q", std::string("\x01\xff\t")), R"("\x01\xff\t")"},
      {format("%q", "é✓"), "\"é✓\""},
      {format("%v|%v|%v|%v", "s", 7, true, 1.5), "s|7|true|1.5"},
      {format("%o", 0644), "644"},
      {format("%x %X", 255, 255), "ff FF"},
      {format("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {format("%6s|%-6s|", "ab", "ab"), "    ab|ab    |"},
      {format("%.2f %.1f", 3.14159, 2.0), "3.14 2.0"},
      {format("%.3s", "abcdef"), "abc"},
      {format("100%%"), "100%"},
      {format("%d %s", 1), "1 %!s(MISSING)"},
      {format("%d", 1, 2), "1%!(EXTRA int=2)"},
      {format("%v", Error("boom")), "boom"},
      {format("%d", size_t{7}), "7"},
      {format("%c", 'x'), "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, ShortestFloatsAsValues) {
  // The exponent form starts between 100000 and 1e6, and the exponent has at least two digits.
  EXPECT_EQ(formatFloatShortest(0.1), "0.1");
  EXPECT_EQ(formatFloatShortest(100000), "100000");
  EXPECT_EQ(formatFloatShortest(1e6), "1e+06");
  EXPECT_EQ(formatFloatShortest(1e-7), "1e-07");
}

TEST(Format, ErrorfMakesAnError) {
  Error e = errorf("%q is not a machine name", "a b");
  EXPECT_EQ(e.message(), "\"a b\" is not a machine name");
}

}  // namespace
}  // namespace tessary::base
