// The person's notes, one file per scope: "tessary" (the whole product),
// "space:<id>" and an app id. A folder space keeps its notes in the folder
// (NOTES.md, notes/<link>.md), shared with the team, so secret-looking
// values are refused there; the previous version always stays in the data
// folder. Every write of a scope's notes (the Notes tab's save, the AI's
// addition, Drive's copy of a space) holds the scope's notesLock from its
// check of what is there to its write, each file replaced atomically.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "base/sys/result.h"
#include "hub/apphost/desk.h"

namespace tessary::spaces {

inline constexpr size_t kNotesLimit = 200'000;

// The lock of the scope's notes. Never taken with spacesLock() held.
std::mutex& notesLock(const std::string& scope);
// The notes file's time in milliseconds, the `updated` a page reads and
// names in its save; 0 when there is no file.
int64_t notesUpdated(const std::string& path);
// After a write under notesLock of the file whose time was `before`: a page
// names the `updated` it read to say which notes its save replaces, so two
// writes must never share one, and the file system's clock moves in ticks
// of several milliseconds.
void moveUpdatedOn(const std::string& path, int64_t before);

// The scope's file inside a folder space, or "".
std::string notesInFolder(apphost::Desk& desk, const std::string& scope);
// The scope's file: "no such space" or "no such app" for a bad scope.
[[nodiscard]] base::Result<std::string> notesPath(apphost::Desk& desk, const std::string& scope);
// The notes' text; "" when the scope is refused or there is no file.
std::string readNotes(apphost::Desk& desk, const std::string& scope);
// Stores the text (blank: deletes the file), keeping the old one as the
// previous version.
[[nodiscard]] base::Status writeNotes(apphost::Desk& desk, const std::string& scope, const std::string& text);
// Where the previous version of the scope's file at `path` is kept.
std::string prevNotesOf(apphost::Desk& desk, const std::string& scope, const std::string& path);

}  // namespace tessary::spaces
