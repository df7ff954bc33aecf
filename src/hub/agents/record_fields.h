// Fields of the agents' JSON output records: a field that is missing or of
// another type than expected counts as missing. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/text/json.h"
#include "base/text/text.h"

namespace tessary::agents::fields {

// One output line as a record: a JSON object, else none.
inline std::optional<base::json> record(std::string_view line) {
  auto parsed = base::parseJSON(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

inline const base::json* member(const base::json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

inline std::string str(const base::json& j, const char* key) {
  const base::json* v = member(j, key);
  return v && v->is_string() ? v->get<std::string>() : "";
}

// As str, without a copy: valid while `j` is.
inline std::string_view view(const base::json& j, const char* key) {
  const base::json* v = member(j, key);
  return v && v->is_string() ? std::string_view(v->get_ref<const std::string&>()) : std::string_view();
}

// The string field trimmed of white space; empty when missing.
inline std::string trimmed(const base::json& j, const char* key) {
  return std::string(base::trimSpace(str(j, key)));
}

// The field's value as it is; null when missing (or `j` is none).
inline base::json copied(const base::json* j, const char* key) {
  const base::json* v = j ? member(*j, key) : nullptr;
  return v ? *v : base::json(nullptr);
}
inline base::json copied(const base::json& j, const char* key) { return copied(&j, key); }

inline const base::json* object(const base::json& j, const char* key) {
  const base::json* v = member(j, key);
  return v && v->is_object() ? v : nullptr;
}

inline const base::json* array(const base::json& j, const char* key) {
  const base::json* v = member(j, key);
  return v && v->is_array() ? v : nullptr;
}

inline bool isTrue(const base::json& j, const char* key) {
  const base::json* v = member(j, key);
  return v && v->is_boolean() && v->get<bool>();
}

}  // namespace tessary::agents::fields
