// What the code chat remembers of its folder after each turn (seen.json in
// the space's code/ folder: git's head and a mark for every changed file),
// and the note that tells the agent at its next turn which files changed
// outside the chat meanwhile. Only the first code folder is noted. The
// Builder's single side slot keeps two turns from writing seen.json at once.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "hub/code/code_project.h"
#include "hub/code/git_status.h"

namespace tessary::code {

inline constexpr size_t kOutsideLinesMax = 40;

struct CodeSeen {
  std::string head;
  // path → mark ("M 3 1": the trimmed two-letter state, added and deleted
  // lines)
  std::map<std::string, std::string> files;
};

// The marks of the status's changed files by path; a file listed twice
// keeps its later mark.
std::map<std::string, std::string> changeMarks(const CodeStatus& s);

std::string codeSeenPath(std::string_view space);
// False when seen.json is missing, not JSON, or has no "files" object.
bool readCodeSeen(std::string_view space, CodeSeen& out);
// Failures are not reported: the next turn then gets no note.
void writeCodeSeen(std::string_view space, const CodeSeen& seen);

// The note for the agent's prompt, or "" when nothing changed.
std::string outsideNote(const CodeSeen& then, const CodeSeen& now);

}  // namespace tessary::code
