#include "hub/apphost/shared.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <regex>
#include <vector>

#include "base/sys/clock.h"
#include "base/sys/files.h"
#include "base/sys/jail.h"
#include "base/sys/log.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/core/dirs.h"
#include "hub/core/plugin_id.h"

namespace tessary::apphost {
namespace {

using base::json;
using base::Result;
using base::Status;
using base::fail;

// Both limits count bytes, so 80 holds 80 ASCII letters but only 20 four-byte characters.
constexpr size_t kNameBytes = 80;
constexpr size_t kIconBytes = 16;

// One app's copy as the phone sent it.
struct SharedRecord {
  std::string id;
  std::string name;
  std::string icon;
  // Stays 0 when the phone sends no time, so such a copy loses to a stored one with a time above
  // 0.
  int64_t at = 0;
  std::map<std::string, std::string> kv;
};

// The key exactly, else the first one equal to it regardless of case, as
// the hub's body reader matches record fields.
const json* sharedField(const json& obj, std::string_view key) {
  // `key` must be given in lower case, since only the field's own name is lowered. Among several
  // spellings the first in byte order wins, so "NAME" comes before "Name".
  auto exact = obj.find(std::string(key));
  if (exact != obj.end()) return &*exact;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (base::toLowerASCII(it.key()) == key) return &*it;
  }
  return nullptr;
}

base::Error badField(const std::string& id, std::string_view key, std::string_view want) {
  return base::Error::badRequest(base::format("apps[%q].%s: want %s", id, key, want));
}

Status sharedReadText(const json& rec, const std::string& id, std::string_view key, std::string& out) {
  const json* v = sharedField(rec, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return fail(badField(id, key, "a string"));
  out = v->get<std::string>();
  return {};
}

// The whole body is checked before anything is stored, so a malformed copy
// anywhere refuses the request as a bad body would.
Result<std::vector<SharedRecord>> readRecords(const json& apps) {
  std::vector<SharedRecord> out;
  if (apps.is_null()) return out;
  if (!apps.is_object()) {
    return fail(base::Error::badRequest("apps: want an object of app id to its copy"));
  }
  for (auto it = apps.begin(); it != apps.end(); ++it) {  // byte order: a map
    SharedRecord r;
    r.id = it.key();
    const json& rec = it.value();
    // A null record still counts as a copy: no name, no keys and time 0.
    if (rec.is_null()) {
      out.push_back(std::move(r));
      continue;
    }
    if (!rec.is_object()) {
      return fail(base::Error::badRequest(base::format("apps[%q]: want an object", r.id)));
    }
    TRY(sharedReadText(rec, r.id, "name", r.name));
    TRY(sharedReadText(rec, r.id, "icon", r.icon));
    if (const json* at = sharedField(rec, "at"); at && !at->is_null()) {
      if (!at->is_number_integer()) return fail(badField(r.id, "at", "a whole number"));
      // Checked before the conversion: 9223372036854775808 fits uint64_t but would turn negative
      // as int64_t and look very old.
      if (at->is_number_unsigned() && at->get<uint64_t>() > uint64_t(INT64_MAX)) {
        return fail(badField(r.id, "at", "a whole number"));
      }
      r.at = at->get<int64_t>();
    }
    if (const json* kv = sharedField(rec, "kv"); kv && !kv->is_null()) {
      if (!kv->is_object()) return fail(badField(r.id, "kv", "an object of key to text"));
      for (auto k = kv->begin(); k != kv->end(); ++k) {
        if (k->is_null()) {
          r.kv[k.key()] = "";
        } else if (k->is_string()) {
          r.kv[k.key()] = k->get<std::string>();
        } else {
          return fail(badField(r.id, "kv", "an object of key to text"));
        }
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

// The stored copy's time; none when there is no readable from.json.
std::optional<int64_t> storedAt(const std::string& dir) {
  json from;
  // No time here makes SharedPut overwrite the folder, so an unreadable from.json does not block
  // new copies.
  if (!base::readJSONFile(dir + "/from.json", from) || !from.is_object()) return std::nullopt;
  auto at = from.find("at");
  if (at == from.end() || !at->is_number_integer()) return std::nullopt;
  return at->get<int64_t>();
}

// The order matters: if a write fails before from.json, the old time (or none) stays, so the same
// copy sent again is not held to be stored already and is written in full.
Status store(const std::string& dir, const std::string& device, const SharedRecord& r) {
  TRY(base::makeDirs(dir + "/data", 0700));
  json kv(r.kv);
  // Written even without keys, since sharedApp takes this file's presence as the sign of a copy.
  TRY(base::writeFileAtomic(dir + "/data/kv.json", TRY(base::encodeJSON(kv)), 0600));
  // Cut by bytes: a character cut in two is written as U+FFFD by the encoder.
  json manifest = {{"name", r.name.substr(0, kNameBytes)},
                   {"icon", r.icon.substr(0, kIconBytes)},
                   {"shared", true}};
  TRY(base::writeFileAtomic(dir + "/plugin.json", TRY(base::encodeJSON(manifest)), 0600));
  base::ordered_json from = base::ordered_json::object();
  from["device"] = device;
  from["at"] = r.at;
  from["got"] = base::nowMs();
  // Atomic, so a stored copy never has a half-written time to compare with.
  TRY(base::writeFileAtomic(dir + "/from.json", TRY(base::encodeJSON(from)), 0600));
  return {};
}

std::mutex& storeMu() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::string sharedDataDir() { return core::DataDir() + "/shared-data"; }

Result<int> SharedPut(const std::string& device, const json& apps) {
  std::vector<SharedRecord> records = TRY(readRecords(apps));
  static const std::regex kDevice("^[A-Za-z0-9_-]{4,40}$");
  if (!std::regex_match(device, kDevice)) return fail(base::Error::badRequest("which device"));
  if (records.size() > kSharedAppsAtOnce) {
    return fail(
        base::Error::badRequest(base::format("at most %d apps at a time", kSharedAppsAtOnce)));
  }
  int taken = 0;
  for (const auto& r : records) {
    auto id = core::pluginID(r.id);
    if (!id || *id != r.id) {
      return fail(base::Error::badRequest(base::format("%q is not an app's id", r.id)));
    }
    if (r.id.find("--t-") != std::string::npos) {
      return fail(base::Error::badRequest(base::format("%q is a team app's name", r.id)));
    }
    size_t size = 0;
    for (const auto& [k, v] : r.kv) size += k.size() + v.size();
    if (size > kSharedAppLimit) {
      base::Logf("shared: %s from %s is too large (%d bytes): left out", r.id, device, size);
      continue;
    }
    std::string dir = sharedDataDir() + "/" + r.id;
    // The time compared and the copy written in one step: two sends at once
    // (two phones, or one sending again) would each pass the check, and the
    // older written last would replace the newer, or mix with it.
    std::lock_guard lock(storeMu());
    auto at = storedAt(dir);
    if (at && r.at < *at) continue;
    TRY(store(dir, device, r));
    ++taken;
  }
  if (taken > 0) base::Logf("shared: data of %d app(s) from the phone %s", taken, device);
  return taken;
}

std::optional<App> sharedApp(std::string_view idText) {
  auto id = core::pluginID(idText);
  if (!id || *id != idText) return std::nullopt;
  std::string dir = sharedDataDir() + "/" + *id;
  if (!base::fileExists(dir + "/data/kv.json")) return std::nullopt;
  json manifest;
  std::string name, icon;
  // Only name and icon hang on this file; when it is unreadable the id and a phone icon stand in.
  if (base::readJSONFile(dir + "/plugin.json", manifest) && manifest.is_object()) {
    if (auto n = manifest.find("name"); n != manifest.end() && n->is_string()) name = *n;
    if (auto i = manifest.find("icon"); i != manifest.end() && i->is_string()) icon = *i;
  }
  App a;
  a.id = *id;
  a.name = name.empty() ? *id : name;
  a.icon = icon.empty() ? "📱" : icon;
  a.source = AppSource::shared;
  a.dir = dir;
  return a;
}

}  // namespace tessary::apphost
