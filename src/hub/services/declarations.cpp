/*
 * Checks the services and settings a deployment declares and brings them into their stored form.
 * Both list checks work in place and stop at the first failure, so after an error the earlier
 * entries are already changed. checkSettings sends each default through settingValue, so a default
 * has to obey the type, range and choices of its own setting.
 */
#include "hub/services/declarations.h"

#include <cmath>
#include <set>

#include <re2/re2.h>

#include "base/sys/secrets.h"
#include "base/text/format.h"
#include "base/text/text.h"

namespace tessary::services {
namespace {

using base::json;

bool oneCommandLine(const std::string& run) {
  if (run.empty() || run.size() > kMaxRunBytes) return false;
  // The length is given because the text begins with a NUL: measured as a C string it would be
  // empty and nothing would be refused.
  return run.find_first_of(std::string_view("\0\n\r\t", 4)) == std::string::npos;
}

std::string trimmed(const std::string& s) { return std::string(base::trimSpace(s)); }

// An open side reads "any": a minimum of 1 without a maximum gives "between 1 and any".
std::string boundText(const std::optional<double>& bound) {
  return bound ? base::format("%v", *bound) : std::string("any");
}

}  // namespace

base::Status checkServices(std::vector<svcSpec>& services) {
  static const RE2 kName("^[a-z0-9][a-z0-9-]{0,31}$");
  if (services.size() > kMaxServices)
    return base::fail(base::format("at most %d services in one folder", kMaxServices));
  std::set<std::string> seen;
  for (auto& s : services) {
    // Trimmed before the checks, so "web " and "web" are caught as the same name below.
    s.name = trimmed(s.name);
    s.run = trimmed(s.run);
    if (!RE2::FullMatch(s.name, kName))
      return base::fail(base::format("%q is not a service name: lowercase letters, digits and -, up to 32", s.name));
    if (!seen.insert(s.name).second) return base::fail(base::format("two services are called %s", s.name));
    if (!oneCommandLine(s.run))
      return base::fail(base::format("%s: run is one command line, 500 characters at most", s.name));
  }
  return {};
}

base::Status checkSettings(std::vector<settingSpec>& settings) {
  static const RE2 kKey("^[a-z][a-z0-9_]{0,39}$");
  if (settings.size() > kMaxSettings) return base::fail(base::format("at most %d settings", kMaxSettings));
  std::set<std::string> seen;
  for (auto& s : settings) {
    s.key = trimmed(s.key);
    s.label = trimmed(s.label);
    s.help = trimmed(s.help);
    if (!RE2::FullMatch(s.key, kKey))
      return base::fail(base::format(
          "%q is not a setting key: lowercase letters, digits and _, starting with a letter", s.key));
    if (!seen.insert(s.key).second) return base::fail(base::format("two settings are called %s", s.key));
    if (s.label.size() > 80 || s.help.size() > 300)
      return base::fail(base::format("%s: a label of 80 characters, help of 300 at most", s.key));
    if (s.type == "choice") {
      if (s.choices.empty() || s.choices.size() > kMaxChoices)
        return base::fail(base::format("%s: a choice needs 1 to 30 choices", s.key));
    } else if (s.type != "number" && s.type != "bool" && s.type != "text") {
      return base::fail(base::format("%s: type is number, text, bool or choice", s.key));
    }
    // A null default means none is set. The type has to be checked before this, because
    // settingValue treats a type it does not know as text.
    if (!s.def.is_null()) {
      auto checked = settingValue(s.def, s);
      if (!checked) return base::fail(base::format("%s: its default: %v", s.key, checked.error().message()));
      // Keeps the checked form: a number default written as 5 is held as the double 5.0.
      s.def = std::move(*checked);
    }
  }
  return {};
}

base::Result<json> settingValue(const json& value, const settingSpec& s) {
  if (s.type == "bool") {
    if (!value.is_boolean()) return base::fail("yes or no");
    return value;
  }
  if (s.type == "choice") {
    std::string text = value.is_string() ? value.get<std::string>() : "";
    for (const auto& c : s.choices)
      if (c == text) return json(text);
    return base::fail(base::format("one of %s", base::join(s.choices, ", ")));
  }
  if (s.type == "number") {
    if (!value.is_number()) return base::fail("a number, please");
    double d = value.get<double>();
    // NaN is false in both comparisons below, so without this line it would pass as within the
    // bounds.
    if (!std::isfinite(d)) return base::fail("a number, please");
    // Both bounds are inclusive: with 1 to 10, 10 is accepted and 10.5 refused.
    if ((s.min && d < *s.min) || (s.max && d > *s.max))
      return base::fail(base::format("between %s and %s, please", boundText(s.min), boundText(s.max)));
    return json(d);
  }
  // Text is what remains once the other three types are handled.
  if (!value.is_string()) return base::fail("text of 2,000 characters at most");
  const auto& text = value.get_ref<const std::string&>();
  if (text.size() > kMaxTextValue || text.find('\0') != std::string::npos)
    return base::fail("text of 2,000 characters at most");
  // The masker serves as a detector: if it would change the text, something in it looks like a
  // secret and the value is refused, not stored masked.
  if (base::maskSecrets(text).text != text)
    return base::fail(
        "this looks like a password, key or token: the service keeps those itself, outside Tessary's "
        "settings");
  return value;
}

}  // namespace tessary::services
