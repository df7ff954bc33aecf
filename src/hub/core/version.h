// The program's version: a build constant of dotted numbers.
#pragma once

namespace tessary::core {
inline constexpr const char* kVersion = TESSARY_VERSION;
}  // namespace tessary::core
