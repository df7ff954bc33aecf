// The catalog pass, which brings the installed team apps in line with the
// team's catalog, and the shelves the desk shows.
#include <algorithm>

#include "base/sys/folder_swap.h"
#include "base/sys/log.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "hub/teams/gallery.h"
#include "hub/teams/team_apps.h"
#include "hub/teams/teams.h"

namespace tessary::teams {
namespace {

constexpr const char* kPaused = "Your team paused this app";
constexpr const char* kNoLongerOffered = "The team no longer offers this app to you";


// The result points into `catalog` and is valid only as long as that is. The first entry with the
// id wins; null when "apps" is missing or not an array.
const json* entryOf(const json& catalog, const std::string& id) {
  if (const json* apps = base::memberFold(catalog, "apps"); apps && apps->is_array()) {
    for (const json& e : *apps) {
      if (textMember(e, "id") == id) return &e;
    }
  }
  return nullptr;
}

// Only an object counts as a pause: "paused": true does not, nor does a null entry.
bool isPaused(const json* entry) {
  const json* p = entry ? base::memberFold(*entry, "paused") : nullptr;
  return p && p->is_object();
}

// A note "exam week" gives "Your team paused this app: exam week"; one of blanks alone adds
// nothing.
std::string pausedReason(const json& entry) {
  std::string reason = kPaused;
  const json* p = base::memberFold(entry, "paused");
  std::string note(base::trimSpace(p ? textMember(*p, "note") : ""));
  if (!note.empty()) reason += ": " + note;
  return reason;
}

// Why an installed app the catalog does not serve is turned off.
std::string notServedReason(const json& catalog, const json* entry, const std::string& id) {
  if (entry) {
    const json* versions = base::memberFold(*entry, "versions");
    // Handled before the all_of below, which is true for an empty array and would call the app
    // revoked.
    if (!versions || !versions->is_array() || versions->empty()) return kNoLongerOffered;
    bool allRevoked = std::all_of(versions->begin(), versions->end(),
                                  [](const json& v) { return textMember(v, "state") == "revoked"; });
    return allRevoked ? "The team revoked every version of this app" : "No version of this app is approved for the team yet";
  }
  std::string reason = "The team revoked or removed this app, or no longer offers it to you";
  if (const json* w = base::memberFold(catalog, "withdrawn"); w && w->is_array()) {
    // The search does not stop at a match, so with several records for the id the last one marked
    // revoked or removed sets the text; another state leaves it as it was.
    for (const json& rec : *w) {
      if (textMember(rec, "id") != id) continue;
      std::string state = textMember(rec, "state");
      if (state == "revoked") reason = "The team revoked this app";
      else if (state == "removed") reason = "The team removed this app";
    }
  }
  return reason;
}


ordered_json ordered(const json& v) { return ordered_json::parse(base::toJSON(v)); }

// The install fields and state of a card.
void cardState(ordered_json& card, const std::optional<TeamAppState>& s) {
  // Returns before the install fields are touched, so what the catalog wrote into the card stays.
  if (!s) {
    card["state"] = "available";
    card["installed"] = 0;
    return;
  }
  card["installed"] = s->version;
  card["icon"] = s->icon;
  // A name from the catalog means its version has already filled these fields. Without one the
  // installed state supplies them, as for an app that is no longer served.
  if (!card.contains("name") || card["name"].is_null()) {
    card["name"] = s->name;
    card["permissions"] = jsonList(s->permissions);
    card["hosts"] = jsonList(s->hosts);
    card["python"] = s->python;
    card["version"] = s->version;
    card["publisher"] = s->publisherName;
    card["notes"] = s->notes;
  }
  // Kept beside "name", which may be the one in a newer version's manifest.
  card["installed_name"] = s->name;
  // The order decides: an app that is turned off shows as disabled even while an update waits for
  // consent.
  if (!s->disabled.empty()) {
    card["state"] = "disabled";
    card["reason"] = s->disabled;
  } else if (s->update) {
    card["state"] = "consent";
    card["adds"] = jsonList(s->update->adds);
    // Replaces the version set earlier with the one the member is asked to accept; "installed"
    // still holds the present one.
    card["version"] = s->update->version;
  } else {
    card["state"] = "installed";
  }
  // Comes on top of any state: a failed update leaves the card installed or disabled as it was.
  if (!s->updateError.empty()) card["update_error"] = s->updateError;
}

std::string nameText(const ordered_json& card) {
  auto it = card.find("name");
  if (it == card.end()) return "";
  return it->is_string() ? it->get<std::string>() : base::toJSON(*it);
}

}  // namespace

// The shared pointer keeps the catalog alive for the caller after the lock is released, even when
// applyCatalog puts a new one in its place. Takes mu itself, so it must not be called with mu
// held.
std::shared_ptr<const HeldCatalog> Teams::heldCatalog(const std::string& team) {
  std::lock_guard lock(mu);
  auto it = catalog.find(team);
  return it == catalog.end() ? nullptr : it->second;
}

// Tries the closest description first: this computer, then a known member with the device's name,
// then the role in the roster, and last a general phrase.
std::string Teams::publisherName(const HeldCatalog& c, const TeamDevice& d, const json* publisher) {
  std::string p = publisher ? textMember(*publisher, "device") : "";
  if (!p.empty() && p == d.Member) return "You (this computer)";
  for (const json& m : c.members) {
    if (textMember(m, "id") != p) continue;
    std::string out = textMember(m, "name");
    if (std::string device = textMember(m, "device"); !device.empty()) out += " · " + device;
    return out;
  }
  // Only the end of a longer id is shown: "ab12cd34" gives " (device …cd34)", while an id of four
  // characters or fewer adds nothing.
  std::string suffix = p.size() > 4 ? " (device …" + p.substr(p.size() - 4) + ")" : "";
  for (const json& r : c.roster) {
    if (textMember(r, "id") != p) continue;
    std::string role = textMember(r, "role");
    if (role == "owner") return "The team's Owner" + suffix;
    if (role == "coowner") return "A co-owner" + suffix;
  }
  return "The team's owner or a co-owner" + suffix;
}

// A held catalog whose turn is above this count was put in place after the count was read;
// applyCatalog tests `asked` that way.
uint64_t Teams::catalogTurn() {
  std::lock_guard lock(mu);
  return catalogTurns;
}

// Holds instMu for the whole pass, so passes run one after another, and takes mu only for short
// steps inside it. Each installed app ends up paused, updated, waiting for consent, turned on or
// turned off, and its state is saved where that changes it.
void Teams::applyCatalog(const TeamDevice& d, const json& body, uint64_t asked) {
  std::lock_guard install(instMu);
  // Left meanwhile: its apps are gone, and nothing of it comes back.
  if (!device(d.Business)) return;
  // Say `asked` is 5 and the held catalog has turn 6 and sequence 12: a body with sequence 11 is
  // dropped. With an equal or higher sequence, or when either has none, it is applied.
  if (auto before = heldCatalog(d.Business); before && before->turn > asked) {
    auto mine = seqOf(body), theirs = seqOf(before->body);
    if (mine && theirs && *mine < *theirs) {
      base::Logf("teams: an older catalog of %s (%d, after %d) came late and is dropped", d.Business, *mine, *theirs);
      return;
    }
  }
  auto held = std::make_shared<HeldCatalog>();
  held->body = body;
  held->listsLost = !fetchLists(d, held->members, held->roster);
  // Before it is held: a catalog once held is not changed.
  if (adminDevice(d)) held->grantsLost = !grantMissing(d, *held);
  {
    std::lock_guard lock(mu);
    // The count and the map entry change under one lock, so turns follow the order in which
    // catalogs were put in place.
    held->turn = ++catalogTurns;
    catalog[d.Business] = held;
  }
  const std::string& team = d.Business;
  const std::string& data = opts_.dataDir;
  auto save = [&](const TeamAppState& s) { (void)writeTeamState(data, s); };
  // A download cut on its way is no answer about the version: tried again.
  auto lost = [&](const TeamError& e) {
    if (!e.isRelay && e.message.starts_with("the team service did not answer")) held->updatesLost = true;
  };
  // `s` is a copy: a change to it counts only once save() has written it.
  for (TeamAppState s : installedTeamApps(data, team)) {
    // Comes before anything below that may install into the same folder.
    base::recoverSwap(teamAppDir(data, team, s.id), "teams");
    const json* entry = entryOf(body, s.id);
    const json* version = served(entry);
    // Stands before the version checks, so a paused app is not updated. An app that is paused but
    // not served goes to the last branch and gets that reason instead.
    if (version && isPaused(entry)) {
      std::string reason = pausedReason(*entry);
      // Saved and logged only on a change, so passes over an unchanged catalog stay quiet.
      if (s.disabled != reason || s.update) {
        s.disabled = reason;
        s.update.reset();
        save(s);
        base::Logf("teams: %s of %s paused by the team", s.id, team);
      }
      continue;
    }
    if (version) {
      int64_t v = intOf(base::memberFold(*version, "version") ? *base::memberFold(*version, "version") : json());
      // A Gallery app whose files changed on the Gallery takes them.
      if (v == s.version && !s.galleryID.empty() && s.disabled.empty() && !s.update) {
        // A cached list will do. When none can be had, the app is treated like any other at the
        // served version.
        if (auto list = gallerySignedList(false)) {
          auto it = list->find("gallery/" + s.galleryID + ".json");
          if (it != list->end() && !it->second.empty() && it->second != s.gallerySHA) {
            if (auto done = installVersion(d, s.id, v, false); !done) {
              lost(done.error());
              std::string why = done.error().message;
              // Read anew because installVersion may have written the state meanwhile; saving `s`
              // would put the older copy back. Without a state there is nothing to mark.
              if (auto again = readTeamState(data, team, s.id)) {
                again->updateError = why;
                save(*again);
              }
              base::Logf("teams: %s of %s: the Gallery's new version not installed: %s", s.id, team, why);
            }
            // Also taken after a success: `s` dates from before the install and must not reach the
            // save further down.
            continue;
          }
        }
      }
      // Any difference counts, not just a higher number: with 5 installed and 4 served, 4 is
      // installed.
      if (v != s.version) {
        const json* manifest = base::memberFold(*version, "manifest");
        std::vector<std::string> perms = textItems(manifest ? base::memberFold(*manifest, "permissions") : nullptr);
        std::vector<std::string> hosts = textItems(manifest ? base::memberFold(*manifest, "hosts") : nullptr);
        std::vector<std::string> adds = additions(perms, hosts, s);
        if (!adds.empty()) {
          // This version is already waiting for the member, so a repeated pass neither saves nor
          // logs it again.
          if (s.update && s.update->version == v) continue;
          // Nothing is installed here. With version 6 holding kv and version 7 asking for kv and
          // net, 6 stays in place and 7 is noted as pending.
          s.update = TeamPending{v, adds, perms, hosts};
          save(s);
          base::Logf("teams: %s v%d of %s asks for more (%s): waiting for the member", s.id, v, team,
                     base::join(adds, ", "));
          continue;
        }
        if (auto done = installVersion(d, s.id, v, false); !done) {
          lost(done.error());
          std::string why = done.error().message;
          if (auto again = readTeamState(data, team, s.id)) {
            again->updateError = why;
            save(*again);
          }
          base::Logf("teams: %s v%d of %s not installed: %s", s.id, v, team, why);
        }
        continue;
      }
      // The installed version is served and not paused, so a pause or withdrawal noted earlier
      // ends here and the app is on again. An app with Gallery files changed in the meantime takes
      // them on the next pass, since the check above skips disabled apps.
      if (!s.disabled.empty() || s.update || !s.updateError.empty()) {
        s.disabled.clear();
        s.update.reset();
        s.updateError.clear();
        save(s);
      }
      continue;
    }
    // The app is only marked, not deleted, so it can be turned on again if the catalog serves it
    // later. A changed reason is saved too.
    std::string reason = notServedReason(body, entry, s.id);
    if (s.disabled != reason || s.update) {
      s.disabled = reason;
      s.update.reset();
      save(s);
      base::Logf("teams: %s of %s turned off: %s", s.id, team, reason);
    }
  }
}

ordered_json Teams::shelves() {
  std::vector<TeamDevice> devices;
  std::map<std::string, std::shared_ptr<const HeldCatalog>> held;
  std::map<std::string, std::string> statusTexts;
  {
    // Copies what is needed and lets go of mu; the catalogs are shared pointers, so the rest reads
    // them without the lock. Keeping it would block where hostOnline or another method takes mu.
    std::lock_guard lock(mu);
    loadLocked();
    for (const auto& [id, dev] : st.devices) devices.push_back(dev);
    held = catalog;
    statusTexts = status;
  }
  std::stable_sort(devices.begin(), devices.end(),
                   [](const TeamDevice& a, const TeamDevice& b) { return a.Name < b.Name; });
  ordered_json out = ordered_json::array();
  for (const TeamDevice& d : devices) {
    auto cat = held.count(d.Business) ? held[d.Business] : nullptr;
    std::map<std::string, TeamAppState> installed;
    // Apps found in the catalog are taken out of this map as their cards are made; what remains
    // gets cards of its own below.
    for (auto& s : installedTeamApps(opts_.dataDir, d.Business)) installed.emplace(s.id, std::move(s));
    std::vector<ordered_json> cards;
    auto baseCard = [&](const std::string& id) {
      return ordered_json{{"id", id}, {"key", teamAppKey(d.Business, id)}, {"icon", "🧩"}};
    };
    if (cat) {
      if (const json* apps = base::memberFold(cat->body, "apps"); apps && apps->is_array()) {
        for (const json& e : *apps) {
          std::string id = textMember(e, "id");
          const json* version = served(&e);
          auto it = installed.find(id);
          std::optional<TeamAppState> s;
          if (it != installed.end()) s = it->second;
          // An app that is neither served nor installed gets no card; one that is installed keeps
          // its card even without a served version.
          if (!version && !s) continue;
          ordered_json card = baseCard(id);
          if (version) {
            const json* m = base::memberFold(*version, "manifest");
            json none = json::object();
            // A missing or malformed manifest reads as an empty object. The name is then null,
            // which makes cardState fill the card from the installed state.
            const json& man = m && m->is_object() ? *m : none;
            auto copy = [&](const char* key) {
              const json* v = base::memberFold(man, key);
              card[key] = v ? ordered(*v) : ordered_json(nullptr);
            };
            copy("name");
            copy("python");
            copy("notes");
            copy("time");
            card["permissions"] = jsonList(textItems(base::memberFold(man, "permissions")));
            card["hosts"] = jsonList(textItems(base::memberFold(man, "hosts")));
            card["version"] = intOf(base::memberFold(*version, "version") ? *base::memberFold(*version, "version") : json());
            const json* size = base::memberFold(*version, "size");
            card["size"] = size ? ordered(*size) : ordered_json(nullptr);
            if (std::string icon = textMember(man, "icon"); iconOK(icon)) card["icon"] = icon;
            const json* pub = base::memberFold(man, "publisher");
            card["publisher"] = publisherName(*cat, d, pub && pub->is_object() ? pub : nullptr);
          }
          // Runs after the catalog's fields are set, because it looks at the name to decide
          // whether to fill them and may replace the version with a pending one.
          cardState(card, s);
          // Only for apps not installed, which cardState has just called available; an installed
          // one shows the reason saved in its state.
          if (isPaused(&e) && !s) {
            card["state"] = "disabled";
            card["reason"] = kPaused;
          }
          if (it != installed.end()) installed.erase(it);
          cards.push_back(std::move(card));
        }
      }
    }
    for (auto& [id, s] : installed) {
      ordered_json card = baseCard(id);
      cardState(card, s);
      // Covers the time before a pass has saved the app as turned off. With no catalog held
      // nothing is known about the offer, and the saved state is shown as it is.
      if (cat && s.disabled.empty()) {
        card["state"] = "disabled";
        card["reason"] = kNoLongerOffered;
      }
      cards.push_back(std::move(card));
    }
    for (auto& card : cards) {
      if (card.value("python", "") == "shared" && card.value("state", "") == "installed") {
        auto [online, known] = hostOnline(d.Business, card.value("id", ""));
        // Set only when the host is known to be away; with no knowledge the card says nothing.
        if (known && !online) card["host_offline"] = true;
      }
    }
    // Names compare byte by byte, so "Zoo" comes before "apple"; cards with equal names keep their
    // order.
    std::stable_sort(cards.begin(), cards.end(),
                     [](const ordered_json& a, const ordered_json& b) { return nameText(a) < nameText(b); });
    auto said = statusTexts.find(d.Business);
    // "synced" is false until a catalog is held; the cards then come from the installed apps
    // alone.
    ordered_json shelf = {{"business", d.Business},
                          {"name", d.Name},
                          {"role", d.Role},
                          {"admin", adminDevice(d)},
                          {"pending", d.Pending},
                          {"error", said == statusTexts.end() ? "" : said->second},
                          {"synced", cat != nullptr},
                          {"apps", ordered_json::array()}};
    for (auto& c : cards) shelf["apps"].push_back(std::move(c));
    out.push_back(std::move(shelf));
  }
  return out;
}

}  // namespace tessary::teams
