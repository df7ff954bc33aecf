/*
 * Answers the desk's code-map requests. A fresh read runs readSpaceMap, decorates the result,
 * wraps it with the project's machine and path, and keeps the map so that a later request can be
 * answered from the file. Reshaping saves the setting first and then takes the same route, so its
 * answer already shows the change. An op other than "map" and "map_as" falls through to the kept
 * map.
 */
#include "hub/codemap/map_ops.h"

#include "base/sys/log.h"
#include "hub/builder/router.h"
#include "hub/code/code_repos.h"
#include "hub/codemap/components.h"
#include "hub/codemap/map_settings.h"
#include "hub/codemap/read_map.h"
#include "hub/codemap/space_map.h"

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
                                       const code::CodeProject& first, const code::CodeProject& p) {
  // Numbered before readSpaceMap, so that a slow reading cannot replace the map of one that began
  // after it.
  const MapReading reading = startMapReading();
  auto m = readSpaceMap(space, "code " + space, first);
  if (!m) return std::unexpected(m.error());
  decorateCodeMap(desk, space, *m, first);
  ordered_json out = answer(*m, p);
  keepCodeMap(space, p, out["map"], reading);
  return out;
}

}  // namespace

base::Result<ordered_json> mapOp(apphost::Desk& desk, const std::string& op, const std::string& space,
                                 const code::CodeProject& first, const code::CodeProject& p, const json& body) {
  if (op == "map") return readAndKeep(desk, space, first, p);
  if (op == "map_as") {
    std::string folder = textKey(body, "folder");
    std::string as = textKey(body, "as");
    auto [inside, repo] = TRY(code::repoOf(space, folder, first));
    // The entry goes to the settings of the repository that holds the folder, under the folder's
    // path inside it.
    TRY(changeRepoSettings(space, repo.id, [&](CodeMapSettings s) { return codeMapAs(inside, as, std::move(s)); }));
    base::Logf("desk: the code map of space %s: %s is now %s", space, folder, as.empty() ? "as found" : as);
    return readAndKeep(desk, space, first, p);
  }
  auto kept = readKeptMap(space);
  // A kept map belongs to one machine and path; once the project points elsewhere it is refused
  // until a new read.
  if (!kept || kept->machine != p.machine || kept->path != p.path) return base::fail("not read yet");
  CodeMap m = codeMapFrom(kept->map);
  decorateCodeMap(desk, space, m, p);
  ordered_json out = answer(m, p);
  out["at"] = kept->at;
  out["cached"] = true;
  return out;
}

}  // namespace tessary::codemap
