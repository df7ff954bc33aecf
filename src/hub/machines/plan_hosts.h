// The machines a plan reaches: a machine met for the first time is shown
// with its scanned host keys and trusted only when the person allows the
// plan. Also the care warnings of shell commands, the checks plans set up
// and the text that tells an agent which machines it may name. Any thread
// may call these; none holds a lock.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <stop_token>
#include <string_view>
#include <string>
#include <vector>

#include "base/sys/result.h"
#include "base/text/json.h"

namespace tessary::machines {

struct planHost {
  std::string alias;
  // The host name ssh resolves the alias to, "[<host>]:<port>" off port 22.
  std::string address;
  std::vector<std::string> fingerprints;  // "SHA256:... ED25519"
  std::string lines;                      // the key lines as ssh-keyscan printed them
  std::string knownFile;                  // where trust() appends them
  bool trusted = false;                   // appended already (an allow that failed later)
};

// {"alias","address","fingerprints"}
base::ordered_json hostJSON(const planHost& h);

// None when the machine's key is already in its known-hosts file; else the
// scanned keys. `stop` bounds the whole look-up (the scan has 15 s of its
// own).
[[nodiscard]] base::Result<std::optional<planHost>> newHost(std::stop_token stop,
                                                           const std::string& alias);

// Appends the scanned lines to the known-hosts file (made 0600 in a 0700
// folder when missing).
[[nodiscard]] base::Status trust(const planHost& host);

// The care words of every pattern the command matches, in table order.
std::vector<std::string> careFlags(const std::string& command);

// The checks of computer.json, oldest first: {"id","on","kind","title","created"}.
std::vector<base::ordered_json> checkList();

// "Machines a plan may use ("on"): this computer, ..." with the checks.
std::string machinesText();

// This computer's host name as a machine name (before the first ".", odd
// characters as "-"), or `fallback` when it is not one.
std::string hostnameOr(const std::string& fallback);

struct ProgramOutput {
  std::string out;
  int code = -1;
};
// One program's standard output (its error stream dropped); a time-out or
// a stop is an error, any exit status an answer.
[[nodiscard]] base::Result<ProgramOutput> runForOutput(
    std::stop_token stop, std::vector<std::string> argv, std::string input = "",
    std::chrono::nanoseconds limit = std::chrono::nanoseconds(0));

// The text cut at any of the separators, empty pieces dropped.
std::vector<std::string> cutAt(std::string_view text, std::string_view separators);
// The text cut at white space, empty fields dropped.
std::vector<std::string> hostFields(std::string_view line);

}  // namespace tessary::machines
