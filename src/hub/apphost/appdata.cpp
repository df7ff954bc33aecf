/*
 * Settles one step of a two-way sync by comparing the caller's revision with the one kept under
 * "_rev" in the app's own store. The app is found first, then the requested keys are narrowed to
 * those it lists under "sync", and then the store is read, judged and perhaps rewritten under one
 * hold of kvMu. That lock comes after appPastSwaps, which is handed the same mutex. Values lie in
 * the store as JSON text, so they are parsed on the way out and serialized on the way in.
 */
#include "hub/apphost/appdata.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/sys/clock.h"
#include "hub/apphost/desk.h"
#include "hub/apphost/kv.h"

namespace tessary::apphost {
namespace {

using base::json;
using base::ordered_json;

constexpr int64_t kBackupKeepMs = 7LL * 24 * 3600 * 1000;

struct Rev {
  std::string hash;
  double at = 0;
};

ordered_json revJSON(const Rev& r) {
  ordered_json o = ordered_json::object();
  o["hash"] = r.hash;
  o["at"] = r.at;
  return o;
}

// The revision stored under "_rev"; an empty one when there is none or it
// does not read as {"hash": text, "at": number}.
Rev storedRev(const KVMap& store) {
  auto it = store.find("_rev");
  if (it == store.end() || !it->second.is_string()) return {};
  auto parsed = base::parseJSON(it->second.get<std::string>());
  if (!parsed || !parsed->is_object()) return {};
  Rev r;
  // A missing or null field keeps its default, so {"at": 5} reads as an empty hash at 5; a field
  // of the wrong type discards both.
  if (auto h = parsed->find("hash"); h != parsed->end() && !h->is_null()) {
    if (!h->is_string()) return {};
    r.hash = h->get<std::string>();
  }
  if (auto a = parsed->find("at"); a != parsed->end() && !a->is_null()) {
    if (!a->is_number()) return {};
    r.at = a->get<double>();
  }
  return r;
}

// Each key's stored value read back from its JSON text; a key whose value
// is not text, or not JSON, is left out.
json storedValues(const KVMap& store, const std::vector<std::string>& keys) {
  json out = json::object();
  for (const auto& k : keys) {
    auto it = store.find(k);
    if (it == store.end() || !it->second.is_string()) continue;
    if (auto v = base::parseJSON(it->second.get<std::string>())) out[k] = std::move(*v);
  }
  return out;
}

}  // namespace

base::Result<json> runAppData(std::chrono::steady_clock::time_point, Desk* desk,
                              const json& input) {
  if (!desk) {
    return base::fail(
        "apps are switched off on this computer (Tessary → Settings → Apps in the browser)");
  }
  auto field = [&](const char* key) -> const json* {
    auto it = input.find(key);
    return it == input.end() ? nullptr : &*it;
  };
  const json* appField = field("app");
  std::string id = appField && appField->is_string() ? appField->get<std::string>() : "";
  // Not "not installed" while the app updates: the phone would take it so.
  auto found = appPastSwaps(desk->kvMu, desk->dirs(), id);
  if (!found) return json{{"installed", false}};
  const App& a = *found;

  std::vector<std::string> keys;
  if (const json* ks = field("keys"); ks && ks->is_array()) {
    for (const auto& k : *ks) {
      if (!k.is_string()) continue;
      std::string key = k.get<std::string>();
      // These two names hold the sync's own records in the same store, so they are refused even
      // when plugin.json lists them.
      if (key == "_rev" || key == "_backup") continue;
      if (std::find(a.sync.begin(), a.sync.end(), key) == a.sync.end()) continue;
      keys.push_back(std::move(key));
    }
  }
  if (keys.empty()) {
    return base::fail(
        "this app lists no matching keys under \"sync\" in its plugin.json on this computer");
  }
  const json* h = field("hash");
  std::string hash = h && h->is_string() ? h->get<std::string>() : "";
  const json* atField = field("at");
  double at = atField && atField->is_number() ? atField->get<double>() : 0;
  const json* data = field("data");
  bool hasData = data && data->is_object();

  std::lock_guard lock(desk->kvMu);
  KVMap store = kvAll(a);
  Rev stored = storedRev(store);

  // A tie goes to the caller: with 100 stored, data at 100 is written, while data at 99 falls
  // through to the answers below.
  if (hasData && at >= stored.at) {
    // The values about to be replaced are kept, for the requested keys alone, and take the place
    // of an earlier backup.
    if (!stored.hash.empty() && stored.hash != hash) {
      int64_t now = base::nowMs();
      ordered_json backup = ordered_json::object();
      backup["at"] = now;
      backup["until"] = now + kBackupKeepMs;
      backup["rev"] = revJSON(stored);
      backup["data"] = ordered_json(storedValues(store, keys));
      store["_backup"] = base::toJSON(backup);
    }
    // A key absent from the data keeps its stored value; data under a key not requested is
    // ignored.
    for (const auto& k : keys) {
      if (auto it = data->find(k); it != data->end()) store[k] = base::toJSON(*it);
    }
    store["_rev"] = base::toJSON(revJSON({hash, at}));
    TRY(kvWriteLocked(a, store));
    return json{{"stored", true}, {"hash", hash}, {"at", at}};
  }
  if (!hash.empty() && hash == stored.hash) return json{{"same", true}};
  if (at < stored.at) {
    return json{{"newer", true},
                {"hash", stored.hash},
                {"at", stored.at},
                {"data", storedValues(store, keys)}};
  }
  // The caller is at least as recent but sent no data object: with A at 100 stored, B at 200 ends
  // here, and repeating it with data stores it.
  return json{{"need", true}};
}

}  // namespace tessary::apphost
