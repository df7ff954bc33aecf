/*
 * Works on JSON as text, so that numbers, escapes and the order of members come through as they
 * were written. Small scanners find where a string or a value ends, and the public functions copy
 * the slices between those positions. The two functions that compact text or list members have the
 * library accept the text first, because the scanners check no grammar themselves; the indenter
 * leaves that to its caller.
 */
#include "base/text/raw_json.h"

#include "base/text/json.h"

namespace tessary::base {
namespace {

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the string literal that starts at text[i] (its opening quote).
size_t stringEnd(std::string_view text, size_t i) {
  // A backslash skips the character after it, so the quote in \" does not end the literal. The
  // result is one past the closing quote, or the text's size if there is none.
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
    // A number, true, false or null has no end mark of its own, so it runs up to white space, a
    // comma or the holder's closing bracket.
    while (i < text.size() && !isJSONSpace(text[i]) && text[i] != ',' && text[i] != '}' &&
           text[i] != ']') {
      i++;
    }
    return i;
  }
  // One counter serves both bracket kinds, because in valid JSON they close in matching order.
  // Strings are jumped over whole, so a bracket inside one does not count.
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
      // Copied as one slice, since blanks inside a string are part of the value.
      out.append(text.substr(i, end - i));
      i = end;
    } else {
      if (!isJSONSpace(text[i])) out.push_back(text[i]);
      i++;
    }
  }
  return out;
}

Result<std::vector<std::pair<std::string, std::string>>> orderedMembers(std::string_view text) {
  if (!json::accept(text)) return fail(Error::badRequest("invalid JSON"));
  size_t i = skipSpace(text, 0);
  if (i >= text.size() || text[i] != '{') return fail(Error::badRequest("not a JSON object"));
  std::vector<std::pair<std::string, std::string>> out;
  // Maps each decoded key to its place in out, so a repeat is found without a search through the
  // list.
  std::map<std::string, size_t> at;
  i = skipSpace(text, i + 1);
  while (i < text.size() && text[i] == '"') {
    size_t keyEnd = stringEnd(text, i);
    std::string key = json::parse(text.substr(i, keyEnd - i)).get<std::string>();
    i = skipSpace(text, keyEnd) + 1;  // the colon
    i = skipSpace(text, i);
    size_t end = valueEnd(text, i);
    std::string value(text.substr(i, end - i));
    if (auto it = at.find(key); it != at.end()) {
      // Only the text is replaced: {"a":1,"b":2,"a":3} gives a with 3, then b with 2.
      out[it->second].second = std::move(value);
    } else {
      at.emplace(key, out.size());
      out.emplace_back(std::move(key), std::move(value));
    }
    i = skipSpace(text, end);
    if (i < text.size() && text[i] == ',') i = skipSpace(text, i + 1);
  }
  return out;
}

Result<std::map<std::string, std::string>> rawMembers(std::string_view text) {
  auto members = TRY(orderedMembers(text));
  // Repeated keys are already merged with their last value, so building the map drops nothing.
  return std::map<std::string, std::string>(std::make_move_iterator(members.begin()),
                                            std::make_move_iterator(members.end()));
}

// Needs valid JSON and does not check it. Line breaks come from the structure alone, as old white
// space is dropped: [1,{}] becomes "[", "1," and "{}" on lines of their own, then "]".
std::string indentJSON(std::string_view text, std::string_view indent) {
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  int depth = 0;
  auto newline = [&] {
    out.push_back('\n');
    for (int d = 0; d < depth; d++) out.append(indent);
  };
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (isJSONSpace(c)) {
      i++;
      continue;
    }
    if (c == '"') {
      size_t end = stringEnd(text, i);
      out.append(text.substr(i, end - i));
      i = end;
      continue;
    }
    if (c == '{' || c == '[') {
      // Looks past blanks for the matching close, so "{ }" is written as "{}" and depth does not
      // change.
      size_t next = skipSpace(text, i + 1);
      char close = c == '{' ? '}' : ']';
      out.push_back(c);
      if (next < text.size() && text[next] == close) {
        out.push_back(close);
        i = next + 1;
        continue;
      }
      depth++;
      newline();
      i++;
      continue;
    }
    if (c == '}' || c == ']') {
      // Lowered before the line break, so the bracket stands at the level of the line that opened
      // it.
      depth--;
      newline();
      out.push_back(c);
    } else if (c == ',') {
      out.push_back(c);
      newline();
    } else if (c == ':') {
      out.append(": ");
    } else {
      out.push_back(c);
    }
    i++;
  }
  return out;
}

}  // namespace tessary::base
