// App ids that come from outside: only well-formed ones name a folder or an
// origin. A pure function; any thread may call.
#pragma once

#include <string>
#include <string_view>

#include "base/sys/result.h"

namespace tessary::core {

// The text itself when it is not empty and holds only a-z, 0-9, "_" and "-";
// else a badRequest error "bad plugin id: %q".
[[nodiscard]] base::Result<std::string> pluginID(std::string_view text);

}  // namespace tessary::core
