/*
 * Looks for a bus address in the environment, then for a bus socket in the runtime directory;
 * empty variables count as unset.
 */
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/session_bus.h"

namespace tessary::platform {

bool haveSessionBus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  std::error_code ec;
  return std::filesystem::exists(std::string(runtime) + "/bus", ec);
}

}  // namespace tessary::platform
