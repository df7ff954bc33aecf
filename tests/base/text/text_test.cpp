/*
 * Checks the small text helpers: HTML escaping, cutting and folding text, ages and durations,
 * slugs, home paths, random ids, version comparison and UTF-8 lowering. Most tests walk a table of
 * inputs and exact results, with the case named in the trace, so an edge case is added as one more
 * row. Lengths are counted in bytes throughout, and much of the tables is about cuts that fall
 * inside a character of several bytes.
 */
#include "base/text/text.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sys/env.h"
#include "base/text/encoding.h"
#include "base/text/utf8.h"

namespace tessary::base {
namespace {

// Shared by two tests that read n differently: for clipText it is a limit in bytes, for lastLines
// a number of lines.
struct TextCase {
  const char* name;
  std::string in;
  size_t n;
  std::string want;
};

TEST(HTMLText, EscapesFiveCharactersAndDecodesWhatWritersMake) {
  EXPECT_EQ(htmlEscape(R"(<a href="x">Tom & Jo's</a>)"), "&lt;a href=&#34;x&#34;&gt;Tom &amp; Jo&#39;s&lt;/a&gt;");
  // Decoding makes a single pass, so "&amp;lt;" gives "&lt;" and not "<". Zero, surrogates and
  // numbers past 0x10FFFF become U+FFFD. Unknown names, references without digits and those
  // without a semicolon stay as written.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a &amp; b &lt;c&gt; &quot;d&quot; &apos;e&#39; &#x27;f&#X27;", "a & b <c> \"d\" 'e' 'f'"},
      {"&#233;t&#xe9;", "\xc3\xa9t\xc3\xa9"},
      {"&#0; &#xD800; &#x110000;", "\xef\xbf\xbd \xef\xbf\xbd \xef\xbf\xbd"},
      {"&copy; &#; &#x; &amp &", "&copy; &#; &#x; &amp &"},
      {"&amp;lt;", "&lt;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(htmlUnescape(c.in), c.out);
  }
}

TEST(ClipText, TrimsThenCutsWithoutBreakingACharacter) {
  // Trimming comes before the limit is applied. " héllo " becomes "héllo", whose first two bytes
  // are "h" and half of "é"; the half is dropped and "h" is left. So a result may be shorter than
  // n, and even empty when the first character does not fit.
  const TextCase cases[] = {
      {"cut inside a two-byte character drops its first byte", " h\xc3\xa9llo ", 2, "h"},
      {"cut right after a two-byte character keeps it", " h\xc3\xa9llo ", 3, "h\xc3\xa9"},
      {"cut inside a three-byte character", "日本語", 4, "日"},
      {"cut before the first whole character", "日本語", 2, ""},
      {"cut inside a four-byte character", "x\xf0\x9f\x98\x80y", 4, "x"},
      {"no longer than n after trimming", "  abc \n", 3, "abc"},
      {"shorter than n", "\tabc", 10, "abc"},
      {"n = 0 and an empty text", "", 0, ""},
      {"n = 0 and only white space", " \n\t ", 0, ""},
      {"n = 0 and a text", "abc", 0, ""},
      {"Unicode white space is trimmed", "\xc2\xa0x\xe3\x80\x80", 1, "x"},
      {"nothing marks the cut", "abcdef", 4, "abcd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clipText(c.in, c.n), c.want);
  }
}

TEST(TrimRune, TakesAtMostFourBytesOffTheEnd) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  // A byte is taken off while the text is not valid, four times at most. In the last case "e",
  // "d", "c" and "b" go, the bad first byte is still there, and what is left is returned although
  // it is not valid.
  const Case cases[] = {
      {"valid text unchanged", "h\xc3\xa9", "h\xc3\xa9"},
      {"empty", "", ""},
      {"half a two-byte character", "a\xc3", "a"},
      {"three of a four-byte character", "a\xf0\x9f\x98", "a"},
      {"a lone bad byte", "\xff", ""},
      // The fault lies further in: four tries, then the shorter bytes as they are.
      {"fault before the last four bytes", "\xff" "abcde", "\xff" "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trimRune(c.in), c.want);
  }
}

TEST(LastLines, JoinsTheLastLinesOfTheTrimmedText) {
  // The text is trimmed as a whole, not line by line. That is why "a\nb\nc\n" has no empty last
  // line, while blanks and carriage returns inside stay in the joined result.
  const TextCase cases[] = {
      {"final line break trimmed first", "a\nb\nc\n", 2, "b | c"},
      {"fewer lines than n", "a\nb", 5, "a | b"},
      {"exactly n lines", "a\nb", 2, "a | b"},
      {"one line", "  one  ", 1, "one"},
      {"empty text", "", 3, ""},
      {"only white space", " \n\t\n ", 3, ""},
      {"n = 0", "a\nb", 0, ""},
      {"carriage return stays in its piece", "a\r\nb\r\nc", 2, "b\r | c"},
      {"empty inner line kept", "a\n\nb", 3, "a |  | b"},
      {"outer blanks of inner lines kept", "x\n  y  \nz", 2, "  y   | z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lastLines(c.in, c.n), c.want);
  }
}

TEST(FirstN, ShortensWithACountOfTheRest) {
  using List = std::vector<std::string>;
  struct Case {
    const char* name;
    List in;
    size_t n;
    List want;
  };
  // When something is left out, the result has n + 1 items, the last being the count: five items
  // with n = 3 give three and "2 more". A list that fits gets no count, not even "0 more".
  const Case cases[] = {
      {"five with n = 3", {"a", "b", "c", "d", "e"}, 3, {"a", "b", "c", "2 more"}},
      {"three with n = 3", {"a", "b", "c"}, 3, {"a", "b", "c"}},
      {"fewer than n", {"a"}, 3, {"a"}},
      {"n = 0", {"a", "b"}, 0, {"2 more"}},
      {"empty with n = 0", {}, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(firstN(c.in, c.n), c.want);
  }
}

TEST(Ago, DescribesTheDistanceInWholeUnits) {
  // Times are in milliseconds.
  constexpr int64_t now = 1'700'000'000'000;
  constexpr int64_t sec = 1000, min = 60 * sec, hour = 60 * min;
  struct Case {
    const char* name;
    int64_t when;
    const char* want;
  };
  // Units are cut, never rounded up: 90 minutes is "1 h ago". Hours run on to 47, and days begin
  // at 48 h, so "1 day ago" does not occur. A time of zero or less means unset and gives an empty
  // text, while one in the future reads "just now".
  const Case cases[] = {
      {"unset", 0, ""},
      {"negative is unset too", -5, ""},
      {"now", now, "just now"},
      {"59,999 ms ago", now - 59'999, "just now"},
      {"in the future", now + hour, "just now"},
      {"one minute", now - min, "1 min ago"},
      {"just under an hour", now - hour + 1, "59 min ago"},
      {"one hour", now - hour, "1 h ago"},
      {"90 minutes", now - 90 * min, "1 h ago"},
      {"47 h 59 min", now - 47 * hour - 59 * min, "47 h ago"},
      {"48 h", now - 48 * hour, "2 days ago"},
      {"71 h 59 min", now - 71 * hour - 59 * min, "2 days ago"},
      {"72 h", now - 72 * hour, "3 days ago"},
      {"the first millisecond", 1, "19675 days ago"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ago(c.when, now), c.want);
  }
}

TEST(OrStr, FallsBackOnlyForTheEmptyText) {
  EXPECT_EQ(orStr("a", "b"), "a");
  // A blank counts as text; nothing is trimmed before the test for empty.
  EXPECT_EQ(orStr(" ", "b"), " ");
  EXPECT_EQ(orStr("", "b"), "b");
}

TEST(SlugOf, KeepsLowerCaseLettersDigitsAndSingleDashes) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  // Lowering comes before the test for a-z, so the Kelvin sign passes as "k". Each run of other
  // characters becomes one dash, with none left at either end. The limit of 40 counts dashes: 20
  // "a", a dash and 19 "b" fill it. With 39 "a" the dash would be the 40th character and is
  // dropped, leaving 39. A slug with nothing in it falls back to "project".
  const Case cases[] = {
      {"blanks, comma and marks around two words", "  Hello , World!! ", "hello-world"},
      {"Chinese only", "你好世界", "project"},
      {"empty", "", "project"},
      {"dashes only", "---", "project"},
      {"60 letters", std::string(60, 'a'), std::string(40, 'a')},
      {"40th character would be a dash", std::string(39, 'a') + " bcd", std::string(39, 'a')},
      {"letters outside a-z break words", "Café Olé", "caf-ol"},
      {"digits kept, dots break", "Version 2.0", "version-2-0"},
      {"full-width digits are not 0-9", "ｖ１２", "project"},
      {"upper-case ASCII lowered", "ABC", "abc"},
      {"Kelvin sign lowers to k", "\xe2\x84\xaa" "m", "km"},
      {"capital I with dot lowers to i", "\xc4\xb0" "stanbul", "istanbul"},
      {"invalid bytes break words", "a\xff" "b", "a-b"},
      {"non-letters inside count toward 40",
       std::string(20, 'a') + "___" + std::string(30, 'b'),
       std::string(20, 'a') + "-" + std::string(19, 'b')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(slugOf(c.in), c.want);
  }
}

TEST(ExpandHome, ExpandsOnlyATildeSlashPrefix) {
  std::string home = userHomeDir();
  // With an empty home the expected paths would be built from nothing, so the test stops here.
  ASSERT_FALSE(home.empty());
  struct Case {
    const char* name;
    std::string in, want;
  };
  // Only a text that starts with "~/" is changed, and then the whole path is cleaned as well:
  // "~/x/../y" loses its "x/..", and doubled or final slashes go. A lone "~" is left alone.
  const Case cases[] = {
      {"cleaned", "~/x/../y", home + "/y"},
      {"tilde slash alone", "~/", home},
      {"doubled separators and a final slash", "~/a//b/./c/", home + "/a/b/c"},
      {"tilde alone", "~", "~"},
      {"another user's home", "~bob/x", "~bob/x"},
      {"tilde backslash", "~\\x", "~\\x"},
      {"absolute path", "/etc/x", "/etc/x"},
      {"relative path", "x/~/y", "x/~/y"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(expandHome(c.in), c.want);
  }
}

TEST(StripExit, RemovesTheCommandRunnersExitLine) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  // The mark is the five bytes "exit " at the very start, blank included, so "exited" and "exit"
  // are left alone. The first line is removed with its line break; without a line break that is
  // the whole text.
  const Case cases[] = {
      {"exit line then output", "exit 0 in 1.2s\nhello\nworld\n", "hello\nworld\n"},
      {"exit line with no line break", "exit 1 in 3ms", ""},
      {"exit line and an empty output", "exit 0 in 1s\n", ""},
      {"five bytes, no line break", "exit ", ""},
      {"begins with exited", "exited\nx", "exited\nx"},
      {"shorter than five bytes", "exit", "exit"},
      {"capital E", "Exit 0\nx", "Exit 0\nx"},
      {"exit line not first", "x\nexit 0\ny", "x\nexit 0\ny"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stripExit(c.in), c.want);
  }
}

TEST(OneLine, FoldsWhiteSpaceRuns) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  // A run of white space becomes one blank, and runs at the ends vanish. The byte 0xff is no white
  // space and is kept, though it is not valid UTF-8.
  const Case cases[] = {
      {"runs and ends", "  a \n\t b  ", "a b"},
      {"Unicode white space", "a\xc2\xa0\xe3\x80\x80" "b", "a b"},
      {"no white space", "abc", "abc"},
      {"only white space", " \r\n ", ""},
      {"invalid bytes kept", "a\xff  b", "a\xff b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(oneLine(c.in), c.want);
  }
}

TEST(FormatDuration, WritesGoDurationText) {
  // formatDuration counts in nanoseconds, so all units here are multiples of one.
  constexpr int64_t us = 1000, ms = 1000 * us, s = 1000 * ms, m = 60 * s, h = 60 * m;
  struct Case {
    int64_t ns;
    const char* want;
  };
  // From a minute up the smaller units are written even when zero, as in "1m0s" and "1h0m0.1s";
  // below a second the unit changes to ms, µs or ns. INT64_MIN is here because its positive value
  // does not fit in int64_t, so simply negating it would overflow.
  const Case cases[] = {
      {400 * ms, "400ms"},
      {1500 * ms, "1.5s"},
      {2 * m + 3400 * ms, "2m3.4s"},
      {h + 100 * ms, "1h0m0.1s"},
      {m, "1m0s"},
      {0, "0s"},
      {999, "999ns"},
      {1500, "1.5µs"},
      {ms, "1ms"},
      {s + 1, "1.000000001s"},
      {100 * h, "100h0m0s"},
      {-1500 * ms, "-1.5s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatDuration(c.ns), c.want);
  }
}

// True for an empty text, which the case of zero bytes relies on.
bool onlyOf(const std::string& s, std::string_view alphabet) {
  return s.find_first_not_of(alphabet) == std::string::npos;
}

TEST(RandomIds, HaveTheLengthAndAlphabetOfTheirForm) {
  constexpr std::string_view kHex = "0123456789abcdef";
  constexpr std::string_view kURL =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  struct Case {
    size_t bytes, hexLen, urlLen;
  };
  // Hex takes two digits a byte. The URL form takes four digits for three bytes and has no
  // padding, so 32 bytes give 43 digits: 40 for the first 30 bytes and 3 for the last two.
  const Case cases[] = {{0, 0, 0}, {1, 2, 2}, {2, 4, 3}, {3, 6, 4}, {12, 24, 16}, {32, 64, 43}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::string hex = randHex(c.bytes), url = randURL(c.bytes);
    EXPECT_EQ(hex.size(), c.hexLen);
    EXPECT_TRUE(onlyOf(hex, kHex)) << hex;
    EXPECT_EQ(url.size(), c.urlLen);
    EXPECT_TRUE(onlyOf(url, kURL)) << url;
  }
  // Fresh bytes each call (a repeat of 32 random bytes does not happen).
  EXPECT_NE(randURL(32), randURL(32));
  EXPECT_NE(randHex(16), randHex(16));
}

TEST(RandomIds, EncodeHighHalfFirstAndTheURLSafeDigits) {
  // 0x01 must keep its leading zero. In the URL form "+" and "/" are replaced by "-" and "_", and
  // the final "=" is left off.
  EXPECT_EQ(hexEncode("\x01\xab\xff"), "01abff");
  // Standard base64 of these bytes is "+/8=".
  EXPECT_EQ(base64URLEncode("\xfb\xff"), "-_8");
}

TEST(NewerVersion, PartsComparedAsNumbersFromTheLeft) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  // A missing part counts as 0, so 2.1 and 2.1.0 are equal and neither is newer. A part that is no
  // number, like "x", counts as 0 too, and blanks around a part are ignored. Comparing as numbers
  // puts 1.10.0 above 1.9.9, where comparing as text would not.
  const Case cases[] = {
      {"1.10.0", "1.9.9", true}, {"1.9.9", "1.10.0", false}, {"2.1", "2.1.0", false},
      {"2.1.0", "2.1", false},   {"2.1.1", "2.1", true},     {" 3 . 0", "2.9", true},
      {"1.x", "1.0", false},     {"1.0", "1.x", false},      {"", "0.0.1", false},
      {"0.0.1", "", true},       {"1.2.3", "1.2.3", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(newerVersion(c.a, c.b), c.newer);
  }
}

// "é" is two bytes and "€" three: a cut never leaves half of one.
TEST(HeadTailBytes, KeepWholeCharacters) {
  struct Case {
    const char* text;
    size_t n;
    const char* head;
    const char* tail;
  };
  // With n = 2, "aéb" ends in the middle of "é" from either side, so the head is "a" and the tail
  // "b", one byte each. With n = 3 the whole "é" fits in both.
  const Case cases[] = {
      {"abc", 5, "abc", "abc"},
      {"abc", 2, "ab", "bc"},
      {"a\xC3\xA9" "b", 2, "a", "b"},
      {"a\xC3\xA9" "b", 3, "a\xC3\xA9", "\xC3\xA9" "b"},
      {"\xE2\x82\xAC\xE2\x82\xAC", 4, "\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"\xE2\x82\xAC", 2, "", ""},
      {"abc", 0, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::headBytes(c.text, c.n), c.head) << c.text << " " << c.n;
    EXPECT_EQ(utf8::tailBytes(c.text, c.n), c.tail) << c.text << " " << c.n;
  }
}

// The word-at-a-time lowering against the rune-by-rune definition, for every
// byte value at every place in and around an eight-byte word, and for text
// that mixes ASCII runs with characters that change length when lowered.
TEST(ToLowerText, MatchesLoweringRuneByRune) {
  // The plain definition to compare with: valid characters are decoded and lowered one at a time,
  // and a byte that does not decode is copied unchanged.
  auto byRune = [](std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
      auto d = utf8::decode(s, i);
      if (d.valid) {
        utf8::append(out, utf8::toLower(d.rune));
      } else {
        out.push_back(s[i]);
      }
      i += d.size;
    }
    return out;
  };
  std::vector<std::string> texts;
  for (int b = 0; b < 256; ++b) {
    // The places lie at the start, the end and just past the end of eight-byte words, so a byte is
    // tested as first and last of a word. All are below the text's length of 35, so the remainder
    // below changes none of them.
    for (size_t at : {0, 1, 7, 8, 9, 15, 16, 20}) {
      std::string t = "Hello World, ABCXYZ @[`{ 0123456789";
      t[at % t.size()] = static_cast<char>(b);
      texts.push_back(t);
    }
  }
  texts.push_back("");
  // "@", "[", "`" and "{" are the direct neighbours of A-Z and a-z in ASCII, where a range check
  // that is off by one would show.
  texts.push_back("AZ@[`{az");
  texts.push_back("# Page 1 \xE2\x80\x94 Bench\n\nALPHA Beta GAMMA zephyr QUOKKA");
  texts.push_back("\xC4\xB0stanbul \xC3\x89T\xC3\x89 \xE2\x84\xAA ABCDEFGHIJKLMNOP \xCE\xA3\xCE\xA3 QRSTUVWX");
  // Bad bytes between ASCII runs, and a three-byte character that breaks off at the end of the
  // text.
  texts.push_back("\xFF\xFE" "ABCDEFGH\xC3" "ABCDEFGHIJ\xE2\x82");
  for (const auto& t : texts) EXPECT_EQ(utf8::toLowerText(t), byRune(t)) << t;
}

}  // namespace
}  // namespace tessary::base
