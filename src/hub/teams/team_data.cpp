/*
 * Gives team apps a shared record store: each member's copy of a record is sealed to that member,
 * and the opened copies are cached per team and app. Reads go through dataOp to dataCache, which
 * calls dataRefresh when the cache is too old; a refresh asks for what changed since the last
 * number seen and merges it. Writes fetch the current members, seal the value for each and put
 * them all at once, then refresh. The caches are shared under dataMu_, which is never held during
 * a request to the service. Failures are mostly short codes in the error's message, and the
 * retries compare those texts.
 */
#include "hub/teams/team_data.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "base/net/url.h"
#include "base/sys/clock.h"
#include "base/text/json.h"
#include "hub/core/crypto.h"
#include "hub/teams/teams.h"

namespace tessary::teams {
namespace {

bool lowerDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The team comes first so that forgetTeamData can drop all of a team's caches by prefix.
std::string cacheKey(const TeamAppState& app) { return app.business + "/" + app.id; }

// A text argument of the "team" call: only a JSON string counts.
std::string stringArg(const json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : "";
}

// Members that are not strings are left out, and a missing or wrong-typed object gives an empty
// map.
std::map<std::string, std::string> textMap(const json& answer, std::string_view key) {
  std::map<std::string, std::string> out;
  const json* m = base::memberFold(answer, key);
  if (!m || !m->is_object()) return out;
  for (const auto& [k, v] : m->items()) {
    if (v.is_string()) out[k] = v.get<std::string>();
  }
  return out;
}

ordered_json textObject(const std::map<std::string, std::string>& m) {
  ordered_json o = ordered_json::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

// Only the app id is escaped here. dataOp appends the collection and record id as they are, after
// checking that they hold nothing but plain letters, digits, "_" and "-".
std::string dataPath(const TeamAppState& app) {
  return "/" + app.business + "/data/" + base::escapePathSegment(app.id);
}

TeamError badRequest() { return TeamError("bad_request"); }

}  // namespace

// One to 32 characters, beginning with a lower-case letter: "notes_2" passes, "2notes" and "Notes"
// do not.
bool teamCollectionOK(std::string_view name) {
  if (name.empty() || name.size() > 32 || name[0] < 'a' || name[0] > 'z') return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return lowerDigit(c) || c == '_'; });
}

// Unlike a collection name it may begin with a digit, "_" or "-". As neither may hold a slash, a
// "collection/id" key splits in only one way.
bool teamRecordIDOK(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return lowerDigit(c) || c == '_' || c == '-'; });
}

// The text a sealed copy is bound to: the label, then "|team|member|data:app/collection/id", where
// the member is the one who will open it. Writer and reader must build it alike to the byte, or
// the copy does not open.
std::string teamDataAAD(std::string_view team, std::string_view member, std::string_view app,
                        std::string_view collection, std::string_view id) {
  std::string out = kTeamDataLabel;
  for (std::string_view part : {team, member}) {
    out += "|";
    out += part;
  }
  out += "|data:";
  out += app;
  out += "/";
  out += collection;
  out += "/";
  out += id;
  return out;
}

// Turns an error into the short codes apps see: a 401 from the relay becomes "gone" and its other
// errors their own code. A local failure is known as "offline" only by the words "did not answer"
// in its message, so rewording that message elsewhere changes what apps get.
TeamError dataErr(const TeamError& e) {
  if (e.isRelay) return TeamError(e.status == 401 ? std::string("gone") : e.code);
  if (e.message.find("did not answer") != std::string::npos) return TeamError("offline");
  return e;
}

// Fetches what changed, merges it into the cache and returns the names of the collections touched,
// sorted and without repeats.
TeamResult<std::vector<std::string>> Teams::dataRefresh(const TeamAppState& app) {
  auto device = this->device(app.business);
  if (!device) return teamFail("gone");
  int64_t since = 0;
  {
    std::lock_guard lock(dataMu_);
    // The [] makes the entry on a first refresh, and that matters: after the request, a missing
    // entry is taken to mean the team was left. With a plain lookup here the first refresh would
    // always end as "gone".
    since = dataCaches_[cacheKey(app)].since;
  }
  std::string path = dataPath(app);
  if (since > 0) path += "?since=" + std::to_string(since);
  json answer;
  if (auto got = callWith("GET", path, &*device, nullptr, &answer); !got) {
    return std::unexpected(dataErr(got.error()));
  }

  std::set<std::string> changed;
  std::lock_guard lock(dataMu_);
  // The team was left while the answer came: its caches went with it, and
  // one made again here would show the old membership's records.
  auto held = dataCaches_.find(cacheKey(app));
  if (held == dataCaches_.end()) return teamFail("gone");
  TeamDataCache& cache = held->second;
  // Two refreshes crossed and a later one merged first: this answer's
  // copies are older than the ones held, and would be laid over them.
  if (const json* seq = base::memberFold(answer, "seq");
      seq && cache.since > since && intOf(*seq) < cache.since) {
    // Say two refreshes both asked since 5 and one has merged up to 9. The other's answer at 7 is
    // dropped here and reports no changes.
    return std::vector<std::string>{};
  }
  // Keys look like "notes/a1", and the part before the slash is reported as changed, but only if
  // the record was held. Removals come before the records, so one named in both ends up present.
  if (const json* gone = base::memberFold(answer, "gone"); gone && gone->is_array()) {
    for (const auto& g : *gone) {
      if (!g.is_string()) continue;
      std::string key = g.get<std::string>();
      if (cache.records.erase(key) > 0) changed.insert(key.substr(0, key.find('/')));
    }
  }
  if (const json* records = base::memberFold(answer, "records"); records && records->is_array()) {
    for (const auto& r : *records) {
      if (!r.is_object()) continue;
      TeamRecord rec;
      rec.Coll = textMember(r, "coll");
      rec.ID = textMember(r, "id");
      rec.Author = textMember(r, "author");
      const json* version = base::memberFold(r, "version");
      rec.Version = version ? intOf(*version) : 0;
      const json* updated = base::memberFold(r, "updated");
      rec.Updated = updated && updated->is_number() ? updated->get<double>() : 0;
      const json* sealedJSON = base::memberFold(r, "sealed");
      auto sealed = core::sealedFromJSON(sealedJSON ? *sealedJSON : json());
      // A copy that cannot be read, opened or parsed is skipped by itself, and the rest of the
      // answer is still merged.
      if (!sealed) continue;
      // A copy moved to another team, member, app or record does not open.
      auto opened = core::openSealed(kTeamDataLabel,
                                     teamDataAAD(app.business, device->Member, app.id, rec.Coll, rec.ID),
                                     device->ECDH, *sealed);
      if (!opened) continue;
      auto value = base::parseJSON(*opened);
      if (!value) continue;
      rec.Value = std::move(*value);
      // The name and the key are taken before the record is moved into the cache, which leaves rec
      // empty.
      changed.insert(rec.Coll);
      std::string key = rec.Coll + "/" + rec.ID;
      cache.records[key] = std::move(rec);
    }
  }
  // The number never goes backwards, even if an answer carries a lower one.
  if (const json* seq = base::memberFold(answer, "seq")) cache.since = std::max(cache.since, intOf(*seq));
  // Unlike the records, the names, collections, own id and role are replaced as a whole by each
  // answer.
  cache.names = textMap(answer, "names");
  cache.collections = textMap(answer, "collections");
  cache.me = textMember(answer, "me");
  cache.role = textMember(answer, "role");
  // A time above 0 also marks the cache as filled; dataCache takes an entry still at 0 as stale.
  cache.at = base::nowMs();
  return std::vector<std::string>(changed.begin(), changed.end());
}

// Returns a copy, so the caller reads it without the lock while other threads refresh. When the
// cache is stale and the refresh fails, the error is returned and not the old records.
TeamResult<TeamDataCache> Teams::dataCache(const TeamAppState& app) {
  bool stale = true;
  {
    std::lock_guard lock(dataMu_);
    if (auto it = dataCaches_.find(cacheKey(app)); it != dataCaches_.end() && it->second.at > 0) {
      stale = base::nowMs() - it->second.at >= kTeamDataFreshMs;
    }
  }
  if (stale) TRY(dataRefresh(app));
  std::lock_guard lock(dataMu_);
  return dataCaches_[cacheKey(app)];
}

// Seals the value once for each current member and puts all copies in one request. Returns the new
// version, or 0 if the answer names none.
TeamResult<int64_t> Teams::dataPut(const TeamAppState& app, const TeamDevice& device, const std::string& path,
                                   const std::string& valueJSON, const std::string& collection,
                                   const std::string& id, int64_t version, bool sendVersion) {
  for (int attempt = 0;; ++attempt) {
    json targets;
    if (auto got = callWith("GET", dataPath(app) + "/targets", &device, nullptr, &targets); !got) {
      return std::unexpected(dataErr(got.error()));
    }
    json projections = json::object();
    const json* list = base::memberFold(targets, "targets");
    for (const auto& t : list && list->is_array() ? *list : json::array()) {
      std::string member = textMember(t, "id");
      const json* pub = base::memberFold(t, "pub");
      auto key = core::parseJWK(pub ? *pub : json());
      // One member without a usable key stops the write before anything is sent, so no version is
      // stored that this member could not read.
      if (!key || !core::ecdhPublic(*key)) return teamFail("bad_target");
      auto sealed = core::sealTo(kTeamDataLabel, teamDataAAD(app.business, member, app.id, collection, id),
                                 valueJSON, *key);
      if (!sealed) return teamFail(sealed.error().message());
      projections[member] = json::parse(base::toJSON(sealed->toJSON()));
    }
    json body = {{"projections", std::move(projections)}};
    if (sendVersion) body["version"] = version;
    json answer;
    auto put = callWith("PUT", path, &device, &body, &answer);
    if (put) {
      const json* v = base::memberFold(answer, "version");
      return v ? intOf(*v) : 0;
    }
    TeamError e = dataErr(put.error());
    // The members changed between the targets and the put: seal again, once.
    if (e.message != "membership_changed" || attempt > 0) return std::unexpected(e);
  }
}

// Runs one call of a team app: changes, me, list, put or remove. The checks go from the cheap
// local ones to the requests, and errors are codes the app can compare.
TeamResult<ordered_json> Teams::dataOp(const TeamAppState& app, const json& body) {
  std::string op = stringArg(body, "op");
  // Handled before the cache is read because it has to ask the service each time; the other reads
  // may be served from a fresh cache.
  if (op == "changes") {
    auto changed = TRY(dataRefresh(app));
    return jsonList(changed);
  }
  TeamDataCache cache = TRY(dataCache(app));
  std::string collection = stringArg(body, "collection");
  if (op == "me") {
    return ordered_json{{"member", cache.me},
                        {"role", cache.role},
                        {"names", textObject(cache.names)},
                        {"collections", textObject(cache.collections)}};
  }
  // Needed for a put. A list also works for an undeclared collection that still has records, and a
  // remove does not look at it, so leftovers can be cleared.
  bool declared = cache.collections.contains(collection);
  if (op == "list") {
    std::vector<const TeamRecord*> held;
    for (const auto& [key, rec] : cache.records) {
      if (rec.Coll == collection) held.push_back(&rec);
    }
    if (!declared && held.empty()) return teamFail("collection_not_declared");
    // Newest first; records with the same time keep the order of the cache.
    std::stable_sort(held.begin(), held.end(),
                     [](const TeamRecord* a, const TeamRecord* b) { return a->Updated > b->Updated; });
    ordered_json out = ordered_json::array();
    // The time is multiplied by 1000 and rounded to the nearest whole number: 12.3456 goes out as
    // 12346.
    for (const TeamRecord* r : held) {
      out.push_back(ordered_json{{"id", r->ID},
                                 {"value", ordered_json::parse(base::toJSON(r->Value))},
                                 {"author", r->Author},
                                 {"version", r->Version},
                                 {"updated", static_cast<int64_t>(std::floor(r->Updated * 1000 + 0.5))}});
    }
    return out;
  }
  std::string id = stringArg(body, "id");
  // Points into the local copy of the cache, so it stays good to the end of the call even when a
  // refresh replaces the shared one.
  const TeamRecord* held = nullptr;
  if (auto it = cache.records.find(collection + "/" + id); it != cache.records.end()) held = &it->second;
  // Must come before the path is built, since both texts go into it unescaped.
  if (!teamCollectionOK(collection) || !teamRecordIDOK(id)) return std::unexpected(badRequest());
  if (op == "put" && !declared) return teamFail("collection_not_declared");
  if (op != "put" && op != "remove") return std::unexpected(badRequest());
  auto device = this->device(app.business);
  if (!device) return teamFail("gone");
  std::string path = dataPath(app) + "/" + collection + "/" + id;

  if (op == "remove") {
    json empty = json::object();
    if (auto gone = callWith("DELETE", path, &*device, &empty, nullptr); !gone) {
      return std::unexpected(dataErr(gone.error()));
    }
    (void)dataRefresh(app);
    return ordered_json(true);
  }

  auto value = body.find("value");
  // A put without a value stores null. The size limit below applies to this encoded text, before
  // sealing.
  auto text = base::encodeJSON(value == body.end() ? json(nullptr) : *value);
  if (!text) return std::unexpected(badRequest());
  if (text->size() > kTeamRecordLimit) return teamFail("record_too_large");
  // By default the write builds on the version this computer last saw, or 0 for a record it does
  // not hold.
  int64_t version = held ? held->Version : 0;
  bool explicitVersion = false;
  if (auto v = body.find("version"); v != body.end() && v->is_number()) {
    double d = v->get<double>();
    // 3.0 is taken as version 3; 2.5 is ignored as if the app had named none.
    if (std::isfinite(d) && d == std::floor(d)) {
      version = static_cast<int64_t>(d);
      explicitVersion = true;
    }
  }
  for (int attempt = 0;; ++attempt) {
    // A new record sends no version, but a 0 the app named itself is sent.
    auto stored = dataPut(app, *device, path, *text, collection, id, version, explicitVersion || version > 0);
    if (stored) {
      (void)dataRefresh(app);
      return ordered_json{{"id", id}, {"version", *stored}};
    }
    // Another writer came first: without a version of its own the app's
    // write goes on top of the fresh one, once.
    if (explicitVersion || attempt > 0 || stored.error().message != "changed") return std::unexpected(stored.error());
    TRY(dataRefresh(app));
    // Released at the end of this round, so the next dataPut runs without it.
    std::lock_guard lock(dataMu_);
    const auto& records = dataCaches_[cacheKey(app)].records;
    auto it = records.find(collection + "/" + id);
    // A record removed meanwhile gives 0, and the second put then goes out without a version, as
    // for a new one.
    version = it == records.end() ? 0 : it->second.Version;
  }
}

void Teams::forgetTeamData(const std::string& team) {
  std::lock_guard lock(dataMu_);
  // The slash keeps a team id from matching a longer one that begins the same. A refresh still
  // under way finds its entry missing and ends as "gone".
  std::string prefix = team + "/";
  std::erase_if(dataCaches_, [&](const auto& kv) { return kv.first.starts_with(prefix); });
}

}  // namespace tessary::teams
