// Reading the phone ops' arguments: keys matched without regard to letter
// case; a value of another type counts as empty.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text/json.h"

namespace tessary::phone {

inline std::string argText(const base::json& v, std::string_view key) {
  const base::json* m = base::memberFold(v, key);
  return m && m->is_string() ? m->get<std::string>() : "";
}

inline bool argFlag(const base::json& v, std::string_view key) {
  const base::json* m = base::memberFold(v, key);
  return m && m->is_boolean() && m->get<bool>();
}

// A whole number, fractions dropped; not a number is 0.
inline int64_t argWhole(const base::json& v, std::string_view key) {
  const base::json* m = base::memberFold(v, key);
  if (!m || !m->is_number()) return 0;
  double d = m->get<double>();
  if (!std::isfinite(d)) return 0;
  if (d > 1e9) return 1'000'000'000;
  if (d < -1e9) return -1'000'000'000;
  return static_cast<int64_t>(d);
}

// Whole seconds.
inline int64_t argSeconds(const base::json& v, std::string_view key) { return argWhole(v, key); }

}  // namespace tessary::phone
