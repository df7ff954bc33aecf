// The remote file session: one long-lived ssh process per machine that
// runs the Files scripts (list, read, write, tmux) as numbered requests,
// one line in and one line out, so a click costs no new connection. The
// registry and every session are safe to use from any thread; the registry
// lock may be held while a session's lock is taken, never the other way.
// Each session has a reader and an idle reaper thread of its own.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sys/result.h"

namespace tessary::machines {

// The scripts. Each runs as its own shell program with positional
// arguments; answers begin "OK" or are one "ERR <sentence>" line (exit 3).
// list, read, write and follow take root, rel and hide first.
const std::string& filesListScript();    // (root rel hide)
const std::string& filesReadScript();    // (root rel hide from n)
const std::string& filesWriteScript();   // (root rel hide expected source)
const std::string& filesTmuxScript();    // ()
const std::string& filesFollowScript();  // (root rel hide from)

// The op letter of a script that a session runs ("l", "r", "w", "t"), or
// none for a script that always runs on its own (follow).
std::optional<char> filesSessOp(const std::string& script);

// The shell program a session runs: the four scripts as functions and the
// request loop after "READY".
const std::string& filesSessScript();

// The last 4096 bytes of a stream (the ssh process's standard error).
class filesTail {
 public:
  void Write(std::string_view bytes);
  // The kept bytes, blanks trimmed.
  std::string String() const;

 private:
  mutable std::mutex mu_;
  std::string buf_;
};

// Sends one request through the machine's session (started when needed)
// and gives the script's output. At most five arguments. A request whose
// line cannot go over, or that gets no answer, within `seconds` ends the
// session with a timeout error; the next request links anew.
[[nodiscard]] base::Result<std::string> filesSessCall(const std::string& machine, int seconds, char op,
                                                      const std::vector<std::string>& args);

// The request line of number `id` (with its newline).
std::string filesRequestLine(int64_t id, char op, const std::vector<std::string>& args);

// Whether a live session of that machine is in the registry.
bool filesSessLive(const std::string& machine);
// Closes every session (tests).
void closeFilesSessionsForTest();
// The idle time after which a session ends, and how often the reaper looks
// (90 s and 10 s); the start's wait for "READY" (30 s).
void setFilesSessTimesForTest(std::chrono::milliseconds idle, std::chrono::milliseconds tick,
                              std::chrono::milliseconds startWait);

}  // namespace tessary::machines
