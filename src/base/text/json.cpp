/*
 * Turns JSON values into text and text into JSON values. Writing goes through an Encoder, which
 * recurses over a value, appends to one buffer and carries on past anything it cannot express,
 * writing null and clearing a flag. The checked entry points turn that flag into an error, and the
 * loose ones ignore it. The stable form lays out its outer levels itself and hands everything
 * below to the compact writer. Reading first scans the brackets and strings of the text, and only
 * text that passes reaches the library's parser.
 */
#include "base/text/json.h"

#include <charconv>
#include <cmath>

#include "base/text/text.h"
#include "base/text/utf8.h"

namespace tessary::base {
namespace {

// Arrays and objects nest at most this deep, in text read and text written:
// the parser and the encoder recurse once a level.
constexpr int kMaxJSONDepth = 512;

void appendString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  size_t start = 0;
  auto flush = [&](size_t i) {
    if (i > start) out.append(s.substr(start, i - start));
  };
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      const char* esc = nullptr;
      switch (c) {
        case '"': esc = "\\\""; break;
        case '\\': esc = "\\\\"; break;
        case '\n': esc = "\\n"; break;
        case '\r': esc = "\\r"; break;
        case '\t': esc = "\\t"; break;
        case '\b': esc = "\\b"; break;
        case '\f': esc = "\\f"; break;
        case '<': esc = "\\u003c"; break;
        case '>': esc = "\\u003e"; break;
        case '&': esc = "\\u0026"; break;
        default: break;
      }
      if (esc) {
        flush(i);
        out += esc;
        start = ++i;
      } else if (c < 0x20) {
        flush(i);
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
        start = ++i;
      } else {
        ++i;
      }
      continue;
    }
    auto d = utf8::decode(s, i);
    if (!d.valid) {
      flush(i);
      out += "\\ufffd";
      i += 1;
      start = i;
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      flush(i);
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += d.size;
      start = i;
    } else {
      i += d.size;
    }
  }
  flush(s.size());
  out.push_back('"');
}

// One Encoder serves one call, because out and the flags are never reset. It is a template so that
// the sorted and the ordered json type share one writer.
template <typename J>
struct Encoder {
  std::string out;
  // Cleared when something was replaced by null; out then still holds complete text, but not the
  // whole value.
  bool ok = true;
  // Set together with clearing ok, only to choose the error message.
  bool tooDeep = false;
  std::string_view indent;  // empty: compact

  void newline(int depth) {
    out.push_back('\n');
    for (int k = 0; k < depth; ++k) out.append(indent);
  }

  void value(const J& v, int depth) {
    // The root has depth 0, so containers at depths 0 to 511 are written, which makes 512 levels,
    // the same count that checkShape lets through. A plain value inside the deepest container is
    // still written, since it does not recurse.
    if (depth >= kMaxJSONDepth && (v.is_array() || v.is_object())) {
      ok = false;
      tooDeep = true;
      out += "null";
      return;
    }
    switch (v.type()) {
      case nlohmann::json::value_t::null:
      case nlohmann::json::value_t::discarded:
        out += "null";
        break;
      case nlohmann::json::value_t::boolean:
        out += v.template get<bool>() ? "true" : "false";
        break;
      case nlohmann::json::value_t::number_integer:
        out += std::to_string(v.template get<int64_t>());
        break;
      case nlohmann::json::value_t::number_unsigned:
        out += std::to_string(v.template get<uint64_t>());
        break;
      case nlohmann::json::value_t::number_float: {
        double d = v.template get<double>();
        // JSON has no text for infinity or NaN, and jsonNumber does not check for them, so they
        // must be caught here.
        if (!std::isfinite(d)) {
          ok = false;
          out += "null";
        } else {
          out += jsonNumber(d);
        }
        break;
      }
      case nlohmann::json::value_t::string:
        appendString(out, v.template get_ref<const std::string&>());
        break;
      case nlohmann::json::value_t::binary:
        out += "null";
        ok = false;
        break;
      case nlohmann::json::value_t::array: {
        out.push_back('[');
        bool first = true;
        for (const auto& item : v) {
          if (!first) out.push_back(',');
          first = false;
          if (!indent.empty()) newline(depth + 1);
          value(item, depth + 1);
        }
        // The closing bracket gets its own line only if items were written, which keeps an empty
        // array as "[]". Objects below follow the same rule.
        if (!indent.empty() && !v.empty()) newline(depth);
        out.push_back(']');
        break;
      }
      case nlohmann::json::value_t::object: {
        out.push_back('{');
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
          if (!first) out.push_back(',');
          first = false;
          if (!indent.empty()) newline(depth + 1);
          appendString(out, it.key());
          out.push_back(':');
          if (!indent.empty()) out.push_back(' ');
          value(it.value(), depth + 1);
        }
        if (!indent.empty() && !v.empty()) newline(depth);
        out.push_back('}');
        break;
      }
    }
  }
};

template <typename J>
Result<std::string> encodeChecked(const J& v) {
  Encoder<J> e;
  e.value(v, 0);
  // Tested before ok, which is false in this case too and would give the wrong reason.
  if (e.tooDeep) return fail(Error("json: unsupported value: nested deeper than the limit"));
  if (!e.ok) return fail(Error("json: unsupported value: a number that is not finite"));
  // A member is not moved out implicitly on return, so without std::move the whole text would be
  // copied.
  return std::move(e.out);
}

template <typename J>
std::string encodeLoose(const J& v, std::string_view indent) {
  Encoder<J> e;
  e.indent = indent;
  e.value(v, 0);
  return std::move(e.out);
}

// An empty array is refused, so that it falls through to the compact form "[]".
bool isGenericObjectArray(const json& v) {
  if (!v.is_array() || v.empty()) return false;
  for (const auto& item : v) {
    if (!item.is_object()) return false;
  }
  return true;
}

void stableObject(std::string& out, const json& o, const std::string& ind, int depth);

// holderDepth is the depth of the object that holds v, with 0 for the outermost. In
// {"a":{"b":{"c":{"d":1}}}} the values of a and b have holders 0 and 1 and are spread, while the
// value of c has holder 2 and stays compact as {"d":1}. Arrays of objects are put one item a line
// at whatever holder depth they are met.
void stableValue(std::string& out, const json& v, const std::string& ind, int holderDepth) {
  if (v.is_object() && !v.empty() && holderDepth <= 1) {
    stableObject(out, v, ind, holderDepth + 1);
  } else if (isGenericObjectArray(v)) {
    out += "[\n";
    for (size_t i = 0; i < v.size(); ++i) {
      out += ind;
      out += toJSON(v[i]);
      if (i + 1 < v.size()) out.push_back(',');
      out.push_back('\n');
    }
    // Drops one two-blank step so that the bracket lines up with its key; ind must therefore hold
    // at least two blanks.
    out.append(ind.substr(0, ind.size() - 2));
    out.push_back(']');
  } else {
    out += toJSON(v);
  }
}

// `ind` is the indent of o's entries; o's own braces sit two blanks less in.
void stableObject(std::string& out, const json& o, const std::string& ind, int depth) {
  out += "{\n";
  size_t n = 0;
  for (auto it = o.begin(); it != o.end(); ++it, ++n) {
    out += ind;
    appendString(out, it.key());
    out += ": ";
    stableValue(out, it.value(), ind + "  ", depth);
    if (n + 1 < o.size()) out.push_back(',');
    out.push_back('\n');
  }
  out.append(ind.substr(0, ind.size() - 2));
  out.push_back('}');
}

// Depth is checked before parsing; a NUL byte would end the parser's input
// early and hide what follows it.
Status checkShape(std::string_view text) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  bool seen = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      // A NUL inside a string goes on to the switch, where inString is still true and selects the
      // second message. Every other character of a string stops here, so brackets in strings are
      // not counted.
      if (c != '\0') continue;
    }
    switch (c) {
      case '"':
        inString = true;
        seen = true;
        break;
      case '[':
      case '{':
        if (++depth > kMaxJSONDepth) {
          return fail(Error::badRequest("nesting deeper than " + std::to_string(kMaxJSONDepth) +
                                        " levels"));
        }
        seen = true;
        break;
      case ']':
      case '}':
        --depth;
        break;
      case '\0':
        // Stray closing brackets can take depth below zero, hence <= 0. Mismatched brackets are
        // not reported here; the parser finds them.
        if (seen && depth <= 0 && !inString) {
          return fail(Error::badRequest("syntax error: bytes after the value"));
        }
        return fail(Error::badRequest("syntax error: a NUL byte in the text"));
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      default:
        seen = true;
        break;
    }
  }
  return {};
}

}  // namespace

std::string jsonNumber(double d) {
  char buf[64];
  double a = std::fabs(d);
  std::to_chars_result res{};
  // Zero is below 1e-6 as well, but must stay in the fixed form: "0", not "0e+00".
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string s(buf, res.ptr);
    // "1e-07" becomes "1e-7", as a standard encoder writes it.
    size_t n = s.size();
    // Only a negative exponent padded with a zero matches; "1e-10" has '1' in that place and is
    // kept.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s.erase(n - 2, 1);
    }
    return s;
  }
  res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

std::string jsonString(std::string_view s) {
  std::string out;
  appendString(out, s);
  return out;
}

Result<std::string> encodeJSON(const json& v) { return encodeChecked(v); }
Result<std::string> encodeJSON(const ordered_json& v) { return encodeChecked(v); }
std::string toJSON(const json& v) { return encodeLoose(v, {}); }
std::string toJSON(const ordered_json& v) { return encodeLoose(v, {}); }
std::string toJSONIndent(const json& v, std::string_view indent) { return encodeLoose(v, indent); }
std::string toJSONIndent(const ordered_json& v, std::string_view indent) {
  return encodeLoose(v, indent);
}

std::string stableJSON(const json& object) {
  std::string out;
  if (!object.is_object()) {
    out = toJSON(object);
  } else {
    stableObject(out, object, "  ", 0);
  }
  out.push_back('\n');
  return out;
}

std::string stableJSON(const std::map<std::string, StableValue>& object) {
  std::string out = "{\n";
  size_t n = 0;
  for (const auto& [key, value] : object) {
    out += "  ";
    appendString(out, key);
    out += ": ";
    if (const auto* raw = std::get_if<RawJSON>(&value)) {
      // Copied without a check, so the caller answers for its being valid JSON.
      out += raw->text;
    } else {
      // The value belongs to the outermost object, so its holder depth is 0 and its own entries
      // start at four blanks, just as stableObject would pass them.
      stableValue(out, std::get<json>(value), "    ", 0);
    }
    if (++n < object.size()) out.push_back(',');
    out.push_back('\n');
  }
  out += "}\n";
  return out;
}

// Comparing encoded text makes the integer 1 and the double 1.0 equal, since both are written as
// "1".
bool jsonEqual(const json& a, const json& b) {
  auto ea = encodeJSON(a);
  auto eb = encodeJSON(b);
  return (ea ? *ea : std::string()) == (eb ? *eb : std::string());
}

Result<json> parseJSON(std::string_view text) {
  if (auto shape = checkShape(text); !shape) return fail(shape.error());
  json v = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) {
    // Parse again with exceptions only to learn what went wrong.
    try {
      json ignored = json::parse(text);
      (void)ignored;
    } catch (const json::exception& e) {
      std::string m = e.what();
      // The library's messages start with a bracketed exception name and number; the caller gets
      // only the words after it.
      auto p = m.find("] ");
      if (p != std::string::npos) m = m.substr(p + 2);
      return fail(Error::badRequest(m));
    }
    return fail(Error::badRequest("invalid JSON"));
  }
  return v;
}

// The result points into object, so it lasts only as long as that member does. Among several
// folded matches byte order decides: for "name", "NAME" is found before "Name".
const json* memberFold(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(key); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (equalFoldASCII(it.key(), key)) return &*it;
  }
  return nullptr;
}

}  // namespace tessary::base
