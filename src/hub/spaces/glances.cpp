/*
 * Answers what a list of apps has to show on its cards. glancesAPI looks up each app and calls
 * glanceOf, which stats the data file and reads it only when its size or time differs from the
 * cached entry; parseGlance then decides whether the "_glance" value can be used. Unread counts
 * come through a hook set by setGlanceNeighbours, and the flows are worked out last, from all the
 * apps found. The cache lock is not held while a file is read.
 */
#include "hub/spaces/glances.h"

#include <sys/stat.h>

#include <atomic>
#include <map>
#include <mutex>

#include "base/sys/clock.h"
#include "base/sys/hook_slot.h"
#include "base/text/utf8.h"
#include "hub/apphost/kv.h"
#include "hub/builder/router.h"

namespace tessary::spaces {
namespace {

using base::json;

// The file's size and time as they were just before it was read, with what came out of it.
struct GlanceSeen {
  int64_t size = 0;
  int64_t modSec = 0, modNsec = 0;
  GlanceRead read;
};

struct GlanceCache {
  std::mutex mu;
  std::map<std::string, GlanceSeen> byPath;  // never emptied
};

GlanceCache& cache() {
  static GlanceCache c;
  return c;
}

// Counts cache misses. It is atomic because it is raised outside the cache lock.
std::atomic<size_t> fileReads{0};

base::HookSlot<GlanceNeighbours>& glanceNeighbours() {
  static base::HookSlot<GlanceNeighbours> slot;
  return slot;
}

// A text member: absent or null leaves `out` empty; another type spoils it.
bool textMember(const json& object, std::string_view key, std::string& out) {
  const json* v = base::memberFold(object, key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = base::utf8::headRunes(v->get_ref<const std::string&>(), kGlanceTextMax);
  return true;
}

}  // namespace

base::ordered_json Glance::toJSON() const {
  base::ordered_json j;
  j["text"] = text;
  if (attention) j["attention"] = true;
  if (!due.empty()) j["due"] = due;
  if (!dueText.empty()) j["dueText"] = dueText;
  return j;
}

// All or nothing: one member of the wrong type drops the whole glance, while an absent or null
// member just keeps its default.
std::optional<Glance> parseGlance(const json& value) {
  auto parsed = keptObject(value);
  if (!parsed) return std::nullopt;
  Glance g;
  if (!textMember(*parsed, "text", g.text) || !textMember(*parsed, "dueText", g.dueText)) return std::nullopt;
  if (const json* a = base::memberFold(*parsed, "attention"); a && !a->is_null()) {
    if (!a->is_boolean()) return std::nullopt;
    g.attention = a->get<bool>();
  }
  if (const json* due = base::memberFold(*parsed, "due"); due && !due->is_null()) {
    if (!due->is_array()) return std::nullopt;
    for (const auto& t : *due) {
      if (!t.is_number()) return std::nullopt;
      // Entries past the limit are dropped but still checked, so a text in place 201 spoils the
      // glance like one in place 1.
      if (g.due.size() < kGlanceDueMax) g.due.push_back(t.get<double>());
    }
  }
  // A dueText alone says nothing, as there are no due times for it to count.
  if (g.text.empty() && !g.attention && g.due.empty()) return std::nullopt;
  return g;
}

GlanceRead glanceOf(apphost::Desk&, const apphost::App& app) {
  const std::string path = apphost::kvPath(app);
  struct ::stat st{};
  // Nothing is cached for a missing file. An older entry may stay, but it is used again only if a
  // file with the same size and time is back.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  auto& c = cache();
  {
    std::lock_guard lock(c.mu);
    if (auto it = c.byPath.find(path); it != c.byPath.end()) {
      const auto& seen = it->second;
      if (seen.size == st.st_size && seen.modSec == st.st_mtim.tv_sec && seen.modNsec == st.st_mtim.tv_nsec) {
        return seen.read;
      }
    }
  }
  // Read without the lock: two misses for one app both read, the later
  // store wins.
  ++fileReads;
  apphost::KVMap kv = apphost::kvAll(app);
  GlanceRead read;
  if (auto it = kv.find("_glance"); it != kv.end()) {
    if (auto g = parseGlance(it->second)) read.glance = std::make_shared<const Glance>(std::move(*g));
  }
  if (auto it = kv.find("_flow"); it != kv.end()) {
    if (auto f = parseFlows(it->second)) read.flows = std::make_shared<const DeclaredFlows>(std::move(*f));
  }
  std::lock_guard lock(c.mu);
  // Stored with the stat taken before the read: if the file changed in between, its new time will
  // not match and the next call reads it again. A result with neither glance nor flows is stored
  // too, which spares apps without them a read on each call.
  c.byPath[path] = {static_cast<int64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec, read};
  return read;
}

base::Response glancesAPI(apphost::Desk& d, const base::Request& r) {
  json body;
  if (auto st = base::readJSON(r, kGlancesBody, body); !st) return builder::errorAnswer(400, st.error().message());
  std::vector<std::string> ids;
  if (const json* list = body.is_object() ? base::memberFold(body, "IDs") : nullptr; list && !list->is_null()) {
    if (!list->is_array()) return builder::errorAnswer(400, "IDs must be a list of app ids");
    for (const auto& id : *list) {
      if (!id.is_string()) return builder::errorAnswer(400, "IDs must be a list of app ids");
      // Ids past the limit are ignored without an error, but they must still be text.
      if (ids.size() < kGlancesMaxApps) ids.push_back(id.get<std::string>());
    }
  }

  const auto& nb = glanceNeighbours().get();
  base::ordered_json glances = base::ordered_json::object();
  base::ordered_json unread = base::ordered_json::object();
  std::vector<std::string> found;
  std::map<std::string, DeclaredFlows> declared;
  for (const auto& id : ids) {
    auto app = apphost::app(d.dirs(), id, apphost::AppFacts::inUse);
    // An id with no app here is left out of the answer and does not fail the whole request.
    if (!app) continue;
    found.push_back(id);
    GlanceRead read = glanceOf(d, *app);
    if (read.glance) glances[id] = read.glance->toJSON();
    if (read.flows) declared[id] = *read.flows;
    if (nb.unread) {
      // Only counts above zero are sent; an app missing from "unread" has none.
      if (int64_t n = nb.unread(id); n > 0) unread[id] = n;
    }
  }
  base::ordered_json flows = base::ordered_json::array();
  // Done after the loop because it needs the complete list of apps found and their declarations.
  for (const auto& p : flowsFor(found, declared, flowReadsCopy(), base::nowMs())) flows.push_back(p.toJSON());

  base::ordered_json answer;
  answer["ok"] = true;
  answer["glances"] = std::move(glances);
  answer["unread"] = std::move(unread);
  answer["flows"] = std::move(flows);
  base::Response w;
  base::writeJSONTo(w, 200, answer);
  return w;
}

void setGlanceNeighbours(GlanceNeighbours n) { glanceNeighbours().set(std::move(n)); }

int64_t unreadReplies(const std::string& appID) {
  const auto& nb = glanceNeighbours().get();
  return nb.unread ? nb.unread(appID) : 0;
}

namespace detail {
size_t glanceFileReads() { return fileReads.load(); }
}  // namespace detail

}  // namespace tessary::spaces
