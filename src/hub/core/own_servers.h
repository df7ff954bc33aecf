// Whether a web address leads to one of this program's own servers on this
// computer (the desk, the hub, the library), in any spelling of a local
// host. What an agent reads must never steer it into the program itself, so
// the agents' browser and the page fetcher refuse these. Reads the settings
// on every call; any thread.
#pragma once

#include <string>

namespace tessary::core {

// The refusal's text; the address follows it.
inline constexpr const char* kNotAWebAddress = "a web address, please (http or https): ";

// Whether `address` is on this computer at the desk, hub or library port
// that the settings give (the default ports when they cannot be read).
bool ownPort(const std::string& address);

// Whether a connection to `ip` (an address as the system writes it) and
// `port` reaches one of those servers: for a name that leads here however
// it is spelled, judged by where it was resolved to.
bool ownPeer(const std::string& ip, int port);

}  // namespace tessary::core
