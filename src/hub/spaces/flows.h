// What moved between two apps of a space: the apps' own per-day counts
// (their "_flow" value) joined with the hub's count of one app reading
// another's data. The reads table is process-wide, loaded from
// <data>/flows.json on first use and saved by a timer 10 s after the first
// read not yet saved. One flows lock guards the table, its dirty flag and
// the pending save; noteFlowRead and flowReadsCopy take it, and any request
// thread may call them. parseFlows and flowsFor take no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/text/json.h"

namespace tessary::spaces {

// How long after the first unsaved read the table is written.
inline constexpr std::chrono::milliseconds kFlowSaveDelay{10'000};
inline constexpr size_t kFlowWhatMax = 30;

// One app's declarations towards one other app: per day (YYYY-MM-DD), the
// items it took from it (`in`) and sent to it (`out`).
struct AppFlow {
  std::string what;
  std::map<std::string, int64_t> in, out;
};
// Other app id -> what this app declares towards it.
using DeclaredFlows = std::map<std::string, AppFlow>;
// "<read app>><reader app>" -> day -> reads let through that day.
using FlowReads = std::map<std::string, std::map<std::string, int64_t>>;

// Both directions between two apps together; `a` comes first in text order.
struct PairFlow {
  std::string a, b;
  int64_t items = 0;
  std::string what;
  int64_t reads = 0;
  std::string last;

  // {a, b, items, what (when set), reads, last (when set)}.
  base::ordered_json toJSON() const;
};

// "<data folder>/flows.json".
std::string flowsPath();

// One read of app `read`'s data by app `reader`, today. Nothing for an empty
// id or an app reading itself. Takes the flows lock; never touches the disk.
void noteFlowRead(const std::string& read, const std::string& reader);
// A full copy of the reads table. Takes the flows lock.
FlowReads flowReadsCopy();

// A value the apps keep as an object or as JSON text holding one (as their
// page kit writes "_flow" and "_glance"), read back as an object; none for
// anything else. An object goes through its JSON text, as the text does.
std::optional<base::json> keptObject(const base::json& value);

// An app's declarations from its "_flow" value (an object, or a text holding
// one); none when the value does not fit as a whole.
std::optional<DeclaredFlows> parseFlows(const base::json& value);

// The pairs among `ids` with anything moved or read in the last thirty days,
// sorted by a then b.
std::vector<PairFlow> flowsFor(const std::vector<std::string>& ids,
                               const std::map<std::string, DeclaredFlows>& declared,
                               const FlowReads& reads, int64_t nowMs);

// The local calendar day of `ms`, `back` days before it, as YYYY-MM-DD.
std::string localDay(int64_t ms, int back = 0);

namespace detail {
// Runs `save` once after `delay`; the default starts a thread that waits.
using FlowTimer = std::function<void(std::chrono::milliseconds delay, std::function<void()> save)>;
// Replaces the timer (tests); empty puts the thread back.
void setFlowTimer(FlowTimer timer);
// Forgets the table, so the next use loads flows.json again (tests).
void resetFlows();
}  // namespace detail

}  // namespace tessary::spaces
