// Secret masking: the one guard that hides secret-looking values (keys,
// tokens, passwords) before a text reaches a shared place. The patterns are
// compiled once and only read afterwards; any thread may call these at any time.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace tessary::base {

// What every masked value is replaced by.
inline constexpr std::string_view kHidden = "[hidden]";

struct MaskResult {
  std::string text;
  int count = 0;  // replacements made; above 0 means something looked secret
};

// The text with every secret-looking value replaced by kHidden. Everything
// outside the replaced values is kept byte for byte. Linear in the text's
// length whatever it holds.
MaskResult maskSecrets(std::string_view text);

// The text with the secret part of every address's user information
// replaced by kHidden: the password of "https://user:pass@host", and a user
// that stands alone ("https://<token>@host"), where a token is given as
// often as a name. The user of an ssh address ("ssh://git@host/x",
// "git@host:x") stays: it names an account, never a key. Nothing else
// changes.
std::string hideURLPasswords(std::string_view text);

// What a log line or a shown address may hold: hideURLPasswords, then
// maskSecrets.
std::string maskForShow(std::string_view text);

// ASCII letters only once ".", ",", ";", "!" and "?" are stripped from both
// ends; the empty text counts as plain.
bool isPlainWord(std::string_view text);

// One kind of secret: a compiled pattern and a short English noun phrase
// ("a GitHub token") for reports of what was found.
struct SecretPattern {
  const re2::RE2* re;
  std::string_view label;
};

// The nine secret kinds, in the order maskSecrets applies them. The patterns
// live for the whole process.
std::span<const SecretPattern> secretPatterns();

}  // namespace tessary::base
