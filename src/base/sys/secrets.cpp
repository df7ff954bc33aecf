#include "base/sys/secrets.h"

#include <re2/re2.h>

#include <array>
#include <memory>

namespace tessary::base {
namespace {

using re2::RE2;
using re2::StringPiece;

struct Row {
  std::string_view pattern;
  std::string_view label;
};

// RE2 syntax: no look-around or back-references, so every search is linear.
// \s is [\t\n\f\r ] and \b an ASCII word boundary, as the masking rules want.
constexpr std::array<Row, 9> kRows = {{
    {R"(-----BEGIN (?:[A-Z0-9]+ )*PRIVATE KEY-----)", "a private key"},
    {R"(\bBearer\s+[A-Za-z0-9._~+/=-]{16,})", "a Bearer token"},
    // AKIA: long-term keys; ASIA: temporary (STS) keys.
    {R"(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)", "an AWS access key"},
    // sk-ant-: Anthropic; sk-proj-: OpenAI project keys; plain sk-: OpenAI.
    {R"(\bsk-(?:ant-|proj-)?[A-Za-z0-9_-]{20,})", "an API key (sk-…)"},
    // ghp_ personal, gho_ OAuth, ghu_ user-to-server, ghs_ server-to-server,
    // ghr_ refresh; github_pat_ fine-grained personal tokens.
    {R"(\bgh[pousr]_[A-Za-z0-9]{30,}\b|github_pat_[A-Za-z0-9_]{20,})", "a GitHub token"},
    {R"(\bAIza[A-Za-z0-9_-]{35}\b)", "a Google API key"},
    {R"(\bxox[abprs]-[A-Za-z0-9-]{10,})", "a Slack token"},
    {R"(\b[sr]k_live_[A-Za-z0-9]{16,})", "a Stripe key"},
    {R"((?i)\b(?:api[_-]?key|api[_-]?secret|secret[_-]?key|access[_-]?token|auth[_-]?token|client[_-]?secret|password|passwd)\b['"]?\s*[:=]\s*['"][A-Za-z0-9_./+=-]{16,}['"])",
     "a key or password in the code"},
}};

// Group 1: a secret word, an optional "(remark)" and the separator with the
// blanks around it; group 2: the value. Blanks never cross a line break.
constexpr std::string_view kPhrase =
    R"re((?i)((?:\b(?:password|passwd|passcode|passphrase|pwd|pin|otp|token|secret|api[ _-]?key|access[ _-]?key|secret[ _-]?key|private[ _-]?key|auth[ _-]?key|client[ _-]?secret|bearer|clave|senha)s?\b|密码|口令|密碼|contraseña)(?:[ \t\f\r]*\([^)\n]{0,30}\))?[ \t\f\r]*(?:is|:|=|：|es|é)[ \t\f\r]*)("[^"\n]+"|'[^'\n]+'|`[^`\n]+`|\S+))re";

constexpr std::string_view kURLCredential = R"(([a-zA-Z][a-zA-Z0-9+.-]*://[^\s/:@]+:)([^\s/@]+)(@))";

// A user without a password: group 1 the scheme and "://", group 2 the user.
constexpr std::string_view kURLUser = R"(([a-zA-Z][a-zA-Z0-9+.-]*://)([^\s/:@]+)(@))";

constexpr std::string_view kLongWord = R"([A-Za-z0-9_+/=-]{32,})";

class Patterns {
 public:
  Patterns()
      : phrase_(piece(kPhrase)), url_(piece(kURLCredential)), urlUser_(piece(kURLUser)), longWord_(piece(kLongWord)) {
    for (size_t i = 0; i < kRows.size(); ++i) {
      rows_[i] = std::make_unique<RE2>(piece(kRows[i].pattern));
      table_[i] = {rows_[i].get(), kRows[i].label};
    }
  }

  std::span<const SecretPattern> table() const { return table_; }
  const RE2& phrase() const { return phrase_; }
  const RE2& url() const { return url_; }
  const RE2& urlUser() const { return urlUser_; }
  const RE2& longWord() const { return longWord_; }

 private:
  static StringPiece piece(std::string_view s) { return StringPiece(s.data(), s.size()); }

  std::array<std::unique_ptr<RE2>, kRows.size()> rows_;
  std::array<SecretPattern, kRows.size()> table_;
  RE2 phrase_;
  RE2 url_;
  RE2 urlUser_;
  RE2 longWord_;
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// Replaces every non-overlapping match of re in text, leftmost first.
// edit(groups, out) appends the replacement to out and returns true, or
// returns false to keep the match as it is. Each search resumes where the
// last match ended (with the whole text as context, so \b still sees the
// byte before), so a pass reads the text once. Returns the replacements made.
template <int N, class Edit>
int replaceEach(std::string& text, const RE2& re, Edit&& edit) {
  std::array<StringPiece, N> g;
  const StringPiece whole(text);
  std::string out;
  size_t pos = 0;
  size_t copied = 0;
  int count = 0;
  while (pos <= text.size() && re.Match(whole, pos, text.size(), RE2::UNANCHORED, g.data(), N)) {
    size_t start = static_cast<size_t>(g[0].data() - text.data());
    size_t end = start + g[0].size();
    if (out.empty()) out.reserve(text.size());
    out.append(text, copied, start - copied);
    if (edit(g, out)) {
      ++count;
    } else {
      out.append(g[0].data(), g[0].size());
    }
    copied = end;
    pos = end > start ? end : end + 1;  // an empty match must not stall the loop
  }
  if (count == 0) return 0;  // nothing matched, or every match was kept
  out.append(text, copied, std::string::npos);
  text = std::move(out);
  return count;
}

std::string_view view(const StringPiece& p) { return {p.data(), p.size()}; }

bool isASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isASCIIDigit(char c) { return c >= '0' && c <= '9'; }
char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trimASCIISpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\f\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// Whether the secret word was followed by a word ("is", "es", "é") rather
// than a sign, as in "the password is required".
bool separatorIsWord(std::string_view head) {
  std::string_view h = trimASCIISpace(head);
  if (h.ends_with(" \xC3\xA9") || h.ends_with(" \xC3\x89")) return true;  // é, É
  if (h.size() < 3 || h[h.size() - 3] != ' ') return false;
  char a = lowerASCII(h[h.size() - 2]);
  return (a == 'i' || a == 'e') && lowerASCII(h.back()) == 's';
}

// A run of 32+ token characters is taken for a secret only when it looks
// like one: some digits, at least 8 letters, and not a path or an address.
bool looksLikeSecretWord(std::string_view w) {
  if (w.find("//") != std::string_view::npos) return false;
  int digits = 0, letters = 0, slashes = 0;
  for (char c : w) {
    if (isASCIIDigit(c)) {
      ++digits;
    } else if (isASCIILetter(c)) {
      ++letters;
    } else if (c == '/') {
      ++slashes;
    }
  }
  return digits > 0 && slashes < 2 && letters >= 8;
}

}  // namespace

bool isPlainWord(std::string_view text) {
  constexpr std::string_view kEdge = ".,;!?";
  size_t b = text.find_first_not_of(kEdge);
  if (b == std::string_view::npos) return true;
  size_t e = text.find_last_not_of(kEdge);
  for (char c : text.substr(b, e - b + 1)) {
    if (!isASCIILetter(c)) return false;
  }
  return true;
}

std::span<const SecretPattern> secretPatterns() { return patterns().table(); }

namespace {
int hideURLPasswordsIn(std::string& text) {
  return replaceEach<4>(text, patterns().url(), [](const std::array<StringPiece, 4>& g, std::string& out) {
    out.append(view(g[1]));
    out.append(kHidden);
    out.append(view(g[3]));
    return true;
  });
}

bool sshScheme(std::string_view scheme) {
  std::string s;
  for (char c : scheme) s += lowerASCII(c);
  return s == "ssh://" || s == "git+ssh://" || s == "ssh+git://";
}
}  // namespace

std::string hideURLPasswords(std::string_view text) {
  std::string out(text);
  hideURLPasswordsIn(out);
  replaceEach<4>(out, patterns().urlUser(), [](const std::array<StringPiece, 4>& g, std::string& o) {
    if (sshScheme(view(g[1]))) return false;
    o.append(view(g[1]));
    o.append(kHidden);
    o.append(view(g[3]));
    return true;
  });
  return out;
}

std::string maskForShow(std::string_view text) { return maskSecrets(hideURLPasswords(text)).text; }

MaskResult maskSecrets(std::string_view input) {
  const Patterns& p = patterns();
  MaskResult r{std::string(input), 0};

  auto hideAll = [](const std::array<StringPiece, 1>&, std::string& out) {
    out.append(kHidden);
    return true;
  };
  for (const SecretPattern& row : p.table()) r.count += replaceEach<1>(r.text, *row.re, hideAll);

  r.count += replaceEach<3>(r.text, p.phrase(), [](const std::array<StringPiece, 3>& g, std::string& out) {
    std::string_view head = view(g[1]);
    std::string_view value = view(g[2]);
    if (value == kHidden) return false;  // a table pattern took it already
    if (separatorIsWord(head) && isPlainWord(value)) return false;
    out.append(head);
    out.append(kHidden);
    return true;
  });

  r.count += hideURLPasswordsIn(r.text);

  r.count += replaceEach<1>(r.text, p.longWord(), [](const std::array<StringPiece, 1>& g, std::string& out) {
    if (!looksLikeSecretWord(view(g[0]))) return false;
    out.append(kHidden);
    return true;
  });
  return r;
}

}  // namespace tessary::base
