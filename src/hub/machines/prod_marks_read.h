// Shell text read for the production guard, two ways. On a marked machine a
// command must be written in a small language that is read whole (plain
// words, simple quotes, pipes and lists, copies and /dev/null as the only
// redirections): whatever else it holds needs the person's yes. Run here,
// a command is read as bash splits it, for the words that may name a
// program or a host. Pure functions; any thread may call them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::machines::detail {

// The simple commands of a text in the small language, each its words as
// the program gets them; none when the text holds anything outside it:
// outside single quotes only letters, digits and -_./:,=+%@^~; double
// quotes without $, backquote or backslash; | && || ; and newlines between
// commands; N>&M copies and output to /dev/null. Empty commands are dropped.
using PlainCommands = std::vector<std::vector<std::string>>;
std::optional<PlainCommands> readPlain(std::string_view text);

struct ShellWord {
  std::string text;           // as the program gets it, quotes removed
  std::vector<bool> special;  // per byte of text: unquoted, so * ? [ { mean what bash makes of them
  bool glob = false;          // bash makes other words of it: * ? [ ], a brace list, ~user
  bool brace = false;         // ... through a brace list
};

struct ShellCommands {
  // Split at ; & && || | |& newlines and parentheses.
  std::vector<std::vector<ShellWord>> commands;
  std::vector<std::string> targets;  // the words redirections open
  bool expands = false;  // $ or a backquote outside single quotes
  bool broken = false;   // an unfinished quote or a trailing backslash
  bool globbed = false;  // ( glued to a word: an extended glob or a function
};

// Read as bash splits it, here-document bodies as commands. With
// `comments`, a # that begins a word hides the rest of its line, as bash
// reads it; without, it is read as a word: a reader that wants what bash
// may run reads both ways. A leading ~ or ~/ becomes `home`.
ShellCommands readShell(std::string_view text, const std::string& home, bool comments);

// The word as a regular expression (RE2) that every word bash may make of
// it matches: globs, brackets and brace lists become ".*".
std::string wordPattern(const ShellWord& w);
// The word as a glob(3) pattern: quoted specials escaped, braces literal.
std::string globPattern(const ShellWord& w);

// Whether a sed script (the -e scripts joined by newlines) neither writes a
// file nor runs a command; anything it cannot read counts as doing so.
bool sedScriptReads(std::string_view script);
// Whether an awk program neither writes, pipes, runs a command, connects nor
// loads code: any output redirection next to a print, any | but ||,
// system, @ and /inet refuse wherever they stand.
bool awkProgramReads(std::string_view program);

}  // namespace tessary::machines::detail
