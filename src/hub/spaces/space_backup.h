// The spaces in the one-file backup of all apps: what a backup keeps of
// "desk:spaces", and adding a backup's spaces back on restore. The backup
// file and its restore belong to the backups; these two are all they call.
// Both take the spaces lock; any thread may call them.
#pragma once

#include <string>
#include <string_view>

namespace tessary::spaces {

inline constexpr size_t kBackupSpaceIDMax = 80;

// The spaces value {v, current, spaces} as JSON text: built-in groups
// without a name get their names, `undo` goes, folder spaces stay out (they
// live in their project folders). Empty when there is no space to keep or
// anything fails.
std::string spacesForBackup();

// Appends each backup space whose id (1 to 80 bytes) is not here yet, in
// order, starting from the home space "mine" when there are none; the
// number added (0 when nothing was, or the write failed; then `notKept`,
// when given, gets why). A record comes without `folder`, `folder_state`
// and `undo`: a backup never holds them.
int takeSpaces(std::string_view text, std::string* notKept = nullptr);

}  // namespace tessary::spaces
