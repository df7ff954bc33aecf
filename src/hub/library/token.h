// The library site's bearer token, kept in the library folder's ".token"
// (mode 0600): the service and its clients (the library MCP server and
// command line) read the same file. Any thread or process may call.
#pragma once

#include <string>
#include <string_view>

#include "base/sys/result.h"

namespace tessary::library {

// The token of `root`'s ".token": read when it holds at least 32 characters,
// else made afresh (48 hex digits). Two callers that make it at once end with
// one token.
[[nodiscard]] base::Result<std::string> LibraryToken(const std::string& root);
// The same for the data folder's library.
[[nodiscard]] base::Result<std::string> LibraryToken();

// Equal texts, in time that does not depend on where they differ.
bool tokenEqual(std::string_view a, std::string_view b);

}  // namespace tessary::library
