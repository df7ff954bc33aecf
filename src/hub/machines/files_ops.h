// The server side of a space's Files view: the desk operations "files"
// (the roots, listing, reading, saving with a copy kept here first, tmux
// and terminals) and "files_follow" (a growing file as newline-delimited
// JSON). Each request reads the space's configuration afresh and runs one
// script on the root's machine; nothing is kept between requests but the
// ssh sessions. Plain handlers; any thread may call them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "base/sys/process.h"
#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/machines/files_conf.h"

namespace tessary::machines {

inline constexpr size_t kFilesBody = 3 << 20;
inline constexpr size_t kFollowBody = 10'000;
inline constexpr int64_t kFilesPiece = 1 << 20;
inline constexpr size_t kKeptCopies = 20;

// Whether the space exists: its error ("no such space") otherwise.
using SpaceCheck = std::function<base::Status(const std::string& space)>;

// "this computer" for an empty machine, else the machine.
std::string filesWhere(const filesRoot& root);

struct filesOutput {
  std::string first;  // the "OK ..." line, trimmed
  std::string rest;   // everything after its newline
};

// Runs a script on the root's machine: through the machine's session for
// the four session scripts on an ssh host, else as a one-shot process.
// `input` is given on standard input (one-shot runs only).
[[nodiscard]] base::Result<filesOutput> filesRunIn(const filesRoot& root, int seconds,
                                                   const std::optional<std::string>& input,
                                                   const std::string& script,
                                                   const std::vector<std::string>& args);
// The one-shot process of a script for the root's machine.
[[nodiscard]] base::Result<base::SpawnOptions> filesCmd(const filesRoot& root, const std::string& script,
                                                        const std::vector<std::string>& args);
// "sh -c '<script>' sh '<arg>'...", quoted for a POSIX shell.
std::string filesCommandText(const std::string& script, const std::vector<std::string>& args);
// A script's answer: its "OK" line and the rest, its "ERR" sentence, or
// "could not read on ..." with what the run left.
[[nodiscard]] base::Result<filesOutput> filesSplit(const filesRoot& root, std::string_view errText,
                                                   std::string_view output, std::string_view runErr);

struct filesSaved {
  int64_t size = 0;
  int64_t mtime = 0;
  std::string hash;
};
[[nodiscard]] base::Result<filesSaved> filesWrite(const filesRoot& root, int seconds, const std::string& rel,
                                                  const std::string& hide, const std::string& expected,
                                                  const std::string& content);
// Keeps `content` under files-backups and leaves the newest 20 copies of
// that file; the copy's path.
[[nodiscard]] base::Result<std::string> filesBackup(const std::string& space, const filesRoot& root,
                                                    const std::string& rel, std::string_view content);
// <data folder>/desk-spaces/<space>/files-backups
std::string filesBackupsDir(const std::string& space);

struct filesEntry {
  std::string name;
  std::string type;  // "dir", "file", "link", "other"
  std::string to;    // a link's target type
  int64_t size = 0;
  double mtime = 0;
  std::string mode;
};
base::ordered_json filesEntryJSON(const filesEntry& e);
// The list script's lines: entries without the hidden ones, folders first,
// and whether there were more than 5000.
std::pair<std::vector<filesEntry>, bool> parseFilesList(std::string_view out,
                                                        const std::vector<std::string>& hide);

// Whether bytes are text, and the text (every run of invalid bytes one
// U+FFFD); an empty text when they are not.
std::pair<std::string, bool> filesText(std::string_view bytes);

// POST /api/apps/files and /api/apps/files_follow. A follow's piece,
// {"text","n"}, also names its start in the file ("at") when the file began
// again since the byte before it (cut short, or made anew under its name),
// or since `from`; the stream's {"end":true} carries an "error" that says
// why the follow stopped (the connection closed, or the machine went silent).
base::Response filesAPI(const base::Request& r, const SpaceCheck& space);
base::Response filesFollow(const base::Request& r, const SpaceCheck& space);
// How often a follow's ssh asks whether the machine is still there (three
// times without an answer end it); 15 s unless a test sets it.
void setFilesFollowAliveForTest(std::chrono::seconds every);

// The follow's cut: how many leading bytes end on a whole character (the
// rest waits for the next piece).
size_t wholeRunes(std::string_view bytes);

}  // namespace tessary::machines
