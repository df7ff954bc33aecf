// Google's addresses and this build's Google client identity, for the
// Drive copies: fixed at build time (the client id and secret are CMake
// settings, empty unless a release sets them). A test build may point each
// at a stand-in through its variable. Kept apart from build_settings.h,
// which the desk's headers include.
#pragma once

#include <string>

namespace tessary::core {

inline constexpr const char* kGoogleAuthURL = "https://accounts.google.com/o/oauth2/v2/auth";
inline constexpr const char* kGoogleTokenURL = "https://oauth2.googleapis.com/token";
inline constexpr const char* kGoogleRevokeURL = "https://oauth2.googleapis.com/revoke";
// The Drive API's host: "/drive/v3/..." and "/upload/drive/v3/..." follow.
inline constexpr const char* kGoogleDriveBase = "https://www.googleapis.com";
inline constexpr const char* kDriveScope = "https://www.googleapis.com/auth/drive.appdata";

// Each the built-in value, or in a test build its variable when set:
// TESSARY_GOOGLE_CLIENT_ID, TESSARY_GOOGLE_CLIENT_SECRET, TESSARY_GOOGLE_AUTH,
// TESSARY_GOOGLE_TOKEN, TESSARY_GOOGLE_REVOKE, TESSARY_GOOGLE_DRIVE.
std::string googleClientID();
std::string googleClientSecret();
std::string googleAuthURL();
std::string googleTokenURL();
std::string googleRevokeURL();
std::string googleDriveBase();

namespace detail {
// Lets the variables above be read. Called only where TESSARY_TEST_BUILD is
// defined: by the test binaries' main and the program's test build, never
// by the program itself, however it is named or wherever it runs.
void takeGoogleFromEnvironment();
}  // namespace detail

}  // namespace tessary::core
