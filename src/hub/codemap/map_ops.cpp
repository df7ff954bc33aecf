#include "hub/codemap/map_ops.h"

#include "base/sys/log.h"
#include "hub/builder/router.h"
#include "hub/codemap/components.h"
#include "hub/codemap/map_settings.h"
#include "hub/codemap/read_map.h"

namespace tessary::codemap {
namespace {

using base::json;
using base::ordered_json;

std::string textKey(const json& body, std::string_view key) {
  const json* v = builder::bodyKey(body, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

ordered_json answer(CodeMap& m, const code::CodeProject& p) {
  ordered_json o = ordered_json::object();
  o["map"] = codeMapJSON(m);
  o["machine"] = p.machine;
  o["path"] = p.path;
  return o;
}

base::Result<ordered_json> readAndKeep(apphost::Desk& desk, const std::string& space,
                                       const code::CodeProject& p) {
  auto m = readMap(p, "code " + space, readCodeMapSettings(space));
  if (!m) return std::unexpected(m.error());
  decorateCodeMap(desk, space, *m, p);
  ordered_json out = answer(*m, p);
  keepCodeMap(space, p, out["map"]);
  return out;
}

}  // namespace

base::Result<ordered_json> mapOp(apphost::Desk& desk, const std::string& op, const std::string& space,
                                 const code::CodeProject& p, const json& body) {
  if (op == "map") return readAndKeep(desk, space, p);
  if (op == "map_as") {
    std::string folder = textKey(body, "folder");
    std::string as = textKey(body, "as");
    // Further repositories are not kept in this build: "@<id>/..." names
    // none of them.
    if (folder.starts_with("@")) {
      std::string id = folder.substr(1, folder.find('/') - 1);
      return base::fail("no such repository in this space: " + id);
    }
    auto s = codeMapAs(folder, as, readCodeMapSettings(space));
    if (!s) return std::unexpected(s.error());
    if (auto st = saveCodeMapSettings(space, *s); !st) return std::unexpected(st.error());
    base::Logf("desk: the code map of space %s: %s is now %s", space, folder, as.empty() ? "as found" : as);
    return readAndKeep(desk, space, p);
  }
  auto kept = readKeptMap(space);
  if (!kept || kept->machine != p.machine || kept->path != p.path) return base::fail("not read yet");
  CodeMap m = codeMapFrom(kept->map);
  decorateCodeMap(desk, space, m, p);
  ordered_json out = answer(m, p);
  out["at"] = kept->at;
  out["cached"] = true;
  return out;
}

}  // namespace tessary::codemap
