/*
 * Searches, reads, adds, deletes, pins, explains and scores memory records kept in a project store
 * and a global store. Search, lookup by name and the pinned list read the index files:
 * ensureCurrent runs first, then binsFor names the indexes and ReadIndex loads each. Writers
 * change a store's folder under its lock, release the lock, then call Reindex so that the index
 * follows the records. Explaining a record and recording an outcome find it in the folder itself,
 * without the index. A scope word chooses the stores, and its order decides which store answers
 * first.
 */
#include "hub/memory/operations.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <map>

#include "base/sys/clock.h"
#include "base/sys/files.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "hub/memory/confidence.h"
#include "hub/memory/context_blocks.h"
#include "hub/memory/embedder.h"
#include "hub/memory/reindex.h"

namespace tessary::memory {
using base::json;
using base::ordered_json;

namespace {

// The scopes an operation visits, in its order.
enum class Visit { readFirstProject, writeFirstGlobal };

// Turns a scope word into the stores to visit. Without a project root, "project" gives an empty
// list, so the caller's loop does nothing, and "all" shrinks to the global store. A word that is
// neither "all" nor "project", the empty one included, means global. The order matters to callers
// that stop at the first match: with readFirstProject a project record hides a global one of the
// same name.
std::vector<std::string> visitScopes(const Config& cfg, std::string_view word, Visit order) {
  bool project = !cfg.ProjectRoot.empty();
  if (word == "all") {
    std::vector<std::string> out;
    if (order == Visit::readFirstProject) {
      if (project) out.push_back("project");
      out.push_back("global");
    } else {
      out.push_back("global");
      if (project) out.push_back("project");
    }
    return out;
  }
  if (word == "project") {
    if (project) return {"project"};
    return {};
  }
  return {"global"};
}

// Eight partial sums in 32-bit floats: the compiler keeps them in vector
// registers, and the AVX2 clone does twice the work per step where the CPU
// has it.
__attribute__((target_clones("avx2", "default"))) float dot(const float* a, const float* b,
                                                            size_t n) {
  // Float addition may not be regrouped freely, so the eight sums spell out a grouping that suits
  // vector registers. With n = 19 the first loop takes two blocks of 8 and the last loop adds the
  // 3 values left over.
  float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (size_t j = 0; j < 8; j++) acc[j] += a[i + j] * b[i + j];
  }
  float sum = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
  for (; i < n; i++) sum += a[i] * b[i];
  return sum;
}

// Highest score first; equal scores keep index order.
bool better(const Scored& a, const Scored& b) {
  // Positions within one index are unique, so two different candidates never tie here, and the
  // heap and the final sort give the same result on each run.
  return a.score > b.score || (a.score == b.score && a.pos < b.pos);
}

std::string parentOf(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

}  // namespace

// Keeps four decimals, with halves going away from zero: 0.123456 becomes 1234.56, then 1235, then
// 0.1235.
double round4(double v) { return std::round(v * 10000) / 10000; }

ordered_json toJSON(const Hit& h) {
  ordered_json o = ordered_json::object();
  o["name"] = h.Name;
  o["description"] = h.Description;
  o["body"] = h.Body;
  o["type"] = h.Type;
  o["score"] = h.Score;
  o["pinned"] = h.Pinned;
  o["trust"] = h.Trust;
  o["fresh"] = h.Fresh;
  o["stale"] = h.Stale;
  o["superseded"] = h.Superseded;
  o["contradicted"] = h.Contradicted;
  o["flagged"] = h.Flagged;
  o["has_edges"] = h.HasEdges;
  o["src"] = h.Src;
  // The count is left out when zero; in this code only postRank raises it.
  if (h.Corroboration != 0) o["corroboration_count"] = h.Corroboration;
  return o;
}

ordered_json toJSON(const std::vector<Hit>& hits) {
  ordered_json list = ordered_json::array();
  for (const Hit& h : hits) list.push_back(toJSON(h));
  return list;
}

// Scans the whole index and keeps the best `candidates` entries, best first. Without weighting the
// score is the plain dot product and fresh stays 1; with it, the score is freshness times
// confidence times that product.
std::vector<Scored> searchIndex(const Index& ix, const std::vector<float>& query, size_t candidates,
                                std::string_view type, const SearchWeights& w) {
  // An empty type means no filter, while a type that typeCode doesn't know matches nothing, rather
  // than falling back to all entries.
  std::optional<uint8_t> code;
  if (!type.empty()) {
    code = typeCode(type);
    if (!code) return {};
  }
  // A heap whose top is the worst kept candidate. It never holds more than
  // the index has, whatever `candidates` a caller asks for.
  candidates = std::min(candidates, ix.Entries.size());
  std::vector<Scored> best;
  best.reserve(candidates + 1);
  const double now = static_cast<double>(w.nowSeconds);
  for (size_t i = 0; i < ix.Entries.size(); i++) {
    const Entry& e = ix.Entries[i];
    if (code && e.Type != *code) continue;
    if (w.weighting && w.minTrust > 0 && e.Confidence < w.minTrust) continue;
    auto v = ix.vec(i);
    double sim = dot(v.data(), query.data(), std::min(v.size(), query.size()));
    Scored s{i, sim, 1};
    if (w.weighting) {
      // The factor falls as exp(-days / halflifeDays): with 180, a record 180 days old gets
      // exp(-1), about 0.368. The max with 0 treats a date in the future as today, so the factor
      // never exceeds 1. An entry without a date, or a halflifeDays that isn't positive, leaves
      // fresh at 1.
      if (w.halflifeDays > 0 && e.AsOf > 0) {
        double days = std::max(0.0, (now - static_cast<double>(e.AsOf)) / 86400);
        s.fresh = std::exp(-days / w.halflifeDays);
      }
      s.score = s.fresh * static_cast<double>(e.Confidence) * sim;
    }
    // A vector with NaN in it ranks nowhere rather than breaking the order.
    if (std::isnan(s.score)) continue;
    // With `better` as the heap's comparison the front is the lowest-ranked candidate kept, so one
    // comparison settles whether a newcomer gets in. The test for candidates > 0 must precede
    // best.front(), which may not be read on an empty vector.
    if (best.size() < candidates) {
      best.push_back(s);
      std::push_heap(best.begin(), best.end(), better);
    } else if (candidates > 0 && better(s, best.front())) {
      // pop_heap moves the worst candidate to the back, where the new one overwrites it, and
      // push_heap then restores the heap. The size stays the same.
      std::pop_heap(best.begin(), best.end(), better);
      best.back() = s;
      std::push_heap(best.begin(), best.end(), better);
    }
  }
  std::sort(best.begin(), best.end(), better);
  return best;
}

// The score is rounded here, before hits from several indexes are merged. Later sorts therefore
// see scores that agree to four decimals as equal and leave those hits in the order they arrived.
Hit hitOf(const Entry& e, double score, double fresh) {
  Hit h;
  h.Name = e.Name;
  h.Description = e.Description;
  h.Body = e.Body;
  h.Type = typeName(e.Type);
  h.Score = round4(score);
  h.Trust = round4(e.Confidence);
  h.Fresh = round4(fresh);
  h.Pinned = e.Flags & kFlagPinned;
  h.Superseded = e.Flags & kFlagSuperseded;
  h.Contradicted = e.Flags & kFlagContradicted;
  h.Stale = e.Flags & kFlagStale;
  h.Flagged = e.Flags & kFlagFlagged;
  h.HasEdges = e.Flags & kFlagHasEdges;
  h.Src = e.SrcPath;
  return h;
}

// Adjusts hits by the links in their record files. The first pass collects each hit's links and
// maps claim ids to hits; the second drops, demotes or counts. Both are needed because a link may
// point to a hit further down. Links to claims outside the given hits have no effect.
std::vector<Hit> postRank(std::vector<Hit> hits, size_t k) {
  struct Links {
    std::vector<std::string> supersededBy, contradicts, corroborates;
  };
  std::vector<Links> links(hits.size());
  std::map<std::string, size_t> byClaim;
  for (size_t i = 0; i < hits.size(); i++) {
    // A hit whose record can't be read stays in the list, with no links and no claim id for others
    // to refer to.
    auto text = readRecordText(hits[i].Src);
    if (!text) continue;
    auto [fm, body] = parseFrontmatter(*text);
    links[i].supersededBy = parseList(fmGet(fm, "superseded_by"));
    links[i].contradicts = parseList(fmGet(fm, "contradicts"));
    links[i].corroborates = parseList(fmGet(fm, "corroborates"));
    // If two hits carry the same id, the later one takes the map entry.
    if (fm.contains("id")) byClaim[fm["id"]] = i;
  }
  std::vector<double> before(hits.size());
  for (size_t i = 0; i < hits.size(); i++) before[i] = hits[i].Score;
  std::vector<Hit> kept;
  for (size_t i = 0; i < hits.size(); i++) {
    Hit h = hits[i];
    bool dropped = false;
    // A hit goes only when its successor is among the hits; otherwise the older record is still
    // the best answer there is. The successor counts even if it is dropped itself, since byClaim
    // holds the hits as they came in.
    for (const auto& id : links[i].supersededBy) {
      if (byClaim.contains(id)) dropped = true;
    }
    if (dropped) continue;
    for (const auto& id : links[i].contradicts) {
      auto it = byClaim.find(id);
      // Only the hit that names the other is demoted, and only if the other scored at least as
      // high. If 0.6 contradicts 0.8, it drops to 0.3; if two hits at 0.7 name each other, both
      // drop to 0.35. The break limits this to one halving, however many contradictions match.
      if (it != byClaim.end() && before[it->second] >= before[i]) {
        h.Contradicted = true;
        h.Score = round4(h.Score / 2);
        break;
      }
    }
    for (const auto& id : links[i].corroborates) {
      if (byClaim.contains(id)) h.Corroboration++;
    }
    kept.push_back(std::move(h));
  }
  // Halving may have changed the order, so the sort comes before the cut to k.
  std::stable_sort(kept.begin(), kept.end(), [](const Hit& a, const Hit& b) { return a.Score > b.Score; });
  if (kept.size() > k) kept.resize(k);
  return kept;
}

// Lists the index files that exist, project before global. Unlike visitScopes, it gives nothing
// for a word other than "all", "project" or "global".
std::vector<std::string> binsFor(const Config& cfg, std::string_view scope) {
  std::vector<std::string> out;
  if ((scope == "all" || scope == "project") && !cfg.ProjectRoot.empty()) {
    std::string bin = cfg.ProjectDir() + "/memory.vlmem";
    if (base::fileExists(bin)) out.push_back(bin);
  }
  if ((scope == "all" || scope == "global") && base::fileExists(cfg.MemoryGlobalBin())) {
    out.push_back(cfg.MemoryGlobalBin());
  }
  return out;
}

std::vector<Hit> SearchMemory(const Config& cfg, std::string_view query, int k,
                              std::string_view type, std::string_view scope) {
  // The model is loaded only when there is an index to search; one made
  // again may go (its records are gone).
  if (binsFor(cfg, scope).empty()) return {};
  auto embedder = GetEmbedder(cfg);
  ensureCurrent(cfg, scope, embedder.get());
  std::vector<std::string> bins = binsFor(cfg, scope);
  if (bins.empty()) return {};
  SearchWeights w;
  w.weighting = cfg.trustEnabled();
  w.minTrust = cfg.trustFloat("min_trust", 0);
  w.halflifeDays = cfg.trustFloat("halflife_days", 180);
  // A setting of 0 becomes 180 here, so it doesn't switch fading off; a negative one passes
  // through, and searchIndex then applies no fading.
  if (w.halflifeDays == 0) w.halflifeDays = 180;
  w.nowSeconds = base::nowMs() / 1000;
  std::vector<float> q = embedder->Embed(query);
  if (k < 1) k = 5;
  // Takes more candidates than asked for, so that postRank can drop or demote some and still fill
  // k: k = 5 gives 25 per index, k = 10 gives 50.
  size_t candidates = std::max<size_t>(5 * static_cast<size_t>(k), 25);

  std::vector<Hit> hits;
  for (const std::string& bin : bins) {
    auto ix = ReadIndex(bin);
    // An index with another vector length is skipped, since dot would otherwise compare only the
    // leading part the two share.
    if (!ix || static_cast<size_t>(ix->Dim) != q.size()) continue;
    for (const Scored& s : searchIndex(*ix, q, candidates, type, w)) {
      hits.push_back(hitOf(ix->Entries[s.pos], s.score, s.fresh));
    }
  }
  // Each index's hits are sorted already, but the joined list isn't. The stable sort keeps project
  // hits ahead of global ones at equal scores.
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.Score > b.Score; });
  // postRank reads a record file for each hit, so it runs only when a hit is flagged as having
  // links.
  bool edges = std::any_of(hits.begin(), hits.end(), [](const Hit& h) { return h.HasEdges; });
  if (edges) return postRank(std::move(hits), static_cast<size_t>(k));
  if (hits.size() > static_cast<size_t>(k)) hits.resize(static_cast<size_t>(k));
  return hits;
}

// Returns the first entry with exactly this name, so under "all" the project's wins; null means no
// index has it.
json GetMemory(const Config& cfg, std::string_view name, std::string_view scope) {
  ensureCurrent(cfg, scope);
  for (const std::string& bin : binsFor(cfg, scope)) {
    auto ix = ReadIndex(bin);
    if (!ix) continue;
    for (const Entry& e : ix->Entries) {
      if (e.Name != name) continue;
      return json{{"name", e.Name},
                  {"description", e.Description},
                  {"body", e.Body},
                  {"type", typeName(e.Type)},
                  {"pinned", (e.Flags & kFlagPinned) != 0},
                  {"src", e.SrcPath}};
    }
  }
  return nullptr;
}

// Collects from every index in the scope, so a name pinned in both stores appears twice.
json ListPinned(const Config& cfg, std::string_view scope) {
  ensureCurrent(cfg, scope);
  json list = json::array();
  for (const std::string& bin : binsFor(cfg, scope)) {
    auto ix = ReadIndex(bin);
    if (!ix) continue;
    for (const Entry& e : ix->Entries) {
      if (!(e.Flags & kFlagPinned)) continue;
      list.push_back(json{{"name", e.Name},
                          {"description", e.Description},
                          {"type", typeName(e.Type)},
                          {"src", e.SrcPath}});
    }
  }
  return list;
}

// An empty scope means project, and project without a project root becomes global. The answer's
// "scope" tells the caller which store was really used.
Result<json> AddMemory(const Config& cfg, std::string_view scope, MemoryInput in) {
  std::string word(scope.empty() ? "project" : scope);
  if (word == "project" && cfg.ProjectRoot.empty()) word = "global";
  ScopePaths paths = TRY(scopeDirAndBin(cfg, word));
  std::string path;
  {
    // The lock covers only the creation of the file; the inner block ends it before Reindex runs.
    base::ProcessLock held = lockStore(paths.dir);
    path = TRY(createMemoryFile(paths.dir, cfg.MemoryTypes, std::move(in)));
  }
  (void)TRY(Reindex(cfg, word));
  RenderPinned(cfg);
  return json{{"path", path}, {"scope", word}};
}

// Under "all" the name is removed from both stores, at most one record in each. A failure ends the
// loop with an error, but a removal already made in the global store stays.
Result<json> DeleteMemory(const Config& cfg, std::string_view name, std::string_view scope) {
  json removed = json::array();
  for (const std::string& word : visitScopes(cfg, scope, Visit::writeFirstGlobal)) {
    ScopePaths paths = TRY(scopeDirAndBin(cfg, word));
    if (!base::isDir(paths.dir)) continue;  // nothing to remove, and no folder made for the lock
    std::string path;
    {
      base::ProcessLock held = lockStore(paths.dir);
      path = findByName(paths.dir, name);
      // Leaving the block by continue also releases the lock, and a store without the record isn't
      // indexed again.
      if (path.empty()) continue;
      if (::unlink(path.c_str()) != 0) return base::fail(base::Error::fromErrno("remove", path, errno));
    }
    removed.push_back(path);
    (void)TRY(Reindex(cfg, word));
  }
  RenderPinned(cfg);
  return json{{"removed", removed}};
}

Result<json> PinMemory(const Config& cfg, std::string_view name, bool on, std::string_view scope) {
  json changed = json::array();
  for (const std::string& word : visitScopes(cfg, scope, Visit::writeFirstGlobal)) {
    ScopePaths paths = TRY(scopeDirAndBin(cfg, word));
    if (!base::isDir(paths.dir)) continue;
    std::string path;
    {
      base::ProcessLock held = lockStore(paths.dir);
      path = TRY(setPinned(paths.dir, name, on));
    }
    // An empty path means there is nothing to report for this store, so it is neither listed nor
    // indexed again.
    if (path.empty()) continue;
    changed.push_back(path);
    (void)TRY(Reindex(cfg, word));
  }
  RenderPinned(cfg);
  return json{{"changed", changed}, {"pinned", on}};
}

// Reads the record files directly, project first. A store whose paths fail, or whose record can't
// be read, is passed over and the next one tried; nullopt means none gave a record.
std::optional<Shown> showMemory(const Config& cfg, std::string_view name, std::string_view scope) {
  for (const std::string& word : visitScopes(cfg, scope, Visit::readFirstProject)) {
    auto paths = scopeDirAndBin(cfg, word);
    if (!paths) continue;
    std::string path = findByName(paths->dir, name);
    if (path.empty()) continue;
    auto text = readRecordText(path);
    if (!text) continue;
    auto [fm, body] = parseFrontmatter(*text);
    return Shown{word, path, std::move(fm), std::string(base::trimSpace(body))};
  }
  return std::nullopt;
}

ordered_json Explain(const Config& cfg, std::string_view name, std::string_view scope) {
  auto shown = showMemory(cfg, name, scope);
  if (!shown) return nullptr;
  const Frontmatter& fm = shown->front;
  auto has = [&](const char* key) { return fm.contains(key); };
  auto valueOrNull = [&](const char* key) -> ordered_json {
    if (!has(key)) return nullptr;
    return fm.at(key);
  };
  std::string dir = parentOf(shown->path);
  std::string id = fmGet(fm, "id");
  double net = 0;
  ordered_json outcomes = ordered_json::array();
  // Outcomes are tied to the claim id, not the name, so a record without an id shows a net of 0
  // and null outcomes.
  if (!id.empty()) {
    auto nets = netByClaim(dir);
    if (auto it = nets.find(id); it != nets.end()) net = it->second;
    for (const json& line : ledgerLines(dir)) {
      auto c = line.find("claim");
      // The type check must come before get_ref, which throws when the value isn't a string.
      if (c != line.end() && c->is_string() && c->get_ref<const std::string&>() == id) {
        outcomes.push_back(ordered_json::parse(line.dump()));
      }
    }
  }
  ordered_json evidence = ordered_json::array();
  for (const std::string& ref : parseList(fmGet(fm, "evidence"))) {
    ordered_json item = ordered_json::object();
    item["ref"] = ref;
    size_t colon = ref.find(':');
    // For "file:notes/a.md#top" the kind is "file" and the path checked is "notes/a.md". Other
    // kinds, and references without a colon, get null: not checked, as opposed to false for a file
    // that isn't there.
    std::string kind = ref.substr(0, colon);
    if (colon != std::string::npos && (kind == "file" || kind == "data")) {
      std::string rest = ref.substr(colon + 1);
      item["resolves"] = base::fileExists(rest.substr(0, rest.find('#')));
    } else {
      item["resolves"] = nullptr;
    }
    evidence.push_back(std::move(item));
  }
  ordered_json edges = ordered_json::object();
  std::vector<std::string> keys(std::begin(kEdgeKeys), std::end(kEdgeKeys));
  std::sort(keys.begin(), keys.end());
  for (const std::string& key : keys) {
    if (!fm.contains(key)) continue;
    // Put in as read, not written out and read again: a record saved by
    // hand may hold bytes that are no UTF-8, which the library's writer
    // refuses (the answer's own writer marks them).
    std::vector<std::string> list = parseList(fm.at(key));
    // A key that is present but lists nothing shows as null; a key the record lacks is left out.
    edges[key] = list.empty() ? ordered_json(nullptr) : ordered_json(list);
  }
  std::string shownName = fmGet(fm, "name");

  ordered_json o = ordered_json::object();
  o["as_of"] = valueOrNull("as_of");
  o["confidence"] = toJSON(confidenceParts(fm, &cfg.Trust, net));
  o["edges"] = std::move(edges);
  o["evidence"] = evidence.empty() ? ordered_json(nullptr) : std::move(evidence);
  o["id"] = valueOrNull("id");
  o["name"] = shownName.empty() ? std::string(name) : shownName;
  o["outcomes"] = outcomes.empty() ? ordered_json(nullptr) : std::move(outcomes);
  o["outcomes_net"] = net;
  o["path"] = shown->path;
  o["scan"] = has("scan") ? fm.at("scan") : std::string("ok");
  o["scope"] = shown->scope;
  o["signer"] = valueOrNull("signer");
  o["source"] = has("source") ? fm.at("source") : std::string("local");
  o["valid_until"] = valueOrNull("valid_until");
  return o;
}

// Records the outcome in the first store that has the name, project first, and stops there, unlike
// DeleteMemory and PinMemory, which go through all the scope's stores. A null result is a success
// that means no record was found.
Result<json> RecordOutcome(const Config& cfg, std::string_view name, std::string_view result,
                           std::string_view by, std::string_view note, double weight,
                           std::string_view scope, std::string_view key) {
  for (const std::string& word : visitScopes(cfg, scope, Visit::readFirstProject)) {
    auto paths = scopeDirAndBin(cfg, word);
    if (!paths || !base::isDir(paths->dir)) continue;
    json line;
    std::string id;
    {
      base::ProcessLock held = lockStore(paths->dir);
      std::string path = findByName(paths->dir, name);
      if (path.empty()) continue;
      // The id is read only after ensureClaimFields has run, and under the same lock, because the
      // outcome is filed under that id.
      ensureClaimFields(path);
      id = frontmatterValue(path, "id");
      line = TRY(recordOutcome(paths->dir, id, result, by, weight, note, key));
    }
    (void)TRY(Reindex(cfg, word));
    return json{{"scope", word}, {"claim", id}, {"result", line["result"]}};
  }
  return json(nullptr);
}

}  // namespace tessary::memory
