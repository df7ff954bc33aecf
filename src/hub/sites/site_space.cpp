/*
 * Makes website apps and the spaces that hold them, and answers the desk's website ops.
 * siteSpaceOp picks the op. For "new" it goes through newSite, which checks the words asked for,
 * scaffolds an app, marks its manifest, gets it a space and then plans its pages; "make" runs just
 * the marking and the space step on an app that is there already. The tie between app and space is
 * the "site" entry in the space's record, which siteSpace writes and siteSpaceOf looks up. Retries
 * of "new" rest on a process-wide store of recent makes.
 */
#include "hub/sites/site_space.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <utility>

#include "base/sys/files.h"
#include "base/sys/hook_slot.h"
#include "base/sys/kept_makes.h"
#include "base/sys/log.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "hub/apphost/app.h"
#include "hub/builder/app_ops.h"
#include "hub/sites/kit.h"
#include "hub/sites/sitemap.h"
#include "hub/spaces/desk_prefs.h"
#include "hub/spaces/new_space.h"
#include "hub/spaces/space_store.h"

namespace tessary::sites {
namespace {

namespace fs = std::filesystem;
using base::json;

json spaceFailed(const std::string& error) { return {{"ok", false}, {"error", error}}; }

// Removes what the set-up writes may have put in the space's "versions" folder. An error is
// dropped on purpose of the signature: no caller learns of it, and the site stands either way.
void dropVersions(const std::string& spaceID) {
  std::error_code ec;
  fs::remove_all(spaces::spaceDir(spaceID) + "/versions", ec);
}

std::string lowered(const std::string& s) { return base::utf8::toLowerText(s); }

// Held while an app's site space is looked for and made; taken before the
// spaces' own lock, never with it held.
std::mutex& siteSpacesLock() {
  static std::mutex lock;
  return lock;
}

// The hook is empty unless a test sets it, so callers check it before the call. A fresh site
// passes "space-wait", "space", "plan" in that order; one gone on with passes just "plan".
base::HookSlot<std::function<void(std::string_view)>>& newSiteStep() {
  static base::HookSlot<std::function<void(std::string_view)>> slot;
  return slot;
}

json mapAnswer(apphost::Desk& desk, const std::string& id) {
  auto a = apphost::app(desk.dirs(), id);
  if (!a) return spaceFailed(a.error().message());
  auto map = readSiteMap(a->dir);
  // Puts index.html first and leaves the other pages in the order they were read, which a plain
  // sort or partition would not promise.
  std::stable_partition(map.pages.begin(), map.pages.end(),
                        [](const siteMapPage& p) { return p.file == "index.html"; });
  return {{"ok", true}, {"map", siteMapJSON(map)}, {"own", a->own}};
}

}  // namespace

// Reads, changes and writes plugin.json under the manifest lock, so another change made under that
// lock is not overwritten with stale text. Keys it does not touch are written back as they were
// parsed.
base::Status markSite(const std::string& dir, const std::string& icon, const std::string& label) {
  std::lock_guard held(apphost::manifestLock(dir));
  auto text = base::readFile(dir + "/plugin.json");
  if (!text) return base::fail(text.error());
  // With exceptions off, broken JSON gives a discarded value, which is not an object, so the next
  // check covers bad syntax as well as a wrong top level.
  json m = json::parse(*text, nullptr, false);
  if (!m.is_object()) return base::fail(dir + "/plugin.json: not a JSON object");
  m["site"] = 1;
  auto str = [&](const char* key) {
    auto it = m.find(key);
    return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // An icon somebody chose stays. It is replaced when it is missing, empty, not a string, or still
  // the new-app icon.
  if (std::string i = str("icon"); i.empty() || i == kNewAppIcon) m["icon"] = icon;
  // A label "Shop" gives "A website: shop". The "make" op passes an empty label, so an app without
  // a description stays without one.
  if (str("description").empty() && !label.empty()) m["description"] = "A website: " + lowered(label);
  return base::writeFileAtomic(dir + "/plugin.json", base::toJSONIndent(m, "  ") + "\n", 0644);
}

// The desk prefs hold the spaces as JSON text under one key. The first entry whose "site" is this
// app and which has an id wins; missing or malformed prefs give "", the same as no space. It takes
// no site-spaces lock itself, so siteSpace can call it while holding that lock.
std::string siteSpaceOf(const std::string& appID) {
  auto prefs = spaces::readDeskPrefsOf(false);
  auto it = prefs.find(spaces::kSpacesKey);
  if (it == prefs.end()) return "";
  json all = json::parse(it->second, nullptr, false);
  if (!all.is_object() || !all.contains("spaces") || !all["spaces"].is_array()) return "";
  for (const auto& s : all["spaces"]) {
    if (!s.is_object() || !s.contains("site")) continue;
    if (spaces::asText(s["site"]) == appID && s.contains("id")) return spaces::asText(s["id"]);
  }
  return "";
}

base::Result<std::string> siteSpace(apphost::Desk& desk, const std::string& appID, const std::string& name,
                                    const std::string& icon) {
  const auto& step = newSiteStep().get();
  // Called before the lock is taken, so a test can see a second ask arrive while the first still
  // holds it.
  if (step) step("space-wait");
  // The look and the make are one step, so two asks at once (two tabs, one
  // sent again while the first works) give the app one space.
  std::lock_guard hold(siteSpacesLock());
  if (auto found = siteSpaceOf(appID); !found.empty()) return found;
  if (step) step("space");
  // The space starts with one unnamed group that holds just this app.
  auto made = spaces::newSpaceFrom(
      desk, json{{"name", name}, {"icon", icon}, {"groups", json::array({json{{"name", ""}, {"ids", {appID}}}})}});
  if (!made) return base::fail(made.error());
  // The link is written in a second pass over the stored record. Until "site" is there,
  // siteSpaceOf cannot find the space, which is why the lock covers this write too.
  auto record = spaces::readSpace(made->id);
  if (!record) return base::fail(record.error());
  (*record)["site"] = appID;
  (*record)["view"] = "canvas";
  if (auto w = spaces::writeSpace(made->id, *record); !w) return base::fail(w.error());
  dropVersions(made->id);
  return made->id;
}

// The name, kind and look are checked before anything is made, so a bad ask leaves nothing behind.
// A planning error is different: the app and space stay, and `begun` tells the caller which they
// are.
base::Result<NewSite> newSite(apphost::Desk& desk, const std::string& rawName, const std::string& kind,
                              const std::string& rawLook, NewSite* begun) {
  std::string name(base::trimSpace(rawName));
  // Counts characters after trimming, not bytes, so 40 accented letters still fit.
  size_t runes = base::utf8::runeCount(name);
  if (runes < 1 || runes > kSiteNameRunes) return base::fail("a name of 1 to 40 characters");
  // An empty kind keeps this default structure: no label, and no pages to plan.
  siteStructure structure;
  if (!kind.empty()) {
    auto all = siteStructures();
    auto it = all.find(kind);
    if (it == all.end()) return base::fail("no kind of site " + base::quote(kind));
    structure = it->second;
  }
  // The look asked for comes first, then the kind's own, then "clean".
  std::string look = !rawLook.empty() ? rawLook : !structure.look.empty() ? structure.look : "clean";
  auto [css, known] = siteLookCSS(look);
  if (!known) return base::fail("no look " + base::quote(look));
  NewSite made;
  std::string dir;
  if (begun && !begun->space.empty()) {
    made = *begun;
    dir = desk.dirs().mine + "/" + made.app;
  } else {
    std::string id = builder::newAppID(desk, name);
    auto app = builder::scaffold(desk, desk.dirs().mine, id, name);
    if (!app) return base::fail(app.error());
    if (markSite(app->dir, kSiteIcon, structure.label)) {
      // A failed stylesheet write is logged and the site is still made.
      if (auto w = base::writeFileAtomic(app->dir + "/site.css", css, 0644); !w)
        base::Logf("desk: could not write %s's site.css: %v", id, w.error().message());
    }
    auto space = siteSpace(desk, id, name, kSiteIcon);
    // Without a space the new app would be left over, so its folder goes again. `begun` is still
    // empty here, and a repeat starts afresh.
    if (!space) {
      std::error_code ec;
      fs::remove_all(app->dir, ec);
      return base::fail(space.error());
    }
    made = NewSite{*space, id};
    dir = app->dir;
    // Must come before planning, since a planning error returns without a NewSite.
    if (begun) *begun = made;
  }
  if (const auto& step = newSiteStep().get()) step("plan");
  if (!structure.pages.empty()) {
    json pages = json::array();
    std::string kindLabel = lowered(structure.label);
    for (const auto& p : structure.pages) {
      // Sections "hero" and "contact" become "hero, contact", used in both the purpose and the
      // brief.
      std::string secs = base::join(p.sections, ", ");
      pages.push_back({{"file", p.file},
                       {"title", p.title},
                       {"purpose", "Sections: " + secs},
                       {"brief", base::format("The %s page of %s (a %s), with these sections from the site kit, top "
                                              "to bottom: %s.",
                                              p.title, name, kindLabel, secs)}});
    }
    auto planned = planPages(desk, made.space, dir, json{{"pages", pages}});
    if (!planned) return base::fail(planned.error());
    dropVersions(made.space);
  }
  return made;
}

namespace {

// The latest new sites, by the key the page sent with what it asked: a make
// whose answer was lost, pressed again, is told the site it made instead of
// making a second; one whose planning failed, pressed again, goes on in the
// app and space it left. One make at a time, so a repeat waits for the
// first.
struct MadeSite {
  std::optional<json> answer;  // none while only begun
  NewSite begun;
};
struct MadeSites {
  std::mutex lock;
  base::KeptMakes<MadeSite> kept{100};
};

// Whether a begun site is still there to go on in: its app's folder, and
// the space that holds it as its site.
bool stillBegun(apphost::Desk& desk, const NewSite& begun) {
  // The error code keeps a failed folder check from throwing; it counts as not there.
  std::error_code ec;
  return fs::is_directory(desk.dirs().mine + "/" + begun.app, ec) && siteSpaceOf(begun.app) == begun.space;
}

MadeSites& madeSites() {
  static MadeSites made;
  return made;
}

}  // namespace

std::optional<json> siteSpaceOp(apphost::Desk& desk, const SiteSpaceAsk& ask) {
  if (ask.op == "kit") return siteKitList();
  if (ask.op == "map") return mapAnswer(desk, ask.id);
  if (ask.op == "new") {
    // The same key with other words is another make.
    auto asked = base::KeptMakes<MadeSite>::asked(ask.key, {ask.name, ask.structure, ask.look});
    if (!asked) return spaceFailed(asked.error().message());
    auto& made = madeSites();
    // Held through the whole make. newSite takes the site-spaces lock inside it, so code holding
    // that lock must not come here.
    std::lock_guard hold(made.lock);
    NewSite begun;
    // A finished make is taken as it is, but one only begun counts while its app and space still
    // belong together. Otherwise `begun` stays empty and a new site is made.
    if (auto kept = made.kept.made(
            *asked, [&](const MadeSite& m) { return m.answer.has_value() || stillBegun(desk, m.begun); })) {
      if (kept->answer) return *kept->answer;
      begun = kept->begun;
    }
    // Noted before the call, because newSite fills `begun` itself and afterwards the two cases
    // look alike.
    const bool goingOn = !begun.space.empty();
    auto site = newSite(desk, ask.name, ask.structure, ask.look, &begun);
    if (!site) {
      // Kept when this call got as far as the app and space. If it was going on with a begun site,
      // that record is already kept; if nothing was made, there is nothing to go on with.
      if (!goingOn && !begun.space.empty()) made.kept.keep(*asked, MadeSite{std::nullopt, begun});
      return spaceFailed(site.error().message());
    }
    base::Logf("desk: new site %s in space %s", site->app, site->space);
    json answer{{"ok", true}, {"space", site->space}, {"app", site->app}};
    made.kept.keep(*asked, MadeSite{answer, *site});
    return answer;
  }
  if (ask.op == "make") {
    auto own = builder::ownApp(desk, ask.id);
    if (!own) return spaceFailed(own.error().message());
    // The space takes the icon the app had, while markSite may give the manifest the website icon.
    // An app with "🧩" gets "🌐" in its manifest and a space with "🧩".
    std::string oldIcon = own->icon.empty() ? kSiteIcon : own->icon;
    if (auto m = markSite(own->dir, kSiteIcon, ""); !m) return spaceFailed(m.error().message());
    // Asking again for the same app returns the space it already has, because siteSpace looks
    // before it makes.
    auto space = siteSpace(desk, own->id, own->name, oldIcon);
    if (!space) return spaceFailed(space.error().message());
    return json{{"ok", true}, {"space", *space}, {"app", own->id}};
  }
  return std::nullopt;
}

namespace detail {
void setNewSiteStep(std::function<void(std::string_view step)> step) { newSiteStep().set(std::move(step)); }
}  // namespace detail

}  // namespace tessary::sites
