#include "hub/apphost/gallery.h"

#include <algorithm>
#include <set>
#include <string>

#include "base/text/format.h"
#include "base/text/json.h"
#include "hub/apphost/app.h"
#include "hub/apphost/desk.h"
#include "hub/apphost/install.h"
#include "hub/apphost/market.h"

namespace tessary::apphost {

base::Response galleryAPI(Desk& d, const base::Request&) {
  base::Response w;
  w.setHeader("cache-control", "no-store");
  auto index = fetchMarket({}, kGalleryTimeLimit);
  if (!index) {
    base::writeJSONTo(w, 200, base::ordered_json{{"ok", false}, {"error", "the Gallery did not answer: " + index.error().message()}});
    return w;
  }
  std::vector<MarketApp> entries = std::move(*index);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  base::json apps = base::json::array();
  std::set<std::string> elsewhere;
  for (const auto& e : entries) {
    const std::string& id = entryApp(e);
    if (e.kind != "local" && !id.empty()) elsewhere.insert(id);
    // An entry without a bundle has nothing to install on this computer.
    if (e.bundleURL.empty()) continue;
    auto mine = app(d.dirs(), id, AppFacts::inUse);
    apps.push_back({{"id", id},
                    {"name", e.name.empty() ? id : e.name},
                    {"version", e.version},
                    {"url", e.bundleURL},
                    {"sha256", e.bundleSHA256},
                    {"kind", e.kind},
                    {"installed", installedVersion(d, id)},
                    {"installing", installUnderway(d, id)},
                    {"failed", installFailure(d, id)},
                    {"own", ownsApp(d, id) || (mine && mine->own)}});
  }
  base::writeJSONTo(w, 200, base::json{{"ok", true}, {"apps", apps}, {"elsewhere", elsewhere}});
  return w;
}

base::Response galleryInstallsAPI(Desk& d) {
  base::Response w;
  w.setHeader("cache-control", "no-store");
  base::writeJSONTo(w, 200, base::json{{"ok", true}, {"installing", installsUnderway(d)}});
  return w;
}

// The result points into `index`, which must outlive it. If one entry has the id "a" but installs
// as "b", and a later one installs as "a", asking for "a" gives the later one.
const MarketApp* galleryEntry(const std::vector<MarketApp>& index, std::string_view id) {
  const MarketApp* byOwnID = nullptr;
  for (const auto& e : index) {
    if (e.bundleURL.empty()) continue;
    if (entryApp(e) == id) return &e;
    if (!byOwnID && e.id == id) byOwnID = &e;
  }
  return byOwnID;
}

base::Result<App> installGalleryEntry(Desk& d, const MarketApp& e) {
  // A press again after a lost answer, or in a second tab at once, finds
  // the first one's install once it has its turn: answered with the app
  // it installed, not downloaded and swapped in a second time.
  const std::string& id = entryApp(e);
  auto older = [&] { return installedVersion(d, id) < std::max<int64_t>(e.version, 1); };
  auto installed = installBundle(d, id, e.bundleURL, e.bundleSHA256, e.version, older);
  if (!installed && installed.error().is(base::ErrorKind::cancelled)) return app(d.dirs(), id);
  return installed;
}

base::Result<App> installFromGallery(Desk& d, const std::string& id) {
  auto got = [&]() -> base::Result<App> {
    // Under way from the ask, while the index is read too.
    InstallUnderway underway(d, id);
    auto index = fetchMarket({});
    if (!index) return base::fail("the Gallery did not answer: " + index.error().message());
    const MarketApp* e = galleryEntry(*index, id);
    if (!e) return base::fail(base::format("the Gallery lists no app %q for this computer", id));
    return installGalleryEntry(d, *e);
  }();
  // Kept for the Gallery pages, also those loaded after the press; an
  // install of it started meanwhile has the say.
  if (!got) {
    std::lock_guard lock(d.installingMu);
    if (!d.installing.contains(id)) d.installFailed[id] = got.error().message();
  }
  return got;
}

}  // namespace tessary::apphost
