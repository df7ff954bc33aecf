/*
 * Counts which app read which per local day, and merges those counts with the movements apps
 * declare into one sorted list of pairs. noteFlowRead loads the table on first use, raises a count
 * and arms a timer; flowSave then drops old days and writes the file. flowsFor works from its
 * arguments alone, such as a table from flowReadsCopy and declarations from parseFlows, and so
 * needs no lock. Days are YYYY-MM-DD text throughout, so comparing the text compares the dates.
 */
#include "hub/spaces/flows.h"

#include <ctime>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <utility>

#include "base/sys/clock.h"
#include "base/sys/files.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "hub/core/dirs.h"

namespace tessary::spaces {
namespace {

using base::json;

// `dirty` means the table has counts no save has taken up yet, and `pending` that a timer is
// already armed, so many reads within one delay share a single save. The mutex guards every other
// field.
struct FlowState {
  std::mutex mu;
  bool loaded = false;
  FlowReads table;
  bool dirty = false;
  bool pending = false;
  detail::FlowTimer timer;
};

FlowState& state() {
  static FlowState s;
  return s;
}

void startTimer(const detail::FlowTimer& timer, std::function<void()> save) {
  if (timer) {
    timer(kFlowSaveDelay, std::move(save));
    return;
  }
  std::thread([save = std::move(save)] {
    // Nobody asks this source to stop, so the wait lasts the full delay.
    std::stop_source never;
    (void)base::waitFor(never.get_token(), kFlowSaveDelay);
    save();
  }).detach();
}

// The caller holds the flows lock.
void flowLoadLocked(FlowState& s) {
  if (s.loaded) return;
  // Set before the file is read, so a missing or unreadable file means an empty table and is not
  // tried again at each call.
  s.loaded = true;
  s.table.clear();
  json file;
  if (!base::readJSONFile(flowsPath(), file) || !file.is_object()) return;
  for (auto pair = file.begin(); pair != file.end(); ++pair) {
    if (!pair->is_object()) continue;
    for (auto day = pair->begin(); day != pair->end(); ++day) {
      if (day->is_number_integer()) s.table[pair.key()][day.key()] = day->get<int64_t>();
    }
  }
}

// Only the save timer calls this.
void flowSave() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  // Cleared even when there is nothing to save; otherwise noteFlowRead would not arm another
  // timer.
  s.pending = false;
  if (!s.dirty) return;
  s.dirty = false;
  // The cut day itself is kept: a save on the 31st of a month keeps the 1st and drops what lies
  // before it.
  const std::string cut = localDay(base::nowMs(), 30);
  for (auto pair = s.table.begin(); pair != s.table.end();) {
    auto& days = pair->second;
    std::erase_if(days, [&](const auto& day) { return day.first < cut; });
    pair = days.empty() ? s.table.erase(pair) : std::next(pair);
  }
  json file = json::object();
  for (const auto& [key, days] : s.table) file[key] = json(days);
  // A failed write is not reported: the counts stay and the next save
  // writes them.
  if (auto text = base::encodeJSON(file)) (void)base::writeFileAtomic(flowsPath(), *text, 0600);
}

// A JSON integer that fits 64 bits.
bool wholeNumber(const json& v, int64_t& out) {
  // A parsed non-negative integer is held as unsigned and also passes is_number_integer, so it is
  // left to the range check below. 1.5 fails both tests.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return true;
  }
  if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v.get<uint64_t>());
    return true;
  }
  return false;
}

// Missing or null means no counts and is fine. One bad count refuses the whole object, and `out`
// may then be partly filled.
bool dayCounts(const json* v, std::map<std::string, int64_t>& out) {
  if (!v || v->is_null()) return true;
  if (!v->is_object()) return false;
  for (auto it = v->begin(); it != v->end(); ++it) {
    int64_t n = 0;
    if (!wholeNumber(*it, n)) return false;
    out[it.key()] = n;
  }
  return true;
}

// Null is accepted as a flow with nothing in it. A field of the wrong type refuses the flow, and
// parseFlows then refuses the whole declaration.
bool readAppFlow(const json& v, AppFlow& out) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  if (const json* what = base::memberFold(v, "what"); what && !what->is_null()) {
    if (!what->is_string()) return false;
    out.what = base::utf8::headRunes(base::trimSpace(what->get_ref<const std::string&>()), kFlowWhatMax);
  }
  return dayCounts(base::memberFold(v, "in"), out.in) && dayCounts(base::memberFold(v, "out"), out.out);
}

}  // namespace

base::ordered_json PairFlow::toJSON() const {
  base::ordered_json j;
  j["a"] = a;
  j["b"] = b;
  j["items"] = items;
  if (!what.empty()) j["what"] = what;
  j["reads"] = reads;
  if (!last.empty()) j["last"] = last;
  return j;
}

std::string flowsPath() { return core::DataDir() + "/flows.json"; }

std::string localDay(int64_t ms, int back) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  // Noon, so a change of clock on the way does not move the day.
  tm.tm_mday -= back;
  // tm_mday may be zero or less by now, and mktime carries that into the month before: the 3rd
  // less 6 days becomes day -3. The -1 below has it work out daylight saving for the new day.
  tm.tm_hour = 12;
  tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  std::time_t moved = std::mktime(&tm);
  localtime_r(&moved, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

void noteFlowRead(const std::string& read, const std::string& reader) {
  // An app reading its own data is no movement between two apps.
  if (read.empty() || reader.empty() || read == reader) return;
  auto& s = state();
  std::lock_guard lock(s.mu);
  flowLoadLocked(s);
  // The key keeps the direction, "read>reader"; flowsFor splits it at the first ">".
  ++s.table[read + ">" + reader][localDay(base::nowMs())];
  s.dirty = true;
  if (s.pending) return;
  s.pending = true;
  startTimer(s.timer, flowSave);
}

FlowReads flowReadsCopy() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  flowLoadLocked(s);
  return s.table;
}

// Accepts an object or a string holding one as JSON text; both pass through the same parser.
std::optional<json> keptObject(const json& value) {
  std::string text;
  if (value.is_object()) text = base::toJSON(value);
  else if (value.is_string()) text = value.get<std::string>();
  else return std::nullopt;
  auto parsed = base::parseJSON(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

std::optional<DeclaredFlows> parseFlows(const json& value) {
  auto parsed = keptObject(value);
  if (!parsed) return std::nullopt;
  DeclaredFlows out;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    AppFlow f;
    if (!readAppFlow(*it, f)) return std::nullopt;
    out[it.key()] = std::move(f);
  }
  return out;
}

std::vector<PairFlow> flowsFor(const std::vector<std::string>& ids,
                               const std::map<std::string, DeclaredFlows>& declared, const FlowReads& reads,
                               int64_t nowMs) {
  const std::set<std::string> set(ids.begin(), ids.end());
  // Six days back plus today makes a week of 7 days; 30 back makes 31 days. The totals count the
  // week, while `last` looks over the longer span.
  const std::string weekStart = localDay(nowMs, 6);
  const std::string monthStart = localDay(nowMs, 30);
  using Pair = std::pair<std::string, std::string>;
  // Puts the smaller id first, so both directions land in one record.
  auto pairOf = [](const std::string& x, const std::string& y) { return x < y ? Pair{x, y} : Pair{y, x}; };

  // The same movement declared by both sides counts once, at the larger count.
  std::map<std::tuple<std::string, std::string, std::string>, int64_t> directed;
  std::map<Pair, std::string> what;
  for (const auto& [x, flows] : declared) {
    if (!set.contains(x)) continue;
    for (const auto& [y, f] : flows) {
      if (y == x || !set.contains(y)) continue;
      for (const auto& [day, n] : f.out) {
        // If x declares 5 out to y and y declares 3 in from x for one day, both reach this entry
        // and it ends at 5, not 8. It starts at 0, so a negative count has no effect.
        auto& e = directed[{x, y, day}];
        e = std::max(e, n);
      }
      for (const auto& [day, n] : f.in) {
        auto& e = directed[{y, x, day}];
        e = std::max(e, n);
      }
      // When both apps describe the pair, the one with the greater id is visited later and its
      // text stays.
      if (!f.what.empty()) what[pairOf(x, y)] = f.what;
    }
  }

  std::map<Pair, PairFlow> pairs;
  auto record = [&](const std::string& x, const std::string& y) -> PairFlow& {
    Pair key = pairOf(x, y);
    auto [it, made] = pairs.try_emplace(key);
    if (made) {
      it->second.a = key.first;
      it->second.b = key.second;
    }
    return it->second;
  };
  auto touch = [&](PairFlow& p, const std::string& day) {
    if (day >= monthStart && day > p.last) p.last = day;
  };
  for (const auto& [key, e] : directed) {
    if (e <= 0) continue;
    const auto& [from, to, day] = key;
    auto& p = record(from, to);
    if (day >= weekStart) p.items += e;
    touch(p, day);
  }
  for (const auto& [key, days] : reads) {
    auto cut = key.find('>');
    if (cut == std::string::npos) continue;
    std::string x = key.substr(0, cut), y = key.substr(cut + 1);
    if (!set.contains(x) || !set.contains(y)) continue;
    auto& p = record(x, y);
    for (const auto& [day, h] : days) {
      if (h <= 0) continue;
      if (day >= weekStart) p.reads += h;
      touch(p, day);
    }
  }

  // Sorted by a followed directly by b.
  std::vector<std::pair<std::string, PairFlow>> kept;
  for (auto& [key, p] : pairs) {
    // No movement or read within the 31 days, so the pair is left out, even if a record was made
    // for it.
    if (p.last.empty()) continue;
    if (auto w = what.find(key); w != what.end()) p.what = w->second;
    kept.emplace_back(p.a + p.b, std::move(p));
  }
  // Different pairs can join to the same text, as "a" with "bc" and "ab" with "c"; the stable sort
  // leaves those in the map's order.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& l, const auto& r) { return l.first < r.first; });
  std::vector<PairFlow> out;
  out.reserve(kept.size());
  for (auto& [sortKey, p] : kept) out.push_back(std::move(p));
  return out;
}

namespace detail {
void setFlowTimer(FlowTimer timer) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.timer = std::move(timer);
}

// Leaves the timer and the file alone, so the next use loads the table from disk again.
void resetFlows() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.loaded = false;
  s.table.clear();
  s.dirty = false;
  s.pending = false;
}
}  // namespace detail

}  // namespace tessary::spaces
