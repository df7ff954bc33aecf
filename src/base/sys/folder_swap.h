// Putting a freshly written folder in the place of an installed one while
// keeping the installed one's `data` folder: the old folder goes aside as
// "<dir>.old", its data moves into the new one, the new one moves in, and
// the old one is removed last. Whatever stops the program on the way, the
// data lies in one of the folders and recoverSwap puts things right. The
// caller serialises swaps of one folder.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/sys/result.h"

namespace tessary::base {

// Whether anything is at `path`, a link counting as itself; whether it is a
// folder and no link; and its removal with all it holds (errors ignored).
bool somethingAt(const std::string& path);
bool realFolder(const std::string& path);
void removeTree(const std::string& path);

// Which `data` folder the placed folder holds: the installed one's (an
// install keeps what the app wrote) or the new folder's own (a restore lays
// down the data too).
enum class SwapData { installed, fresh };

struct SwapOptions {
  // The prefix of the log lines of a recovery ("Desk apps").
  std::string who;
  SwapData data = SwapData::installed;
  // The renames, so tests can make one fail; empty: the system's.
  std::function<Status(const std::string& from, const std::string& to)> rename;
  // Called at each step ("aside", "data", "placed"); true stops the swap
  // there as a crash would, leaving what lies on disk.
  std::function<bool(std::string_view step)> stopAt;
};

// Moves `fresh` to `dir`. On a failed move the installed folder is put back
// as it was, with its data, `fresh` is removed and the error given. With
// SwapData::fresh the old folder goes whole, its data with it.
[[nodiscard]] Status swapFolder(const std::string& dir, const std::string& fresh,
                                const SwapOptions& options);
// Puts back a folder an interrupted swap left aside, with its data; the new
// folder that had not taken its place yet goes.
void recoverSwap(const std::string& dir, std::string_view who);
// Whose folder the swaps lie in: the program's own, or the person's, where
// a folder of theirs may be named "<name>.old" too. There only a swap whose
// new folder still lies beside (stopped between its renames) is settled.
enum class SwapRoot { program, person };
// recoverSwap for every folder of `parent` and every folder's `data` folder
// (a swap of the data alone): what a program killed mid-swap left, settled
// as it starts; in the program's own root a "<name>.new" that no swap took
// up is removed too. The caller holds what serialises those swaps.
void recoverSwapsIn(const std::string& parent, std::string_view who, SwapRoot root);

}  // namespace tessary::base
