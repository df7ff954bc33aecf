// The host loop: members' sealed calls for the shared backends this
// computer hosts, taken from the team service, checked and served.
#include <algorithm>
#include <thread>

#include "base/sys/clock.h"
#include "base/sys/log.h"
#include "base/text/format.h"
#include "hub/teams/host.h"
#include "hub/teams/teams.h"

namespace tessary::teams {

namespace {

// Serves twice: as the purpose given when sealing and opening, and as the first part of each
// call's label. Callers must use the same text.
constexpr const char* kCallLabel = "tessary-team-rpc-v1";
// Measured in bytes on the reply's JSON text before it is sealed.
constexpr size_t kReplyLimit = 262'144;
constexpr int64_t kClockWindow = 300;
// Twice the clock window. A call stamped 300 s ahead is still in time 600 s after it first
// arrives, so its id must be remembered that long for a repeat to be noticed.
constexpr int64_t kSeenFor = 600;
constexpr int64_t kRosterFresh = 30;

int64_t nowSec() { return base::nowMs() / 1000; }

// Serving a team's calls takes a person's device, already admitted, with a role that may publish.
bool mayHost(const TeamDevice& d) {
  return !d.Pending && d.Kind == "person" && (d.Role == "owner" || d.Role == "coowner" || d.Role == "builder");
}

}  // namespace

// Ties a sealed call to its team, app, call id and caller, as in
// "tessary-team-rpc-v1|t1|notes|c9|d4". The order and separators are part of the protocol: a
// change here alone would make callers' requests fail to open.
std::string rpcLabel(const std::string& team, const std::string& app, const std::string& call,
                     const std::string& caller) {
  return std::string(kCallLabel) + "|" + team + "|" + app + "|" + call + "|" + caller;
}

// Builds the exact bytes a caller's signature covers. The ephemeral key's "d", the private part of
// a JWK, is removed, and the canonical form makes the order of members irrelevant.
base::Result<std::string> rpcSigned(const std::string& label, const core::Sealed& sealed) {
  json s = json::parse(sealed.toJSON().dump());
  if (s.contains("epk") && s["epk"].is_object()) s["epk"].erase("d");
  std::string canon = TRY(core::canonicalJSON(s));
  return label + "|" + canon;
}

// Starts the team's loop unless it has no hosted apps, this device may not host, or a loop is
// already there. It can be called again freely, as writeHostSnapshot does after each install.
void Teams::startHost(const std::string& team) {
  if (hostedApps(opts_.dataDir, team).empty()) return;
  auto d = device(team);
  if (!d || !mayHost(*d)) return;
  auto stop = std::make_shared<std::stop_source>();
  {
    std::lock_guard lock(hostMu_);
    if (hostLoops_.count(team)) return;
    // The entry is made under the lock before the loop is spawned, so two callers at once cannot
    // start two loops for one team.
    hostLoops_[team] = stop;
  }
  auto self = shared_from_this();
  opts_.spawn([self, team, stop] { self->hostLoop(team, stop); });
}

void Teams::startHosts() {
  for (const auto& team : hostBusinesses(opts_.dataDir)) startHost(team);
}

// Polls the service for one team until asked to stop, until nothing is hosted, or until the device
// is gone. Apps and device are read afresh each round, so such changes are noticed without a
// signal.
void Teams::hostLoop(const std::string& team, std::shared_ptr<std::stop_source> stop) {
  // However the loop ends (nothing hosted, the team left, stopped), its
  // entry goes with it: a later startHost (the team joined again, an app
  // shared again) starts a new one.
  struct Ended {
    Teams& t;
    const std::string& team;
    const std::shared_ptr<std::stop_source>& stop;
    ~Ended() {
      std::lock_guard lock(t.hostMu_);
      // The pointer comparison matters after stopHosting has emptied the map: a new loop may
      // already be registered for the team, and the old one must not remove its entry.
      if (auto it = t.hostLoops_.find(team); it != t.hostLoops_.end() && it->second == stop) t.hostLoops_.erase(it);
    }
  } ended{*this, team, stop};
  auto answering = [&](const TeamStatus& reached) {
    std::lock_guard lock(hostMu_);
    HostStat& s = hostStats_[team];
    s.online = reached.has_value();
    s.error = reached ? std::string() : friendly(reached.error());
  };
  if (auto d = device(team)) {
    json empty = json::object();
    // The first poll waits up to 25 s when no call comes: until it returns,
    // the heartbeat says whether the loop is answering.
    answering(callWith("POST", "/" + team + "/rpc/heartbeat", &*d, &empty, nullptr));
  }
  base::Logf("teams: answering %s's calls for its shared apps on this computer", team);
  int64_t seq = 0;
  auto delay = std::chrono::milliseconds(1000);
  for (;;) {
    if (stop->stop_requested()) return;
    if (hostedApps(opts_.dataDir, team).empty()) return;
    auto d = device(team);
    if (!d) return;
    json answer;
    auto polled = callWith("GET", base::format("/%s/rpc?since=%d&wait=25", team, seq), &*d, nullptr, &answer);
    answering(polled);
    if (polled) {
      // The next poll asks only for calls after this number, and keeps the old number if the
      // answer has none.
      if (const json* n = base::memberFold(answer, "seq")) seq = intOf(*n);
      if (const json* calls = base::memberFold(answer, "calls"); calls && calls->is_array()) {
        auto self = shared_from_this();
        for (const json& c : *calls) {
          if (!c.is_object()) continue;
          // The task outlives this round, so it gets its own copies of the device and the call.
          // Each call runs as its own task, and a slow function does not hold up polling.
          TeamDevice dev = *d;
          opts_.spawn([self, dev, c] { self->serveCall(dev, c); });
        }
      }
      delay = std::chrono::milliseconds(1000);
      continue;
    }
    if (!opts_.wait(stop->get_token(), delay)) return;
    if (stop->stop_requested()) return;
    // Failed polls wait 1, 2, 4, 8, 16, 32 and then 64 s. The test comes before the doubling, so
    // 64 s is the longest; one good poll brings it back to 1 s.
    if (delay < std::chrono::milliseconds(60'000)) delay *= 2;
  }
}

// Returns the team's members from a copy younger than 30 s, or from the service when `fresh` is
// set or the copy is older. If the request fails, the old copy is returned with its time
// unchanged, so the next call tries again. The lock is not held during the request.
json Teams::rosterOf(const TeamDevice& d, bool fresh) {
  HostRoster kept;
  bool have = false;
  {
    std::lock_guard lock(hostMu_);
    if (auto it = hostRosters_.find(d.Business); it != hostRosters_.end()) {
      kept = it->second;
      have = true;
    }
  }
  if (fresh || !have || nowSec() - kept.at >= kRosterFresh) {
    json answer;
    if (callWith("GET", "/" + d.Business + "/members", &d, nullptr, &answer)) {
      const json* m = base::memberFold(answer, "members");
      json members = m && m->is_array() ? *m : json::array();
      std::lock_guard lock(hostMu_);
      hostRosters_[d.Business] = {nowSec(), members};
      return members;
    }
  }
  return have ? kept.members : json::array();
}

// Returns nullopt when the caller may use the app. The first pass uses the kept roster and
// catalog; only if that does not allow the call does the second ask the service, so a member just
// added or an app just shared is not refused over an old copy.
std::optional<TeamError> Teams::callerAllowed(const TeamDevice& d, const std::string& signedBytes,
                                              const json& call) {
  const json* caller = base::memberFold(call, "caller");
  std::string callerID = caller ? textMember(*caller, "id") : "";
  std::string app = textMember(call, "app");
  for (bool fresh : {false, true}) {
    json members = rosterOf(d, fresh);
    const json* rec = nullptr;
    for (const json& m : members) {
      if (m.is_object() && textMember(m, "id") == callerID) rec = &m;
    }
    if (!rec || !memberActive(*rec, nowSec())) continue;
    const json* sign = base::memberFold(*rec, "sign");
    auto key = core::parseJWK(sign ? *sign : json());
    // The key comes from the team's roster and not from the call, so the signature shows that the
    // call was made by the listed device.
    if (!key || !core::verifyManifest(signedBytes, textMember(call, "signature"), *key)) continue;
    std::string role = textMember(*rec, "role"), kind = textMember(*rec, "kind");
    // These roles need no entry in the app's audience, so the catalog is not consulted for them.
    if ((role == "owner" || role == "coowner") && kind == "person") return std::nullopt;
    std::shared_ptr<const HeldCatalog> held = fresh ? nullptr : heldCatalog(d.Business);
    json catalog;
    if (held) {
      catalog = held->body;
    } else {
      json got;
      if (callWith("GET", "/" + d.Business + "/apps", &d, nullptr, &got)) {
        // A catalog that cannot be fetched falls back to the held one. With neither, the value
        // stays null, no audience is found and the call is refused.
        catalog = std::move(got);
      } else if (auto kept = heldCatalog(d.Business)) {
        catalog = kept->body;
      }
    }
    const json* apps = base::memberFold(catalog, "apps");
    const json* entry = nullptr;
    if (apps && apps->is_array()) {
      for (const json& e : *apps) {
        if (e.is_object() && textMember(e, "id") == app) {
          entry = &e;
          break;
        }
      }
    }
    const json* version = entry ? served(entry) : nullptr;
    const json* audience = version ? base::memberFold(*version, "audience") : nullptr;
    if (audience && audience->is_object()) {
      auto listed = [&](const char* key, const std::string& what) {
        const json* l = base::memberFold(*audience, key);
        // Empty text matches nothing, so a roster record without a role or person cannot match an
        // empty string in the audience.
        if (!l || !l->is_array() || what.empty()) return false;
        return std::any_of(l->begin(), l->end(), [&](const json& x) { return x.is_string() && x == what; });
      };
      if (listed("roles", role) || listed("members", textMember(*rec, "person"))) return std::nullopt;
    }
  }
  return TeamError("the caller is not a member this app is shared with");
}

// Takes one call through a fixed order: open, check the caller, drop repeats, check the time, find
// the app, run, reply. The function runs only after all the checks have passed.
void Teams::serveCall(const TeamDevice& d, const json& call) {
  int64_t t0 = base::nowMs();
  std::string callID = textMember(call, "call"), app = textMember(call, "app");
  const json* caller = base::memberFold(call, "caller");
  std::string callerID = caller ? textMember(*caller, "id") : "";
  std::string label = rpcLabel(d.Business, app, callID, callerID);
  const json* sealedJSON = base::memberFold(call, "sealed");
  auto sealed = core::sealedFromJSON(sealedJSON ? *sealedJSON : json());
  auto opened = sealed ? core::openSealed(kCallLabel, label, d.ECDH, *sealed)
                       : base::Result<std::string>(std::unexpected(sealed.error()));
  // No reply is possible yet: the key to seal it to is inside the request that did not open. The
  // reason goes to the log only.
  if (!opened) {
    base::Logf("teams: host call %s refused: it does not open with this computer's key", callID);
    return;
  }
  json req = json::parse(*opened, nullptr, false);
  if (!req.is_object()) return;
  std::string fn = textMember(req, "fn");
  const json* replyKeyJSON = base::memberFold(req, "reply");
  auto replyKey = core::parseJWK(replyKeyJSON ? *replyKeyJSON : json());
  // The log shows just the last four characters of the device id: "device-12ab" gives "12ab".
  // Shorter ids are shown whole.
  std::string shortID = callerID.size() < 5 ? callerID : callerID.substr(callerID.size() - 4);
  std::string who = base::format("%s (%s, device …%s)", caller ? textMember(*caller, "name") : "",
                                 caller ? textMember(*caller, "role") : "", shortID);
  auto signedBytes = rpcSigned(label, *sealed);
  if (!signedBytes) return;

  bool replied = false;
  auto reply = [&](bool ok, const json* result, const std::string& error) {
    if (replied) return;
    replied = true;
    ordered_json r;
    r["ok"] = ok;
    if (result) r["result"] = ordered_json::parse(result->dump());
    if (!error.empty()) r["error"] = error;
    std::string text = r.dump();
    // The oversized answer is replaced by a short error, and the call then counts as failed
    // although the function itself succeeded.
    if (text.size() > kReplyLimit) {
      text = R"x({"ok":false,"error":"the answer is too large to send (256 KB)"})x";
      ok = false;
    }
    // Counted before the reply goes: whoever has the reply sees the call counted.
    {
      std::lock_guard lock(hostMu_);
      HostStat& s = hostStats_[d.Business + "/" + app];
      s.calls++;
      s.last = nowSec();
      if (!ok) s.errors++;
    }
    std::optional<TeamError> undelivered;
    // The reply is sealed to the key the caller sent with the request, under the label with
    // "|reply" added, which keeps a request and its reply from being taken for each other. A
    // failure here is only logged; the call is not run again.
    if (!replyKey) {
      undelivered = TeamError(replyKey.error());
    } else if (auto box = core::sealTo(kCallLabel, label + "|reply", text, *replyKey); !box) {
      undelivered = TeamError(box.error());
    } else {
      json body = {{"sealed", json::parse(box->toJSON().dump())}};
      if (auto posted = callWith("POST", "/" + d.Business + "/rpc/" + callID + "/reply", &d, &body, nullptr);
          !posted) {
        undelivered = posted.error();
      }
    }
    base::Logf("teams: host call %s.%s from %s: %d ms, %s%s", app, fn, who, base::nowMs() - t0,
               ok ? "ok" : "error", undelivered ? ", reply not delivered: " + friendly(*undelivered) : std::string());
  };

  // Comes before the repeat check, so a refused call does not put its id into hostSeen_ and block
  // a genuine call with the same id.
  if (auto refused = callerAllowed(d, *signedBytes, call)) {
    reply(false, nullptr, "The team's host refused the call: " + refused->message);
    return;
  }
  {
    std::lock_guard lock(hostMu_);
    int64_t now = nowSec();
    for (auto it = hostSeen_.begin(); it != hostSeen_.end();) {
      it = now - it->second > kSeenFor ? hostSeen_.erase(it) : std::next(it);
    }
    // The look and the note are made under one lock, so of two copies arriving together only one
    // goes on. The other ends without a reply, because the first one answers.
    bool seen = hostSeen_.count(callID) > 0;
    hostSeen_[callID] = now;
    if (seen) return;
  }
  const json* t = base::memberFold(req, "time");
  // The window holds both ways: 300 s early or late passes, 301 s does not. A request without a
  // time counts as 0 and is refused as old.
  int64_t diff = nowSec() - (t ? intOf(*t) : 0);
  if (diff > kClockWindow || diff < -kClockWindow) {
    reply(false, nullptr, "The team's host refused an old call (check this computer's clock)");
    return;
  }
  // Read from disk for each call, so a new version's functions, or the end of hosting, take effect
  // without restarting the loop.
  auto rec = readHosted(opts_.dataDir, d.Business, app);
  if (!rec) {
    reply(false, nullptr, "This app is no longer hosted on the team's host");
    return;
  }
  const json* args = base::memberFold(req, "args");
  std::string argText = args ? args->dump() : "{}";
  auto ran = hostPool().run(*rec, fn, argText);
  if (!ran) {
    reply(false, nullptr, ran.error().message());
    return;
  }
  const json* ok = base::memberFold(*ran, "ok");
  // Only a boolean true counts as success. A missing "ok", or one such as 1 or "true", is answered
  // as an error.
  if (ok && ok->is_boolean() && ok->get<bool>()) {
    const json* result = base::memberFold(*ran, "result");
    reply(true, result, "");
    return;
  }
  std::string err = textMember(*ran, "error");
  reply(false, nullptr, err.empty() ? "the function failed on the team's host" : err);
}

// Ends all hosting on this computer: loops are told to stop, the service is told the teams are
// offline, and the backends are stopped last.
void Teams::stopHosting() {
  std::map<std::string, std::shared_ptr<std::stop_source>> taken;
  {
    std::lock_guard lock(hostMu_);
    // The map is emptied in one step, so the network calls below run without the lock that ending
    // loops need to clean up after themselves.
    taken.swap(hostLoops_);
  }
  std::vector<std::thread> notes;
  for (auto& [team, stop] : taken) {
    stop->request_stop();
    if (auto d = device(team)) {
      TeamDevice dev = *d;
      std::string t = team;
      // One thread for each team, so the 2 s limits run side by side: ten teams that cannot be
      // reached take about 2 s, not 20. They are joined before returning because they use this
      // object.
      notes.emplace_back([this, dev, t] {
        json body = {{"online", false}};
        (void)callWith("POST", "/" + t + "/rpc/heartbeat", &dev, &body, nullptr, std::chrono::milliseconds(2000));
      });
    }
  }
  for (auto& n : notes) n.join();
  hostPool().stopAll();
}

// Lists each hosted app with its settings and its counts since the program started. Teams this
// computer no longer has a device for are left out.
ordered_json Teams::hostedList() {
  ordered_json out = ordered_json::array();
  for (const auto& team : hostBusinesses(opts_.dataDir)) {
    auto d = device(team);
    if (!d) continue;
    for (const auto& h : hostedApps(opts_.dataDir, team)) {
      std::vector<std::string> names;
      // Only the names go into the list; the values stay in the settings file.
      for (const auto& [k, _] : readHostSettings(opts_.dataDir, team, h.id)) names.push_back(k);
      std::lock_guard lock(hostMu_);
      // Indexing creates a zeroed entry for a team or app with no activity yet, so a new app shows
      // 0 calls and not a missing figure.
      HostStat& ts = hostStats_[team];
      HostStat& as = hostStats_[team + "/" + h.id];
      ordered_json o;
      o["business"] = team;
      o["team"] = d->Name;
      o["id"] = h.id;
      o["name"] = h.name;
      o["icon"] = h.icon;
      o["version"] = h.version;
      o["functions"] = h.functions;
      o["settings"] = names;
      o["calls"] = as.calls;
      o["errors"] = as.errors;
      o["last"] = as.last;
      // Needs both a registered loop and a last contact that succeeded, because the saved flag
      // stays as it was when a loop ends.
      o["online"] = hostLoops_.count(team) > 0 && ts.online;
      o["error"] = ts.error;
      out.push_back(std::move(o));
    }
  }
  return out;
}

}  // namespace tessary::teams
