// Phone-shared data: copies of the paired phone's apps' saved data, kept one
// folder per app id under "shared-data" in the data folder, that stand in for
// apps not installed here so this computer's apps can read them. No lock:
// each file is replaced whole, and the newest copy wins. Any thread may call.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/apphost/app.h"

namespace tessary::apphost {

inline constexpr size_t kSharedAppsAtOnce = 60;
inline constexpr size_t kSharedAppLimit = 2'097'152;

// "<data folder>/shared-data".
std::string sharedDataDir();

// Stores the phone's copies, `apps` being app id -> {name, icon, at, kv}.
// Gives how many were stored; a copy older than the stored one, or too large,
// is left out. Errors of the request as a whole store nothing; an error at one
// app stops there, the apps before it (in byte order) stored.
[[nodiscard]] base::Result<int> SharedPut(const std::string& device, const base::json& apps);

// The stored copy of `id` as an app (source shared, no page, no permissions),
// or nothing.
std::optional<App> sharedApp(std::string_view id);

}  // namespace tessary::apphost
