// The newest log lines of the whole program in memory, for an app's
// read_log, the check after a hand edit and the desk's log view. One ring
// per process with a count of every line ever added (its sequence number),
// both guarded by its own lock; the listener runs on whichever thread logs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/text/json.h"

namespace tessary::builder {

// Past kRingMax lines the ring is cut to the newest kRingKeep.
inline constexpr size_t kRingMax = 4000;
inline constexpr size_t kRingKeep = 2000;
inline constexpr size_t kAppLogLines = 80;

// Starts the ring once for the life of the process; later calls do nothing.
// Lines logged before the first call are not in it.
void startLogRing();

// The app's recent lines, oldest first, at most kAppLogLines: its page's
// console ("<id>/<level> ..."), its Python process ("<id>/py ...") and the
// desk's lines that begin with the id ("desk: <id> ...").
std::vector<std::string> appLog(std::string_view appID);

// The newest n lines, oldest first (all when the ring holds fewer).
std::vector<std::string> logTail(size_t n);

// {"seq": the present sequence number, "ring": this process's ring id,
// "lines": the lines added after `seq` that are still in the ring}; 0 or
// less gives the whole ring. A number read from another ring (another run
// of the program) means nothing here: the reader asks from 0.
base::ordered_json logsAfter(int64_t seq);

// The shell operation's "Logs" (the newest 2000) and "LogsAfter".
void registerLogShellFns();

namespace detail {
// How many lines the ring holds now.
size_t ringSize();
}  // namespace detail

}  // namespace tessary::builder
