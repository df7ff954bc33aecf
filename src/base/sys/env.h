// The process environment and the person's standard folders.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace tessary::base {

std::optional<std::string> getEnv(const std::string& name);
// The value, or empty when unset.
std::string envOr(const std::string& name, const std::string& fallback = "");
void setEnv(const std::string& name, const std::string& value);
void unsetEnv(const std::string& name);
// A copy of the whole environment.
std::map<std::string, std::string> environment();

// The person's home folder ($HOME, else the password database); empty when
// unknown.
std::string userHomeDir();
// $XDG_CACHE_HOME, else <home>/.cache; empty when neither is known.
std::string userCacheDir();
// $TMPDIR, else /tmp.
std::string tempDir();

}  // namespace tessary::base
