/*
 * Resolves the settings for public hosting, letting a non-empty environment variable replace each
 * built-in value, and lists the tunnel program's builds with their digests. Each getter keeps its
 * answer in a function-local static, so a change to the environment after its first call has no
 * effect on a running process. The build list is made afresh on each call instead, and its digests
 * can be replaced only while underTest() holds.
 */
#include "hub/core/public_settings.h"

#include "base/sys/env.h"
#include "hub/core/dirs.h"

namespace tessary::core {
namespace {

// A variable set to the empty string counts as unset, so it cannot blank out a default.
std::string envOr(const char* variable, const char* fallback) {
  if (auto v = base::getEnv(variable); v && !v->empty()) return *v;
  return fallback;
}

// Strips every trailing slash, so "x/v1//" becomes "x/v1" and a path appended with its own "/"
// gives no double slash.
std::string noTrailingSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::vector<TunnelBuild> tunnelBuilds() {
  std::vector<TunnelBuild> builds = {
      {"tessary-tunnel-darwin-amd64", "4f1c0b7e2a9d83c65e0f7a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f"},
      {"tessary-tunnel-darwin-arm64", "9a8b7c6d5e4f30211f2e3d4c5b6a79881726354a5b6c7d8e9f0a1b2c3d4e5f60"},
      {"tessary-tunnel-linux-amd64", "1d2c3b4a59687f0e1d2c3b4a59687f0e1d2c3b4a59687f0e1d2c3b4a59687f0e"},
      {"tessary-tunnel-linux-arm", "5e6f7a8b9c0d1e2f3a4b5c6d7e8f9a0b1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f"},
      {"tessary-tunnel-linux-arm64", "b0c1d2e3f4a5b6c7d8e9f0a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d6e7f8a9b0c1"},
  };
  // One digest replaces all five, whatever the platform; outside a test the variable is not even
  // read.
  if (underTest()) {
    if (auto digest = base::getEnv("VELLUMARK_TUNNEL_SHA256"); digest && !digest->empty()) {
      for (auto& b : builds) b.sha256 = *digest;
    }
  }
  return builds;
}

std::string relayBase() {
  static const std::string base = noTrailingSlash(envOr("VELLUMARK_RELAY_BASE", kRelayBase));
  return base;
}
std::string tunnelDir() {
  // Returned as written: a leading "~", as in the default, is not expanded here.
  static const std::string dir = envOr("VELLUMARK_TUNNEL_DIR", kTunnelDir);
  return dir;
}
std::string tunnelDownload() {
  static const std::string dl = noTrailingSlash(envOr("VELLUMARK_TUNNEL_DOWNLOAD", kTunnelDownload));
  return dl;
}
std::string tunnelServer() {
  static const std::string server = envOr("VELLUMARK_TUNNEL_SERVER", "");
  return server;
}

// The literal before the domain ends in a dot and the path follows directly, so kPublicDomain must
// have no leading dot and no trailing slash.
std::string publishPartDescription() {
  return std::string(
             "Publish one of the person's deployed apps as a part of their public address, https://<their name>.") +
         kPublicDomain +
         "<path>, or take a part down. The person has one name; every published part of a space shares it, each "
         "on its own path: \"/\" for the front (a website, the page players open), \"/relay/\", \"/node/\", "
         "\"/api/\" … for the others. The path is taken off before the request reaches the app, so each app "
         "answers from its own \"/\"; pages must call the other parts by relative paths on the same address "
         "(\"/relay/lobby\"), never by machine addresses or ports. If the name has a public page, \"/\" is that "
         "page: use other paths. deployment: the deployment's id (app_deployments lists them; it must have a "
         "port); path; unpublish: true to take it down. Publishing needs the person's sign-in (email once, in "
         "Publish publicly on a deployment's card): when it says so, tell them, and don't ask for their email or "
         "code in the chat. Afterwards give the person the part's address.";
}

}  // namespace tessary::core
