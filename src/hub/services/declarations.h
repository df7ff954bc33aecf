// What a deployment record declares: its services (what the runner keeps
// running), its settings (what the person may change without a code
// change) and the checks on both, with the check of one setting value that
// the settings form uses too. Pure; any thread may call.
#pragma once

#include <vector>

#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/machines/computer_file.h"

namespace tessary::services {

using machines::settingSpec;
using machines::svcAlerts;
using machines::svcSpec;

inline constexpr size_t kMaxServices = 12;
inline constexpr size_t kMaxRunBytes = 500;
inline constexpr size_t kMaxSettings = 30;
inline constexpr size_t kMaxChoices = 30;
inline constexpr size_t kMaxTextValue = 2000;
// The heartbeat age after which the watch alerts, while none is set.
inline constexpr int64_t kDefaultStale = 60;

// Trims every name and run line in place; the first failure is the error.
[[nodiscard]] base::Status checkServices(std::vector<svcSpec>& services);
// Trims keys, labels and help in place and puts every default in its
// checked form; the first failure is the error.
[[nodiscard]] base::Status checkSettings(std::vector<settingSpec>& settings);
// The value in its stored form (a double, a bool or a text), or a short
// request to the person.
[[nodiscard]] base::Result<base::json> settingValue(const base::json& value, const settingSpec& setting);

}  // namespace tessary::services
