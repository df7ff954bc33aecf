/*
 * Takes JSON apart as text, without rebuilding values, so that numbers and escapes keep their
 * spelling. Both public functions first let json::accept check the whole text, and the scanners
 * rely on that: they look for ends and do not check syntax. String literals are stepped over as
 * units, so blanks, commas and brackets inside them are never taken for structure.
 */
#include "hub/core/raw_json.h"

#include "hub/core/json.h"

namespace tessary::core {
namespace {

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the string literal that starts at text[i] (its opening quote).
size_t stringEnd(std::string_view text, size_t i) {
  for (i++; i < text.size(); i++) {
    if (text[i] == '\\') i++;
    else if (text[i] == '"') return i + 1;
  }
  return text.size();
}

// The end of the value that starts at text[i]; the text is valid JSON.
size_t valueEnd(std::string_view text, size_t i) {
  if (text[i] == '"') return stringEnd(text, i);
  if (text[i] != '{' && text[i] != '[') {
    while (i < text.size() && !isJSONSpace(text[i]) && text[i] != ',' && text[i] != '}' &&
           text[i] != ']') {
      i++;
    }
    return i;
  }
  // One counter serves braces and brackets, since valid text pairs them correctly. In [1,{"a":2}]
  // it goes 1, 2, 1, 0, and the end is just past the last bracket.
  int depth = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      i = stringEnd(text, i);
      continue;
    }
    if (c == '{' || c == '[') depth++;
    if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
    i++;
  }
  return i;
}

size_t skipSpace(std::string_view text, size_t i) {
  while (i < text.size() && isJSONSpace(text[i])) i++;
  return i;
}

}  // namespace

Result<std::string> compactJSON(std::string_view text) {
  if (!json::accept(text)) return fail(Error::badRequest("invalid JSON"));
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '"') {
      size_t end = stringEnd(text, i);
      out.append(text.substr(i, end - i));
      i = end;
    } else {
      if (!isJSONSpace(text[i])) out.push_back(text[i]);
      i++;
    }
  }
  return out;
}

Result<std::map<std::string, std::string>> rawMembers(std::string_view text) {
  if (!json::accept(text)) return fail(Error::badRequest("invalid JSON"));
  size_t i = skipSpace(text, 0);
  if (i >= text.size() || text[i] != '{') return fail(Error::badRequest("not a JSON object"));
  // The map sorts by key, so the order of the members in the text is lost.
  std::map<std::string, std::string> out;
  i = skipSpace(text, i + 1);
  // An empty object has "}" here, so the loop is skipped and the map stays empty.
  while (i < text.size() && text[i] == '"') {
    size_t keyEnd = stringEnd(text, i);
    std::string key = json::parse(text.substr(i, keyEnd - i)).get<std::string>();
    i = skipSpace(text, keyEnd) + 1;  // the colon
    i = skipSpace(text, i);
    size_t end = valueEnd(text, i);
    // For {"a": 1.0} this stores "1.0", not a reformatted number.
    out[key] = std::string(text.substr(i, end - i));
    i = skipSpace(text, end);
    if (i < text.size() && text[i] == ',') i = skipSpace(text, i + 1);
  }
  return out;
}

}  // namespace tessary::core
