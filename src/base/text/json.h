// JSON text as the program writes it. nlohmann::json holds values (its
// objects keep keys in byte order: maps); nlohmann::ordered_json holds
// records, whose fields keep their declaration order. Text that reaches a
// file or a peer is written here, never by dump():
//   - compact, no blanks between tokens;
//   - numbers as the shortest text that reads back the same, whole numbers
//     without a fraction, exponent form only below 1e-6 and from 1e21 on;
//   - "<" ">" "&" U+2028 U+2029 escaped, control characters as \u00XX,
//     invalid UTF-8 as \ufffd.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <map>

#include <nlohmann/json.hpp>

#include "base/sys/result.h"

namespace tessary::base {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Compact text. A value that cannot be encoded (a number that is not finite)
// is an error, so a caller never writes an empty file in place of the data.
[[nodiscard]] Result<std::string> encodeJSON(const json& v);
[[nodiscard]] Result<std::string> encodeJSON(const ordered_json& v);
// The same for in-memory text where every value is finite; a non-finite
// number is written as null.
std::string toJSON(const json& v);
std::string toJSON(const ordered_json& v);

// Indented with `indent` per level, every object and array spread over lines
// (empty ones stay "{}" and "[]"); no final newline.
std::string toJSONIndent(const json& v, std::string_view indent = "  ");
std::string toJSONIndent(const ordered_json& v, std::string_view indent = "  ");

// A value that stableJSON writes compact on one line, whatever it holds: a
// caller's typed record or list, already encoded.
struct RawJSON {
  std::string text;
};
using StableValue = std::variant<json, RawJSON>;

// Text for files kept in git: keys sorted at every level, the outer object
// and its objects down to depth 2 spread over lines with a two-blank indent,
// arrays of objects one compact item a line, everything deeper compact, and a
// final newline. The plain json form treats every value as generic.
std::string stableJSON(const json& object);
std::string stableJSON(const std::map<std::string, StableValue>& object);

// Whether the two values encode to the same bytes.
bool jsonEqual(const json& a, const json& b);

[[nodiscard]] Result<json> parseJSON(std::string_view text);

// The member of an object under `key` exactly, else the first (in key
// order) whose key differs only in ASCII letter case; none otherwise.
const json* memberFold(const json& object, std::string_view key);

// The shortest number text of the JSON rules above.
std::string jsonNumber(double d);
// A JSON string literal of the text, with the escapes above.
std::string jsonString(std::string_view s);

}  // namespace tessary::base
