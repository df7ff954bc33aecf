/*
 * Builds the picture of one space that systemOf returns, and turns it into JSON. A Builder gathers
 * parts, links, machines, problems and changes while systemOf goes through the apps with their
 * deployments, then the canvas drawing, the flows between apps, the code map with its CI entries,
 * and the folders. Sorting and trimming come last, because the Builder finds machines and copies
 * by their position in lists that the sort reorders. Tasks are worked out after that, since they
 * take the finished parts and the ranked problems. The code section needs the hooks given to
 * setSystemSources; without codeProject it is left out.
 */
#include "hub/services/system_model.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "base/sys/clock.h"
#include "base/sys/files.h"
#include "base/sys/hook_slot.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "hub/apphost/app.h"
#include "hub/machines/prod_marks.h"
#include "hub/services/deployments.h"
#include "hub/services/history.h"
#include "hub/spaces/notes.h"
#include "hub/spaces/space_store.h"

namespace tessary::services {
namespace {

namespace fs = std::filesystem;
using base::json;
using base::ordered_json;

// Five minutes. A successful last deploy closer than this to the record's deployed time is taken
// as the same deploy, so it is not listed as a second change.
constexpr int64_t kNearDeployMs = 300'000;
constexpr size_t kChangesKept = 12;
constexpr size_t kNotesRunes = 600;
constexpr const char* kThisComputer = "this computer";
// Status entries with this name are passed over: they become no part, and a deployment that has
// nothing else counts as having no services.
constexpr const char* kPublicService = "tessary-public";

// The slot is built on first use, so setting the sources does not depend on the order in which
// static objects are constructed.
base::HookSlot<SystemSources>& sourcesSlot() {
  static base::HookSlot<SystemSources> slot;
  return slot;
}

std::string head(std::string_view s, size_t n) { return base::utf8::headRunes(s, n); }
std::string trimText(std::string_view s) { return std::string(base::trimSpace(s)); }
std::string machineName(const std::string& m) { return m.empty() ? kThisComputer : m; }

// A missing key, a value of another type or a non-object all read as "", so callers can pass any
// JSON without checking it first.
std::string jText(const json& o, const char* key) {
  if (!o.is_object()) return "";
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}
// Fractions are cut off, so 2.9 reads as 2. The bounds lie just inside 2^53 (about 9.007e15), up
// to which a double holds whole numbers exactly; anything beyond them reads as 0, because casting
// a double that does not fit int64_t is undefined.
int64_t jWhole(const json& o, const char* key) {
  if (!o.is_object()) return 0;
  auto it = o.find(key);
  if (it == o.end() || !it->is_number()) return 0;
  double v = it->get<double>();
  return v > -9e15 && v < 9e15 ? static_cast<int64_t>(v) : 0;
}
bool jFlag(const json& o, const char* key) {
  if (!o.is_object()) return false;
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}
// Elements that are not strings are dropped and the rest keep their order.
std::vector<std::string> jTexts(const json& o, const char* key) {
  std::vector<std::string> out;
  if (!o.is_object()) return out;
  auto it = o.find(key);
  if (it == o.end() || !it->is_array()) return out;
  for (const auto& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// An empty list leaves the key out, unless `always` is set; then it is written as [] so that a
// reader can count on the key.
void putTexts(ordered_json& o, const char* key, const std::vector<std::string>& v, bool always = false) {
  if (v.empty() && !always) return;
  o[key] = v.empty() ? ordered_json::array() : ordered_json(v);
}

// The parts of the model being made, with the machines by name.
struct Builder {
  systemModel m;
  // Positions in m.machines by display name. They hold only while entries are appended, so nothing
  // may call machine() or addTo() once the list has been sorted.
  std::map<std::string, size_t> machineAt;
  // Positions in m.copies by copy name, under the same condition as machineAt.
  std::map<std::string, size_t> copyAt;

  // Finds or appends the machine. The size before the append is the new entry's position, which
  // try_emplace stores only if the name is new. The reference points into a vector, so use it
  // before another machine can be added.
  sysMachine& machine(const std::string& name) {
    auto [it, fresh] = machineAt.try_emplace(name, m.machines.size());
    if (fresh) m.machines.push_back(sysMachine{name, std::nullopt, {}, ""});
    return m.machines[it->second];
  }
  // A part is listed once per machine, even when two of its deployments sit there.
  void addTo(const std::string& name, const std::string& part) {
    auto& e = machine(name);
    if (std::find(e.parts.begin(), e.parts.end(), part) == e.parts.end()) e.parts.push_back(part);
  }
  // Ranks in use: 0 a failing service, 1 a failed last action, 2 an unreachable machine or failing
  // CI, 3 an app asking for attention, 4 a deploy that is due, 5 unread replies. A `since` of 0
  // means the time is not known.
  void problem(std::string part, std::string what, int64_t since, int rank) {
    m.problems.push_back(sysProblem{std::move(part), std::move(what), since, rank});
  }
  void change(std::string part, std::string what, int64_t at) {
    m.changes.push_back(sysChange{std::move(part), std::move(what), at});
  }
  void link(std::string from, std::string to, std::string kind, std::string label = "", int64_t n = 0) {
    m.links.push_back(sysLink{std::move(from), std::move(to), std::move(kind), std::move(label), n});
  }
};

// Tallies over all deployments of one app, read by appState. failedActions, unreached and due
// count deployments; failing counts services; running and stopped count services, or the
// deployment itself when it lists none.
struct AppCounts {
  int failing = 0, failedActions = 0, unreached = 0, stopped = 0, running = 0, due = 0;
};

// Adds one deployment to its app. Service parts, problems and changes go straight into the
// builder, while the place and the deployment entry go into `p`, which the caller appends later;
// an app's services therefore stand before the app in the parts list. The caller must have set
// p.id and p.name, as the texts and service ids are made from them.
void oneDeployment(Builder& b, sysPart& p, const std::string& group, const deployRecord& d, AppCounts& n) {
  const std::string& a = p.id;
  const std::string machine = machineName(d.machine);
  // For machine "box" reached via "gate", folder "~/app" and copy "test", this ends up as "(test)
  // box (via gate):~/app".
  std::string place = machine + (d.via.empty() ? "" : " (via " + d.via + ")") + ":" + d.dir;
  if (!d.copy.empty()) {
    place = "(" + d.copy + ") " + place;
    auto [it, fresh] = b.copyAt.try_emplace(d.copy, b.m.copies.size());
    if (fresh) b.m.copies.push_back(sysCopy{d.copy, 0, {}});
    auto& c = b.m.copies[it->second];
    ++c.deploys;
    if (std::find(c.machines.begin(), c.machines.end(), machine) == c.machines.end()) c.machines.push_back(machine);
  }

  sysDepl e;
  e.id = d.id;
  e.where = place;
  e.runner = d.runner;
  e.deployed = d.deployed;
  e.last = d.last;
  e.canRun = !d.services.empty() || !d.start.empty() || !d.stop.empty();
  e.production = machines::prodMarked(d.machine);
  e.copy = d.copy;

  auto history = deployHist(d.id);
  if (auto u = undoableDeploy(history)) e.undo = u->at;
  if (!history.empty()) {
    // Only the last three history entries are told: with 5 entries, i runs from 2 to 4.
    for (size_t i = history.size() > 3 ? history.size() - 3 : 0; i < history.size(); ++i) {
      const auto& h = history[i];
      std::string what = h.op == "deploy" ? "deployed to " : h.op == "rollback" ? "deploy undone on " : "";
      what += place;
      if (!h.by.empty()) what += " by " + h.by;
      if (!h.changed.empty()) what += base::format(" (%d files)", h.changed.size());
      if (!h.ok) what += " (failed)";
      b.change(a, std::move(what), h.at);
    }
  } else if (d.deployed > 0) {
    // With no history kept, the record's own deployed time still yields one change.
    b.change(a, "deployed to " + place, d.deployed);
  }
  p.where.push_back(place);

  if (const auto& l = d.last) {
    if (!l->ok) {
      b.problem(a, base::format("%s: the last %s on %s failed: %s", p.name, l->op, place, head(l->error, 200)), l->at,
                1);
      ++n.failedActions;
    }
    // The history or the deployed time above has already told of such a deploy. A failed one does
    // not count as near, so it is listed here with "(failed)".
    bool nearDeploy = l->op == "deploy" && l->ok && std::llabs(l->at - d.deployed) < kNearDeployMs;
    // A status look changes nothing on the machine, and an undone deploy is told from the history,
    // so neither is added here.
    if (l->at > 0 && l->op != "status" && l->op != "rollback" && !nearDeploy) {
      b.change(a, l->op + " on " + place + (l->ok ? "" : " (failed)"), l->at);
    }
  }

  // The stored result of the last look. Without one, no services are listed and the machine's
  // `reached` is not touched, which leaves it unset unless another deployment there has a status.
  if (const auto& s = d.status) {
    e.checked = s->at;
    e.error = s->error;
    e.running = s->running;
    e.reached = s->reached;
    e.behind = s->behind;
    e.changed = s->changed;
    if (!s->reached) {
      b.problem(a, base::format("%s: Tessary could not reach %s: %s", p.name, machine, head(s->error, 160)), s->at, 2);
      ++n.unreached;
    }
    // Since 0, because the status tells which files differ but not from when; at most four are
    // named.
    if (!s->behind.empty()) {
      b.problem(a,
                base::format("%s: changed here since the last deploy to %s (%s)", p.name, place,
                             base::join(base::firstN(s->behind, 4), ", ")),
                0, 4);
      ++n.due;
    }
    bool anyService = false;
    for (const auto& v : s->services) {
      if (v.name == kPublicService) continue;
      anyService = true;
      std::string health = v.health.empty() ? "unknown" : v.health;
      e.services.push_back(sysSvc{v.name, health, v.alert, v.error, v.stopped});
      sysPart sp;
      sp.id = a + "/" + v.name;
      sp.kind = "service";
      sp.name = v.name;
      sp.group = group;
      sp.of = a;
      sp.where = {place};
      // A service stopped on purpose or otherwise marked stopped is not failing, whatever its
      // health says; an alert makes a running one failing even when its health is "ok".
      if (!v.stopped && (health == "error" || health == "down" || health == "stale" || !v.alert.empty())) {
        sp.state = "failing";
        // nonEmpty drops what a longer text already says: health "error" with the error "error:
        // disk full" gives just "error: disk full".
        std::string reasons = base::join(nonEmpty({health, v.alert, head(v.error, 200)}), " · ");
        sp.problems = {reasons};
        b.problem(sp.id, base::format("%s › %s on %s: %s", p.name, v.name, place, reasons), s->at, 0);
        ++n.failing;
      } else if (health == "stopped" || v.stopped) {
        sp.state = "stopped";
        ++n.stopped;
      } else if (health == "ok") {
        sp.state = "running";
        ++n.running;
      } else {
        sp.state = "not checked";
      }
      auto& me = b.machine(machine);
      me.reached = e.reached;
      b.addTo(machine, sp.id);
      b.m.parts.push_back(std::move(sp));
    }
    // Falls back to the deployment's own running flag when no service was counted above, so that
    // appState still has something to go by.
    if (!anyService && s->running) {
      if (*s->running) {
        ++n.running;
      } else {
        ++n.stopped;
      }
    }
    // When several deployments share a machine, the last one with a status decides what is shown.
    b.machine(machine).reached = e.reached;
  }
  // Done with or without a status, so a machine appears as soon as something is recorded there.
  b.addTo(machine, a);
  p.deploys.push_back(std::move(e));
}

// The worst finding wins, in the order of the tests. Call it after all deployments are counted.
// The state may already be "attention" from the app's glance: trouble, a full stop or a due deploy
// replaces it, while "running" and "not checked" only fill an empty state. An app without
// deployments keeps what it has.
void appState(sysPart& p, const AppCounts& n) {
  if (p.deploys.empty()) return;
  if (n.failing > 0) {
    p.state = "failing";
  } else if (n.failedActions > 0) {
    p.state = "deploy failed";
  } else if (n.unreached > 0) {
    // One service stopped beside one running is not "stopped"; it goes on to the tests below.
    p.state = "unreached";
  } else if (n.stopped > 0 && n.running == 0) {
    p.state = "stopped";
  } else if (n.due > 0) {
    p.state = "deploy due";
  } else if (n.running > 0 && p.state.empty()) {
    p.state = "running";
  } else if (p.state.empty()) {
    p.state = "not checked";
  }
}

// Adds what was drawn on the space's canvas: planned apps as parts with an "h:" id, and drawn
// lines as links.
void drawing(Builder& b, const json& space) {
  std::map<std::string, std::string> groupNames;
  for (const auto& g : spaces::asList(space.value("groups", json())))
    if (g.is_object()) groupNames[spaces::asText(g.value("id", json()))] = trimText(jText(g, "name"));
  json canvas = space.value("canvas", json());
  if (!canvas.is_object()) return;
  for (const auto& h : spaces::asList(canvas.value("holders", json()))) {
    sysPart p;
    p.id = "h:" + trimText(jText(h, "id"));
    p.kind = "planned";
    p.name = trimText(jText(h, "name"));
    p.about = trimText(jText(h, "purpose"));
    if (auto it = groupNames.find(trimText(jText(h, "gid"))); it != groupNames.end()) p.group = it->second;
    p.state = "planned";
    b.m.parts.push_back(std::move(p));
  }
  // Turns one end of a line into a part id or a group text: "g:3" becomes "group Backend" if group
  // 3 has that name. An unknown or unnamed group keeps its raw id.
  auto end = [&](const json& v) {
    std::string s = spaces::asText(v);
    if (s.starts_with("g:")) {
      if (auto it = groupNames.find(s.substr(2)); it != groupNames.end() && !it->second.empty()) {
        return "group " + it->second;
      }
    }
    return s;
  };
  for (const auto& l : spaces::asList(canvas.value("links", json()))) {
    // value() throws on anything but an object, so other entries must be passed over first.
    if (!l.is_object()) continue;
    b.link(end(l.value("from", json())), end(l.value("to", json())), "drawn", trimText(jText(l, "label")));
  }
}

// Describes a code node in one line, for example "component 1.2, its tests failed, 3 apps hold an
// older copy; note text".
std::string nodeAbout(const json& node) {
  std::string about;
  const json comp = node.value("comp", json());
  if (comp.is_object()) {
    std::string version = jText(comp, "version");
    about = version.empty() ? "component" : "component " + version;
    if (jFlag(comp, "outside")) {
      std::string lib = jText(comp, "lib_name");
      if (lib.empty()) lib = jText(comp, "lib");
      about += ", from the library " + lib + " outside the code folder";
    }
    json tests = comp.value("tests", json());
    // Only an explicit false counts as failed; a missing or odd result says nothing about the
    // tests.
    if (tests.is_object() && tests.contains("passed") && tests["passed"].is_boolean() && !tests["passed"].get<bool>()) {
      about += ", its tests failed";
    }
    if (int64_t behind = jWhole(comp, "behind"); behind > 0) about += base::format(", %d apps hold an older copy", behind);
  } else {
    about = jText(node, "kind");
  }
  if (jFlag(node, "live")) about += ", live: real orders may go through it";
  if (std::string note = jText(node, "note"); !note.empty()) about += "; " + head(note, 120);
  return about;
}

// Adds the code section. A project without a readable map still gets its machine, path and kinds;
// parts, links, repos and CI lines come only with a map, as CI is matched to the map's repos.
void codeBase(Builder& b, const std::string& spaceID, const std::set<std::string>& spaceApps) {
  const auto& src = sourcesSlot().get();
  if (!src.codeProject) return;
  auto proj = src.codeProject(spaceID);
  if (!proj) return;
  sysCode code;
  code.machine = proj->machine;
  code.path = proj->path;
  code.kinds = proj->kinds;

  std::string mapFile = src.codeMapLast ? src.codeMapLast(spaceID) : "";
  auto text = mapFile.empty() ? base::Result<std::string>(base::fail("none")) : base::readFile(mapFile);
  auto file = text ? base::parseJSON(*text) : base::Result<json>(base::fail("none"));
  if (file && file->is_object() && (*file)["map"].is_object()) {
    const json& map = (*file)["map"];
    const int64_t at = jWhole(*file, "at");
    code.mapAt = at;
    code.files = jWhole(map, "files");
    std::vector<json> nodes;
    for (const char* key : {"modules", "later"})
      for (const auto& n : spaces::asList(map.value(key, json())))
        if (n.is_object()) nodes.push_back(n);
    for (const auto& node : nodes) {
      // Summed before the skip below, so changes in folders and "later" nodes count in the total
      // although those nodes become no parts.
      code.changed += jWhole(node, "changed");
      std::string kind = jText(node, "kind");
      if (kind == "later" || kind == "folder") continue;
      std::string id = "code:" + jText(node, "id");
      sysPart p;
      p.id = id;
      p.kind = node.value("comp", json()).is_object() ? "component" : "code";
      p.name = jText(node, "name");
      p.about = nodeAbout(node);
      b.m.parts.push_back(std::move(p));
      for (const auto& u : jTexts(node, "uses")) b.link(id, "code:" + u, "uses");
    }

    std::vector<std::string> moduleIDs;
    for (const auto& n : spaces::asList(map.value("modules", json())))
      if (n.is_object()) moduleIDs.push_back(jText(n, "id"));
    for (const auto& entry : spaces::asList(map.value("apps", json()))) {
      std::string appID = jText(entry, "id");
      if (!spaceApps.contains(appID)) continue;
      // Modules this app is already linked to. Several paths inside one module give one link,
      // labelled by the first of them.
      std::set<std::string> worksOn;
      for (const auto& u : jTexts(entry, "uses")) {
        const std::string* best = nullptr;
        for (const auto& mid : moduleIDs) {
          // Matches the module itself or a path below it; the added "/" keeps "src/hub" from
          // matching "src/hubs".
          if (mid != u && !u.starts_with(mid + "/")) continue;
          // The longest match is the innermost module: with modules "src" and "src/hub", the path
          // "src/hub/apphost" links to "src/hub" with the label "apphost".
          if (!best || mid.size() > best->size()) best = &mid;
        }
        if (!best || !worksOn.insert(*best).second) continue;
        size_t slash = u.rfind('/');
        b.link(appID, "code:" + *best, "works_on", slash == std::string::npos ? u : u.substr(slash + 1));
      }
      for (const auto& c : jTexts(entry, "comps")) b.link(appID, "code:" + c, "uses");
    }
    if (at > 0) b.change("code", "map read", at);

    auto ci = src.lastCI ? src.lastCI(spaceID) : std::vector<SystemCI>{};
    // Returns a pointer into `ci`, so that list must stay unchanged while the pointer is in use.
    auto ciOf = [&](const std::string& repo) -> const SystemCI* {
      for (const auto& c : ci)
        if (c.repo == repo) return &c;
      return nullptr;
    };
    auto repos = spaces::asList(map.value("repos", json()));
    for (const auto& r : repos) {
      std::string line = jText(r, "name") + " (" + machineName(jText(r, "machine")) + ":" + jText(r, "path") + ")";
      if (auto uses = jTexts(r, "uses"); !uses.empty()) line += " uses " + base::join(uses, ", ");
      if (const auto* c = ciOf(jText(r, "id")); c && !c->line.empty()) line += "; " + c->line;
      code.repos.push_back(std::move(line));
    }
    // Without a list of repos, the CI entry with an empty repo stands for the whole code folder.
    if (repos.empty()) {
      if (const auto* c = ciOf("")) code.host = c->line;
    }
    for (const auto& c : ci) {
      // Entries marked older are no longer reported as a problem, even if their checks failed.
      if (c.checks != "failing" || c.older) continue;
      std::string what = "CI failing (" + base::join(base::firstN(c.failed, 3), ", ") + ")";
      if (!repos.empty()) what = c.name + ": " + what;
      b.problem("code", std::move(what), c.at, 2);
    }
  }
  // Must come before the move below, which empties code.machine.
  b.addTo(machineName(code.machine), "code");
  b.m.code = std::move(code);
}

ordered_json deplJSON(const sysDepl& d) {
  ordered_json o = ordered_json::object();
  o["id"] = d.id;
  o["where"] = d.where;
  if (!d.runner.empty()) o["runner"] = d.runner;
  if (d.reached) o["reached"] = *d.reached;
  if (!d.error.empty()) o["error"] = d.error;
  if (d.running) o["running"] = *d.running;
  if (!d.services.empty()) {
    ordered_json list = ordered_json::array();
    for (const auto& s : d.services) {
      ordered_json v = ordered_json::object();
      v["name"] = s.name;
      v["health"] = s.health;
      if (!s.alert.empty()) v["alert"] = s.alert;
      if (!s.error.empty()) v["error"] = s.error;
      if (s.stopped) v["stopped"] = true;
      list.push_back(std::move(v));
    }
    o["services"] = std::move(list);
  }
  if (d.checked != 0) o["checked"] = d.checked;
  if (d.deployed != 0) o["deployed"] = d.deployed;
  if (d.last) {
    // deployJSON writes whole records, so the result is put into an otherwise empty one and only
    // its "last" is taken; this keeps one written form for it.
    deployRecord holder;
    holder.last = d.last;
    o["last"] = machines::deployJSON(holder)["last"];
  }
  putTexts(o, "behind", d.behind);
  putTexts(o, "changed_there", d.changed);
  if (d.canRun) o["can_run"] = true;
  if (!d.production.empty()) o["production"] = d.production;
  if (d.undo != 0) o["undo"] = d.undo;
  if (!d.copy.empty()) o["copy"] = d.copy;
  return o;
}

}  // namespace

void setSystemSources(SystemSources s) { sourcesSlot().set(std::move(s)); }

// Looks at the top level only: a file changed inside a subfolder does not show. An unreadable
// folder gives 0, and an error midway keeps the newest time found so far.
int64_t newestTop(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return 0;
  int64_t newest = 0;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (name.starts_with(".")) continue;
    struct stat st{};
    // stat follows symbolic links, so a link counts with its target's time, and one that leads
    // nowhere or to a folder is passed over.
    if (::stat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    // Seconds and nanoseconds to milliseconds: 12 s and 345678901 ns give 12345.
    int64_t ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    newest = std::max<int64_t>(newest, ms);
  }
  return newest;
}

// Drops a one-word label of up to 11 bytes and its colon, then keeps 30 characters: "Warning: disk
// nearly full on the data volume" gives "disk nearly full on the data v". A prefix with a space in
// it, as in "not found: x", stays.
std::string sameStart(const std::string& line) {
  std::string_view s = line;
  size_t colon = s.find(": ");
  if (colon != std::string_view::npos && colon >= 1 && colon <= 11 &&
      s.substr(0, colon).find(' ') == std::string_view::npos) {
    s = s.substr(colon + 2);
  }
  return head(s, 30);
}

// A line goes if an equal one stands before it, or if a strictly longer one contains its start. As
// only a longer line can cover another, two lines never remove each other, and the longest
// survives. The order is kept.
std::vector<std::string> nonEmpty(const std::vector<std::string>& lines) {
  std::vector<std::string> t;
  // All lines are trimmed up front, because each is compared with later ones as well as earlier
  // ones.
  for (const auto& l : lines) t.push_back(trimText(l));
  std::vector<std::string> out;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i].empty()) continue;
    bool drop = false;
    std::string start = sameStart(t[i]);
    for (size_t j = 0; j < t.size() && !drop; ++j) {
      if (j == i) continue;
      if (j < i && t[j] == t[i]) drop = true;
      if (base::utf8::runeCount(t[j]) > base::utf8::runeCount(t[i]) && t[j].find(start) != std::string::npos) {
        drop = true;
      }
    }
    if (!drop) out.push_back(t[i]);
  }
  return out;
}

// Problems here are the part's own short reasons; the ranked list of the whole space is written by
// systemJSON.
ordered_json sysPartJSON(const sysPart& p) {
  ordered_json o = ordered_json::object();
  o["id"] = p.id;
  o["kind"] = p.kind;
  o["name"] = p.name;
  if (!p.about.empty()) o["about"] = p.about;
  if (!p.group.empty()) o["group"] = p.group;
  if (!p.of.empty()) o["of"] = p.of;
  putTexts(o, "where", p.where);
  if (!p.state.empty()) o["state"] = p.state;
  putTexts(o, "problems", p.problems);
  if (!p.glance.empty()) o["glance"] = p.glance;
  if (p.changed != 0) o["changed"] = p.changed;
  if (!p.deploys.empty()) {
    ordered_json list = ordered_json::array();
    for (const auto& d : p.deploys) list.push_back(deplJSON(d));
    o["deploys"] = std::move(list);
  }
  return o;
}

ordered_json sysLinkJSON(const sysLink& l) {
  ordered_json o = ordered_json::object();
  o["from"] = l.from;
  o["to"] = l.to;
  o["kind"] = l.kind;
  if (!l.label.empty()) o["label"] = l.label;
  if (l.n != 0) o["n"] = l.n;
  return o;
}

ordered_json sysProblemJSON(const sysProblem& p) {
  ordered_json o = ordered_json::object();
  o["part"] = p.part;
  o["what"] = p.what;
  if (p.since != 0) o["since"] = p.since;
  return o;
}

// ordered_json writes keys in the order they are set, so moving an assignment changes the output.
ordered_json systemJSON(const systemModel& m) {
  ordered_json o = ordered_json::object();
  ordered_json space = ordered_json::object();
  space["id"] = m.spaceID;
  space["name"] = m.spaceName;
  o["space"] = std::move(space);
  ordered_json parts = ordered_json::array(), links = ordered_json::array(), machines = ordered_json::array();
  for (const auto& p : m.parts) parts.push_back(sysPartJSON(p));
  for (const auto& l : m.links) links.push_back(sysLinkJSON(l));
  for (const auto& e : m.machines) {
    ordered_json j = ordered_json::object();
    j["name"] = e.name;
    if (e.reached) j["reached"] = *e.reached;
    putTexts(j, "parts", e.parts, true);
    if (!e.production.empty()) j["production"] = e.production;
    machines.push_back(std::move(j));
  }
  o["parts"] = std::move(parts);
  o["links"] = std::move(links);
  o["machines"] = std::move(machines);
  if (m.code) {
    const auto& c = *m.code;
    ordered_json j = ordered_json::object();
    if (!c.machine.empty()) j["machine"] = c.machine;
    j["path"] = c.path;
    putTexts(j, "kinds", c.kinds);
    j["changed"] = c.changed;
    if (c.files != 0) j["files"] = c.files;
    if (c.mapAt != 0) j["map_at"] = c.mapAt;
    putTexts(j, "repos", c.repos);
    if (!c.host.empty()) j["host"] = c.host;
    o["code"] = std::move(j);
  }
  if (!m.folders.empty()) o["folders"] = machines::filesRootsJSON(m.folders);
  if (!m.notes.empty()) o["notes"] = m.notes;
  ordered_json problems = ordered_json::array(), changes = ordered_json::array();
  for (const auto& p : m.problems) problems.push_back(sysProblemJSON(p));
  for (const auto& c : m.changes) {
    ordered_json j = ordered_json::object();
    j["part"] = c.part;
    j["what"] = c.what;
    j["at"] = c.at;
    changes.push_back(std::move(j));
  }
  o["problems"] = std::move(problems);
  o["changes"] = std::move(changes);
  if (!m.copies.empty()) {
    ordered_json list = ordered_json::array();
    for (const auto& c : m.copies) {
      ordered_json j = ordered_json::object();
      j["name"] = c.name;
      j["deploys"] = c.deploys;
      putTexts(j, "machines", c.machines, true);
      list.push_back(std::move(j));
    }
    o["copies"] = std::move(list);
  }
  ordered_json tasks = ordered_json::array();
  for (const auto& t : m.tasks) tasks.push_back(spaces::taskJSON(t));
  o["tasks"] = std::move(tasks);
  if (m.doneWeek != 0) o["done_week"] = m.doneWeek;
  if (!m.docs.empty()) {
    ordered_json list = ordered_json::array();
    for (const auto& d : m.docs) list.push_back(spaces::spaceDocJSON(d));
    o["docs"] = std::move(list);
  }
  o["at"] = m.at;
  return o;
}

// Gathers, then sorts, then derives the tasks. The steps that add machines, problems or changes
// must stay ahead of the sorting.
base::Result<systemModel> systemOf(apphost::Desk& desk, const std::string& spaceID) {
  auto space = spaces::readSpace(spaceID);
  if (!space) return base::fail(space.error());
  const int64_t now = base::nowMs();
  Builder b;
  b.m.spaceID = spaceID;
  b.m.spaceName = spaces::spaceName(*space);
  b.m.at = now;

  // App ids in the order the groups first name them, which is also the order the apps are worked
  // through.
  std::vector<std::string> order;
  std::map<std::string, std::string> groupOf;
  for (const auto& g : spaces::asList(space->value("groups", json()))) {
    if (!g.is_object()) continue;
    std::string name = trimText(jText(g, "name"));
    for (const auto& v : spaces::asList(g.value("ids", json()))) {
      std::string id = spaces::asText(v);
      // Tested before the assignment below, which would make it true. An app in two groups is
      // listed once and gets the name of the later group.
      if (!groupOf.contains(id)) order.push_back(id);
      groupOf[id] = name;
    }
  }
  const std::set<std::string> spaceApps(order.begin(), order.end());

  std::map<std::string, std::vector<deployRecord>> deploysOf;
  for (auto& d : listDeployments())
    if (spaceApps.contains(d.app)) deploysOf[d.app].push_back(std::move(d));

  std::vector<std::string> local;
  std::map<std::string, spaces::DeclaredFlows> declared;
  for (const auto& id : order) {
    sysPart p;
    p.id = id;
    p.kind = "app";
    p.name = id;
    p.group = groupOf[id];
    auto found = apphost::app(desk.dirs(), id);
    // No app by this id on this computer: the id serves as its name and there is no glance, flow
    // or reply count, yet its deployment records are still taken in below.
    if (!found) {
      p.about = "on the person's phone only";
    } else {
      p.name = found->name;
      p.about = found->description;
      p.changed = newestTop(found->dir);
      local.push_back(id);
      auto read = spaces::glanceOf(desk, *found);
      if (read.glance) {
        b.m.glances[id] = *read.glance;
        p.glance = read.glance->text;
        if (read.glance->attention) {
          p.state = "attention";
          b.problem(id, p.name + ": " + read.glance->text, 0, 3);
        }
      }
      if (read.flows) declared[id] = *read.flows;
      if (int64_t n = spaces::unreadReplies(id); n > 0) {
        b.m.unread[id] = n;
        b.problem(id, base::format("%s: %d new replies", p.name, n), 0, 5);
      }
      for (const auto& r : found->reads)
        if (spaceApps.contains(r)) b.link(r, id, "reads");
    }
    AppCounts n;
    for (const auto& d : deploysOf[id]) oneDeployment(b, p, p.group, d, n);
    // After the glance, whose "attention" it may replace, and after the loop that fills the
    // counts.
    appState(p, n);
    b.m.parts.push_back(std::move(p));
  }

  drawing(b, *space);

  b.m.flows = spaces::flowsFor(local, declared, spaces::flowReadsCopy(), now);
  for (const auto& f : b.m.flows) {
    // Pairs with neither items nor reads give no link. With 0 items and 4 reads the link is
    // labelled "reads" and carries 4.
    if (f.items <= 0 && f.reads <= 0) continue;
    b.link(f.a, f.b, "flow", f.items > 0 ? f.what : "reads", std::max(f.items, f.reads));
  }

  codeBase(b, spaceID, spaceApps);

  for (const auto& r : machines::readFilesConf(spaceID).roots) {
    b.m.folders.push_back(r);
    b.addTo(machineName(r.machine), "folder:" + (r.name.empty() ? r.path : r.name));
  }

  b.m.notes = head(base::trimSpace(spaces::readNotes(desk, "space:" + spaceID)), kNotesRunes);

  // From here on the positions kept in the builder no longer match the lists.
  std::sort(b.m.copies.begin(), b.m.copies.end(), [](const auto& x, const auto& y) { return x.name < y.name; });
  // Marks are looked up by the name used in the records, where this computer is the empty string,
  // so its display name is turned back first.
  for (auto& e : b.m.machines) e.production = machines::prodMarked(e.name == kThisComputer ? "" : e.name);
  std::sort(b.m.machines.begin(), b.m.machines.end(), [](const auto& x, const auto& y) { return x.name < y.name; });

  // Most urgent first, and the newest first within a rank. Problems with no known time come last
  // in their rank, and equal ones keep the order they were found in.
  std::stable_sort(b.m.problems.begin(), b.m.problems.end(), [](const auto& x, const auto& y) {
    if (x.rank != y.rank) return x.rank < y.rank;
    return x.since > y.since;
  });

  // Added before the sort and the cut, so edits compete by time with deploys for the places kept.
  for (const auto& p : b.m.parts)
    if (p.kind == "app" && p.changed > 0) b.change(p.id, "files changed", p.changed);
  std::stable_sort(b.m.changes.begin(), b.m.changes.end(), [](const auto& x, const auto& y) { return x.at > y.at; });
  if (b.m.changes.size() > kChangesKept) b.m.changes.resize(kChangesKept);

  std::vector<spaces::SysPart> taskParts;
  for (const auto& p : b.m.parts) taskParts.push_back({p.id, p.kind, p.name, p.about});
  // Copied after sorting, so the tasks see the problems in order of urgency.
  std::vector<spaces::SysProblem> taskProblems;
  for (const auto& p : b.m.problems) taskProblems.push_back({p.part, p.what});
  auto view = spaces::tasksFor(spaceID, taskParts, taskProblems, now);
  b.m.tasks = std::move(view.tasks);
  b.m.doneWeek = view.doneWeek;
  b.m.docs = spaces::listSpaceDocs(spaceID);
  // b.m is a member and not a local variable, so without std::move the whole model would be copied
  // into the result.
  return std::move(b.m);
}

}  // namespace tessary::services
