// The "prefs" op: the desk page's reads and writes of the desk preferences.
// A write of the spaces names the revision it was made on and is refused
// whole when the spaces have moved on since, so a page opened long ago
// cannot write old spaces over newer ones.
#include <cstdint>

#include "base/sys/log.h"
#include "base/text/format.h"
#include "base/text/raw_json.h"
#include "base/text/text.h"
#include "hub/builder/chat.h"
#include "hub/builder/router.h"

namespace tessary::builder {
namespace {

using base::json;
using Prefs = std::map<std::string, std::string>;

constexpr size_t kKeyBytes = 80;
constexpr const char* kSpaces = "desk:spaces";
constexpr const char* kSpacesRev = "desk:spaces:rev";

std::string prefsText(const Prefs& prefs) {
  std::string out = "{";
  for (const auto& [key, raw] : prefs) {
    if (out.size() > 1) out += ",";
    out += base::jsonString(key) + ":" + raw;
  }
  return out + "}";
}

int64_t storedRevision(const Prefs& prefs) {
  int64_t rev = 0;
  auto it = prefs.find(kSpacesRev);
  if (it == prefs.end() || !base::parseInt(base::trimSpace(it->second), rev)) return 0;
  return rev;
}

}  // namespace

base::Response deskPrefs(apphost::Desk&, const base::Request& r) {
  json body;
  if (auto st = base::readJSON(r, kPrefsBodyLimit, body); !st) return errorAnswer(400, st.error().message());
  if (!body.is_object()) return errorAnswer(400, "the body is not a JSON object");
  Prefs set;
  if (const json* v = bodyKey(body, "set"); v && !v->is_null()) {
    if (!v->is_object()) return errorAnswer(400, "\"set\" must be an object");
    // The values as sent, byte for byte: the members' own texts.
    auto members = base::rawMembers(r.body);
    if (!members) return errorAnswer(400, members.error().message());
    const std::string* raw = rawBodyKey(*members, "set");
    auto inner = raw ? base::rawMembers(*raw) : base::Result<Prefs>(Prefs{});
    if (!inner) return errorAnswer(400, inner.error().message());
    set = std::move(*inner);
  }
  int64_t base = 0;
  if (const json* b = bodyKey(body, "base"); b && b->is_object()) {
    if (auto it = b->find(kSpaces); it != b->end() && it->is_number_integer()) base = it->get<int64_t>();
  }

  ChatNeighbours n = chatNeighbours();
  if (!n.readDeskPrefs || !n.writeDeskPrefs || !n.spacesLock) {
    return errorAnswer(503, "prefs is not part of this build yet");
  }
  std::lock_guard lock(n.spacesLock());
  Prefs prefs = n.readDeskPrefs(set.empty());
  if (set.contains(kSpaces)) {
    int64_t rev = storedRevision(prefs);
    if (rev > 0 && rev != base) {
      base::Logf("desk: a change to the spaces made on revision %d was refused: they are at %d", base, rev);
      return rawJSONAnswer(200, R"({"conflict":"desk:spaces","error":"the spaces were changed elsewhere","ok":false,"prefs":)" +
                    prefsText(n.readDeskPrefs(true)) + "}");
    }
  }
  set.erase(kSpacesRev);
  if (!set.empty()) {
    for (const auto& [key, raw] : set) {
      if (key.size() > kKeyBytes) continue;
      if (raw == "null") prefs.erase(key);
      else prefs[key] = raw;
    }
    if (auto st = n.writeDeskPrefs(prefs); !st) return errorAnswer(200, st.error().message());
    prefs = n.readDeskPrefs(false);
  }
  return rawJSONAnswer(200, "{\"ok\":true,\"prefs\":" + prefsText(prefs) + "}");
}

}  // namespace tessary::builder
