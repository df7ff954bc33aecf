/*
 * Turns the desk's apps and a space record into plain text that an AI can read. spaceApps flattens
 * the installed apps into a map by id, and listAppsText joins that map with the space's groups;
 * spaceText gives the record's canvas, groups and name as JSON. The record is untyped, so its
 * shape is checked before members are read.
 */
#include "hub/spaces/space_text.h"

#include <set>

#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/apphost/app.h"
#include "hub/spaces/space_store.h"

namespace tessary::spaces {

using base::json;

std::map<std::string, SpaceApp> spaceApps(apphost::Desk& desk) {
  std::map<std::string, SpaceApp> out;
  for (const auto& a : apphost::apps(desk.dirs())) {
    out[a.id] = SpaceApp{a.id, a.name, a.icon, a.description, a.runs, a.reads};
  }
  return out;
}

std::string listAppsText(apphost::Desk& desk, const json& space) {
  return listAppsText(spaceApps(desk), space);
}

std::string listAppsText(const std::map<std::string, SpaceApp>& apps, const json& space) {
  std::map<std::string, std::string> groupOf;
  std::set<std::string> held;
  for (const auto& g : asList(space.is_object() ? space.value("groups", json()) : json())) {
    if (!g.is_object()) continue;
    // A built-in group stored without a name shows its id.
    std::string name = g.contains("name") ? asText(g["name"]) : asText(g.value("id", json("")));
    for (const auto& id : asList(g.value("ids", json()))) {
      // An id listed in two groups shows the later one, since each assignment overwrites the one
      // before.
      groupOf[asText(id)] = name;
      held.insert(asText(id));
    }
  }
  std::string out;
  for (const auto& [id, a] : apps) {
    out += base::format("%s  %s %s: %s", a.ID, a.Icon, a.Name, a.About);
    if (!a.Runs.empty()) out += base::format(" [runs: %s]", base::join(a.Runs, ", "));
    if (!a.Reads.empty()) out += base::format(" [reads the data of: %s]", base::join(a.Reads, ", "));
    if (auto g = groupOf.find(id); g != groupOf.end()) {
      out += base::format(" — in this space, group %q", g->second);
    } else {
      out += " — not in this space";
    }
    out += "\n";
  }
  // held is a set, so an id in several groups gets one line here, and the lines come in id order.
  for (const auto& id : held) {
    if (!apps.contains(id)) out += base::format("%s  (in this space, on the person's phone only)\n", id);
  }
  return out;
}

std::string spaceText(const json& space) {
  json out = json::object();
  // A missing member is written as null, so all three keys appear whatever the record holds.
  out["canvas"] = space.is_object() && space.contains("canvas") ? space["canvas"] : json();
  out["groups"] = space.is_object() && space.contains("groups") ? space["groups"] : json();
  out["name"] = spaceName(space);
  return base::toJSONIndent(out, " ");
}

}  // namespace tessary::spaces
