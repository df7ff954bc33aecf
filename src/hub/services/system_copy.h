// Copies of a space's system: every deployment of the space's apps gets a
// twin record, named by the copy, on the machine and in the folder the
// person maps it to. A plan is worked out afresh from the records each
// time and says what still names the original's machine, host, folder or
// port; recording it only registers the twins, nothing reaches a machine
// until each is deployed. No state of its own; the records are listed and
// registered under computer.json's lock inside the deployment store.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/apphost/desk.h"
#include "hub/services/deployments.h"

namespace tessary::services {

inline constexpr size_t kCopyBodyLimit = 100'000;

// The desk op's request; keys matched without regard to case.
struct copyReq {
  std::string space, name, from;
  std::map<std::string, std::string> machines, dirs;
  std::map<std::string, base::json> values;  // deployment id -> {setting: value}
  bool make = false;
};

struct copyCheck {
  std::string key, value, why;
};

struct copyRow {
  std::string from, from_where, from_machine, id, app, machine, dir, where;
  bool exists = false;
  std::string production, error;
  std::vector<machines::settingSpec> settings;
  std::map<std::string, base::json> values;
  std::vector<copyCheck> check;
  deployRecord twin;  // never written to JSON
};
base::ordered_json copyRowJSON(const copyRow& row);

struct copyPlanned {
  std::vector<copyRow> rows;
  std::vector<std::string> skipped;
};
[[nodiscard]] base::Result<copyPlanned> copyPlan(apphost::Desk& desk, const std::string& space,
                                                 const std::string& name, const std::string& from,
                                                 const std::map<std::string, std::string>& machines,
                                                 const std::map<std::string, std::string>& dirs,
                                                 const std::map<std::string, base::json>& values);

// What in the twin still names the original.
std::vector<copyCheck> copyChecks(const deployRecord& original, const deployRecord& twin);
// Whether `text` names the "~/" folder `needle` written out in full under a
// user's home folder.
bool homeForm(const std::string& text, const std::string& needle);

// Registers the rows' twins in order for `by` ("person" or "builder"); the
// ids recorded, also those before a failure.
struct copyMade {
  std::vector<std::string> ids;
  base::Status error;
};
copyMade copyMake(apphost::Desk& desk, const std::vector<copyRow>& rows, const std::string& by);

std::string copyText(const std::string& name, const std::vector<copyRow>& rows,
                     const std::vector<std::string>& skipped, bool recorded);

// POST /api/apps/system_copy.
base::Response systemCopyAPI(apphost::Desk& desk, const base::Request& r);
// The copy_system tool: {"ok", "text"}.
base::json copySystemRun(apphost::Desk& desk, const std::string& spaceID, const base::json& input);

}  // namespace tessary::services
