// The Claude Code conversations of a code folder, read from where Claude
// Code keeps them on the folder's machine (~/.claude/projects/<name>/, one
// <id>.jsonl per conversation), so the code chat can go on with one that
// the person began in a terminal or an editor. Those files are Claude
// Code's own: they are only read, never written. Any thread.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>

#include "base/text/json.h"
#include "hub/code/code_project.h"

namespace tessary::code {

inline constexpr size_t kSessionsListed = 12;
inline constexpr size_t kSessionFirstBytes = 160;
// The brief's first line: a conversation that begins with it is the chat's.
inline constexpr std::string_view kBriefFirstLine = "(From Tessary, once per conversation.)";
// What stands between the brief and the person's question.
inline constexpr std::string_view kPersonAsks = "The person asks:\n\n";

struct CodeSession {
  std::string id;
  int64_t at = 0;  // the file's modification time, seconds since the epoch
  std::string first;
  bool current = false;
  bool tessary = false;
};

base::ordered_json codeSessionJSON(const CodeSession& s);

// A lower-case UUID, as Claude Code names its conversations.
bool sessionIDOK(std::string_view id);

// The name of the folder under ~/.claude/projects for an absolute path:
// every character other than A-Z, a-z and 0-9 becomes "-".
std::string sessionsFolderName(std::string_view absPath);

// The person's first message in a conversation file: the first "user" line
// within 400 whose text is not blank and does not begin with "<"; else "".
std::string sessionFirst(std::istream& lines);

// The listed form: the brief's question instead of the brief, white space
// collapsed, at most 160 bytes.
CodeSession tidySession(std::string id, int64_t at, std::string_view first, std::string_view current);

}  // namespace tessary::code
