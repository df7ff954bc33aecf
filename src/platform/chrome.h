// What Chrome's registration of the side panel's native host needs of this
// platform: where Google Chrome looks for the person's native hosts, the
// bytes an unpacked extension's id is the digest of, and the program to
// start for the panel.
#pragma once

#include <string>
#include <vector>

namespace tessary::platform {

// Google Chrome's per-user folders of native host manifests, given the home
// folder ($XDG_CONFIG_HOME/google-chrome/NativeMessagingHosts, else under
// <home>/.config); none when neither is known.
std::vector<std::string> chromeHostFolders(const std::string& home);

// Chrome hashes the folder it loads as it resolved it: the absolute path
// with its links resolved, in its own bytes and letter case. A folder that
// does not exist keeps the path as given.
std::string extensionIDPathBytes(const std::string& absolutePath);

// The program Chrome's host starts: the path itself here (no store copy
// stands in for it).
std::string chromeLauncher(const std::string& path);

}  // namespace tessary::platform
