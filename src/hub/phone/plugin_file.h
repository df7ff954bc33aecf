// An app's plugin.json as the relay features read and rewrite it: one
// object in, two-blank indent with sorted keys and a final line feed out.
#pragma once

#include <string>

#include "base/sys/result.h"
#include "base/text/json.h"

namespace tessary::phone {

// False when the file can't be read or is not a JSON object.
bool readPluginJSON(const std::string& appDir, base::json& out);
// Replaces the file whole, mode 0644.
[[nodiscard]] base::Status writePluginJSON(const std::string& appDir, const base::json& manifest);

}  // namespace tessary::phone
