/*
 * Gives each Google setting as the value compiled in, or as an environment variable's value once a
 * process-wide switch has been turned on. The switch starts off and nothing here turns it off
 * again.
 */
#include "hub/core/google_settings.h"

#include <atomic>

#include "base/sys/env.h"

#ifndef TESSARY_GOOGLE_CLIENT_ID
#error "TESSARY_GOOGLE_CLIENT_ID: Google's client id is a build setting (empty: no Drive)"
#endif
#ifndef TESSARY_GOOGLE_CLIENT_SECRET
#error "TESSARY_GOOGLE_CLIENT_SECRET: a build setting (may be empty)"
#endif

namespace tessary::core {
namespace {

// Atomic because settings may be read on one thread while another sets the switch.
std::atomic<bool>& fromEnvironment() {
  static std::atomic<bool> on{false};
  return on;
}

// Only a test build reads these: the program talks to Google alone.
std::string googleOr(const char* variable, const char* built) {
  if (fromEnvironment()) {
    // Read afresh on each call; a variable set to nothing counts as unset and gives the built-in
    // value.
    if (auto v = base::getEnv(variable); v && !v->empty()) return *v;
  }
  return built;
}

}  // namespace

void detail::takeGoogleFromEnvironment() { fromEnvironment() = true; }

std::string googleClientID() { return googleOr("TESSARY_GOOGLE_CLIENT_ID", TESSARY_GOOGLE_CLIENT_ID); }
std::string googleClientSecret() {
  return googleOr("TESSARY_GOOGLE_CLIENT_SECRET", TESSARY_GOOGLE_CLIENT_SECRET);
}
std::string googleAuthURL() { return googleOr("TESSARY_GOOGLE_AUTH", kGoogleAuthURL); }
std::string googleTokenURL() { return googleOr("TESSARY_GOOGLE_TOKEN", kGoogleTokenURL); }
std::string googleRevokeURL() { return googleOr("TESSARY_GOOGLE_REVOKE", kGoogleRevokeURL); }
std::string googleDriveBase() { return googleOr("TESSARY_GOOGLE_DRIVE", kGoogleDriveBase); }

}  // namespace tessary::core
