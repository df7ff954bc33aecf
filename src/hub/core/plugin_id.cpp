/*
 * Tests each character against an ASCII list, so an accepted id holds no slash, dot, space or
 * capital, and returns an owned copy.
 */
#include "hub/core/plugin_id.h"

#include "base/text/format.h"

namespace tessary::core {

base::Result<std::string> pluginID(std::string_view text) {
  bool ok = !text.empty();
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) {
      ok = false;
      break;
    }
  }
  if (!ok) return base::fail(base::Error::badRequest(base::format("bad plugin id: %q", text)));
  return std::string(text);
}

}  // namespace tessary::core
