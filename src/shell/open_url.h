// The window's opener for addresses: refuses what a browser should not be
// handed, then starts the desktop's opener.
#pragma once

#include <string>

namespace tessary::shell {

// False for malformed addresses, script, data, file and FTP addresses, web
// addresses without a host and addresses with control or shell characters.
bool openableURL(const std::string& url);
// Starts the opener for an openable address; false when refused or it
// could not start.
bool openURL(const std::string& url);

}  // namespace tessary::shell
