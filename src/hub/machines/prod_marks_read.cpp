#include "hub/machines/prod_marks_read.h"

#include <algorithm>
#include <cctype>

namespace tessary::machines::detail {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool allDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

enum class Redir { none, out, dup, in, readWrite, here };

class ShellReader {
 public:
  ShellReader(std::string_view s, bool groups) : s_(s), groups_(groups) { out_.commands.emplace_back(); }

  ShellCommands read() {
    while (i_ < s_.size()) step();
    endWord();
    if (pending_ != Redir::none) out_.broken = true;
    endCommand();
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
    if (c == '\n' || c == ';') {
      separate(1);
      return;
    }
    if (c == '&') {
      if (next == '>') {
        endWord();
        i_ += s_.substr(i_).starts_with("&>>") ? 3 : 2;
        redirect(Redir::out);
        return;
      }
      separate(next == '&' ? 2 : 1);
      return;
    }
    if (c == '|') {
      separate(next == '|' || next == '&' ? 2 : 1);
      return;
    }
    if (c == '(' || c == ')') {
      if (groups_) {
        separate(1);
        return;
      }
      out_.notPlain = true;
      add(c);
      ++i_;
      return;
    }
    if (c == '<' || c == '>') {
      operatorAt(c, next);
      return;
    }
    if (c == '$' || c == '`') {
      out_.expands = true;
      add(c);
      ++i_;
      return;
    }
    if (c == '\\') {
      if (i_ + 1 >= s_.size()) {
        out_.broken = true;
        ++i_;
        return;
      }
      if (next != '\n') {
        add(next);
        quotedInWord_ = true;
      }
      i_ += 2;
      return;
    }
    if (c == '\'') {
      quotedInWord_ = true;
      size_t end = s_.find('\'', i_ + 1);
      if (end == std::string_view::npos) {
        out_.broken = true;
        i_ = s_.size();
        return;
      }
      in_ = true;
      cur_.text.append(s_.substr(i_ + 1, end - i_ - 1));
      i_ = end + 1;
      return;
    }
    if (c == '"') {
      doubleQuoted();
      return;
    }
    if (c == '*' || c == '?' || c == '[') glob();
    if (c == '{') braceAt_ = cur_.text.size();
    if (braceAt_ != std::string::npos && (c == ',' || (c == '.' && next == '.'))) {
      if (braceAt_ == 0) cur_.globLead = true;
      cur_.glob = true;
    }
    add(c);
    ++i_;
  }

  void doubleQuoted() {
    in_ = true;
    quotedInWord_ = true;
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
        if (std::string_view("$`\"\\\n").find(next) == std::string_view::npos) cur_.text.push_back(c);
        if (next != '\n') cur_.text.push_back(next);
        i_ += 2;
        continue;
      }
      cur_.text.push_back(c);
      ++i_;
    }
    out_.broken = true;
  }

  void operatorAt(char c, char next) {
    // A word of digits just before is the descriptor the operator names.
    if (in_ && !quotedInWord_ && allDigits(cur_.text)) {
      cur_ = {};
      in_ = false;
      braceAt_ = std::string::npos;
    } else {
      endWord();
    }
    std::string_view rest = s_.substr(i_);
    if (next == '(') {
      out_.notPlain = true;
      if (groups_) {
        separate(2);
        return;
      }
      i_ += 2;
      return;
    }
    if (c == '>') {
      if (rest.starts_with(">&")) {
        i_ += 2;
        redirect(Redir::dup);
      } else {
        i_ += rest.starts_with(">>") || rest.starts_with(">|") ? 2 : 1;
        redirect(Redir::out);
      }
      return;
    }
    if (rest.starts_with("<<")) {
      i_ += rest.starts_with("<<<") || rest.starts_with("<<-") ? 3 : 2;
      redirect(Redir::here);
    } else if (rest.starts_with("<>")) {
      i_ += 2;
      redirect(Redir::readWrite);
    } else if (rest.starts_with("<&")) {
      i_ += 2;
      redirect(Redir::dup);
    } else {
      i_ += 1;
      redirect(Redir::in);
    }
  }

  void redirect(Redir r) {
    if (pending_ != Redir::none) out_.broken = true;
    pending_ = r;
    if (r == Redir::here) out_.notPlain = true;
    if (r == Redir::readWrite) out_.writes = true;
  }

  // The word that follows an operator is its target, not an argument.
  void target(const ShellWord& w) {
    Redir r = pending_;
    pending_ = Redir::none;
    bool devNull = w.text == "/dev/null" && !w.glob;
    bool descriptor = (allDigits(w.text) || w.text == "-") && !w.glob;
    if (r == Redir::out && !devNull) out_.writes = true;
    if (r == Redir::dup && !descriptor) {
      // ">&file" sends both streams to the file.
      if (!devNull) out_.writes = true;
    }
  }

  void glob() {
    if (cur_.text.empty()) cur_.globLead = true;
    cur_.glob = true;
  }

  void add(char c) {
    in_ = true;
    cur_.text.push_back(c);
  }

  void endWord() {
    if (in_) {
      if (pending_ != Redir::none) target(cur_);
      else out_.commands.back().push_back(std::move(cur_));
    }
    cur_ = {};
    in_ = false;
    quotedInWord_ = false;
    braceAt_ = std::string::npos;
  }

  void endCommand() {
    if (!out_.commands.back().empty()) out_.commands.emplace_back();
  }

  void separate(size_t width) {
    endWord();
    if (pending_ != Redir::none) {
      out_.broken = true;
      pending_ = Redir::none;
    }
    endCommand();
    i_ += width;
  }

  std::string_view s_;
  bool groups_;
  size_t i_ = 0;
  ShellCommands out_;
  ShellWord cur_;
  bool in_ = false;
  bool quotedInWord_ = false;
  size_t braceAt_ = std::string::npos;
  Redir pending_ = Redir::none;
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
  while (i < s.size() && s[i] == ' ') ++i;
  while (i < s.size() && !isBlank(s[i]) && s[i] != '\n' && s[i] != ';' && s[i] != '}') ++i;
}

// ---- awk ----

bool identStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool identChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

}  // namespace

ShellCommands readShell(std::string_view text, bool groups) {
  ShellCommands out = ShellReader(text, groups).read();
  if (!out.commands.empty() && out.commands.back().empty()) out.commands.pop_back();
  return out;
}

bool sedScriptReads(std::string_view s) {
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
  // Whatever a string or a regular expression may hide: these refuse
  // wherever they stand.
  for (size_t at = s.find("system"); at != std::string_view::npos; at = s.find("system", at + 1)) {
    bool before = at > 0 && identChar(s[at - 1]);
    bool after = at + 6 < s.size() && identChar(s[at + 6]);
    if (!before && !after) return false;
  }
  for (size_t at = s.find('|'); at != std::string_view::npos; at = s.find('|', at + 2)) {
    if (at + 1 >= s.size() || s[at + 1] != '|') return false;
  }
  if (s.find('@') != std::string_view::npos) return false;
  // The depth of parentheses at which a print statement began, or -1.
  int printDepth = -1;
  int depth = 0;
  // Whether a "/" here would divide: after an operand.
  bool afterOperand = false;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    if (c == '"') {
      ++i;
      while (i < s.size() && s[i] != '"') {
        if (s[i] == '\n') return false;
        i += s[i] == '\\' ? 2 : 1;
      }
      if (i >= s.size()) return false;
      ++i;
      afterOperand = true;
      continue;
    }
    if (c == '#') {
      while (i < s.size() && s[i] != '\n') ++i;
      continue;
    }
    if (c == '/' && afterOperand && s.substr(0, i).find_last_not_of(" \t") != std::string_view::npos &&
        s[s.substr(0, i).find_last_not_of(" \t")] == ')') {
      // After "if (...)" awk reads a regular expression, after "(a)" a
      // division: refused when the two readings could differ.
      size_t eol = s.find('\n', i + 1);
      if (s.substr(i + 1, eol == std::string_view::npos ? std::string_view::npos : eol - i - 1).find('/') !=
          std::string_view::npos) {
        return false;
      }
    }
    if (c == '/' && !afterOperand) {
      ++i;
      bool bracket = false;
      while (i < s.size() && (s[i] != '/' || bracket)) {
        if (s[i] == '\n') return false;
        if (s[i] == '\\') {
          i += 2;
          continue;
        }
        if (s[i] == '[') bracket = true;
        else if (s[i] == ']') bracket = false;
        ++i;
      }
      if (i >= s.size()) return false;
      ++i;
      afterOperand = true;
      continue;
    }
    if (identStart(c)) {
      size_t start = i;
      while (i < s.size() && identChar(s[i])) ++i;
      std::string_view word = s.substr(start, i - start);
      if (word == "system") return false;
      if (word == "print" || word == "printf") {
        printDepth = depth;
        afterOperand = false;
      } else {
        static constexpr std::string_view kKeywords[] = {"getline", "in", "return", "else", "do", "if",
                                                         "while", "for", "delete", "exit", "case"};
        afterOperand = std::find(std::begin(kKeywords), std::end(kKeywords), word) == std::end(kKeywords);
      }
      continue;
    }
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '.') {
      while (i < s.size() && (identChar(s[i]) || s[i] == '.')) ++i;
      afterOperand = true;
      continue;
    }
    // A pipe to or from a command, gawk's coprocess, indirect calls and
    // @load / @include.
    if (c == '|') {
      if (i + 1 < s.size() && s[i + 1] == '|') {
        i += 2;
        afterOperand = false;
        continue;
      }
      return false;
    }
    if (c == '@') return false;
    if (c == '>') {
      bool compare = i + 1 < s.size() && s[i + 1] == '=';
      if (!compare && printDepth >= 0 && depth <= printDepth) return false;
      i += compare ? 2 : 1;
      afterOperand = false;
      continue;
    }
    if (c == '(' || c == '[') ++depth;
    if (c == ')' || c == ']') {
      --depth;
      if (depth < printDepth) printDepth = -1;
    }
    if (c == ';' || c == '\n' || c == '{' || c == '}') printDepth = -1;
    if (c == '\\' && i + 1 < s.size() && s[i + 1] == '\n') {
      i += 2;
      continue;
    }
    afterOperand = c == ')' || c == ']' || c == '$';
    if ((c == '+' || c == '-') && i + 1 < s.size() && s[i + 1] == c) {
      // x++ / x-- ends an operand; ++x begins one: either way "/" after it
      // is read as division only when it ends one.
      afterOperand = i > 0 && (identChar(s[i - 1]) || s[i - 1] == ']' || s[i - 1] == ')');
      i += 2;
      continue;
    }
    ++i;
  }
  return true;
}

}  // namespace tessary::machines::detail
