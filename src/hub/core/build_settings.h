// The maker's addresses this build talks to: its web address (marketplace
// index and app bundles), its web origins, the update feed and Store id,
// and the CDN that serves the pinned Pyodide files. Fixed at build time; a
// test binary may point the web address and the CDN at stand-ins.
#pragma once

#include <string>

namespace tessary::core {

// The maker's web address; bundles install only from beneath it.
inline constexpr const char* kMakerWeb = "https://vellumark.com/";
// The maker's web origins that may ask which apps are installed.
inline constexpr const char* kMakerOrigin = "https://vellumark.com";
inline constexpr const char* kMakerOriginWWW = "https://www.vellumark.com";
// The update feed (CORVANE_UPDATE_FEED replaces it) and the product's id in
// the Microsoft Store.
inline constexpr const char* kUpdateFeed = "https://vellumark.com/download/corvane-hub/latest.json";
inline constexpr const char* kStoreID = "9NVLMKTESSARY";
// The page that offers the phone web app, which the window shows as a code.
inline constexpr const char* kPhoneAppPage = "https://vellumark.com/tessary/phone";
// Where the phone-alert tool's builds and their SHA256SUMS lie
// (VELLUMARK_LINK_BASE replaces it).
inline constexpr const char* kLinkBase = "https://vellumark.com/download/link";
// The CDN of the Pyodide files, and its folder of the full distribution.
inline constexpr const char* kPyodideCDN = "https://cdn.jsdelivr.net";
inline constexpr const char* kPyodideFolder = "https://cdn.jsdelivr.net/pyodide/v0.28.3/full/";

// kMakerWeb, or in a test binary TESSARY_MAKER_URL when set (ending in "/").
std::string makerWeb();
// kPyodideFolder, or in a test binary TESSARY_PYODIDE_CDN when set.
std::string pyodideFolder();

}  // namespace tessary::core
