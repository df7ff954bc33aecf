// Small text helpers for prompts, logs and messages. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::base {

// Unicode white space off both ends.
std::string_view trimSpace(std::string_view s);
// Trimmed, then at most n bytes without a broken character at the end.
std::string clipText(std::string_view s, size_t n);
// Drops up to four bytes off the end until the text is valid UTF-8.
std::string_view trimRune(std::string_view s);
// The last n lines of the trimmed text, joined with " | ".
std::string lastLines(std::string_view s, size_t n);
// The list itself, or its first n items and one "%d more".
std::vector<std::string> firstN(const std::vector<std::string>& items, size_t n);
// "just now", "5 min ago", "3 h ago", "2 days ago"; empty for an unset time.
std::string ago(int64_t whenMs, int64_t nowMs);
inline std::string orStr(std::string_view s, std::string_view fallback) {
  return std::string(s.empty() ? fallback : s);
}
// a-z, 0-9 and single "-", at most 40 characters, "project" when empty.
std::string slugOf(std::string_view name);
// "~/x" becomes <home>/x, cleaned; anything else is returned as it is.
std::string expandHome(std::string_view path);
// Removes the command runner's first "exit ..." line.
std::string stripExit(std::string_view out);
// Every run of white space as one blank, none at the ends.
std::string oneLine(std::string_view s);

// Go's duration text: "400ms", "1.5s", "2m3.4s", "1h0m0.1s", "0s".
std::string formatDuration(int64_t nanoseconds);

std::string toLowerASCII(std::string_view s);
// Equal when ASCII letters' case is ignored.
bool equalFoldASCII(std::string_view a, std::string_view b);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
std::vector<std::string> split(std::string_view s, std::string_view sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
// & ' < > " as character references, for text put into HTML.
std::string htmlEscape(std::string_view s);
// The character references an HTML writer makes (&amp; &lt; &gt; &quot;
// &apos; and numeric ones) decoded; anything else stays as it is.
std::string htmlUnescape(std::string_view s);
// Whole decimal number (an optional sign and digits), nothing else.
bool parseInt(std::string_view s, int64_t& out);
// Whether dotted version a is strictly newer than b. Each part, trimmed, is
// a whole number (anything else, or a missing part, counts as 0), compared
// from the left: "2.1" and "2.1.0" are the same version.
bool newerVersion(std::string_view a, std::string_view b);

}  // namespace tessary::base
