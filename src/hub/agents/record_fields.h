// Fields of the agents' JSON output records: a field that is missing or of
// another type than expected counts as missing. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "hub/core/json.h"
#include "hub/core/text.h"

namespace tessary::agents::fields {

// One output line as a record: a JSON object, else none.
inline std::optional<core::json> record(std::string_view line) {
  auto parsed = core::parseJSON(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

inline const core::json* member(const core::json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

inline std::string str(const core::json& j, const char* key) {
  const core::json* v = member(j, key);
  return v && v->is_string() ? v->get<std::string>() : "";
}

// The string field trimmed of white space; empty when missing.
inline std::string trimmed(const core::json& j, const char* key) {
  return std::string(core::trimSpace(str(j, key)));
}

// The field's value as it is; null when missing (or `j` is none).
inline core::json copied(const core::json* j, const char* key) {
  const core::json* v = j ? member(*j, key) : nullptr;
  return v ? *v : core::json(nullptr);
}
inline core::json copied(const core::json& j, const char* key) { return copied(&j, key); }

inline const core::json* object(const core::json& j, const char* key) {
  const core::json* v = member(j, key);
  return v && v->is_object() ? v : nullptr;
}

inline const core::json* array(const core::json& j, const char* key) {
  const core::json* v = member(j, key);
  return v && v->is_array() ? v : nullptr;
}

inline bool isTrue(const core::json& j, const char* key) {
  const core::json* v = member(j, key);
  return v && v->is_boolean() && v->get<bool>();
}

}  // namespace tessary::agents::fields
