// One long-poll loop per team, the immediate refresh and the team state.
#include <algorithm>
#include <thread>
#include <utility>

#include "base/sys/clock.h"
#include "base/sys/log.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "hub/teams/teams.h"

namespace tessary::teams {
namespace {

using namespace std::chrono_literals;

constexpr auto kFirstDelay = 1s;
// Doubling stops once the wait has reached this, so failures are spaced 1, 2, 4, 8, 16, 32 and
// then 64 seconds, and stay at 64.
constexpr auto kDoubleBelow = 60s;
constexpr auto kRefusedWait = 300s;
// Rest after a turn that worked, so a service that answers at once does not make the loop spin.
constexpr auto kPause = 200ms;

bool stillPending(const json& me) {
  const json* v = me.is_object() ? base::memberFold(me, "pending") : nullptr;
  return v && v->is_boolean() && v->get<bool>();
}

// The first ask carries neither part and so does not request a wait. After an answer with number 7
// it becomes "?since=7&wait=25".
std::string sinceQuery(const std::optional<int64_t>& since) {
  return since ? base::format("?since=%d&wait=25", *since) : "";
}

bool refused(const TeamError& e) { return e.isRelay && e.code == "access_denied"; }

}  // namespace

// Takes a number written as 12.0 as 12. A missing or non-number value gives none, and the next ask
// then goes out without a since.
std::optional<int64_t> seqOf(const json& answer) {
  const json* v = answer.is_object() ? base::memberFold(answer, "seq") : nullptr;
  if (!v || !v->is_number()) return std::nullopt;
  if (v->is_number_float()) return static_cast<int64_t>(v->get<double>());
  return v->get<int64_t>();
}

// The entry is made under the lock before the thread is spawned, so of two callers for one team
// the second finds it and leaves. The loop holds a shared pointer to this object, which must
// therefore itself be owned by one.
void Teams::start(const std::string& team) {
  std::stop_token token;
  {
    std::lock_guard lock(mu);
    if (loops.count(team)) return;
    std::stop_source source;
    token = source.get_token();
    loops.emplace(team, std::move(source));
  }
  // Not tied to the runner's stop: a loop runs until its team is forgotten.
  opts_.spawn([self = shared_from_this(), team, token] { self->loop(team, token); });
}

void Teams::startAll() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu);
    loadLocked();
    for (const auto& [id, d] : st.devices) {
      if (!loops.count(id)) ids.push_back(id);
    }
  }
  // start takes mu itself, so the ids are gathered first and the loops started after the lock is
  // released. A loop another thread added in between is skipped there.
  for (const auto& id : ids) start(id);
  if (opts_.neighbours.startHosts) {
    opts_.neighbours.startHosts();
  } else {
    startHosts();
  }
}

// A neighbour's hook replaces applyCatalog entirely and is not given the turn number.
void Teams::handCatalog(const TeamDevice& d, const json& answer, uint64_t asked) {
  if (opts_.neighbours.applyCatalog) return opts_.neighbours.applyCatalog(d, answer);
  applyCatalog(d, answer, asked);
}

void Teams::setStatus(const std::string& team, const std::string& text) {
  std::lock_guard lock(mu);
  status[team] = text;
}

// One ask for one team. A pending device asks /me until it is approved and is then activated;
// after that the catalog is asked for. The caller keeps since between turns.
TeamStatus Teams::pollTurn(const std::string& team, std::optional<int64_t>& since) {
  TeamDevice d = TRY(device(team));
  json answer;
  if (d.Pending) {
    TRY(callWith("GET", "/" + team + "/me" + sinceQuery(since), &d, nullptr, &answer));
    if (stillPending(answer)) {
      since = seqOf(answer);
      return {};
    }
    // The number belonged to /me. Cleared, so that the first catalog ask goes out plain and its
    // answer is applied.
    since.reset();
    return activate(d);
  }
  // Taken before the request goes out, so it tells the order of asking and not the order in which
  // answers came back.
  uint64_t asked = catalogTurn();
  TRY(callWith("GET", "/" + team + "/apps" + sinceQuery(since), &d, nullptr, &answer));
  auto seq = seqOf(answer);
  auto held = heldCatalog(team);
  // With since at 7 and an answer of 7 nothing is applied, unless the held catalog is unfinished:
  // then the same one is handed over again to complete it.
  if (!since || seq != since || (held && held->unfinished())) {
    handCatalog(d, answer, asked);
    since = seq;
  }
  return {};
}

void Teams::loop(const std::string& team, std::stop_token stop) {
  std::optional<int64_t> since;
  std::chrono::milliseconds delay = kFirstDelay;
  while (!stop.stop_requested()) {
    if (!device(team)) return;
    auto turn = pollTurn(team, since);
    // The stop may have come while the ask was held open; leaving here keeps a late answer from
    // writing a status or removing apps.
    if (stop.stop_requested()) return;
    if (turn) {
      setStatus(team, "");
      if (!opts_.wait(stop, kPause)) return;
      delay = kFirstDelay;
      continue;
    }
    // The turn may have failed because the team was forgotten meanwhile. No status is written for
    // a team that is gone.
    if (!device(team)) return;
    setStatus(team, friendly(turn.error()));
    // The loop goes on asking after a refusal, at the long wait, so a computer let in again is
    // noticed without a restart.
    if (refused(turn.error())) {
      base::Logf("teams: %s refused this computer (%s); its team apps are removed", team, turn.error().code);
      removeApps(team);
      if (!opts_.wait(stop, kRefusedWait)) return;
      continue;
    }
    if (!opts_.wait(stop, delay)) return;
    if (delay < kDoubleBelow) delay *= 2;
  }
}

void Teams::refreshNow() {
  std::vector<TeamDevice> devices;
  {
    std::lock_guard lock(mu);
    loadLocked();
    // Copied so that the requests below run without mu, which setStatus and others take for
    // themselves.
    for (const auto& [id, d] : st.devices) devices.push_back(d);
  }
  for (const auto& d : devices) {
    json answer;
    if (d.Pending) {
      if (callWith("GET", "/" + d.Business + "/me", &d, nullptr, &answer) && !stillPending(answer)) {
        (void)activate(d);
      }
      continue;
    }
    uint64_t asked = catalogTurn();
    // Asked without a since, so it requests no wait and the catalog is handed over whatever its
    // number.
    auto got = callWith("GET", "/" + d.Business + "/apps", &d, nullptr, &answer);
    if (!got) {
      setStatus(d.Business, friendly(got.error()));
      if (refused(got.error())) removeApps(d.Business);
      continue;
    }
    setStatus(d.Business, "");
    handCatalog(d, answer, asked);
  }
}

ordered_json Teams::state() {
  std::lock_guard lock(mu);
  loadLocked();
  ordered_json out = {{"signed_in", nullptr}, {"relay", base()}};
  if (st.identity) {
    out["signed_in"] = st.identity->Email;
    double now = static_cast<double>(base::nowMs()) / 1000.0;
    // Expires is in seconds, and 0 means no expiry is known, which does not count as expired.
    out["expired"] = st.identity->Expires > 0 && st.identity->Expires < now;
  }
  // The pointers lead into st.devices and hold only while mu does, which is until the return.
  std::vector<const TeamDevice*> list;
  for (const auto& [id, d] : st.devices) list.push_back(&d);
  // Names compare byte by byte, so "Zoo" comes before "apple"; equal names keep the order of
  // st.devices.
  std::stable_sort(list.begin(), list.end(), [](const TeamDevice* a, const TeamDevice* b) { return a->Name < b->Name; });
  ordered_json teams = ordered_json::array();
  for (const TeamDevice* d : list) {
    auto it = status.find(d->Business);
    teams.push_back({{"business", d->Business},
                     {"name", d->Name},
                     {"role", d->Role},
                     {"kind", d->Kind},
                     {"pending", d->Pending},
                     {"verify", core::verifyEmoji(d->Business, d->Member, d->ECDH.Public())},
                     {"admin", adminDevice(*d)},
                     {"error", it == status.end() ? "" : it->second},
                     {"device", kDeviceLabel},
                     {"email_bound", !d->Account.empty()},
                     {"joined", d->Joined}});
  }
  out["teams"] = std::move(teams);
  return out;
}

}  // namespace tessary::teams
