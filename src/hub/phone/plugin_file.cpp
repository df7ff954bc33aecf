/*
 * Reads and writes the plugin.json directly under an app's directory; a failed read leaves the
 * caller's object as it was, because parsing goes into a local first.
 */
#include "hub/phone/plugin_file.h"

#include "base/sys/files.h"

namespace tessary::phone {

bool readPluginJSON(const std::string& appDir, base::json& out) {
  base::json v;
  if (!base::readJSONFile(appDir + "/plugin.json", v) || !v.is_object()) return false;
  out = std::move(v);
  return true;
}

base::Status writePluginJSON(const std::string& appDir, const base::json& manifest) {
  return base::writeFileAtomic(appDir + "/plugin.json", base::toJSONIndent(manifest, "  ") + "\n", 0644);
}

}  // namespace tessary::phone
