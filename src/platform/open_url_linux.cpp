/*
 * Builds an xdg-open argument vector with the address as one element.
 */
#include "platform/open_url.h"

namespace tessary::platform {

std::vector<std::string> openURLCommand(const std::string& url) { return {"xdg-open", url}; }

}  // namespace tessary::platform
