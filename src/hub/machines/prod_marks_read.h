// A shell command read as the shell splits it, for the production guard:
// simple commands of words with their quotes removed, and what the text
// holds that makes its words unknowable before it runs (expansions,
// subshells, here-documents, redirections into files). Pure functions; any
// thread may call them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessary::machines::detail {

struct ShellWord {
  std::string text;       // as the program gets it, quotes removed
  bool glob = false;      // holds an unquoted * ? [ or a brace list
  bool globLead = false;  // ... as its first character (it may become an option)
};

struct ShellCommands {
  // Split at ; & && || | |& and newlines. In `groups` mode parentheses
  // separate commands too.
  std::vector<std::vector<ShellWord>> commands;
  bool expands = false;  // $ or a backquote outside single quotes
  bool broken = false;   // an unfinished quote, a trailing backslash, a redirection without a target
  bool notPlain = false;  // a subshell, <( >(, a here-document, <> or <&file
  bool writes = false;   // output sent to a file (not a descriptor copy or /dev/null)
};

ShellCommands readShell(std::string_view text, bool groups = false);

// Whether a sed script (as one -e gives it) neither writes a file nor runs
// a command; anything it cannot read counts as doing so.
bool sedScriptReads(std::string_view script);
// Whether an awk program neither writes, runs a command nor loads code.
bool awkProgramReads(std::string_view program);

}  // namespace tessary::machines::detail
