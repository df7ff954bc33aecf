// What kind of installation the running program is, for its self-update:
// the platform's own name (the update feed's package entry, the
// User-Agent), and whether a store manages this copy.
#pragma once

#include <string>

namespace tessary::platform {

// "linux" here.
const char* platformName();
// "store" when a store installed the program at `exePath` (the store then
// updates it); otherwise platformName(). A Linux path is never a store's.
std::string installKind(const std::string& exePath);

}  // namespace tessary::platform
