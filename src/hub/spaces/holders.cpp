/*
 * Rewrites a space's record when a planned app becomes a built one, undoes that when the build's
 * app is gone, and writes the prompt text about an app's neighbours. claimHolder replaces the
 * canvas key "h:<holderID>" by the app id inside one updateSpace call and returns the earlier
 * record. giveHolderBack reads that copy only for the holder and its index; its edits run the
 * other way on the record as stored now. spacesHolding turns group listings into "space:<id>"
 * keys, from which spaceNeighbours takes the ids back to read each space. Deployments come from a
 * slot setHolderNeighbours fills.
 */
#include "hub/spaces/holders.h"

#include <algorithm>
#include <map>

#include "base/sys/hook_slot.h"
#include "base/text/encoding.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "hub/apphost/app.h"
#include "hub/spaces/space_store.h"

namespace tessary::spaces {
namespace {

using base::json;

base::HookSlot<HolderNeighbours>& holderNeighbours() {
  static base::HookSlot<HolderNeighbours> slot;
  return slot;
}

// Takes the blanks off the stored side only: holderID is compared as the caller gave it. A missing
// gid or gname reads as "", which counts as not given.
std::string trimmed(const json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key)) return "";
  return std::string(base::trimSpace(asText(obj[key])));
}

constexpr const char* kBesideIntro =
    "\n\n# The apps beside this one\n\nThe other apps in this app's space(s). You can read and change the "
    "person's own ones with your tools (app: <id>), see what their builders did (read_build_chat), and "
    "read their streams; a version of each is kept before your first change. Keep what connects them "
    "(ids, stream names, settings, data shapes) consistent across them.";

// Starts with a blank because it is appended to the app's line. With no machine, dir "/srv/x" and
// services "a" and "b" it gives " [on this computer:/srv/x: services a, b]".
std::string deployText(const DeployLine& d) {
  std::string out = " [on " + (d.machine.empty() ? std::string("this computer") : d.machine);
  if (!d.via.empty()) out += " (via " + d.via + ")";
  out += ":" + d.dir;
  if (!d.services.empty()) out += ": services " + base::join(d.services, ", ");
  return out + "]";
}

}  // namespace

void setHolderNeighbours(HolderNeighbours n) { holderNeighbours().set(std::move(n)); }

base::Result<json> claimHolder(const std::string& spaceID, const std::string& holderID,
                               const std::string& appID) {
  json before;
  auto st = updateSpace(spaceID, [&](json& record) -> base::Status {
    // A copy by value: the caller may write it back whatever comes later.
    before = record;
    if (!record.contains("canvas") || !record["canvas"].is_object()) {
      return base::fail(base::Error::notFound("no such holder"));
    }
    json& drawing = record["canvas"];
    json holder, kept = json::array();
    bool found = false;
    for (const auto& h : asList(drawing.value("holders", json()))) {
      if (!found && h.is_object() && trimmed(h, "id") == holderID) {
        holder = h;
        found = true;
      } else {
        kept.push_back(h);
      }
    }
    if (!found) return base::fail(base::Error::notFound("no such holder"));

    json groups = asList(record.value("groups", json()));
    if (groups.empty()) groups.push_back(json{{"id", "g" + base::randHex(4)}, {"name", ""}, {"ids", json::array()}});
    size_t target = 0;
    bool chosen = false;
    // The group id is tried before the group name. With groups g1 "Work" and g2 "Home", a holder
    // with gid "g9" and gname "Home" finds no id, then the name at index 1; without a match in
    // either loop target stays 0.
    if (std::string gid = trimmed(holder, "gid"); !gid.empty()) {
      for (size_t i = 0; i < groups.size() && !chosen; ++i) {
        if (groups[i].is_object() && groups[i].contains("id") && asText(groups[i]["id"]) == gid) {
          target = i;
          chosen = true;
        }
      }
    }
    if (std::string gname = trimmed(holder, "gname"); !chosen && !gname.empty()) {
      for (size_t i = 0; i < groups.size() && !chosen; ++i) {
        if (groups[i].is_object() && groups[i].contains("name") && asText(groups[i]["name"]) == gname) {
          target = i;
          chosen = true;
        }
      }
    }
    // The app leaves each group, the target too, so the push below lists it exactly once. This
    // also gives a group without ids the empty list that the push needs.
    for (auto& g : groups) {
      if (!g.is_object()) continue;
      json ids = json::array();
      for (const auto& id : asList(g.value("ids", json()))) {
        if (asText(id) != appID) ids.push_back(id);
      }
      g["ids"] = std::move(ids);
    }
    if (!groups[target].is_object()) groups[target] = json{{"ids", json::array()}};
    groups[target]["ids"].push_back(appID);
    record["groups"] = std::move(groups);

    // On the canvas a planned app goes by "h:" and its id, a built one by the bare app id. For
    // holder "7" and app "notes", pos {"h:7": P} becomes {"notes": P}, replacing a place the app
    // had before.
    std::string key = "h:" + holderID;
    if (drawing.contains("pos") && drawing["pos"].is_object() && drawing["pos"].contains(key)) {
      drawing["pos"][appID] = drawing["pos"][key];
      drawing["pos"].erase(key);
    }
    if (drawing.contains("links") && drawing["links"].is_array()) {
      for (auto& l : drawing["links"]) {
        if (!l.is_object()) continue;
        for (const char* end : {"from", "to"}) {
          if (l.contains(end) && asText(l[end]) == key) l[end] = appID;
        }
      }
    }
    drawing["holders"] = std::move(kept);
    if (record.contains("hidden") && record["hidden"].is_array()) {
      json hidden = json::array();
      for (const auto& id : record["hidden"]) {
        if (asText(id) != appID) hidden.push_back(id);
      }
      record["hidden"] = std::move(hidden);
    }
    return {};
  });
  if (!st) return base::fail(st.error());
  return before;
}

base::Status giveHolderBack(const std::string& spaceID, const json& before, const std::string& holderID,
                            const std::string& appID) {
  // The holder and its index among the holders, as the claim found them.
  json holder;
  // Counts every entry, also those that are no objects, so it can serve as an index into the list:
  // for holders a, b, h it is 2 for h.
  size_t at = 0;
  if (before.is_object() && before.contains("canvas") && before["canvas"].is_object()) {
    size_t i = 0;
    for (const auto& h : asList(before["canvas"].value("holders", json()))) {
      if (holder.is_null() && h.is_object() && trimmed(h, "id") == holderID) {
        holder = h;
        at = i;
      }
      ++i;
    }
  }
  if (holder.is_null()) return base::fail(base::format("the space as it was had no holder %s", holderID));
  // Read and written under the store's lock: nothing stored meanwhile is lost.
  return updateSpace(spaceID, [&](json& record) -> base::Status {
    // "mine" reads as made up when not stored: it was deleted meanwhile.
    if (spaceID == "mine") {
      json stored = listSpaces();
      if (std::none_of(stored.begin(), stored.end(), [](const json& s) { return s.is_object() && s.value("id", json()) == "mine"; })) {
        return base::fail(base::Error::notFound("no such space"));
      }
    }
    std::string key = "h:" + holderID;
    // The holder joins no group here: its own gid and gname, if set, still tell a later claim
    // where to put the app.
    if (record.contains("groups") && record["groups"].is_array()) {
      for (auto& g : record["groups"]) {
        if (!g.is_object() || !g.contains("ids") || !g["ids"].is_array()) continue;
        json ids = json::array();
        for (const auto& id : g["ids"]) {
          if (asText(id) != appID) ids.push_back(id);
        }
        g["ids"] = std::move(ids);
      }
    }
    if (!record.contains("canvas") || !record["canvas"].is_object()) record["canvas"] = json::object();
    json& drawing = record["canvas"];
    if (drawing.contains("pos") && drawing["pos"].is_object() && drawing["pos"].contains(appID)) {
      // A place already stored under the holder's key wins over the app's; the app's entry goes in
      // both cases, so no place is left for an app that is gone.
      if (!drawing["pos"].contains(key)) drawing["pos"][key] = drawing["pos"][appID];
      drawing["pos"].erase(appID);
    }
    if (drawing.contains("links") && drawing["links"].is_array()) {
      for (auto& l : drawing["links"]) {
        if (!l.is_object()) continue;
        for (const char* end : {"from", "to"}) {
          if (l.contains(end) && asText(l[end]) == appID) l[end] = key;
        }
      }
    }
    json holders = asList(drawing.value("holders", json()));
    // A holder with this id may be back already, so a second call does not add it twice.
    bool there = std::any_of(holders.begin(), holders.end(),
                             [&](const json& h) { return h.is_object() && trimmed(h, "id") == holderID; });
    // The list may have shrunk since the claim, and inserting past its end is undefined: with at 2
    // and one holder left, min gives 1, the end.
    if (!there) holders.insert(holders.begin() + static_cast<std::ptrdiff_t>(std::min(at, holders.size())), holder);
    drawing["holders"] = std::move(holders);
    return {};
  });
}

std::vector<std::string> spacesHolding(const std::string& appID) {
  std::vector<std::string> keys;
  for (const auto& s : listSpaces()) {
    if (!s.is_object() || !s.contains("id")) continue;
    std::string id = asText(s["id"]);
    if (!validSpaceID(id)) continue;
    for (const auto& g : asList(s.value("groups", json()))) {
      if (!g.is_object()) continue;
      for (const auto& a : asList(g.value("ids", json()))) {
        if (asText(a) == appID) keys.push_back("space:" + id);
      }
    }
  }
  return keys;
}

std::string spaceNeighbours(apphost::Desk& desk, const std::string& appID) {
  auto keys = spacesHolding(appID);
  // The folder space an app lives in counts even when none of its groups list the app, and goes
  // first: keys {"space:a"} with folder "b" become {"space:b", "space:a"}. A key already there
  // keeps its place.
  if (auto self = apphost::app(desk.dirs(), appID, apphost::AppFacts::inUse); self && !self->folder.empty()) {
    std::string key = "space:" + self->folder;
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.insert(keys.begin(), key);
  }
  if (keys.empty()) return "";
  std::map<std::string, std::vector<DeployLine>> deploys;
  if (const auto& n = holderNeighbours().get(); n.listDeployments) {
    // Gathered by app id once for all the spaces below. d.app is read as the map key before
    // push_back moves d, since std::move by itself moves nothing.
    for (auto& d : n.listDeployments()) deploys[d.app].push_back(std::move(d));
  }
  std::string out;
  for (const auto& key : keys) {
    std::string id = key.substr(6);
    // spacesHolding checked its ids, but the key made from self->folder comes here unchecked.
    if (!validSpaceID(id)) continue;
    auto space = readSpace(id);
    if (!space) continue;
    out += base::format("\n\n## The space %q (id %s)\n", spaceName(*space), id);
    for (const auto& g : asList(space->value("groups", json()))) {
      if (!g.is_object()) continue;
      for (const auto& raw : asList(g.value("ids", json()))) {
        std::string other = asText(raw);
        if (other == appID) continue;
        auto a = apphost::app(desk.dirs(), other, apphost::AppFacts::inUse);
        if (!a) continue;
        out += base::format("- %s (%s)", a->id, a->name);
        if (auto about = base::trimSpace(a->description); !about.empty()) {
          out += ": " + base::utf8::headBytes(about, 200);
        }
        if (!a->reads.empty()) out += " [reads " + base::join(a->reads, ", ") + "]";
        if (!a->own) out += " [from outside: read-only]";
        if (auto d = deploys.find(a->id); d != deploys.end()) {
          for (const auto& line : d->second) out += deployText(line);
        }
        out += "\n";
      }
    }
    const json* drawing = space->contains("canvas") ? &(*space)["canvas"] : nullptr;
    for (const auto& h : drawing && drawing->is_object() ? asList(drawing->value("holders", json())) : json::array()) {
      std::string name = h.is_object() && h.contains("name") ? asText(h["name"]) : "";
      std::string purpose = h.is_object() && h.contains("purpose") ? asText(h["purpose"]) : "";
      out += base::format("- not built yet: %s: %s\n", name, base::utf8::headBytes(purpose, 160));
    }
  }
  // Empty only when no key led to a space that could be read: a readable space adds its heading
  // even without other apps or holders in it.
  if (out.empty()) return "";
  return kBesideIntro + out;
}

}  // namespace tessary::spaces
