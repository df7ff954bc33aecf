// The share sheet's checks: which teams an own app may go to and to whom,
// and the sandbox check the desk page runs and reports.
#include <algorithm>
#include <set>

#include "base/sys/clock.h"
#include "base/sys/embedded.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "hub/teams/inspect.h"
#include "hub/teams/teams.h"

namespace tessary::teams {
namespace {

constexpr const char* kNoPublishingDevice =
    "Share with a team needs this computer to be an owner or co-owner device of a team (Teams).";

int64_t nowSeconds() { return base::nowMs() / 1000; }

// A team setting that is true unless it is the boolean false.
bool settingOn(const json& settings, const char* key) {
  // Settings that are not an object, a missing key and a value of another type all count as on.
  const json* v = settings.is_object() ? base::memberFold(settings, key) : nullptr;
  return !(v && v->is_boolean()) || v->get<bool>();
}

// Copies a value through its JSON text into the ordered type; a missing key becomes null rather
// than being left out.
ordered_json copyOrNull(const json& record, const char* key) {
  const json* v = base::memberFold(record, key);
  return v ? ordered_json::parse(base::toJSON(*v)) : ordered_json(nullptr);
}

}  // namespace

// A record counts when its "active" is 1, it has not expired and its kind is not "recovery". The
// time is in seconds.
bool memberActive(const json& record, int64_t now) {
  const json* active = base::memberFold(record, "active");
  if (!active || intOf(*active) != 1) return false;
  if (const json* e = base::memberFold(record, "expires"); e && e->is_number()) {
    int64_t at = intOf(*e);
    // Zero means no expiry. The end second itself is already expired: with expires 1000, a record
    // is active at 999 and not at 1000.
    if (at != 0 && at <= now) return false;
  }
  const json* kind = base::memberFold(record, "kind");
  return !(kind && kind->is_string() && kind->get<std::string>() == "recovery");
}

// Gives one entry per person, however many active records that person has, with just the five
// fields named below.
ordered_json shareMembers(const json& records) {
  ordered_json out = ordered_json::array();
  if (!records.is_array()) return out;
  int64_t now = nowSeconds();
  std::set<std::string> listed;
  for (const json& r : records) {
    if (!r.is_object() || !memberActive(r, now)) continue;
    std::string person = textMember(r, "person");
    // The first active record of a person wins. Inactive ones were skipped before this insert, so
    // they cannot take the person's place in the list.
    if (person.empty() || !listed.insert(person).second) continue;
    ordered_json m;
    for (const char* key : {"person", "name", "role", "kind", "email"}) m[key] = copyOrNull(r, key);
    out.push_back(std::move(m));
  }
  return out;
}

// Returns copies made under the lock, so that shareTeams can make its slow service calls without
// holding it.
std::vector<TeamDevice> Teams::adminDevices() {
  std::vector<TeamDevice> out;
  {
    std::lock_guard lock(mu);
    loadLocked();
    for (const auto& [id, d] : st.devices) {
      if (publishingDevice(d)) out.push_back(d);
    }
  }
  // A stable sort keeps teams with equal names in the order the store gave them.
  std::stable_sort(out.begin(), out.end(), [](const TeamDevice& a, const TeamDevice& b) { return a.Name < b.Name; });
  return out;
}

// Asks the service twice for each publishing device, for the team's apps and its members. It takes
// the store lock through adminDevices and callWith, so call it without holding that lock.
ordered_json Teams::shareTeams(const std::string& app) {
  ordered_json out = ordered_json::array();
  for (const TeamDevice& d : adminDevices()) {
    ordered_json e = {{"business", d.Business}, {"name", d.Name}, {"role", d.Role}};
    json apps, members;
    if (auto got = callWith("GET", "/" + d.Business + "/apps", &d, nullptr, &apps); !got) {
      // One team's failure does not end the list: its entry stays with name, role and error, but
      // without version, members or rules.
      e["error"] = friendly(got.error());
      out.push_back(std::move(e));
      continue;
    }
    if (auto got = callWith("GET", "/" + d.Business + "/members", &d, nullptr, &members); !got) {
      e["error"] = friendly(got.error());
      out.push_back(std::move(e));
      continue;
    }
    int64_t latest = 0;
    bool found = false;
    if (const json* list = base::memberFold(apps, "apps"); list && list->is_array()) {
      for (const json& a : *list) {
        if (!a.is_object() || textMember(a, "id") != app) continue;
        const json* l = base::memberFold(a, "latest");
        latest = l ? intOf(*l) : 0;
        found = true;
      }
    }
    const json* settingsP = base::memberFold(apps, "settings");
    json settings = settingsP && settingsP->is_object() ? *settingsP : json::object();
    // Only co-owners and builders can need approval, and for them it is needed unless the setting
    // is the boolean false. Every other role gets false.
    bool approval = false;
    if (d.Role == "coowner") approval = settingOn(settings, "apps_coowner_needs_approval");
    if (d.Role == "builder") approval = settingOn(settings, "apps_builder_needs_approval");
    const json* hostsOnly = base::memberFold(settings, "apps_hosts_only");
    const json* hosts = base::memberFold(settings, "apps_hosts");
    const json* list = base::memberFold(members, "members");
    // A listed app whose latest is 4 gets 5; an app the team does not list gets 1.
    e["next_version"] = found ? latest + 1 : 1;
    e["needs_approval"] = approval;
    e["members"] = shareMembers(list ? *list : json::array());
    // The defaults differ: AI is allowed unless switched off, while the hosts-only rule applies
    // only when it is the boolean true.
    e["rules"] = {{"ai", settingOn(settings, "apps_ai")},
                  {"hosts_only", hostsOnly && hostsOnly->is_boolean() && hostsOnly->get<bool>()},
                  {"hosts", hosts ? ordered_json::parse(base::toJSON(*hosts)) : ordered_json(nullptr)}};
    out.push_back(std::move(e));
  }
  return out;
}

// Gathers what the share sheet shows: the app, its inspection, the teams it may go to and whether
// the last sandbox check still counts.
TeamResult<ordered_json> Teams::shareCheck(const std::string& id) {
  if (!opts_.ownApp) return teamFail("sharing apps with a team is not part of this build yet");
  apphost::App app = TRY(opts_.ownApp(id));
  ShareInfo info = TRY(inspectApp(app));
  ordered_json teams = shareTeams(app.id);
  json check;
  {
    std::lock_guard lock(mu);
    loadLocked();
    if (auto it = st.pychecks.find(app.id); it != st.pychecks.end()) check = it->second;
  }
  bool fresh = false;
  if (check.is_object() && info.python != "none") {
    const json* ok = base::memberFold(check, "ok");
    const json* at = base::memberFold(check, "at");
    // A check counts only if it passed, was made for the digest the app has now and is younger
    // than kPyCheckFresh. A report for any other digest is ignored, however recent.
    fresh = ok && ok->is_boolean() && ok->get<bool>() && textMember(check, "digest") == info.digest && at &&
            nowSeconds() - intOf(*at) < kPyCheckFresh;
  }
  ordered_json out;
  out["app"] = {{"id", app.id}, {"name", app.name}, {"icon", app.icon}};
  out["info"] = shareInfoJSON(info);
  // Read before the list is moved into the output, because can_host and the note still need it.
  bool any = !teams.empty();
  out["teams"] = std::move(teams);
  out["can_host"] = any && info.python != "none";
  out["pycheck_ok"] = fresh;
  if (info.python == "sandboxed") {
    auto module = base::embeddedFile("assets/py/ostrel.py");
    out["ostrel_py"] = module ? std::string(*module) : std::string();
  }
  if (!any) out["note"] = kNoPublishingDevice;
  return out;
}

// Keeps only the latest report for each app, so a failed check replaces an earlier pass. The
// digest is stored as given; shareCheck compares it with the app's current one.
TeamStatus Teams::recordPyCheck(const std::string& id, const std::string& digest, bool ok,
                                const std::string& error) {
  if (!opts_.ownApp) return teamFail("sharing apps with a team is not part of this build yet");
  apphost::App app = TRY(opts_.ownApp(id));
  std::lock_guard lock(mu);
  loadLocked();
  json rec = {{"digest", digest}, {"ok", ok}};
  // Only the first kPyCheckErrorLimit bytes of the error go into the store.
  if (!error.empty()) rec["error"] = error.substr(0, kPyCheckErrorLimit);
  rec["at"] = nowSeconds();
  st.pychecks[app.id] = std::move(rec);
  TRY(saveLocked());
  return {};
}

}  // namespace tessary::teams
