// The command runner: one shell command for an agent or a feature, on this
// computer, in a WSL distribution or on an ssh host, bounded by a time-out,
// its output capped, answered as an agent tool result {"ok", "text"}. Each
// call owns its process; any number may run at once, on any thread.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/core/targets.h"

namespace tessary::core {

// Reads "command", "on", "cwd", "timeout", "stdin" and "full" of the tool
// input. Never fails otherwise: every problem is an "ok": false answer whose
// text says what went wrong. `label` names the caller in the log line.
// `cancel` ends the command when it stops, and its time-out (when set)
// caps the command's own.
base::json runCommand(const base::json& input, std::string_view label, const Cancel& cancel = {});

// Held by every save of a file on `machine` ("" this computer, "wsl:<distro>",
// an ssh alias) from the read that finds the file as it was opened through
// the write, so two saves from one reading cannot both land. Per machine,
// not per file: the Files folders and the code pages' folders name one file
// in more ways than one (from home or written out, through a link).
// Two aliases that ssh resolves to one user, host and port share the
// guard. Takes the guard's lock; runs ssh -G before it, so never call it
// with the lock held.
[[nodiscard]] std::unique_lock<std::mutex> holdMachineSaves(const std::string& machine);
// The machine as ssh reaches it: "ssh <user>@<host>:<port>" from ssh -G,
// the host in lower case; `machine` itself for "", "wsl:<distro>" and a
// name ssh cannot resolve.
std::string machineIdentity(const std::string& machine);

// What ssh makes of a name after its configuration files ("ssh -G"):
// each setting's first word under its key, in lower case as ssh gives it;
// the first line of a setting given twice. Fails ("ssh -G <name>: ...")
// when ssh refuses the name or does not answer within `limit` (none: 10 s,
// as a Match exec line runs a command).
[[nodiscard]] base::Result<std::map<std::string, std::string>> sshSettings(
    std::stop_token stop, const std::string& name, std::chrono::nanoseconds limit = {});

// An ssh config name or user@host: a letter, digit or "_" first, then
// letters, digits, ".", "_", "@" and "-". It cannot begin with "-", so ssh
// never reads it as an option.
bool isSSHHost(std::string_view host);

// The trimmed "on" value; "" for "this computer", "local" and "localhost".
std::string normOn(const base::json& input);
// A text field of a tool input; anything else (absent, not a string) is "".
std::string stringField(const base::json& input, const char* key);

// The program and its arguments that run `command` in the WSL distribution
// named by `on` ("wsl:<distro>").
[[nodiscard]] base::Result<std::vector<std::string>> wslCommand(std::string_view on,
                                                          const std::string& command);

namespace detail {
// 120 s unless "timeout" is a number above 0; at most 900 s.
std::chrono::nanoseconds commandTimeout(const base::json& input);
// The run time of the exit line: rounded to 100 ms, as a duration ("1.5s").
std::string runTimeText(std::chrono::nanoseconds run);
}  // namespace detail

}  // namespace tessary::core
