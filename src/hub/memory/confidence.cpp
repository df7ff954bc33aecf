/*
 * Works out how far a memory is to be believed and keeps the ledger of outcomes that moves this
 * figure. recordOutcome appends one JSON object per line, ledgerLines reads them back, and
 * netByClaim adds them up into one signed number per claim, the kind of number confidenceParts
 * takes as `net`. outcomeWeight is shared by the writing and the reading side, so the words
 * accepted are the words that count. The ledger file is the only state; nothing is cached between
 * calls.
 */
#include "hub/memory/confidence.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include "base/sys/clock.h"
#include "base/sys/files.h"
#include "base/sys/kept_makes.h"
#include "base/sys/sys.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "base/text/text.h"

namespace tessary::memory {
using base::json;
using base::ordered_json;

namespace {

// Zero stands for an unknown word, and recordOutcome relies on that to refuse one. A new outcome
// therefore needs a weight other than zero.
double outcomeWeight(std::string_view word) {
  if (word == "confirmed") return 1.0;
  if (word == "used_ok") return 0.5;
  if (word == "refuted") return -1.0;
  if (word == "used_bad") return -0.5;
  return 0;
}

// The whole text must be a number. NaN is refused, so such a memory gets a computed confidence;
// "inf" passes and is clamped to 1 by the caller.
bool readsAsFloat(std::string_view s, double& out) {
  if (s.empty()) return false;
  std::string t(s);
  char* end = nullptr;
  double d = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size() || std::isnan(d)) return false;
  out = d;
  return true;
}

// Only integer and floating values count; a number written in quotes gives the fallback here,
// unlike in Config::trustFloat.
double trustBase(const std::map<std::string, ConfigValue>* trust, const char* key, double fallback) {
  if (!trust) return fallback;
  auto it = trust->find(key);
  if (it == trust->end()) return fallback;
  if (it->second.kind == ConfigValue::Kind::integer) return static_cast<double>(it->second.integer);
  if (it->second.kind == ConfigValue::Kind::floating) return it->second.floating;
  return fallback;
}

double clamp01(double v) { return std::min(1.0, std::max(0.0, v)); }

// Whole seconds in UTC; the milliseconds are dropped.
std::string utcStamp(int64_t ms) {
  time_t t = static_cast<time_t>(ms / 1000);
  struct tm u {};
  gmtime_r(&t, &u);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d+00:00", u.tm_year + 1900,
                u.tm_mon + 1, u.tm_mday, u.tm_hour, u.tm_min, u.tm_sec);
  return buf;
}

}  // namespace

ordered_json toJSON(const ConfidenceParts& p) {
  ordered_json o = ordered_json::object();
  o["base"] = p.Base;
  o["evidence_bonus"] = p.EvidenceBonus;
  o["corroboration"] = p.Corroboration;
  o["outcome_factor"] = p.OutcomeFactor;
  o["value"] = p.Value;
  o["explicit"] = p.Explicit;
  return o;
}

ConfidenceParts confidenceParts(const Frontmatter& fm,
                                const std::map<std::string, ConfigValue>* trust, double net) {
  ConfidenceParts p;
  double explicitValue = 0;
  // A readable confidence in the frontmatter settles everything: base and value are that number
  // within 0 to 1, the other parts keep their defaults, and `net` has no effect.
  if (readsAsFloat(base::trimSpace(fmGet(fm, "confidence")), explicitValue)) {
    p.Base = p.Value = clamp01(explicitValue);
    p.Explicit = true;
    return p;
  }
  std::string source = base::toLowerASCII(base::trimSpace(fmGet(fm, "source")));
  bool nonLocal = !source.empty() && source != "local";
  std::string scan = base::toLowerASCII(base::trimSpace(fmGet(fm, "scan")));
  // The order matters: a flagged scan gives the lowest built-in base even when the memory is local
  // or has a signer. A signer counts only for a source that is not local, and an absent source is
  // local.
  if (scan == "flagged") {
    p.Base = trustBase(trust, "base_flagged", 0.1);
  } else if (nonLocal && !fmGet(fm, "signer").empty()) {
    p.Base = trustBase(trust, "base_signed", 0.6);
  } else if (nonLocal) {
    p.Base = trustBase(trust, "base_unsigned", 0.4);
  } else {
    p.Base = trustBase(trust, "base_local", 0.6);
  }
  auto evidence = parseList(fmGet(fm, "evidence"));
  if (!evidence.empty()) {
    p.EvidenceBonus = 0.1;
    for (const auto& e : evidence) {
      // The kind is the text before the first colon, or the whole entry without one. The bonus
      // does not add up: any evidence gives 0.1, and one run, commit or data entry makes it 0.2.
      std::string kind = e.substr(0, e.find(':'));
      if (kind == "run" || kind == "commit" || kind == "data") p.EvidenceBonus = 0.2;
    }
  }
  // Each corroborated entry adds 0.05, and from the fourth on the sum stays at 0.2.
  p.Corroboration = std::min(0.2, 0.05 * static_cast<double>(parseList(fmGet(fm, "corroborates")).size()));
  // A logistic curve between 0 and 2 that is exactly 1 at net 0. A net of 1 gives about 1.197, a
  // net of −1 about 0.803. An unsigned memory (0.4) with a plain evidence entry (0.1) and one
  // corroboration (0.05) at net −1 ends near 0.55 · 0.803 = 0.44.
  p.OutcomeFactor = 2.0 / (1.0 + std::exp(-0.4 * net));
  p.Value = clamp01((p.Base + p.EvidenceBonus + p.Corroboration) * p.OutcomeFactor);
  return p;
}

std::vector<json> ledgerLines(const std::string& dir) {
  std::vector<json> out;
  std::ifstream in(dir + "/" + kLedgerName, std::ios::binary);
  // A ledger that cannot be opened reads as empty, which is the normal state before the first
  // outcome.
  if (!in) return out;
  constexpr size_t kMaxLine = 1 << 20;
  std::string line;
  while (std::getline(in, line)) {
    // A line over the limit ends the reading; the lines before it count.
    if (line.size() > kMaxLine) break;
    auto v = base::parseJSON(base::trimSpace(line));
    // Lines that do not parse, or hold something other than an object, are skipped, and reading
    // goes on.
    if (v && v->is_object()) out.push_back(std::move(*v));
  }
  return out;
}

std::map<std::string, double> netByClaim(const std::string& dir) {
  std::map<std::string, double> net;
  for (const json& line : ledgerLines(dir)) {
    auto claim = line.find("claim");
    if (claim == line.end() || !claim->is_string() || claim->get_ref<const std::string&>().empty()) {
      continue;
    }
    // A line without a numeric weight counts as 1. One "confirmed" of weight 1 and one "used_bad"
    // of weight 2 give 1.0 − 1.0 = 0. An unknown result adds 0 but still gives the claim an entry.
    double weight = 1;
    auto w = line.find("weight");
    if (w != line.end() && w->is_number()) weight = w->get<double>();
    double ow = 0;
    auto r = line.find("result");
    if (r != line.end() && r->is_string()) {
      ow = outcomeWeight(base::toLowerASCII(r->get_ref<const std::string&>()));
    }
    net[claim->get<std::string>()] += weight * ow;
  }
  return net;
}

Result<json> recordOutcome(const std::string& dir, std::string_view claim, std::string_view result,
                           std::string_view by, double weight, std::string_view note, std::string_view key) {
  std::string word = base::toLowerASCII(result);
  // "used-ok" and "Used_OK" both become "used_ok", so a repeat spelled differently still matches
  // the stored line.
  std::replace(word.begin(), word.end(), '-', '_');
  if (outcomeWeight(word) == 0) {
    return base::fail(base::format(
        "unknown outcome %q; valid: confirmed, refuted, used_ok, used_bad", word));
  }
  // The weight is compared as JSON text, written by the same encoder for the request and for each
  // stored line.
  std::string weightText = TRY(base::encodeJSON(json(weight)));
  using Kept = base::KeptMakes<json>;
  std::string asked = TRY(Kept::asked(key, {claim, word, weightText, by, note}));
  if (!asked.empty()) {
    // An absent field reads as empty, matching the writer, which leaves out an empty `by`, `note`
    // or `key`.
    auto text = [](const json& line, const char* k) {
      auto it = line.find(k);
      return it != line.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    for (const json& line : ledgerLines(dir)) {
      auto w = line.find("weight");
      if (w == line.end() || !w->is_number()) continue;
      auto same = Kept::asked(text(line, "key"), {text(line, "claim"), text(line, "result"), base::encodeJSON(*w).value_or(""),
                                                  text(line, "by"), text(line, "note")});
      if (same && *same == asked) return line;
    }
  }
  json o = json::object();
  o["at"] = utcStamp(base::nowMs());
  o["claim"] = std::string(claim);
  o["result"] = word;
  o["weight"] = weight;
  if (!by.empty()) o["by"] = std::string(by);
  if (!note.empty()) o["note"] = std::string(note);
  if (!key.empty()) o["key"] = std::string(key);
  std::string text = TRY(base::encodeJSON(o));
  // The newline is part of the record, so that line and ending go out in the same append.
  text.push_back('\n');
  TRY(base::makeDirs(dir, 0755));
  std::string path = dir + "/" + kLedgerName;
  TRY(base::appendRecord(path, text, 0644));
  return o;
}

}  // namespace tessary::memory
