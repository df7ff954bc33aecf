// The rules a team app version must keep before anything of it is written:
// its file paths, its signed manifest and its archive. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "hub/teams/teams.h"

namespace tessary::teams {

// 1 to 200 bytes, relative, "/" between non-empty parts that are not "."
// or "..", no back slash, no control character, nothing under data/.
bool depotPathOK(std::string_view path);
// A lower-case internet host name with a dot and an alphabetic last label.
bool teamHostOK(std::string_view host);
// The first broken rule, as the person reads it.
[[nodiscard]] TeamStatus checkManifest(const json& manifest, const std::string& app, int64_t version);
// The archive's files by path, each read up to its signed size plus one
// byte and matched to its size and SHA-256; 20 MiB at most in all.
[[nodiscard]] TeamResult<TeamFiles> checkBundle(std::string_view archive, const json& manifest);

}  // namespace tessary::teams
