// Raw JSON text: members kept byte for byte, and compaction.
#include "base/text/raw_json.h"

#include <gtest/gtest.h>

namespace tessary::base {
namespace {

TEST(RawJSON, MembersKeepTheirValuesByteForByte) {
  auto m = rawMembers(R"( { "b" : [ 1, {"x":"]}"} ] , "a\u00e9":"t\"x" ,"n":null,"b2":-1.5e3,"o":{}} )");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(*m, (std::map<std::string, std::string>{{"b", R"([ 1, {"x":"]}"} ])"},
                                                   {"aé", R"("t\"x")"},
                                                   {"n", "null"},
                                                   {"b2", "-1.5e3"},
                                                   {"o", "{}"}}));
  // For a repeated name the last value wins.
  EXPECT_EQ(rawMembers(R"({"k":1,"k":[2]})")->at("k"), "[2]");
  EXPECT_TRUE(rawMembers("{}")->empty());
  // Anything but one complete object is refused: empty text, other kinds of value, a text that
  // breaks off and bytes after the end.
  for (const char* bad : {"", "[1]", "{\"a\":", "7", "{\"a\":1} x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(rawMembers(bad).has_value());
  }
}

TEST(RawJSON, CompactionDropsOnlyTheBlanksBetweenTokens) {
  EXPECT_EQ(*compactJSON(" { \"a b\" : [ 1 ,\n 2 ] ,\t\"c\":\" x \" } "), R"({"a b":[1,2],"c":" x "})");
  // The escaped quote does not end the string, so the blank behind it belongs to the text and
  // stays.
  EXPECT_EQ(*compactJSON(R"("q\" ")"), R"("q\" ")");
  EXPECT_FALSE(compactJSON("{nope").has_value());
  EXPECT_FALSE(compactJSON("").has_value());
}

TEST(RawJSON, OrderedMembersKeepTheFileOrderAndTheFirstPlaceOfARepeatedName) {
  auto m = orderedMembers(R"({"z":1,"a":{"q" : 2},"z":"again","m":[]})");
  ASSERT_TRUE(m.has_value());
  // "z" keeps its first place but takes its second value, so a later repeat changes what is stored
  // and not the order.
  EXPECT_EQ(*m, (std::vector<std::pair<std::string, std::string>>{
                    {"z", R"("again")"}, {"a", R"({"q" : 2})"}, {"m", "[]"}}));
  EXPECT_FALSE(orderedMembers("[1]").has_value());
}

TEST(RawJSON, IndentingPutsEachItemOnALineAndKeepsTheTokens) {
  struct Case {
    const char* name;
    const char* in;
    const char* out;
  };
  // Numbers are copied as tokens, so 2.50 keeps its zero, and commas, colons and braces inside
  // strings cause no line breaks.
  const Case cases[] = {
      {"empty ones stay", R"({ "a" : { } , "b":[ ],"c" : [1,2.50,"x, y: {z}"]})",
       "{\n  \"a\": {},\n  \"b\": [],\n  \"c\": [\n    1,\n    2.50,\n    \"x, y: {z}\"\n  ]\n}"},
      {"nested", R"({"o":{"p":{"q":null}}})",
       "{\n  \"o\": {\n    \"p\": {\n      \"q\": null\n    }\n  }\n}"},
      {"escapes kept", R"({"s":"a\"b\u003c"})", "{\n  \"s\": \"a\\\"b\\u003c\"\n}"},
      {"a scalar", " 7 ", "7"},
      {"an empty object", "{}", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(indentJSON(c.in), c.out);
  }
}

}  // namespace
}  // namespace tessary::base
