// A space's code folder (or a further repository of it): on this computer,
// in a WSL distribution or on an ssh machine, with its named commands. The
// space keeps its first folder in desk-spaces/<id>/code.json, written only
// by saveCodeProj; the code chat's files live beside it in code/. Every
// command of code work reaches the folder through q, inDir, sh and
// fileText, so that quoting and the machine are decided in one place.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sys/file_lock.h"
#include "base/sys/result.h"
#include "base/text/json.h"

namespace tessary::code {

inline constexpr size_t kCommandNameMax = 40;
inline constexpr size_t kCommandRunMax = 2000;
inline constexpr size_t kCommandsMax = 12;

struct CodeCommand {
  std::string name;
  std::string run;
};

struct CodeStatus;
struct CodeSession;
struct CodeSeen;

struct CodeProject {
  std::string id;
  std::string name;
  // Empty for this computer; an ssh alias (or user@host); "wsl:<distro>".
  std::string machine;
  std::string path;
  std::string claude;
  std::vector<CodeCommand> commands;
  std::vector<std::string> kinds;

  // s quoted for the shell of the folder's machine. Every machine runs a
  // POSIX shell; on another machine a leading "~/" stays unquoted so the
  // shell there expands it.
  std::string q(std::string_view s) const;
  // s quoted for that shell as it is: a name inside the folder (a folder of
  // the repository may be called "~") or a message, which q's home rule
  // would turn into a path of the home folder.
  std::string qWord(std::string_view s) const;
  // The command run inside the folder.
  std::string inDir(std::string_view command) const;
  // One command on the folder's machine through the command runner: the
  // output without the runner's exit line, and whether it exited 0.
  std::pair<std::string, bool> sh(const std::string& command, std::string_view label,
                                  int seconds) const;
  // Like sh, for a command whose whole output is a file's text: never
  // shortened, 30 seconds.
  std::pair<std::string, bool> fileText(const std::string& command, std::string_view label) const;
  // A command that puts its standard input, `size` bytes, in the place of
  // `file` (quoted with qWord), for a machine's shell: the text goes to a new
  // file beside it, which takes the file's place (keeping its mode) only
  // once all of it is there. A connection cut midway ends the input early
  // and would otherwise leave the person's file cut short.
  std::string putInput(const std::string& file, size_t size) const;
  // The folder's git state (git_status.h); never fails.
  CodeStatus status(std::string_view label) const;
  // The folder's absolute path on its machine: a "~" path on a machine is
  // asked of the shell there (20 s); anything else, or a failed ask, is the
  // path as it stands.
  std::string absPath(std::string_view label) const;
  // Claude Code's conversations of the folder, newest first, at most 12
  // (code_sessions.h); never fails: an unreachable machine lists none.
  std::vector<CodeSession> sessions(std::string_view current, std::string_view label) const;
  // The folder's head and the marks of its changed files now (code_seen.h);
  // false when it is not a git folder.
  bool seenNow(std::string_view label, CodeSeen& out) const;
};

// The record in its field order; "id", "name", "machine", "claude" and
// "kinds" left out when empty.
base::ordered_json codeProjectJSON(const CodeProject& p);
// Reads the keys of a record; absent or mistyped ones stay empty.
CodeProject codeProjectFrom(const base::json& v);

// "^[A-Za-z0-9_][A-Za-z0-9._@-]*$": an ssh alias or user@host.
bool sshAlias(std::string_view s);
// "wsl:" and a distribution name of "^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$".
bool wslMachine(std::string_view s);

std::string codeProjPath(std::string_view space);
std::string codeProjDir(std::string_view space);

// The space's first code folder; false when code.json is missing, not
// JSON or has no path.
bool readCodeProj(std::string_view space, CodeProject& out);

// Checks and tidies a proposed record; the first broken rule's message.
[[nodiscard]] base::Result<CodeProject> cleanCodeProj(CodeProject p);

// Stores a cleaned record as code.json (only when its bytes change) and
// forgets the code chat's conversation when the folder moved.
[[nodiscard]] base::Status saveCodeProj(std::string_view space, const CodeProject& p);

// The space's turn at its code record and its chat's conversation (code/session
// and seen.json): held by whatever moves, forgets or replaces them, and by a
// chat turn's end while it checks that they are still the ones it began with.
[[nodiscard]] base::HeldLocks::Held holdCodeRecord(std::string_view space);

// The first 8 bytes of the SHA-256 of the text, in hexadecimal.
std::string textHash(std::string_view text);

}  // namespace tessary::code
