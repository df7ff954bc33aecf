// The processes of extra and remote windows: the same window application
// and framing page as the main window's, with no service of their own.
#pragma once

#include <string>

namespace tessary::shell {

// `--window <desk address>`: the exit code.
int runExtraWindow(const std::string& deskURL);
// `--remote <host> [folder]`: the exit code.
int runRemoteWindow(const std::string& host, const std::string& folder);

}  // namespace tessary::shell
