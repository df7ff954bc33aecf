// computer.json: the hub's one file about the person's machines and what it
// did to them (shared machines, always-allow rules, checks, production
// marks) and, for deployments and public addresses, their records. Every
// writer in every subsystem goes through updateComputer, which holds the one
// process-wide lock from its read to its write; readers that only look call
// computerRecord without the lock. Any thread may call these.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/sys/result.h"
#include "base/text/json.h"

namespace tessary::machines {

// The records of a deployment (filled and checked by the deployments part).
// Keys are written in member order; the ones marked "opt" are left out when
// empty, 0 or false.
struct svcSpec {
  std::string name, run;
};
struct deployResult {
  int64_t at = 0;
  std::string op;
  bool ok = false;
  std::string error, text;  // opt
};
struct settingSpec {
  std::string key;
  std::string label;  // opt
  std::string type;
  base::json def;                    // "default", opt (null: absent)
  std::vector<std::string> choices;  // opt
  std::string help;                  // opt
  std::optional<double> min, max;    // opt (absent: no bound)
};
struct svcAlerts {
  bool off = false;   // opt
  int64_t stale = 0;  // opt
};
struct publicSpec {
  std::string name;
  int64_t port = 0;
  std::string url;
  int64_t since = 0;
  std::string prefix;    // opt
  bool premium = false;  // opt
};
struct siteView {
  bool on = false;
  std::string name;                       // opt
  int64_t kit = 0;                        // opt
  std::string python;                     // opt
  std::vector<std::string> calls, reads;  // opt
  std::string pw_salt, pw_hash, secret;   // opt
  bool has_password = false;              // opt
};
struct svcState {
  std::string name, health;
  bool runner = false, running = false, stopped = false;
  int64_t restarts = 0;
  double age = 0;
  base::json beat;                  // opt (null: absent)
  std::string error, note, alert;  // opt
};
struct streamState {
  std::string name;
  double last = 0, age = 0;
};
struct alertState {
  bool on = false, link = false;
};
struct deployStatus {
  int64_t at = 0;
  bool reached = false;
  std::string error;  // opt
  bool dir_exists = false;
  std::vector<std::string> changed, missing, behind;  // opt
  std::optional<bool> running;                        // absent when not known
  std::vector<std::string> cron_lines;                // opt
  std::vector<svcState> services;                     // opt
  std::vector<streamState> streams;                   // opt
  std::optional<alertState> alerts;
  std::string warning;  // opt
  std::optional<svcState> public_;  // "public"
  std::string runner, runner_error;  // opt
};
struct deployRecord {
  std::string id, app;
  std::string machine;  // an SSH alias or user@host; empty: this computer
  std::string via;      // opt
  std::string dir;
  std::string from;                      // opt
  std::vector<std::string> files;        // opt
  std::map<std::string, std::string> sums;  // opt
  std::string cron, running, start, stop, log;  // opt
  int64_t port = 0;                             // opt
  std::string url, note;                        // opt
  std::vector<svcSpec> services;                // opt
  std::optional<deployResult> last;
  std::vector<settingSpec> settings;  // opt
  std::map<std::string, base::json> values;  // opt
  std::optional<svcAlerts> alerts;
  std::optional<publicSpec> public_;  // "public"
  std::optional<siteView> view;
  std::string by, kind, runner, image, copy, copy_of;  // opt
  int64_t added = 0;                                  // milliseconds
  int64_t deployed = 0;                               // milliseconds, opt
  std::optional<deployStatus> status;
};

// One cron check installed by a plan; the key is 8 lower-case hex digits.
struct checkRecord {
  std::string on;  // SSH alias; empty: this computer (left out when empty)
  std::string kind, title, script, cron;
  int64_t created = 0;  // seconds
};
struct machineRecord {
  int64_t added = 0;  // seconds
};
struct pubAccount {
  std::string email, token;
};

struct computerFile {
  std::map<std::string, checkRecord> checks;
  std::map<std::string, machineRecord> machines;
  std::map<std::string, bool> always;  // "<machine>|<task>" → true
  std::optional<std::map<std::string, deployRecord>> deployments;
  std::optional<pubAccount> account;
  std::optional<std::map<std::string, std::string>> public_keys;
  std::optional<std::map<std::string, bool>> tunnel_off;
  std::optional<std::map<std::string, bool>> production;
};

// <data folder>/computer.json
std::string computerPath();

// The record as the file holds it; never fails. A missing, unreadable or
// invalid file gives the empty record; a key of the wrong type is left
// empty and the others are read.
computerFile computerRecord();

// The file's text: compact, the keys in their fixed order, maps in key
// order, the optional maps only when not empty.
std::string encodeComputer(const computerFile& record);
computerFile decodeComputer(const base::json& object);

// One deployment record in the file's form, and back. A key of the wrong
// type is an error naming it (the file's own reader passes over such keys).
base::ordered_json deployJSON(const deployRecord& record);
// The record as a page or an agent is given it: a view-only site's view
// cut to "on", "calls" and "has_password"; its password's salt and hash and
// its cookie secret stay in the hub and on the machine.
base::ordered_json shownDeployJSON(const deployRecord& record);
[[nodiscard]] base::Result<deployRecord> deployFromJSON(const base::json& object);

// The one lock every writer holds from its read to its write. Never take
// the plans lock while holding it.
std::mutex& computerLock();

// The record for a writer: a missing file is the empty record; a file that
// is there but cannot be read or is not JSON is an error naming it, so that
// no writer replaces what it cannot read. The caller holds computerLock().
[[nodiscard]] base::Result<computerFile> readComputerForWrite();
// Replaces the file whole (mode 0600). The caller holds computerLock().
[[nodiscard]] base::Status writeComputer(const computerFile& record);

// The read-change-write: takes computerLock(), reads for writing, applies
// `change` and writes the result. An error of the read or of `change` leaves
// the file as it was.
using ComputerChange = std::function<base::Status(computerFile&)>;
[[nodiscard]] base::Status updateComputer(const ComputerChange& change);

}  // namespace tessary::machines
