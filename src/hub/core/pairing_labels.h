// The constants of the key derivation that the phone web app shares with the
// hub: both derive the bearer token and the relay key from the hub key with
// these, so a change here unpairs every phone. Read-only.
#pragma once

#include <array>
#include <string_view>

namespace tessary::core {

// HKDF-SHA256 info of the hub server's bearer token.
inline constexpr std::string_view kTokenLabel = "corvane-auth";
// HKDF-SHA256 info of the relay tunnel's end-to-end key.
inline constexpr std::string_view kRelayLabel = "corvane-e2e";
// HKDF-SHA256 salt of both: 32 zero bytes.
inline constexpr std::array<unsigned char, 32> kDeriveSalt{};

static_assert(kTokenLabel.size() == 12, "the phone expects a 12-character token label");
static_assert(kRelayLabel.size() == 11, "the phone expects an 11-character relay label");

}  // namespace tessary::core
