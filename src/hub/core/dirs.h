// The home folder (settings, keys) and the data folder (nearly everything
// else), chosen once at process start before anything reads them, then only
// read. Folders of an older installation ("corvane") are moved to the
// current name ("vellumark-tessary") with a link left at the old name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/sys/result.h"

namespace tessary::core {

struct Dirs {
  std::string home;
  std::string data;
};

// Chooses the folders (chooseDirs) and makes them the process-wide ones.
// `argv0` tells whether this is a test build. Call once, first thing.
void initDirs(std::string_view argv0);

const std::string& HomeDir();
const std::string& DataDir();

// The notes the folder choice left; the first log opener logs each as
// "folders: <note>" and empties the list with this call.
std::vector<std::string> takeFolderNotes();

Dirs chooseDirs();
// Empty, or 8 hex digits that mark a copy running on its own CORVANE_DATA.
std::string SeparateCopy();
// Both exist and are the same folder (device and inode); an error when
// either cannot be looked up.
[[nodiscard]] base::Result<bool> sameDir(const std::string& a, const std::string& b);
[[nodiscard]] base::Status linkDir(const std::string& link, const std::string& target);
// True inside a test build: the folder choice then moves and links nothing.
bool underTest();
// Renames Claude Code's conversation folders named after paths under the
// old data folder to the same paths under the new one.
void carryClaudeSessions(const std::string& oldData, const std::string& newData);

namespace detail {
// "~/.local/share/corvane", unexpanded.
std::string oldDataParent();
std::string chooseDir(const std::string& variable, const std::string& parent);
std::string adoptDir(const std::string& newDir, const std::string& oldDir);
void setDirs(const Dirs& dirs);
void setUnderTest(bool on);
void addFolderNote(std::string note);
}  // namespace detail

}  // namespace tessary::core
