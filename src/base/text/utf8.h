// UTF-8 decoding and the few Unicode classes that texts need.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessary::base::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;

struct Decoded {
  char32_t rune;
  size_t size;  // bytes taken; 1 for an invalid byte (then rune is kRuneError)
  bool valid;
};

// Decodes the rune that starts at s[pos]; pos must be < s.size().
Decoded decode(std::string_view s, size_t pos);
void append(std::string& out, char32_t r);
bool valid(std::string_view s);
size_t runeCount(std::string_view s);
// The text with every invalid byte replaced by U+FFFD.
std::string sanitize(std::string_view s);

bool isSpace(char32_t r);  // Unicode white space
bool isPrint(char32_t r);  // printable, for %q
char32_t toLower(char32_t r);
// The text with each valid character lower-cased; invalid bytes stay.
std::string toLowerText(std::string_view s);

// At most the first `n` characters (an invalid byte counts as one).
std::string headRunes(std::string_view s, size_t n);
// At most the first `n` bytes, not ending inside a character.
std::string headBytes(std::string_view s, size_t n);
// At most the last `n` bytes, not starting inside a character.
std::string tailBytes(std::string_view s, size_t n);

}  // namespace tessary::base::utf8
