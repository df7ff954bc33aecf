// The marketplace: the maker's index of ready-made apps, kept in step with
// the Gallery apps folder. A sync installs the default apps once, updates
// what the index offers newer, retires withdrawn built-in apps, leaves the
// plugins folder's ids alone and never brings back an app that the person
// removed. The record of automatic installs only grows, merged under its own
// lock; installs are serialised by the desk's install lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "base/sys/clock.h"
#include "base/sys/result.h"
#include "base/text/json.h"

namespace tessary::apphost {

class Desk;

struct MarketApp {
  std::string id, kind, plugin, name;
  int64_t version = 0;
  bool isDefault = false;
  std::string bundleURL, bundleSHA256;
};

// The app id an entry installs as: its `plugin`, else its own id.
inline const std::string& entryApp(const MarketApp& e) { return e.plugin.empty() ? e.id : e.plugin; }

struct MarketResult {
  std::vector<std::string> installed, updated, retired, failed;
  // "installed [a b], updated [], retired [], failed []".
  std::string text() const;
  base::ordered_json toJSON() const;
  bool changed() const { return !installed.empty() || !updated.empty() || !retired.empty(); }
};

// The lists of a MarketResult's JSON form; a missing list is empty.
MarketResult marketResultFromJSON(const base::ordered_json& j);
// One line on a sync: "installed a, b · updated c", or that nothing changed.
// Retired and failed apps are not mentioned.
std::string syncSaid(const MarketResult& r);

struct MarketSync {
  MarketResult result;
  base::Status status;
};

// The sync waits up to 30 s for the index; the Gallery page, which the
// person watches, 6 s.
inline constexpr std::chrono::seconds kIndexTimeLimit{30};
inline constexpr std::chrono::seconds kGalleryTimeLimit{6};
[[nodiscard]] base::Result<std::vector<MarketApp>> fetchMarket(std::stop_token stop,
                                                               std::chrono::seconds limit = kIndexTimeLimit);
MarketSync SyncMarket(Desk& d, std::stop_token stop);
// Runs until `stop`: the first sync after 3 s, then every 6 hours, or 15
// minutes after a failure; `enabled` is asked before each one.
void MarketLoop(std::shared_ptr<Desk> d, std::stop_token stop, std::function<bool()> enabled,
                base::Waiter wait = base::waitFor);

// Moves the retired built-in apps out of the Gallery folder; the ids moved.
std::vector<std::string> retire(Desk& d);
std::set<std::string> autoInstalled(Desk& d);
// Adds the ids to the record (read again under its lock, written whole).
base::Status rememberAuto(Desk& d, const std::set<std::string>& ids);
// The version in the Gallery folder: 0 when not installed, at least 1 else.
int64_t installedVersion(Desk& d, const std::string& id);
// Whether the phones' plugins folder holds the app.
bool ownsApp(Desk& d, const std::string& id);

}  // namespace tessary::apphost
