/*
 * Plans and records a named copy of a space's deployments. copyPlan reads the space and the stored
 * deployments, builds a twin record for each one that fits, checks it, and lists what in it still
 * points at the original; a problem with one twin stays in its row, so the others can still be
 * shown. copyMake stores the twins, but refuses the whole set if any row has an error.
 * systemCopyAPI and copySystemRun lead into the same pair, one answering a request with JSON, the
 * other returning text; both plan afresh on each call and record only when asked to make.
 */
#include "hub/services/system_copy.h"

#include <algorithm>
#include <set>

#include "base/text/format.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "hub/machines/prod_marks.h"
#include "hub/services/declarations.h"
#include "hub/spaces/space_store.h"

namespace tessary::services {
namespace {

using base::json;
using base::ordered_json;

constexpr const char* kHere = "this computer";
constexpr const char* kSamePort = "the original on the same machine uses this port";
constexpr size_t kCheckValueRunes = 200;

std::string trimOf(std::string_view s) { return std::string(base::trimSpace(s)); }
std::string hereName(const std::string& m) { return m.empty() ? kHere : m; }

// A dash is allowed from the second character on: test-2 passes, while -test and Test don't.
// copyPlan puts the name into folder names.
bool copyNameOK(const std::string& name) {
  if (name.empty() || name.size() > 24) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (i > 0 && c == '-');
    if (!ok) return false;
  }
  return true;
}

// Turns the shown name back into the stored form, the reverse of hereName: "this computer", in any
// letter case, becomes the empty string.
std::string cleanMachine(std::string_view m) {
  std::string t = trimOf(m);
  return base::equalFoldASCII(t, kHere) ? "" : t;
}

// Lets copyPlan add a suffix to the last folder's name, and lets a search for the folder match
// text written without the slash. A dir of slashes alone comes back empty.
std::string withoutTrailingSlash(std::string dir) {
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  return dir;
}

// A text that ties a field to the original, with the reason shown when it is found.
struct Needle {
  std::string text, why;
};

// Adds at most one entry per call: the first needle that matches wins, so the order in which
// copyChecks lists them decides which reason is shown.
void testText(std::vector<copyCheck>& out, const std::vector<Needle>& needles, const std::string& key,
              const std::string& text) {
  if (text.empty()) return;
  for (const auto& n : needles) {
    if (text.find(n.text) != std::string::npos || homeForm(text, n.text)) {
      out.push_back({key, base::utf8::headRunes(text, kCheckValueRunes), n.why});
      return;
    }
  }
}

// Goes through a holder record because deployJSON works on whole records; the settings keep the
// form it gives them.
ordered_json copySettingsJSON(const std::vector<machines::settingSpec>& settings) {
  deployRecord holder;
  holder.settings = settings;
  return machines::deployJSON(holder)["settings"];
}

// Anything but an object, a missing member included, gives an empty map, so callers need no check
// of their own.
std::map<std::string, std::string> textMap(const json& v) {
  std::map<std::string, std::string> out;
  if (!v.is_object()) return out;
  for (const auto& [k, x] : v.items()) out[k] = spaces::asText(x);
  return out;
}

// As textMap, but an entry whose value isn't an object is dropped without an error.
std::map<std::string, json> objectMap(const json& v) {
  std::map<std::string, json> out;
  if (!v.is_object()) return out;
  for (const auto& [k, x] : v.items())
    if (x.is_object()) out[k] = x;
  return out;
}

base::Response copyAnswer(int status, const ordered_json& body) {
  base::Response w;
  base::writeJSONTo(w, status, body);
  return w;
}
base::Response copyFail(const std::string& error) {
  ordered_json o = ordered_json::object();
  o["ok"] = false;
  o["error"] = error;
  return copyAnswer(400, o);
}

// Writes the given values over the twin's, each checked against its
// declared setting (null removes one); the first refusal, or "".
std::string givenValues(deployRecord& twin, const std::map<std::string, json>& given) {
  // Holds the first refusal in key order while the loop goes on, so the valid values still reach
  // the twin and show in its row.
  std::string refused;
  for (const auto& [key, v] : given) {
    const machines::settingSpec* declared = nullptr;
    for (const auto& s : twin.settings)
      if (s.key == key) declared = &s;
    if (!declared) {
      if (refused.empty()) refused = base::format("no setting %s", key);
      continue;
    }
    // Null is handled before settingValue is called, but after the lookup, so removing an
    // undeclared key is still refused.
    if (v.is_null()) {
      twin.values.erase(key);
      continue;
    }
    auto checked = settingValue(v, *declared);
    if (!checked) {
      if (refused.empty()) {
        refused = base::format("%s: %v", declared->label.empty() ? declared->key : declared->label, checked.error().message());
      }
      continue;
    }
    twin.values[key] = std::move(*checked);
  }
  return refused;
}

}  // namespace

// Optional members are left out when empty, so a reader must take a missing "exists" as false and
// a missing "error" as none.
ordered_json copyRowJSON(const copyRow& row) {
  ordered_json o = ordered_json::object();
  o["from"] = row.from;
  o["from_where"] = row.from_where;
  o["from_machine"] = row.from_machine;
  o["id"] = row.id;
  o["app"] = row.app;
  o["machine"] = row.machine;
  o["dir"] = row.dir;
  o["where"] = row.where;
  if (row.exists) o["exists"] = true;
  if (!row.production.empty()) o["production"] = row.production;
  if (!row.error.empty()) o["error"] = row.error;
  if (!row.settings.empty()) o["settings"] = copySettingsJSON(row.settings);
  if (!row.values.empty()) {
    ordered_json values = ordered_json::object();
    // json and ordered_json are different types, so each value is carried across as text and
    // parsed again.
    for (const auto& [k, v] : row.values) values[k] = ordered_json::parse(base::toJSON(v));
    o["values"] = std::move(values);
  }
  if (!row.check.empty()) {
    ordered_json list = ordered_json::array();
    for (const auto& c : row.check) {
      ordered_json j = ordered_json::object();
      j["key"] = c.key;
      j["value"] = c.value;
      j["why"] = c.why;
      list.push_back(std::move(j));
    }
    o["check"] = std::move(list);
  }
  return o;
}

// Finds a folder given as ~/... where the text spells the home out. For ~/app in
// /home/ann/app/data, want is /app, found at 9; the next character is a slash, the part before it
// is /home/ann, and ann under /home makes it true. /srv/app gives false, as no known home comes
// before it.
bool homeForm(const std::string& text, const std::string& needle) {
  // A bare ~/ is turned away, since want would be a lone slash and fit any path under a home.
  if (!needle.starts_with("~/") || needle.size() <= 2) return false;
  const std::string want = "/" + needle.substr(2);
  for (size_t at = text.find(want); at != std::string::npos; at = text.find(want, at + 1)) {
    size_t end = at + want.size();
    // The folder's name must end here, so /home/ann/apple doesn't count as ~/app. The search goes
    // on, because a later occurrence may still fit.
    if (end < text.size() && text[end] != ' ' && text[end] != '"' && text[end] != '/') continue;
    std::string_view before(text.data(), at);
    if (before.ends_with("/root")) return true;
    size_t slash = before.rfind('/');
    if (slash == std::string_view::npos) continue;
    std::string_view user = before.substr(slash + 1);
    bool userOK = !user.empty() && std::none_of(user.begin(), user.end(), [](char c) {
      return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    });
    std::string_view parent = before.substr(0, slash);
    if (userOK && (parent.ends_with("/home") || parent.ends_with("/Users"))) return true;
  }
  return false;
}

// Gathers the texts that would tie the twin to the original, then looks for them in the twin's
// values, commands and services. The result is a list for a person to look over: it changes
// nothing in the twin and blocks nothing.
std::vector<copyCheck> copyChecks(const deployRecord& original, const deployRecord& twin) {
  std::vector<Needle> needles;
  const bool sameMachine = twin.machine == original.machine;
  if (!sameMachine) {
    std::string name = trimOf(original.machine);
    // Names under three characters are passed over, as they would turn up inside unrelated words.
    // This computer is stored as an empty name, so it drops out here as well.
    if (base::utf8::runeCount(name) >= 3) needles.push_back({name, "names the original's machine " + name});
    std::string host = trimOf(machines::realHostOf(original.machine));
    // The host is added just when it differs from the name, since one needle is enough for both.
    if (!host.empty() && host != name && base::utf8::runeCount(host) >= 3) {
      needles.push_back({host, "names the original's host " + host});
    }
    // These addresses are right on the original's computer but point at the wrong machine once the
    // twin has moved.
    if (original.machine.empty()) {
      needles.push_back({"localhost", "means this computer, where the original runs"});
      needles.push_back({"127.0.0.1", "means this computer, where the original runs"});
    }
  }
  // When the twin keeps the same path on another machine, a mention of that path is still right,
  // so no needle is made.
  if (twin.dir != original.dir) {
    std::string dir = withoutTrailingSlash(original.dir);
    if (base::utf8::runeCount(trimOf(dir)) >= 3) needles.push_back({dir, "names the original's folder"});
  }

  std::vector<copyCheck> out;
  for (const auto& [key, v] : twin.values) {
    std::string k = "values." + key;
    // A number can't name a machine or folder, so it is checked just for a port in use: on the
    // same machine, a key such as HTTP_PORT is caught, as the key is compared in lower case.
    if (v.is_number()) {
      if (sameMachine && base::toLowerASCII(key).find("port") != std::string::npos) {
        out.push_back({k, base::jsonNumber(v.get<double>()), kSamePort});
      }
    } else if (v.is_string()) {
      testText(out, needles, k, v.get<std::string>());
    } else {
      // Lists and objects are searched as their JSON text, so a mention deep inside one is found
      // too.
      testText(out, needles, k, base::toJSON(v));
    }
  }
  testText(out, needles, "start", twin.start);
  testText(out, needles, "stop", twin.stop);
  testText(out, needles, "running", twin.running);
  testText(out, needles, "cron", twin.cron);
  for (const auto& s : twin.services) testText(out, needles, "service " + s.name, s.run);
  if (sameMachine && twin.port > 0) out.push_back({"port", std::to_string(twin.port), kSamePort});
  // copyPlan carries the url over unchanged, so any url present here is still the original's.
  if (!twin.url.empty()) out.push_back({"url", twin.url, "the original's address: the copy answers elsewhere"});
  return out;
}

// Stores nothing. An empty from means the original deployments, otherwise the copy of that name. A
// bad name, an unreadable space or nothing to copy fails the whole plan; other problems go into
// the row they concern.
base::Result<copyPlanned> copyPlan(apphost::Desk&, const std::string& space, const std::string& rawName,
                                   const std::string& from, const std::map<std::string, std::string>& machineMap,
                                   const std::map<std::string, std::string>& dirs,
                                   const std::map<std::string, json>& values) {
  const std::string name = trimOf(rawName);
  if (!copyNameOK(name)) {
    return base::fail(base::Error::badRequest("a copy's name: up to 24 lowercase letters, digits and -, e.g. test"));
  }
  if (name == from) return base::fail(base::Error::badRequest("a copy needs a name of its own"));
  auto record = spaces::readSpace(space);
  if (!record) return base::fail(record.error());
  std::set<std::string> apps;
  for (const auto& g : spaces::asList(record->value("groups", json())))
    if (g.is_object())
      for (const auto& id : spaces::asList(g.value("ids", json()))) apps.insert(spaces::asText(id));

  std::map<std::string, std::string> mapped;
  // Both sides are cleaned, so an entry for "this computer" matches records whose machine is
  // empty.
  for (const auto& [k, v] : machineMap) mapped[cleanMachine(k)] = cleanMachine(v);

  const auto all = listDeployments();
  // Points into all, which must stay alive and unchanged until the loop below is done.
  std::map<std::string, const deployRecord*> byID;
  for (const auto& d : all) byID[d.id] = &d;

  copyPlanned plan;
  for (const auto& d : all) {
    if (!apps.contains(d.app) || d.copy != from) continue;
    if (d.view) {
      plan.skipped.push_back(where(d) + " (a website in view only: put the copy online from its app)");
      continue;
    }
    // Starts from the full record, so settings, values, commands and services carry over. The
    // lines below then clear what belongs to the original alone, such as its id, sums, deploy time
    // and status.
    deployRecord twin = d;
    twin.id.clear();
    twin.copy = name;
    twin.copy_of = d.id;
    if (auto it = mapped.find(d.machine); it != mapped.end()) twin.machine = it->second;
    if (twin.machine != d.machine) twin.via.clear();
    // On the same machine the original holds its folder, so /srv/app/ with the name test becomes
    // /srv/app-test; on another machine the path can stay. An entry in dirs under the original's
    // id wins over both.
    twin.dir = twin.machine == d.machine ? withoutTrailingSlash(d.dir) + "-" + name : d.dir;
    if (auto it = dirs.find(d.id); it != dirs.end() && !trimOf(it->second).empty()) twin.dir = trimOf(it->second);
    twin.sums.clear();
    twin.last.reset();
    twin.deployed = 0;
    twin.status.reset();
    twin.added = 0;
    twin.public_.reset();
    twin.view.reset();
    twin.by.clear();

    copyRow row;
    row.from = d.id;
    row.from_where = where(d);
    row.from_machine = hereName(d.machine);
    row.app = d.app;
    row.settings = d.settings;

    if (auto checked = checkDeployRecord(twin); !checked) {
      row.error = checked.error().message();
    } else {
      // Taken once machine, dir and copy are settled, because it is derived from the twin. If a
      // stored record has the same id, it is either this copy from an earlier run or a different
      // deployment, and the latter is an error.
      twin.id = deployIDFor(twin);
      if (auto it = byID.find(twin.id); it != byID.end()) {
        const deployRecord& there = *it->second;
        if (there.copy == name && there.copy_of == d.id) {
          row.exists = true;
          // A copy made earlier keeps its own values instead of going back to the original's;
          // given values are still laid over them.
          if (!there.values.empty()) twin.values = there.values;
        } else {
          row.error = where(there) + " already has a deployment of " + there.app;
        }
      }
      if (row.error.empty()) {
        if (auto clash = clashesOf(all, twin); !clash.empty()) {
          row.error = where(twin) + " holds " + base::join(clash, ", ") + ": choose another folder";
        }
      }
    }
    std::map<std::string, json> given;
    // The twin's id comes second, so a value given under it replaces one given under the
    // original's. It is empty when the record check failed, and is then passed over.
    for (const std::string& key : {d.id, twin.id}) {
      if (key.empty()) continue;
      auto it = values.find(key);
      if (it == values.end() || !it->second.is_object()) continue;
      for (const auto& [k, v] : it->second.items()) given[k] = v;
    }
    // Given values pass the same checks as the settings dialog's, so no
    // secret or wrong type is stored through a copy.
    if (auto bad = givenValues(twin, given); !bad.empty() && row.error.empty()) row.error = bad;
    row.id = twin.id;
    row.machine = hereName(twin.machine);
    row.dir = twin.dir;
    row.where = where(twin);
    row.values = twin.values;
    row.production = machines::prodMarked(twin.machine);
    row.check = copyChecks(d, twin);
    // Moved last, since the row's id, folder, values and checks are read from the twin above.
    row.twin = std::move(twin);
    plan.rows.push_back(std::move(row));
  }
  std::stable_sort(plan.rows.begin(), plan.rows.end(),
                   [](const copyRow& a, const copyRow& b) { return a.app + a.from < b.app + b.from; });
  // Skipped websites alone still make a plan, so the caller can show why nothing was copied.
  if (plan.rows.empty() && plan.skipped.empty()) {
    return base::fail(base::Error::badRequest(base::format("%s of this space has no deployments to copy",
                                                           from.empty() ? std::string("the original")
                                                                        : "the copy " + from)));
  }
  return plan;
}

// Looks for errors in all rows before storing the first one. If a later registration fails, the
// records stored until then stay, and made.ids names them.
copyMade copyMake(apphost::Desk& desk, const std::vector<copyRow>& rows, const std::string& by) {
  copyMade made;
  for (const auto& row : rows) {
    if (!row.error.empty()) {
      made.error = base::fail(row.from_where + ": " + row.error);
      return made;
    }
  }
  for (const auto& row : rows) {
    auto saved = registerDeployment(desk, by, row.twin);
    if (!saved) {
      made.error = base::fail(row.from_where + ": " + saved.error().message());
      return made;
    }
    made.ids.push_back(saved->id);
  }
  return made;
}

// The recorded flag changes just the opening words. Rows with an error are listed too, so the text
// also serves to show why a plan can't be made.
std::string copyText(const std::string& name, const std::vector<copyRow>& rows,
                     const std::vector<std::string>& skipped, bool recorded) {
  std::string out = base::format("%s the copy %q: %d deployments (nothing is sent or started until Deploy).\n",
                                 recorded ? "Recorded" : "Would record", name, rows.size());
  for (const auto& r : rows) {
    out += base::format("- %s: %s → %s", r.app, r.from_where, r.where);
    if (r.exists) out += " (already there: made again)";
    if (!r.production.empty()) out += " [production machine: each deploy there asks first]";
    if (!r.error.empty()) out += " ERROR: " + r.error;
    out += "\n";
    for (const auto& c : r.check) out += base::format("    check %s = %s (%s)\n", c.key, c.value, c.why);
  }
  for (const auto& s : skipped) out += "- not copied: " + s + "\n";
  while (out.ends_with("\n") || out.ends_with("\r")) out.pop_back();
  return out;
}

// Without make, a plan whose rows hold errors still answers 200 with ok true, so a client must
// look at each row's error. With make, the same rows lead to a 400.
base::Response systemCopyAPI(apphost::Desk& desk, const base::Request& r) {
  json body;
  if (auto read = base::readJSON(r, kCopyBodyLimit, body); !read) return copyFail(read.error().message());
  if (!body.is_object()) return copyFail("the body is not a JSON object");
  auto text = [&](const char* key) {
    const json* v = base::memberFold(body, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
  };
  auto member = [&](const char* key) {
    const json* v = base::memberFold(body, key);
    return v ? *v : json();
  };
  copyReq req;
  req.space = text("space");
  req.name = text("name");
  req.from = text("from");
  req.machines = textMap(member("machines"));
  req.dirs = textMap(member("dirs"));
  req.values = objectMap(member("values"));
  json make = member("make");
  // Only a JSON true records anything; the string "true" or the number 1 gives a plan.
  req.make = make.is_boolean() && make.get<bool>();

  auto plan = copyPlan(desk, req.space, req.name, req.from, req.machines, req.dirs, req.values);
  if (!plan) return copyFail(plan.error().message());
  ordered_json rows = ordered_json::array(), skipped = ordered_json::array();
  for (const auto& row : plan->rows) rows.push_back(copyRowJSON(row));
  for (const auto& s : plan->skipped) skipped.push_back(s);
  const std::string name = trimOf(req.name);

  if (req.make) {
    auto made = copyMake(desk, plan->rows, "person");
    // This status tests true when nothing failed, so the negation is the failure branch. The ids
    // go along because those records remain stored.
    if (!made.error) {
      ordered_json o = ordered_json::object();
      o["ok"] = false;
      o["error"] = made.error.error().message();
      o["rows"] = std::move(rows);
      o["made"] = made.ids;
      return copyAnswer(400, o);
    }
    ordered_json o = ordered_json::object();
    o["ok"] = true;
    o["rows"] = std::move(rows);
    o["skipped"] = std::move(skipped);
    o["text"] = copyText(name, plan->rows, plan->skipped, true);
    o["made"] = made.ids;
    return copyAnswer(200, o);
  }
  ordered_json o = ordered_json::object();
  o["ok"] = true;
  o["rows"] = std::move(rows);
  o["skipped"] = std::move(skipped);
  o["text"] = copyText(name, plan->rows, plan->skipped, false);
  return copyAnswer(200, o);
}

// Input that isn't an object reads as having no fields, so it ends in copyPlan's refusal of an
// empty name. Failures come back as text with ok false.
json copySystemRun(apphost::Desk& desk, const std::string& spaceID, const json& input) {
  auto text = [&](const char* key) {
    if (!input.is_object()) return std::string();
    auto it = input.find(key);
    return it != input.end() && it->is_string() ? trimOf(it->get<std::string>()) : std::string();
  };
  auto member = [&](const char* key) {
    if (!input.is_object()) return json();
    auto it = input.find(key);
    return it != input.end() ? *it : json();
  };
  std::string name = text("name"), from = text("from");
  json make = member("make");
  bool doMake = make.is_boolean() && make.get<bool>();
  auto plan = copyPlan(desk, spaceID, name, from, textMap(member("machines")), textMap(member("dirs")),
                       objectMap(member("values")));
  if (!plan) return json{{"ok", false}, {"text", plan.error().message()}};
  if (!doMake) return json{{"ok", true}, {"text", copyText(name, plan->rows, plan->skipped, false)}};
  auto made = copyMake(desk, plan->rows, "builder");
  if (!made.error) {
    std::string msg = made.error.error().message();
    // copyMake takes nothing back, so the message names the records that were stored before the
    // refusal.
    if (!made.ids.empty()) msg += " (recorded before that: " + base::join(made.ids, ", ") + ")";
    return json{{"ok", false}, {"text", msg + "\n" + copyText(name, plan->rows, plan->skipped, false)}};
  }
  return json{{"ok", true}, {"text", copyText(name, plan->rows, plan->skipped, true)}};
}

}  // namespace tessary::services
