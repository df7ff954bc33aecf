// A space's system as one read model: its apps with their deployed
// services, planned apps, the main parts of its code, the links between
// them, the machines, folders, problems ranked by urgency, recent changes,
// copies, tasks and documents. systemOf only reads what this computer keeps
// (the space record, manifests, deployment records with their last look,
// histories, the code map and CI files, Files, notes, tasks, documents): it
// contacts no machine and writes nothing. It keeps no state; any thread may
// call it, and the readers it calls take their own locks one at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/text/json.h"
#include "hub/apphost/desk.h"
#include "hub/machines/computer_file.h"
#include "hub/machines/files_conf.h"
#include "hub/spaces/flows.h"
#include "hub/spaces/glances.h"
#include "hub/spaces/space_docs.h"
#include "hub/spaces/tasks.h"

namespace tessary::services {

struct sysSvc {
  std::string name, health, alert, error;
  bool stopped = false;
};

struct sysDepl {
  std::string id, where, runner;
  std::optional<bool> reached;
  std::string error;
  std::optional<bool> running;
  std::vector<sysSvc> services;
  int64_t checked = 0, deployed = 0;
  std::optional<machines::deployResult> last;
  std::vector<std::string> behind, changed;  // "changed_there"
  bool canRun = false;
  std::string production;
  int64_t undo = 0;
  std::string copy;
};

struct sysPart {
  std::string id, kind, name, about, group, of;
  std::vector<std::string> where;
  std::string state;
  std::vector<std::string> problems;
  std::string glance;
  int64_t changed = 0;
  std::vector<sysDepl> deploys;
};

struct sysLink {
  std::string from, to, kind, label;
  int64_t n = 0;
};

struct sysMachine {
  std::string name;
  std::optional<bool> reached;
  std::vector<std::string> parts;
  std::string production;
};

struct sysCode {
  std::string machine, path;
  std::vector<std::string> kinds;
  int64_t changed = 0, files = 0, mapAt = 0;
  std::vector<std::string> repos;
  std::string host;
};

struct sysProblem {
  std::string part, what;
  int64_t since = 0;
  int rank = 0;  // orders the list, 0 most urgent; never written
};

struct sysChange {
  std::string part, what;
  int64_t at = 0;
};

struct sysCopy {
  std::string name;
  int64_t deploys = 0;
  std::vector<std::string> machines;
};

struct systemModel {
  std::string spaceID, spaceName;
  std::vector<sysPart> parts;
  std::vector<sysLink> links;
  std::vector<sysMachine> machines;
  std::optional<sysCode> code;
  std::vector<machines::filesRoot> folders;
  std::string notes;
  std::vector<sysProblem> problems;
  std::vector<sysChange> changes;
  std::vector<sysCopy> copies;
  std::vector<spaces::SpaceTask> tasks;
  int64_t doneWeek = 0;
  std::vector<spaces::SpaceDocInfo> docs;
  int64_t at = 0;
  // Not part of the model's JSON; the system route adds them.
  std::map<std::string, spaces::Glance> glances;
  std::map<std::string, int64_t> unread;
  std::vector<spaces::PairFlow> flows;
};

// The JSON forms, keys in the model's field order, empty optional ones left
// out.
base::ordered_json sysPartJSON(const sysPart& p);
base::ordered_json sysLinkJSON(const sysLink& l);
base::ordered_json sysProblemJSON(const sysProblem& p);
base::ordered_json systemJSON(const systemModel& m);

// What the model reads of subsystems that sit above this one (the code
// folder, its CI and its map), filled in at start-up. An empty hook leaves
// its section out.
struct SystemCodeProject {
  std::string machine, path;
  std::vector<std::string> kinds;
};
struct SystemCI {
  std::string repo, name, checks;
  std::vector<std::string> failed;
  bool older = false;
  int64_t at = 0;
  std::string line;  // the entry as one line; may be empty
};
struct SystemSources {
  std::function<std::optional<SystemCodeProject>(const std::string& space)> codeProject;
  std::function<std::vector<SystemCI>(const std::string& space)> lastCI;
  // The file of the space's last code map.
  std::function<std::string(const std::string& space)> codeMapLast;
};
void setSystemSources(SystemSources s);

// The model of one space; the only error is readSpace's ("no such space").
[[nodiscard]] base::Result<systemModel> systemOf(apphost::Desk& desk, const std::string& spaceID);

// The newest modification time (ms) of the plain, not hidden entries
// directly in the folder; 0 when there is none.
int64_t newestTop(const std::string& dir);
// The lines trimmed, without blank, repeated and covered ones.
std::vector<std::string> nonEmpty(const std::vector<std::string>& lines);
// The telling start of a line, compared by nonEmpty.
std::string sameStart(const std::string& line);

}  // namespace tessary::services
