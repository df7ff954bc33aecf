#include "hub/docs/xml_stream.h"

#include <cstdint>
#include <cstring>

namespace tessary::docs {

std::string_view localName(std::string_view name) {
  size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string_view XmlAttrs::get(std::string_view local) const {
  for (const auto& [name, value] : list) {
    if (localName(name) == local) return value;
  }
  return {};
}

bool XmlAttrs::has(std::string_view local) const {
  for (const auto& [name, value] : list) {
    if (localName(name) == local) return true;
  }
  return false;
}

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isStartSymbol(char c) {
  auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' || u == ':';
}
bool isSymbol(char c) { return isStartSymbol(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// A code point as UTF-8, the way the earlier reader wrote any number it
// was given (no check of the range: the JSON encoder mends what is not
// valid UTF-8).
void appendCode(std::string& out, uint32_t ch) {
  auto byte = [&](uint32_t b) { out.push_back(static_cast<char>(static_cast<uint8_t>(b))); };
  if (ch < 0x80) {
    byte(ch);
  } else if (ch < 0x800) {
    byte(0xC0 | (ch >> 6));
    byte(0x80 | (ch & 0x3F));
  } else if (ch < 0x10000) {
    byte(0xE0 | (ch >> 12));
    byte(0x80 | ((ch >> 6) & 0x3F));
    byte(0x80 | (ch & 0x3F));
  } else {
    byte(0xF0 | (ch >> 18));
    byte(0x80 | ((ch >> 12) & 0x3F));
    byte(0x80 | ((ch >> 6) & 0x3F));
    byte(0x80 | (ch & 0x3F));
  }
}

// The reference at s[i] == '&' decoded onto `out`: where the text goes on,
// or 0 when it is no reference (the "&" then stands for itself).
size_t decodeRef(std::string_view s, size_t i, std::string& out) {
  std::string_view r = s.substr(i);
  static constexpr std::pair<std::string_view, char> kNamed[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  for (const auto& [name, c] : kNamed) {
    if (r.starts_with(name)) {
      out.push_back(c);
      return i + name.size();
    }
  }
  if (!r.starts_with("&#")) return 0;
  bool hex = r.size() > 2 && r[2] == 'x';
  size_t k = hex ? 3 : 2;
  uint32_t code = 0;  // wraps past 32 bits, as before
  size_t digits = 0;
  for (; k < r.size(); ++k, ++digits) {
    char c = r[k];
    if (c >= '0' && c <= '9') {
      code = code * (hex ? 16 : 10) + static_cast<uint32_t>(c - '0');
    } else if (hex && (c | ' ') >= 'a' && (c | ' ') <= 'f') {
      code = code * 16 + static_cast<uint32_t>((c | ' ') - 'a' + 10);
    } else {
      break;
    }
  }
  if (k >= r.size() || r[k] != ';' || digits == 0) return 0;
  appendCode(out, code);
  return i + k + 1;
}

class Reader {
 public:
  Reader(std::string_view xml, XmlEvents& ev) : x_(xml.substr(0, xml.find('\0'))), ev_(ev) {}

  void run() {
    while (i_ < x_.size()) {
      if (x_[i_] != '<') {
        if (open_.empty()) {
          // Text outside the root is dropped.
          size_t lt = x_.find('<', i_);
          i_ = lt == std::string_view::npos ? x_.size() : lt;
          continue;
        }
        if (!text()) return;
        continue;
      }
      if (!tag()) return;
    }
  }

 private:
  // A run of text up to the next tag or the end. False to stop.
  bool text() {
    size_t end = x_.find('<', i_);
    if (end == std::string_view::npos) end = x_.size();
    std::string_view run = x_.substr(i_, end - i_);
    i_ = end;
    if (run.find_first_of("&\r") == std::string_view::npos) return emitText(run);
    buf_.clear();
    for (size_t k = 0; k < run.size();) {
      char c = run[k];
      if (c == '\r') {
        buf_.push_back('\n');
        k += k + 1 < run.size() && run[k + 1] == '\n' ? 2 : 1;
      } else if (c == '&') {
        size_t next = decodeRef(run, k, buf_);
        if (next == 0) {
          buf_.push_back('&');
          ++k;
        } else {
          k = next;
        }
      } else {
        buf_.push_back(c);
        ++k;
      }
    }
    // A reference to code 0 ended the text there before.
    std::string_view got = buf_;
    return emitText(got.substr(0, got.find('\0')));
  }

  bool emitText(std::string_view t) {
    if (t.empty()) return true;
    if (!ev_.more()) return false;
    ev_.text(t);
    return true;
  }

  // At '<'. False to stop (an error, or the events want no more).
  bool tag() {
    std::string_view r = x_.substr(i_);
    if (r.starts_with("<?")) return skipPI();
    if (r.starts_with("<!")) return exclamation();
    if (r.starts_with("</")) return endTag();
    if (r.size() < 2 || !isStartSymbol(r[1])) return false;
    return startTag();
  }

  bool skipPI() {
    if (i_ + 2 >= x_.size() || !isStartSymbol(x_[i_ + 2])) return false;
    size_t end = x_.find("?>", i_ + 2);
    if (end == std::string_view::npos) return false;
    i_ = end + 2;
    return true;
  }

  bool exclamation() {
    std::string_view r = x_.substr(i_);
    if (r.starts_with("<!--")) {
      size_t end = x_.find("-->", i_ + 4);
      if (end == std::string_view::npos) return false;
      i_ = end + 3;
      return true;
    }
    if (r.starts_with("<![CDATA[")) {
      size_t from = i_ + 9;
      size_t end = x_.find("]]>", from);
      std::string_view body = x_.substr(from, end == std::string_view::npos ? x_.size() - from : end - from);
      bool ok = end != std::string_view::npos;
      i_ = ok ? end + 3 : x_.size();
      if (!open_.empty()) {
        buf_.clear();
        for (size_t k = 0; k < body.size(); ++k) {
          if (body[k] != '\r') {
            buf_.push_back(body[k]);
            continue;
          }
          buf_.push_back('\n');
          if (k + 1 < body.size() && body[k + 1] == '\n') ++k;
        }
        if (!emitText(buf_)) return false;
      }
      return ok;
    }
    if (r.starts_with("<!DOCTYPE") && open_.empty()) return skipDoctype();
    return false;
  }

  // A document type declaration, passed over with what it nests.
  bool skipDoctype() {
    size_t depth = 0;
    size_t k = i_ + 2;
    while (k < x_.size()) {
      char c = x_[k];
      std::string_view r = x_.substr(k);
      if (c == '"' || c == '\'') {
        size_t close = x_.find(c, k + 1);
        if (close == std::string_view::npos) return false;
        k = close + 1;
      } else if (r.starts_with("<!--")) {
        size_t end = x_.find("-->", k + 4);
        if (end == std::string_view::npos) return false;
        k = end + 3;
      } else if (r.starts_with("<?")) {
        size_t end = x_.find("?>", k + 2);
        if (end == std::string_view::npos) return false;
        k = end + 2;
      } else if (r.starts_with("<!")) {
        ++depth;
        k += 2;
      } else if (c == '<') {
        return false;
      } else if (c == '>') {
        if (depth == 0) {
          i_ = k + 1;
          return true;
        }
        --depth;
        ++k;
      } else {
        ++k;
      }
    }
    return false;
  }

  bool endTag() {
    size_t k = i_ + 2;
    size_t from = k;
    while (k < x_.size() && isSymbol(x_[k])) ++k;
    if (open_.empty() || x_.substr(from, k - from) != open_.back()) return false;
    std::string_view name = open_.back();
    open_.pop_back();
    // The element ended with its name, before the rest of the tag is read.
    if (!ev_.more()) return false;
    ev_.end(localName(name));
    while (k < x_.size() && isSpace(x_[k])) ++k;
    if (k >= x_.size() || x_[k] != '>') return false;
    i_ = k + 1;
    return true;
  }

  bool startTag() {
    size_t k = i_ + 1;
    size_t from = k;
    while (k < x_.size() && isSymbol(x_[k])) ++k;
    std::string_view name = x_.substr(from, k - from);
    attrs_.list.clear();
    values_.clear();
    spans_.clear();
    // An element is known once its name is: a tag broken after it still
    // starts it (with the attributes read so far), and it never ends.
    auto broken = [&] {
      startEvent(name);
      return false;
    };
    if (k >= x_.size()) return broken();
    char c = x_[k];
    if (!isSpace(c) && c != '>' && c != '/') return broken();
    while (true) {
      while (k < x_.size() && isSpace(x_[k])) ++k;
      if (k >= x_.size()) return broken();
      c = x_[k];
      if (c == '>') {
        i_ = k + 1;
        if (!startEvent(name)) return false;
        open_.push_back(name);
        return true;
      }
      if (c == '/') {
        if (k + 1 >= x_.size() || x_[k + 1] != '>') return broken();
        i_ = k + 2;
        if (!startEvent(name)) return false;
        if (!ev_.more()) return false;
        ev_.end(localName(name));
        return true;
      }
      if (!isStartSymbol(c)) return broken();
      size_t nameFrom = k;
      while (k < x_.size() && isSymbol(x_[k])) ++k;
      std::string_view attrName = x_.substr(nameFrom, k - nameFrom);
      while (k < x_.size() && isSpace(x_[k])) ++k;
      if (k >= x_.size() || x_[k] != '=') {
        spans_.push_back({attrName, 0, 0});
        return broken();
      }
      ++k;
      while (k < x_.size() && isSpace(x_[k])) ++k;
      if (k >= x_.size() || (x_[k] != '"' && x_[k] != '\'')) {
        spans_.push_back({attrName, 0, 0});
        return broken();
      }
      char quote = x_[k++];
      size_t close = x_.find(quote, k);
      if (close == std::string_view::npos) {
        spans_.push_back({attrName, 0, 0});
        return broken();
      }
      spans_.push_back({attrName, values_.size(), 0});
      attrValue(x_.substr(k, close - k));
      spans_.back().len = values_.size() - spans_.back().off;
      k = close + 1;
      if (k < x_.size() && isStartSymbol(x_[k])) return broken();
    }
  }

  // An attribute's value decoded onto values_: references, and each white
  // space character (a "\r\n" as one) a blank.
  void attrValue(std::string_view v) {
    for (size_t k = 0; k < v.size();) {
      char c = v[k];
      if (c == '&') {
        size_t next = decodeRef(v, k, values_);
        if (next != 0) {
          k = next;
          continue;
        }
      }
      if (c == '\r' && k + 1 < v.size() && v[k + 1] == '\n') ++k;
      values_.push_back(isSpace(c) ? ' ' : c);
      ++k;
    }
  }

  bool startEvent(std::string_view name) {
    if (!ev_.more()) return false;
    attrs_.list.clear();
    std::string_view all = values_;
    for (const Span& s : spans_) {
      std::string_view value = all.substr(s.off, s.len);
      // A reference to code 0 ended the value there before.
      attrs_.list.emplace_back(s.name, value.substr(0, value.find('\0')));
    }
    ev_.start(localName(name), attrs_);
    return true;
  }

  struct Span {
    std::string_view name;
    size_t off, len;
  };
  std::string_view x_;
  XmlEvents& ev_;
  size_t i_ = 0;
  std::vector<std::string_view> open_;
  std::string buf_;
  std::string values_;
  std::vector<Span> spans_;
  XmlAttrs attrs_;
};

}  // namespace

void readXml(std::string_view xml, XmlEvents& events) { Reader(xml, events).run(); }

}  // namespace tessary::docs
