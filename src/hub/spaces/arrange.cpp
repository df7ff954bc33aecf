/*
 * Turns a wanted arrangement of a space, given as JSON, into changes of its stored record: groups,
 * frames, holders, places, arrows and notes. Both applySpace forms run arrange inside updateSpace,
 * while arrangeRecord runs it on a record the caller holds. arrange works on copies and writes to
 * the record only after the last check, so an error leaves the record as it was. Groups are read
 * first, since holders, positions and arrows refer to them. Whether the drawing was arranged by
 * hand decides if given coordinates count or only the colours do.
 */
#include "hub/spaces/arrange.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include <re2/re2.h>

#include "base/text/encoding.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "hub/spaces/space_store.h"

namespace tessary::spaces {
namespace {

using base::json;
using detail::Keys;

constexpr double kCoordLimit = 20000;
// The error messages spell these limits out in words, so a changed limit needs its message changed
// too.
constexpr size_t kNameRunes = 60;
constexpr size_t kPurposeRunes = 200;
constexpr size_t kBriefRunes = 4000;
constexpr size_t kLabelRunes = 80;
constexpr size_t kNoteRunes = 1000;
constexpr size_t kIconRunes = 8;
constexpr double kNoteMinW = 80, kNoteMaxW = 800;

// A text value trimmed; any other type counts as empty.
std::string textOf(const json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return std::string(base::trimSpace(it->get<std::string>()));
}

size_t runes(const std::string& s) { return base::utf8::runeCount(s); }

bool inRange(const json& v) {
  return v.is_number() && v.get<double>() >= -kCoordLimit && v.get<double>() <= kCoordLimit;
}

// Reads without adding the key, as operator[] on a mutable object would. The result refers into
// obj or to the shared null, so obj must outlive it.
const json& member(const json& obj, const char* key) {
  static const json none;
  if (!obj.is_object()) return none;
  auto it = obj.find(key);
  return it == obj.end() ? none : *it;
}

json objectOr(const json& v) { return v.is_object() ? v : json::object(); }

std::string newGroupID(const std::set<std::string>& taken) {
  for (;;) {
    std::string id = "g" + base::randHex(4);
    if (!taken.contains(id)) return id;
  }
}

// The whole arrangement over the record as read under the store's lock.
base::Result<std::string> arrange(const std::map<std::string, SpaceApp>& apps, json& record,
                                  const json& input) {
  // 2. What the space shows now.
  std::set<std::string> shown, currentIDs;
  std::map<std::string, std::string> oldAppGroup;
  for (const auto& g : asList(member(record, "groups"))) {
    if (!g.is_object()) continue;
    std::string gid = asText(member(g, "id"));
    currentIDs.insert(gid);
    for (const auto& id : asList(member(g, "ids"))) {
      shown.insert(asText(id));
      oldAppGroup[asText(id)] = gid;
    }
  }
  // 3.
  const json& groupsIn = member(input, "groups");
  // applyHolders reads the first group without asking, so an empty list must not get past here.
  if (!groupsIn.is_array() || groupsIn.empty() || groupsIn.size() > kMaxGroups) {
    return base::fail(base::Error::badRequest("groups: 1 to 30"));
  }
  // 4.
  json drawing = objectOr(member(record, "canvas"));
  json places = objectOr(member(drawing, "pos"));
  const json storedFrames = asList(member(drawing, "frames"));

  // 5.
  json newGroups = json::array();
  Keys groupKeys, groupNames;
  std::map<std::string, std::string> appGroup;
  std::vector<json> frameEntries;  // as given, before the mode decides
  // taken starts with the space's present ids, so a new group cannot get the id of one that is
  // being dropped.
  std::set<std::string> usedIDs, taken = currentIDs;
  static const RE2 colorRe("^#[0-9a-fA-F]{3}([0-9a-fA-F]{3})?$");
  int n = 0;
  for (const auto& g : groupsIn) {
    ++n;
    if (!g.is_object()) return base::fail(base::errorf("group %d is not an object", n));
    std::string name = textOf(g, "name");
    if (runes(name) > kNameRunes) return base::fail(base::errorf("group %d: a name of at most 60 characters", n));
    std::string gid = textOf(g, "id");
    // A current id named twice keeps it for its first group only: the page
    // shows one group per id.
    if (!currentIDs.contains(gid) || usedIDs.contains(gid)) gid = newGroupID(taken);
    usedIDs.insert(gid);
    taken.insert(gid);
    json ids = json::array();
    for (const auto& raw : asList(member(g, "ids"))) {
      std::string id = asText(raw);
      // An app the space already shows may stay even when it is not among the apps here; otherwise
      // step 7 would demand an id that this check refuses.
      if (!apps.contains(id) && !shown.contains(id)) {
        return base::fail(base::errorf("group %q: no app %q on this computer (list_apps)", name, id));
      }
      if (appGroup.contains(id)) return base::fail(base::errorf("app %q is in two groups", id));
      appGroup[id] = gid;
      ids.push_back(id);
    }
    newGroups.push_back(json{{"id", gid}, {"name", name}, {"ids", std::move(ids)}});
    // A group can be referred to by id or by name from here on; of two groups with the same name,
    // the later one answers to it.
    groupKeys[gid] = gid;
    if (!name.empty()) groupKeys[name] = gid;
    groupNames[gid] = name;
    std::string color = textOf(g, "color");
    if (!color.empty() && !RE2::FullMatch(color, colorRe)) {
      return base::fail(base::errorf("group %q: color is #rgb or #rrggbb", name));
    }
    const json& frame = member(g, "frame");
    if (frame.is_object()) {
      json entry{{"gid", gid}, {"name", name}};
      for (const char* k : {"x", "y", "w", "h"}) {
        if (!inRange(member(frame, k))) {
          return base::fail(base::errorf("group %q: frame %s is a number within ±20000", name, k));
        }
        entry[k] = frame[k];
      }
      if (!color.empty()) entry["color"] = color;
      frameEntries.push_back(std::move(entry));
    } else if (!color.empty()) {
      // An entry without x marks a group that gave a colour only; step 6 tells the two kinds apart
      // by that key.
      frameEntries.push_back(json{{"gid", gid}, {"name", name}, {"color", color}});
    }
  }

  // 6. The mode.
  bool hand = member(drawing, "hand") == json(true);
  std::vector<json> placed, colourOnly;
  for (const auto& e : frameEntries) {
    // Example: {x, y, w, h, color} on a drawing not arranged by hand keeps only its colour, and
    // without a colour the entry is dropped.
    if (e.contains("x") && hand) {
      placed.push_back(e);
    } else if (e.contains("color")) {
      colourOnly.push_back(json{{"gid", e["gid"]}, {"name", e["name"]}, {"color", e["color"]}});
    }
  }

  // 7.
  std::vector<std::string> missing;
  for (const auto& id : shown) {
    if (!appGroup.contains(id)) missing.push_back(id);
  }
  if (!missing.empty()) {
    return base::fail(base::errorf("every app the space holds stays in a group; missing: %s",
                                   base::join(missing, ", ")));
  }

  // 8. App places stay only where the app stays in its group.
  for (auto it = places.begin(); it != places.end();) {
    const std::string& key = it.key();
    // Holder places pass here and are settled in steps 11 and 12. An app that went from one group
    // to another, or is new, loses its place.
    bool keep = base::startsWith(key, "h:") ||
                (appGroup.contains(key) && oldAppGroup.contains(key) && appGroup[key] == oldAppGroup[key]);
    it = keep ? std::next(it) : places.erase(it);
  }
  // 9, 10.
  bool tidied = member(input, "tidy") == json(true) || !hand;
  std::set<std::string> moved;
  for (const auto& e : placed) {
    std::string gid = e["gid"].get<std::string>();
    const json* was = nullptr;
    for (const auto& f : storedFrames) {
      if (f.is_object() && asText(member(f, "gid")) == gid) {
        was = &f;
        break;
      }
    }
    // Only x and y count: a stored frame at 100, 50 that comes back at 100, 50 but wider has not
    // moved, and its apps keep their places. A group with no stored frame counts as moved.
    if (!was || member(*was, "x") != e["x"] || member(*was, "y") != e["y"]) moved.insert(gid);
  }
  // 11.
  if (tidied) {
    // Tidying forgets every place, the holders' too, and a drawing not arranged by hand is tidied
    // each time.
    places = json::object();
  } else {
    for (auto it = places.begin(); it != places.end();) {
      auto g = appGroup.find(it.key());
      it = g != appGroup.end() && moved.contains(g->second) ? places.erase(it) : std::next(it);
    }
  }
  // The list is still the stored one here, so the holders are found by the group they were in;
  // applyHolders replaces it next.
  for (const auto& h : asList(member(drawing, "holders"))) {
    if (h.is_object() && moved.contains(textOf(h, "gid"))) places.erase("h:" + textOf(h, "id"));
  }

  // 12.
  auto holderKeys = detail::applyHolders(drawing, input, groupKeys, groupNames, newGroups, places);
  if (!holderKeys) return base::fail(holderKeys.error());

  // 13. Places the AI gave, on a drawing arranged by hand.
  if (const json& given = member(input, "positions"); hand && given.is_object()) {
    for (auto it = given.begin(); it != given.end(); ++it) {
      const std::string& key = it.key();
      bool good = it->is_object() && inRange(member(*it, "x")) && inRange(member(*it, "y"));
      json place{{"x", member(*it, "x")}, {"y", member(*it, "y")}};
      if (base::startsWith(key, "h:")) {
        // The key may carry the holder's id or its name; the place is stored under the id.
        auto h = holderKeys->find(key);
        if (!good || h == holderKeys->end()) {
          return base::fail(base::errorf(
              "positions: %q is not a holder of this space, or its x/y are not numbers within ±20000", key));
        }
        places[h->second] = std::move(place);
      } else {
        if (!good || !appGroup.contains(key)) {
          return base::fail(base::errorf(
              "positions: %q is not an app of this space, or its x/y are not numbers within ±20000", key));
        }
        places[key] = std::move(place);
      }
    }
  }

  // 14. Frames.
  json frames = json::array();
  std::set<std::string> placedGids;
  for (const auto& e : placed) {
    frames.push_back(e);
    placedGids.insert(e["gid"].get<std::string>());
  }
  if (!tidied) {
    for (const auto& f : storedFrames) {
      std::string gid = asText(member(f, "gid"));
      // Frames of groups that are gone are left out, and a frame given anew replaces the stored
      // one.
      if (f.is_object() && groupNames.contains(gid) && !placedGids.contains(gid)) frames.push_back(f);
    }
  }
  for (const auto& c : colourOnly) {
    // After a tidy there is no stored frame left to colour, so the colour goes in as an entry
    // without coordinates.
    if (tidied) {
      frames.push_back(c);
      continue;
    }
    // The placed frames come first in the list and carry their own colour, so the search starts
    // behind them. A group without a stored frame gets no entry.
    for (size_t i = placed.size(); i < frames.size(); ++i) {
      if (asText(member(frames[i], "gid")) == c["gid"].get<std::string>()) {
        frames[i]["color"] = c["color"];
        break;
      }
    }
  }

  // 15. Arrows.
  auto resolve = [&](const std::string& end) -> std::optional<std::string> {
    // An arrow's end is brought to its id form: with a group Money of id g1, "g:Money" and "g:g1"
    // both give "g:g1". A text without a prefix has to be the id of an app in a group.
    if (base::startsWith(end, "h:")) {
      if (auto h = holderKeys->find(end); h != holderKeys->end()) return h->second;
      return std::nullopt;
    }
    if (base::startsWith(end, "g:")) {
      if (auto g = groupKeys.find(end.substr(2)); g != groupKeys.end()) return "g:" + g->second;
      return std::nullopt;
    }
    if (appGroup.contains(end)) return end;
    return std::nullopt;
  };
  json links = json::array();
  // A list given replaces all arrows, and an empty one removes them; without a list the stored
  // arrows stay where they can.
  if (const json& given = member(input, "links"); given.is_array()) {
    if (given.size() > kMaxLinks) return base::fail(base::Error::badRequest("links: at most 200"));
    n = 0;
    for (const auto& l : given) {
      ++n;
      auto from = resolve(textOf(l, "from"));
      auto to = resolve(textOf(l, "to"));
      std::string label = textOf(l, "label");
      if (!from || !to || *from == *to || runes(label) > kLabelRunes) {
        return base::fail(base::errorf(
            "link %d: from and to are apps of this space, \"g:<group>\" or \"h:<holder>\", different, with a "
            "label of at most 80 characters",
            n));
      }
      links.push_back(json{{"id", base::randHex(4)}, {"from", *from}, {"to", *to}, {"label", label}});
    }
  } else {
    for (const auto& l : asList(member(drawing, "links"))) {
      if (!l.is_object()) continue;
      std::string from = asText(member(l, "from")), to = asText(member(l, "to"));
      // Stored ends are already in id form, so an end that still exists resolves to itself; an
      // arrow with either end gone is dropped without an error.
      if (resolve(from) == from && resolve(to) == to) links.push_back(l);
    }
  }

  // 16. Notes.
  json notes;
  bool notesGiven = member(input, "notes").is_array();
  if (notesGiven) {
    const json& given = input["notes"];
    if (given.size() > kMaxNotes) return base::fail(base::Error::badRequest("notes: at most 100"));
    notes = json::array();
    n = 0;
    for (const auto& note : given) {
      ++n;
      std::string text = textOf(note, "text");
      if (!member(note, "x").is_number() || !member(note, "y").is_number() || text.empty() ||
          runes(text) > kNoteRunes) {
        return base::fail(base::errorf("note %d: x, y and a text of at most 1000 characters", n));
      }
      json stored{{"id", base::randHex(4)}, {"x", note["x"]}, {"y", note["y"]}, {"text", text}};
      const json& w = member(note, "w");
      if (w.is_number() && w.get<double>() >= kNoteMinW && w.get<double>() <= kNoteMaxW) stored["w"] = w;
      notes.push_back(std::move(stored));
    }
  } else {
    notes = asList(member(drawing, "notes"));
  }
  // 17. On a tidy every note waits under the frame nearest to it.
  if (tidied) {
    json nearFrames = json::array();
    // Given notes are measured against the frames given with them, even when those frames'
    // coordinates are not stored; otherwise the stored frames serve.
    if (notesGiven && !frameEntries.empty()) {
      for (const auto& e : frameEntries) nearFrames.push_back(e);
    } else {
      nearFrames = storedFrames;
    }
    for (auto& note : notes) {
      if (!note.is_object()) continue;
      // A note waiting from an earlier tidy has null for x and y and keeps the gid it got then. A
      // note with an x but no y is measured at height 0.
      if (member(note, "x").is_number() && member(note, "y").is_number()) {
        note["gid"] = nearestFrame(nearFrames, note["x"].get<double>(), note["y"].get<double>());
      } else if (member(note, "x").is_number()) {
        note["gid"] = nearestFrame(nearFrames, note["x"].get<double>(), 0);
      }
      note["x"] = nullptr;
      note["y"] = nullptr;
    }
  }

  // 18.
  drawing["frames"] = std::move(frames);
  drawing["pos"] = std::move(places);
  drawing["links"] = std::move(links);
  drawing["notes"] = std::move(notes);
  size_t holders = asList(member(drawing, "holders")).size();
  // Counted before newGroups and drawing are moved from below.
  size_t groupCount = newGroups.size(), linkCount = drawing["links"].size(),
         noteCount = drawing["notes"].size();
  record["groups"] = std::move(newGroups);
  record["canvas"] = std::move(drawing);
  if (member(record, "kind") == json("preset")) record["kind"] = "own";
  // 19.
  return base::format("saved: %d groups, %d apps to build, %d links, %d notes.%s The person sees it now and can undo it.",
                      groupCount, holders, linkCount, noteCount,
                      hand ? ""
                           : " Tessary laid the drawing out along the arrows (the person hasn't arranged it by "
                             "hand), so places you gave were not used.");
}

}  // namespace

base::Result<std::string> applySpace(apphost::Desk& desk, const std::string& id, const json& input) {
  return applySpace(spaceApps(desk), id, input);
}

base::Result<std::string> applySpace(const std::map<std::string, SpaceApp>& apps, const std::string& id,
                                     const json& input) {
  std::string answer;
  auto st = updateSpace(id, [&](json& record) -> base::Status {
    auto done = arrange(apps, record, input);
    if (!done) return base::fail(done.error());
    answer = std::move(*done);
    return {};
  });
  if (!st) return base::fail(st.error());
  return answer;
}

base::Result<std::string> arrangeRecord(const std::map<std::string, SpaceApp>& apps, json& record,
                                        const json& input) {
  return arrange(apps, record, input);
}

// The distance goes to the closest point of the rectangle and is 0 inside it. For a frame at 100,
// 0 sized 200 by 100, the point 350, 50 clamps to 300, 50, which makes 50. Ties go to the earlier
// frame, and with no usable frame the answer is empty.
std::string nearestFrame(const json& frames, double x, double y) {
  std::string best;
  double bestDist = std::numeric_limits<double>::infinity();
  for (const auto& f : asList(frames)) {
    if (!f.is_object() || !member(f, "x").is_number() || !member(f, "y").is_number()) continue;
    double fx = f["x"].get<double>(), fy = f["y"].get<double>();
    double w = member(f, "w").is_number() ? f["w"].get<double>() : 0;
    double h = member(f, "h").is_number() ? f["h"].get<double>() : 0;
    // min and max keep the bounds in order for a negative width, as std::clamp is undefined when
    // the low bound is above the high one.
    double px = std::clamp(x, std::min(fx, fx + w), std::max(fx, fx + w));
    double py = std::clamp(y, std::min(fy, fy + h), std::max(fy, fy + h));
    double d = std::hypot(x - px, y - py);
    if (d < bestDist) {
      bestDist = d;
      best = asText(member(f, "gid"));
    }
  }
  return best;
}

namespace detail {

// Settles the drawing's holders and returns the keys an input may use for them, each leading to
// "h:<id>". Changes drawing and places, drops the places of holders that left their group, and
// needs newGroups to have at least one group.
base::Result<Keys> applyHolders(json& drawing, const json& input, const Keys& groupKeys,
                                const Keys& groupNames, const json& newGroups, json& places) {
  std::vector<json> stored;
  for (const auto& h : asList(member(drawing, "holders"))) {
    if (h.is_object()) stored.push_back(h);
  }
  auto storedWithID = [&](const std::string& id) -> const json* {
    for (const auto& h : stored) {
      if (textOf(h, "id") == id) return &h;
    }
    return nullptr;
  };
  std::string defaultGroup = newGroups[0]["id"].get<std::string>();
  auto nameOf = [&](const std::string& gid) {
    auto it = groupNames.find(gid);
    return it == groupNames.end() ? std::string() : it->second;
  };
  Keys keys;
  json list = json::array();
  const json& given = member(input, "holders");
  if (given.is_array()) {
    if (given.size() > kMaxHolders) return base::fail(base::errorf("holders: at most %d", kMaxHolders));
    std::set<std::string> takenIDs;
    int n = 0;
    for (const auto& h : given) {
      ++n;
      if (!h.is_object()) return base::fail(base::errorf("holder %d is not an object", n));
      std::string name = textOf(h, "name");
      if (name.empty() || runes(name) > kNameRunes) {
        return base::fail(base::errorf("holder %d: a name of 1 to 60 characters", n));
      }
      std::string purpose = textOf(h, "purpose"), brief = textOf(h, "brief");
      if (runes(purpose) > kPurposeRunes) {
        return base::fail(base::errorf("holder %q: a purpose of at most 200 characters", name));
      }
      if (runes(brief) > kBriefRunes) {
        return base::fail(base::errorf("holder %q: a brief of at most 4000 characters", name));
      }
      std::string group = textOf(h, "group"), gid = defaultGroup;
      if (!group.empty()) {
        auto g = groupKeys.find(group);
        if (g == groupKeys.end()) {
          return base::fail(base::errorf("holder %q: group %q is not one of the groups given", name, group));
        }
        gid = g->second;
      }
      std::string id = textOf(h, "id");
      // A holder keeps its identity by a known id first, then by its name, and gets a new id only
      // when both fail. A stored Budget given again without an id thus keeps its id and, in the
      // same group, its place; a second Budget in the list gets a new id when only one is stored.
      if (id.empty() || !storedWithID(id) || takenIDs.contains(id)) {
        id.clear();
        for (const auto& s : stored) {
          std::string sid = textOf(s, "id");
          if (textOf(s, "name") == name && !takenIDs.contains(sid)) {
            id = sid;
            break;
          }
        }
        if (id.empty()) {
          do id = base::randHex(4);
          while (takenIDs.contains(id) || storedWithID(id));
        }
      }
      takenIDs.insert(id);
      const json* was = storedWithID(id);
      // A place is kept only within the group it was made in; a new holder has none to keep.
      if (!was || textOf(*was, "gid") != gid) places.erase("h:" + id);
      std::string icon = textOf(h, "icon");
      // A missing or overlong icon falls back to the default without an error.
      if (icon.empty() || runes(icon) > kIconRunes) icon = "🧩";
      list.push_back(json{{"id", id}, {"gid", gid}, {"gname", nameOf(gid)}, {"name", name}, {"icon", icon},
                          {"purpose", purpose}, {"brief", brief}});
      keys["h:" + id] = "h:" + id;
      // With two holders of one name, the name leads to the later one; the id stays exact.
      keys["h:" + name] = "h:" + id;
    }
    for (const auto& s : stored) {
      if (!takenIDs.contains(textOf(s, "id"))) places.erase("h:" + textOf(s, "id"));
    }
  } else {
    for (auto h : stored) {
      std::string id = textOf(h, "id");
      auto g = groupKeys.find(textOf(h, "gid"));
      // A group sent without its id gets a new one, so the stored name is the second try: a holder
      // of g1, named Money, follows to the new group called Money.
      if (g == groupKeys.end()) g = groupKeys.find(textOf(h, "gname"));
      std::string gid = defaultGroup;
      if (g != groupKeys.end() && !g->first.empty()) {
        gid = g->second;
      } else {
        places.erase("h:" + id);
      }
      h["gid"] = gid;
      h["gname"] = nameOf(gid);
      keys["h:" + id] = "h:" + id;
      keys["h:" + textOf(h, "name")] = "h:" + id;
      list.push_back(std::move(h));
    }
  }
  drawing["holders"] = std::move(list);
  return keys;
}

}  // namespace detail
}  // namespace tessary::spaces
