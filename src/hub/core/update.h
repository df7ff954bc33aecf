// Self-update: the maker's update feed, one process-wide update state (its
// own lock; the change listener is called outside it), and the install of a
// checked installer by a detached script once this process has exited. The
// feed and the installer come over https only (loopback http for tests), as
// the installer's digest comes from the feed.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/sys/clock.h"
#include "base/sys/result.h"
#include "base/text/json.h"

namespace tessary::core {

struct Package {
  std::string url, sha256;
};

struct Release {
  std::string version, date, notes, url, store;
  std::map<std::string, Package> packages;
};

struct Update {
  std::string version, notes, url;
  std::string kind;     // "apply", "manual" or "store"
  std::string package;  // the download address, or the Store link
  std::string sha256;   // not written to JSON
  std::string hint;     // for "manual"
};
base::ordered_json updateJSON(const Update& u);

struct UpdateStatus {
  std::string checked;  // "HH:MM" of the last finished check
  std::optional<Update> available;
  std::string state;  // "", "checking", "downloading", "installing", "restarting"
  int progress = 0;
  std::string error;
};
base::ordered_json updateStatusJSON(const UpdateStatus& s);

// Replaces the change listener; it runs after each change, outside the lock.
void OnUpdate(std::function<void()> listener);
UpdateStatus UpdateState();


// CORVANE_UPDATE_FEED when set, else the maker's feed.
std::string updateFeed();
[[nodiscard]] base::Result<Release> fetchRelease(std::stop_token stop);
std::optional<Update> updateFor(const Release& r, const std::string& kind, const std::string& current);
Update forInstall(const Release& r, const std::string& kind);

[[nodiscard]] base::Result<std::optional<Update>> CheckUpdate(std::stop_token stop);
// Starts the loop on its own thread and returns: a check 4 s on, then every
// 6 hours while `enabled` says yes, until `stop`.
void UpdateLoop(std::stop_token stop, std::function<bool()> enabled, base::Waiter wait = base::waitFor);
// Downloads and checks the available update's installer into the data
// folder's "updates" and starts the script that installs it after this
// process exits (and starts the program again with `restart`).
[[nodiscard]] base::Status ApplyUpdate(std::stop_token stop, bool restart);

// The running program's file, for ApplyUpdate; the wiring sets it.
void setSelfExe(std::function<std::string()> selfExe);

// The update script's log: "update.log" beside the program log's default.
std::string updateLogPath();
// The POSIX shell script; its arguments are the process id, the installer,
// the program file, "1" to restart, the log file and the install lock.
std::string updateScript();
// One install at a time across this computer's copies of the program: the
// lock an apply holds until its process ends, and its script while it
// installs.
std::string installLockPath();
// Starts the script detached: a session of its own, no standard streams.
[[nodiscard]] base::Status startUpdateScript(int pid, const std::string& installer, const std::string& program,
                                       bool restart);

namespace detail {
void resetUpdateState();
void setUpdateState(const UpdateStatus& s);
// Replaces startUpdateScript for ApplyUpdate (empty: the real one).
void setScriptStarter(std::function<base::Status(int pid, const std::string& installer,
                                           const std::string& program, bool restart)>
                          starter);
// How long the installer's download may receive nothing (0: the default).
void setDownloadStall(std::chrono::milliseconds stall);
}  // namespace detail

}  // namespace tessary::core
