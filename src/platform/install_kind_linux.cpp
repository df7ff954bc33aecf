/*
 * Reports linux as both platform and installation kind, ignoring the path.
 */
#include "platform/install_kind.h"

namespace tessary::platform {

const char* platformName() { return "linux"; }

std::string installKind(const std::string&) { return platformName(); }

}  // namespace tessary::platform
