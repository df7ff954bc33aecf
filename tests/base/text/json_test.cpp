/*
 * Checks JSON writing in its compact, stable and indented forms, comparison by encoding, and the
 * parser's refusals. The writers are held to exact bytes, so a change in key order, escaping,
 * number form or line breaks shows up here. Reader and encoder are tested against the same nesting
 * limit, so that neither accepts a depth the other refuses.
 */
#include "base/text/json.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tessary::base {
namespace {

struct EncodeCase {
  const char* name;
  json value;
  const char* text;
};

TEST(JSONEncoder, WritesTheProgramsText) {
  // Byte order puts "B" before "a", and "é" last because its first byte is 0xc3. 9007199254740993
  // is 2^53 + 1, which a double cannot hold, so it shows that integers are not written by way of
  // one. Some literals are split, as in "\xff" "b", because a hex escape would otherwise take the
  // b as a further digit.
  const EncodeCase cases[] = {
      {"keys in byte order", json{{"b", 1}, {"a", 2}, {"B", 3}, {"\xc3\xa9", 4}},
       R"({"B":3,"a":2,"b":1,"é":4})"},
      {"html characters escaped", "<a href=\"x\">&</a>",
       R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line and paragraph separators", "a\xe2\x80\xa8" "b\xe2\x80\xa9", R"("a\u2028b\u2029")"},
      {"invalid UTF-8 becomes U+FFFD", std::string("a\xff" "b\xc3"), R"("a\ufffdb\ufffd")"},
      {"short escapes and other controls", std::string("\n\r\t\b\f\x01\x1f\"\\"),
       R"("\n\r\t\b\f\u0001\u001f\"\\")"},
      {"whole double without fraction", 3.0, "3"},
      {"negative whole double", -42.0, "-42"},
      {"fraction", 0.1, "0.1"},
      {"shortest round trip", 1.0 / 3.0, "0.3333333333333333"},
      {"large but below 1e21", 1e20, "100000000000000000000"},
      {"from 1e21 on exponent form", 1e21, "1e+21"},
      {"below 1e-6 exponent form", 1e-7, "1e-7"},
      {"1e-6 itself stays plain", 1e-6, "0.000001"},
      {"small with digits", 1.5e-10, "1.5e-10"},
      {"big exponent", 1.7976931348623157e308, "1.7976931348623157e+308"},
      {"integers", json::array({0, -1, 9007199254740993LL}), "[0,-1,9007199254740993]"},
      {"nested compact", json{{"a", json::array({json::object(), json::array(), nullptr, true})}},
       R"({"a":[{},[],null,true]})"},
      {"non-ASCII kept", "日本", "\"日本\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = encodeJSON(c.value);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.text);
  }
}

TEST(JSONEncoder, RecordsKeepTheirFieldOrder) {
  // ordered_json keeps the order of insertion, where plain json sorts its keys; the escaping of
  // "<" is the same for both.
  ordered_json record = ordered_json::object();
  record["zeta"] = 1;
  record["alpha"] = "<";
  EXPECT_EQ(toJSON(record), R"({"zeta":1,"alpha":"\u003c"})");
}

TEST(JSONEncoder, RefusesNumbersThatAreNotFinite) {
  // JSON has no way to write NaN or infinity, so the encoder must return an error instead of text.
  for (double d : {std::numeric_limits<double>::quiet_NaN(),
                   std::numeric_limits<double>::infinity()}) {
    auto text = encodeJSON(json{{"x", d}});
    ASSERT_FALSE(text.has_value());
    EXPECT_NE(text.error().message().find("not finite"), std::string::npos);
  }
}

TEST(StableJSON, WritesTheSixLineExample) {
  // The inner {1, 2} becomes an array, because a braced list is taken as an object only when all
  // its items are pairs that start with a string.
  json v = {{"b", {{"c", {1, 2}}}}, {"a", 1}};
  EXPECT_EQ(stableJSON(v),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": {\n"
            "    \"c\": [1,2]\n"
            "  }\n"
            "}\n");
}

TEST(StableJSON, SpreadsOnlyDownToDepthTwoAndArraysOfObjects) {
  // Objects are spread down to the members of "l1"; the value of "l2" lies deeper and stays on one
  // line. An array is spread, one item a line, when it holds objects: "rows" is, while "mixed" has
  // a number in it and stays compact.
  json v = {
      {"empty", json::object()},
      {"deep", {{"l1", {{"l2", {{"l3", 1}}}}}}},
      {"rows", json::array({{{"y", 2}, {"x", 1}}, {{"z", json::object()}}})},
      {"mixed", json::array({1, json::object()})},
  };
  EXPECT_EQ(stableJSON(v),
            "{\n"
            "  \"deep\": {\n"
            "    \"l1\": {\n"
            "      \"l2\": {\"l3\":1}\n"
            "    }\n"
            "  },\n"
            "  \"empty\": {},\n"
            "  \"mixed\": [1,{}],\n"
            "  \"rows\": [\n"
            "    {\"x\":1,\"y\":2},\n"
            "    {\"z\":{}}\n"
            "  ]\n"
            "}\n");
}

TEST(StableJSON, EmptyObjectAndTypedValues) {
  // An empty object at the top still gets a line for each brace, unlike an empty one further in,
  // which is written {}.
  EXPECT_EQ(stableJSON(json::object()), "{\n}\n");
  std::map<std::string, StableValue> v;
  // Raw text goes in as it stands: its keys stay in the order b, a and its array is not spread.
  // The same data as a json value is sorted and spread.
  v["typed"] = RawJSON{R"([{"b":1,"a":2}])"};
  v["generic"] = json::array({json{{"b", 1}, {"a", 2}}});
  EXPECT_EQ(stableJSON(v),
            "{\n"
            "  \"generic\": [\n"
            "    {\"a\":2,\"b\":1}\n"
            "  ],\n"
            "  \"typed\": [{\"b\":1,\"a\":2}]\n"
            "}\n");
}

TEST(JSONIndent, SpreadsEveryLevel) {
  json v = {{"b", {{"c", json::array({1})}}}, {"a", json::array()}, {"e", json::object()}};
  EXPECT_EQ(toJSONIndent(v),
            "{\n  \"a\": [],\n  \"b\": {\n    \"c\": [\n      1\n    ]\n  },\n  \"e\": {}\n}");
}

TEST(JSONEqual, ComparesEncodings) {
  // Values are equal when their encodings are: key order drops out, and 3.0 is written "3" just
  // like the integer. The string "1" keeps its quotes and so differs from the number.
  EXPECT_TRUE(jsonEqual(json{{"a", 1}, {"b", 2}}, json{{"b", 2}, {"a", 1}}));
  EXPECT_TRUE(jsonEqual(json(3.0), json(3)));
  EXPECT_FALSE(jsonEqual(json("1"), json(1)));
}

TEST(ParseJSON, ReportsBadText) {
  EXPECT_TRUE(parseJSON(R"({"a":[1,2]})").has_value());
  auto bad = parseJSON("{\"a\":");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().is(ErrorKind::badRequest));
  EXPECT_FALSE(bad.error().message().empty());
}

// The reader's and the encoder's nesting limit.
constexpr int kMaxJSONDepth = 512;

TEST(ParseJSON, RefusesDeepNestingAndBytesAfterTheValue) {
  // Builds n opening brackets followed by n closing ones, so n is exactly the nesting depth.
  auto nested = [](int n, char open, char close) {
    return std::string(n, open) + std::string(n, close);
  };
  EXPECT_TRUE(parseJSON(nested(kMaxJSONDepth, '[', ']')).has_value());
  // Brackets inside strings are not nesting.
  EXPECT_TRUE(parseJSON("[\"" + std::string(100000, '[') + "\"]").has_value());
  EXPECT_TRUE(parseJSON(" {\"a\":1}\r\n\t ").has_value());
  std::string deepObject;
  // The same depth test with objects, 100000 levels deep, which a reader that recursed without a
  // limit could answer by running out of stack.
  for (int i = 0; i < 100000; ++i) deepObject += "{\"a\":";
  deepObject += "1" + std::string(100000, '}');
  // The texts with a NUL are given with their length, or std::string would stop at that byte and
  // the case would test valid JSON. The object itself is 21 bytes, so 22 takes in the NUL and 26
  // the four bytes after it.
  const std::string bad[] = {
      nested(kMaxJSONDepth + 1, '[', ']'),
      nested(100000, '[', ']'),
      deepObject,
      std::string("{\"key\":\"a\",\"value\":1}\0junk", 26),
      std::string("{\"key\":\"a\",\"value\":1}\0", 22),
      std::string("[\"a\0\"]", 6),
      "{\"a\":1} x",
      "1 2",
  };
  for (const auto& text : bad) {
    auto r = parseJSON(text);
    ASSERT_FALSE(r.has_value()) << text.substr(0, 40);
    EXPECT_TRUE(r.error().is(ErrorKind::badRequest));
  }
}

TEST(JSONEncoder, RefusesNestingPastTheLimit) {
  json ok = json::array();
  json deep = json::array();
  // An empty array is already one level, so the loop runs from 1 and ends at exactly 512 levels,
  // the deepest allowed. The other loop starts from 0 and reaches 518.
  for (int i = 1; i < kMaxJSONDepth; ++i) ok = json::array({ok});
  for (int i = 0; i < kMaxJSONDepth + 5; ++i) deep = json::array({deep});
  EXPECT_TRUE(encodeJSON(ok).has_value());
  EXPECT_FALSE(encodeJSON(deep).has_value());
  // toJSON returns text and not an error, so the check is on its content: the nesting that was
  // refused must not appear, that is, no 514 opening brackets in a row.
  EXPECT_EQ(toJSON(deep).find(std::string(kMaxJSONDepth + 2, '[')), std::string::npos);
}

}  // namespace
}  // namespace tessary::base
