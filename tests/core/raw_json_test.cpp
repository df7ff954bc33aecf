// Raw JSON text: members kept byte for byte, and compaction.
#include "hub/core/raw_json.h"

#include <gtest/gtest.h>

namespace tessary::core {
namespace {

TEST(RawJSON, MembersKeepTheirValuesByteForByte) {
  auto m = rawMembers(R"( { "b" : [ 1, {"x":"]}"} ] , "a\u00e9":"t\"x" ,"n":null,"b2":-1.5e3,"o":{}} )");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(*m, (std::map<std::string, std::string>{{"b", R"([ 1, {"x":"]}"} ])"},
                                                   {"aé", R"("t\"x")"},
                                                   {"n", "null"},
                                                   {"b2", "-1.5e3"},
                                                   {"o", "{}"}}));
  // With a repeated key the last value wins.
  EXPECT_EQ(rawMembers(R"({"k":1,"k":[2]})")->at("k"), "[2]");
  EXPECT_TRUE(rawMembers("{}")->empty());
  // Refused in turn: empty text, an array, an object cut short, a bare number, and text after the
  // closing brace.
  for (const char* bad : {"", "[1]", "{\"a\":", "7", "{\"a\":1} x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(rawMembers(bad).has_value());
  }
}

TEST(RawJSON, CompactionDropsOnlyTheBlanksBetweenTokens) {
  EXPECT_EQ(*compactJSON(" { \"a b\" : [ 1 ,\n 2 ] ,\t\"c\":\" x \" } "), R"({"a b":[1,2],"c":" x "})");
  // The escaped quote doesn't end the string, so the blank after it still belongs to the value and
  // stays.
  EXPECT_EQ(*compactJSON(R"("q\" ")"), R"("q\" ")");
  EXPECT_FALSE(compactJSON("{nope").has_value());
  EXPECT_FALSE(compactJSON("").has_value());
}

}  // namespace
}  // namespace tessary::core
