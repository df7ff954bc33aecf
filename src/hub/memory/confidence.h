// Confidence of a memory, and the append-only outcomes ledger
// (outcomes.jsonl per memory folder) that moves it. Each outcome is one
// append in one write, so several processes may record at once; no lock.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "hub/memory/config.h"
#include "hub/memory/record.h"

namespace tessary::memory {

struct ConfidenceParts {
  double Base = 0;
  double EvidenceBonus = 0;
  double Corroboration = 0;
  double OutcomeFactor = 1;
  double Value = 0;
  bool Explicit = false;
};
// {"base", "evidence_bonus", "corroboration", "outcome_factor", "value", "explicit"}.
nlohmann::ordered_json toJSON(const ConfidenceParts& p);

// `trust` may be null: the built-in bases.
ConfidenceParts confidenceParts(const Frontmatter& fm,
                                const std::map<std::string, ConfigValue>* trust, double net);

inline constexpr const char* kLedgerName = "outcomes.jsonl";
std::vector<nlohmann::json> ledgerLines(const std::string& dir);
std::map<std::string, double> netByClaim(const std::string& dir);
// The object written. With a `key`, a line of the ledger that has the same
// key and words is the outcome already recorded (a call sent again after its
// answer was lost): it is given back and nothing is written. The caller
// holds the store's lock, so a repeat waits for the first.
[[nodiscard]] Result<nlohmann::json> recordOutcome(const std::string& dir, std::string_view claim,
                                                   std::string_view result, std::string_view by,
                                                   double weight, std::string_view note,
                                                   std::string_view key = "");

}  // namespace tessary::memory
