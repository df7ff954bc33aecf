#include "hub/machines/prod_marks_read.h"

#include <algorithm>
#include <cctype>

#include <re2/re2.h>

namespace tessary::machines::detail {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool allDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// ---- The small language ----

bool plainByte(unsigned char c) {
  return (c < 0x80 && std::isalnum(c)) || std::string_view("-_./:,=+%@^~").find(static_cast<char>(c)) != std::string_view::npos;
}

class PlainReader {
 public:
  explicit PlainReader(std::string_view s) : s_(s) { out_.emplace_back(); }

  std::optional<PlainCommands> read() {
    while (i_ < s_.size()) {
      if (!step()) return std::nullopt;
    }
    endWord();
    if (out_.back().empty()) out_.pop_back();
    return std::move(out_);
  }

 private:
  char at(size_t k) const { return k < s_.size() ? s_[k] : '\0'; }

  bool step() {
    char c = s_[i_];
    char next = at(i_ + 1);
    switch (c) {
      case ' ':
        endWord();
        ++i_;
        return true;
      case '\n':
        separate(1);
        return true;
      case ';':
        if (next == ';' || next == '&') return false;  // case arms
        separate(1);
        return true;
      case '|':
        if (next == '&') return false;
        separate(next == '|' ? 2 : 1);
        return true;
      case '&':
        if (next == '&') {
          separate(2);
          return true;
        }
        if (next != '>') return false;  // a command in the background
        endWord();
        i_ += at(i_ + 2) == '>' ? 3 : 2;
        return nullTarget();
      case '>':
        return redirection();
      case '\'':
        return quoted('\'');
      case '"':
        return quoted('"');
      default:
        if (!plainByte(static_cast<unsigned char>(c))) return false;
        word_.push_back(c);
        inWord_ = true;
        ++i_;
        return true;
    }
  }

  // [N]>&M, [N]>/dev/null, [N]>>/dev/null.
  bool redirection() {
    // Unquoted digits just before name the descriptor.
    if (inWord_ && !quotedWord_ && allDigits(word_)) {
      word_.clear();
      inWord_ = false;
    } else {
      endWord();
    }
    ++i_;
    if (at(i_) == '&') {
      size_t from = ++i_;
      while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
      // ">&1x" sends the output to the file "1x".
      return i_ > from && endsWord(at(i_));
    }
    if (at(i_) == '>') ++i_;
    return nullTarget();
  }

  static bool endsWord(char c) {
    return c == '\0' || c == ' ' || c == '\n' || c == ';' || c == '|' || c == '&' || c == '>';
  }

  // The word after a redirection: /dev/null, quoted or not, and nothing else.
  bool nullTarget() {
    while (at(i_) == ' ') ++i_;
    std::string target;
    while (!endsWord(at(i_))) {
      char c = s_[i_];
      if (c == '\'' || c == '"') {
        size_t end = s_.find(c, i_ + 1);
        if (end == std::string_view::npos) return false;
        target.append(s_.substr(i_ + 1, end - i_ - 1));
        i_ = end + 1;
        continue;
      }
      if (!plainByte(static_cast<unsigned char>(c))) return false;
      target.push_back(c);
      ++i_;
    }
    return target == "/dev/null";
  }

  // Single-quoted bytes are letters; double quotes hold no $, backquote or
  // backslash, so they are letters too.
  bool quoted(char q) {
    size_t end = s_.find(q, i_ + 1);
    if (end == std::string_view::npos) return false;
    std::string_view inside = s_.substr(i_ + 1, end - i_ - 1);
    if (inside.find('\0') != std::string_view::npos) return false;
    if (q == '"' && inside.find_first_of("$`\\") != std::string_view::npos) return false;
    word_.append(inside);
    inWord_ = true;
    quotedWord_ = true;
    i_ = end + 1;
    return true;
  }

  void endWord() {
    if (inWord_) out_.back().push_back(std::move(word_));
    word_.clear();
    inWord_ = false;
    quotedWord_ = false;
  }

  void separate(size_t width) {
    endWord();
    if (!out_.back().empty()) out_.emplace_back();
    i_ += width;
  }

  std::string_view s_;
  size_t i_ = 0;
  PlainCommands out_;
  std::string word_;
  bool inWord_ = false;
  bool quotedWord_ = false;
};

// ---- As bash splits it ----

class ShellReader {
 public:
  ShellReader(std::string_view s, const std::string& home, bool comments)
      : s_(s), home_(home), comments_(comments) {
    out_.commands.emplace_back();
  }

  ShellCommands read() {
    while (i_ < s_.size()) step();
    endWord();
    endCommand();
    if (out_.commands.back().empty()) out_.commands.pop_back();
    return std::move(out_);
  }

 private:
  void step() {
    char c = s_[i_];
    char next = i_ + 1 < s_.size() ? s_[i_ + 1] : '\0';
    if (isBlank(c)) {
      endWord();
      ++i_;
      return;
    }
    if (c == '\n' || c == ';' || c == '&' || c == '|') {
      separate(1);
      return;
    }
    if (c == '#' && comments_ && !in_) {
      // To the end of the line, a backslash or a quote there included.
      size_t end = s_.find('\n', i_);
      i_ = end == std::string_view::npos ? s_.size() : end;
      return;
    }
    if (c == '(' || c == ')') {
      if (c == '(' && in_) out_.globbed = true;
      separate(1);
      return;
    }
    if (c == '<' || c == '>') {
      // A word of digits just before is the descriptor the operator names.
      if (in_ && allDigits(cur_.text) &&
          std::all_of(cur_.special.begin(), cur_.special.end(), [](bool b) { return b; })) {
        cur_ = {};
        in_ = false;
      } else {
        endWord();
      }
      if (next == '(') {
        separate(2);
        return;
      }
      size_t width = 1;
      while (i_ + width < s_.size() && std::string_view("<>&|-").find(s_[i_ + width]) != std::string_view::npos) {
        ++width;
      }
      i_ += width;
      target_ = true;
      return;
    }
    if (c == '$' || c == '`') {
      out_.expands = true;
      add(c, true);
      ++i_;
      return;
    }
    if (c == '\\') {
      if (i_ + 1 >= s_.size()) {
        out_.broken = true;
        ++i_;
        return;
      }
      if (next != '\n') add(next, false);
      i_ += 2;
      return;
    }
    if (c == '\'') {
      size_t end = s_.find('\'', i_ + 1);
      if (end == std::string_view::npos) {
        out_.broken = true;
        end = s_.size();
      }
      in_ = true;
      for (char q : s_.substr(i_ + 1, end - i_ - 1)) add(q, false);
      i_ = std::min(end + 1, s_.size());
      return;
    }
    if (c == '"') {
      doubleQuoted();
      return;
    }
    add(c, true);
    ++i_;
  }

  void doubleQuoted() {
    in_ = true;
    ++i_;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '"') {
        ++i_;
        return;
      }
      if (c == '$' || c == '`') out_.expands = true;
      if (c == '\\' && i_ + 1 < s_.size()) {
        char next = s_[i_ + 1];
        if (std::string_view("$`\"\\\n").find(next) == std::string_view::npos) add(c, false);
        if (next != '\n') add(next, false);
        i_ += 2;
        continue;
      }
      add(c, false);
      ++i_;
    }
    out_.broken = true;
  }

  void add(char c, bool special) {
    in_ = true;
    cur_.text.push_back(c);
    cur_.special.push_back(special);
  }

  void finishWord(ShellWord& w) {
    const auto& t = w.text;
    auto specialAt = [&](size_t k) { return w.special[k]; };
    if (!t.empty() && t[0] == '~' && specialAt(0)) {
      if (t.size() == 1 || t[1] == '/') {
        w.text = home_ + t.substr(1);
        std::vector<bool> sp(home_.size(), false);
        sp.insert(sp.end(), w.special.begin() + 1, w.special.end());
        w.special = std::move(sp);
      } else {
        w.glob = true;  // ~user
      }
    }
    size_t open = std::string::npos, close = std::string::npos, bracket = std::string::npos;
    for (size_t k = 0; k < w.text.size(); ++k) {
      if (!w.special[k]) continue;
      char c = w.text[k];
      if (c == '*' || c == '?') w.glob = true;
      if (c == '[' && bracket == std::string::npos) bracket = k;
      if (c == ']' && bracket != std::string::npos) w.glob = true;
      if (c == '{' && open == std::string::npos) open = k;
      if (c == '}' && open != std::string::npos) close = k;
    }
    if (close != std::string::npos) {
      for (size_t k = open + 1; k < close; ++k) {
        if (!w.special[k]) continue;
        if (w.text[k] == ',' || (w.text[k] == '.' && k + 1 < close && w.text[k + 1] == '.' && w.special[k + 1])) {
          w.glob = w.brace = true;
        }
      }
    }
  }

  void endWord() {
    if (in_) {
      finishWord(cur_);
      if (target_) out_.targets.push_back(cur_.text);
      else out_.commands.back().push_back(std::move(cur_));
      target_ = false;
    }
    cur_ = {};
    in_ = false;
  }

  void endCommand() {
    if (!out_.commands.back().empty()) out_.commands.emplace_back();
  }

  void separate(size_t width) {
    endWord();
    target_ = false;
    endCommand();
    i_ += width;
  }

  std::string_view s_;
  const std::string& home_;
  bool comments_;
  size_t i_ = 0;
  ShellCommands out_;
  ShellWord cur_;
  bool in_ = false;
  bool target_ = false;
};

// ---- sed ----

// Skips the rest of a regular expression up to its closing `delim`. A
// bracket expression that holds the delimiter or a backslash is refused:
// tools differ on where it ends.
bool skipRegex(std::string_view s, size_t& i, char delim) {
  while (i < s.size()) {
    char c = s[i];
    if (c == '\n') return false;
    if (c == '\\') {
      if (i + 1 >= s.size()) return false;
      i += 2;
      continue;
    }
    if (c == delim) {
      ++i;
      return true;
    }
    if (c == '[') {
      size_t j = i + 1;
      if (j < s.size() && s[j] == '^') ++j;
      if (j < s.size() && s[j] == ']') ++j;
      for (;; ++j) {
        if (j >= s.size() || s[j] == '\n' || s[j] == '\\' || s[j] == delim) return false;
        if (s[j] == '[' && j + 1 < s.size() && (s[j + 1] == ':' || s[j + 1] == '.' || s[j + 1] == '=')) {
          char kind = s[j + 1];
          size_t close = j + 2;
          while (close + 1 < s.size() && !(s[close] == kind && s[close + 1] == ']')) {
            if (s[close] == delim || s[close] == '\\' || s[close] == '\n') return false;
            ++close;
          }
          if (close + 1 >= s.size()) return false;
          j = close + 1;
          continue;
        }
        if (s[j] == ']') break;
      }
      i = j + 1;
      continue;
    }
    ++i;
  }
  return false;
}

// The replacement or a y list: escapes only.
bool skipPlain(std::string_view s, size_t& i, char delim) {
  while (i < s.size()) {
    char c = s[i];
    if (c == '\n') return false;
    if (c == '\\') {
      if (i + 1 >= s.size()) return false;
      i += 2;
      continue;
    }
    ++i;
    if (c == delim) return true;
  }
  return false;
}

bool sedAddress(std::string_view s, size_t& i) {
  auto one = [&]() -> bool {
    if (i >= s.size()) return true;
    if (s[i] == '$') {
      ++i;
      return true;
    }
    if (s[i] == '/' || s[i] == '\\') {
      char delim = '/';
      if (s[i] == '\\') {
        ++i;
        if (i >= s.size() || s[i] == '\n' || s[i] == '\\') return false;
        delim = s[i];
      }
      ++i;
      if (!skipRegex(s, i, delim)) return false;
      while (i < s.size() && (s[i] == 'I' || s[i] == 'M')) ++i;
      return true;
    }
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '~')) ++i;
    return true;
  };
  if (!one()) return false;
  if (i < s.size() && s[i] == ',') {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '~')) ++i;
    if (!one()) return false;
  }
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '!')) ++i;
  return true;
}

// Text that ends at the earliest place sed could end it: what follows is
// read as commands, which can only refuse more.
void skipToCommandEnd(std::string_view s, size_t& i) {
  while (i < s.size() && s[i] != '\n' && s[i] != ';') ++i;
}

void skipLabel(std::string_view s, size_t& i) {
  while (i < s.size() && isBlank(s[i])) ++i;
  while (i < s.size() && !isBlank(s[i]) && s[i] != '\n' && s[i] != ';' && s[i] != '}') ++i;
}


bool controlFree(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\n' && c != '\t') || u == 0x7f;
  });
}

}  // namespace

std::optional<PlainCommands> readPlain(std::string_view text) { return PlainReader(text).read(); }

ShellCommands readShell(std::string_view text, const std::string& home, bool comments) {
  return ShellReader(text, home, comments).read();
}

std::string wordPattern(const ShellWord& w) {
  const std::string& t = w.text;
  auto lastSpecial = [&](char c, size_t from) {
    size_t found = std::string::npos;
    for (size_t k = from; k < t.size(); ++k) {
      if (w.special[k] && t[k] == c) found = k;
    }
    return found;
  };
  std::string out;
  for (size_t k = 0; k < t.size(); ++k) {
    char c = t[k];
    if (!w.special[k]) {
      out += RE2::QuoteMeta(std::string_view(&t[k], 1));
      continue;
    }
    if (c == '*' || (k == 0 && c == '~')) {
      out += ".*";
    } else if (c == '?') {
      out += ".";
    } else if (c == '[' || c == '{') {
      // Everything up to the last closing one may become anything.
      size_t end = lastSpecial(c == '[' ? ']' : '}', k + 1);
      out += ".*";
      if (end != std::string::npos) k = end;
    } else {
      out += RE2::QuoteMeta(std::string_view(&t[k], 1));
    }
  }
  return out;
}

std::string globPattern(const ShellWord& w) {
  std::string out;
  for (size_t k = 0; k < w.text.size(); ++k) {
    char c = w.text[k];
    if (!w.special[k] && (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\')) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

bool sedScriptReads(std::string_view s) {
  // GNU sed takes \v \f \r as blanks where this reading does not.
  if (!controlFree(s)) return false;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '}') {
      ++i;
      continue;
    }
    if (c == '#') {
      while (i < s.size() && s[i] != '\n') ++i;
      continue;
    }
    if (!sedAddress(s, i)) return false;
    if (i >= s.size()) return false;  // an address without its command
    char cmd = s[i++];
    switch (cmd) {
      case '{':
      case '=':
      case 'd':
      case 'D':
      case 'g':
      case 'G':
      case 'h':
      case 'H':
      case 'n':
      case 'N':
      case 'p':
      case 'P':
      case 'x':
      case 'z':
      case 'F':
        break;
      case 'l':
      case 'q':
      case 'Q':
      case 'L':
        while (i < s.size() && (s[i] == ' ' || std::isdigit(static_cast<unsigned char>(s[i])))) ++i;
        break;
      case 'a':
      case 'i':
      case 'c':
      case 'r':
      case 'R':
        skipToCommandEnd(s, i);
        break;
      case 'b':
      case 't':
      case 'T':
      case ':':
        skipLabel(s, i);
        break;
      case 's': {
        if (i >= s.size() || s[i] == '\n' || s[i] == '\\') return false;
        char delim = s[i++];
        if (!skipRegex(s, i, delim) || !skipPlain(s, i, delim)) return false;
        // Only flags that match and print; e runs the pattern space, w
        // writes a file.
        while (i < s.size() && std::string_view("gpiImM0123456789").find(s[i]) != std::string_view::npos) ++i;
        break;
      }
      case 'y': {
        if (i >= s.size() || s[i] == '\n' || s[i] == '\\') return false;
        char delim = s[i++];
        if (!skipPlain(s, i, delim) || !skipPlain(s, i, delim)) return false;
        break;
      }
      default:
        return false;  // e, w, W, v and anything unknown
    }
    // A command ends here; anything else on its line is not read further.
    while (i < s.size() && isBlank(s[i])) ++i;
    if (cmd != '{' && i < s.size() && std::string_view(";\n}#").find(s[i]) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool awkProgramReads(std::string_view s) {
  if (!controlFree(s)) return false;
  // Strings, regular expressions and division read alike here: each of
  // these refuses wherever it stands.
  for (std::string_view word : {"system", "/inet", "@"}) {
    if (s.find(word) != std::string_view::npos) return false;
  }
  // A pipe to or from a command (command getline, |&); || is an "or".
  for (size_t at = s.find('|'); at != std::string_view::npos; at = s.find('|', at + 2)) {
    if (at + 1 >= s.size() || s[at + 1] != '|') return false;
  }
  // Output to a file: a comparison reads only where nothing prints.
  return s.find('>') == std::string_view::npos || s.find("print") == std::string_view::npos;
}

}  // namespace tessary::machines::detail
