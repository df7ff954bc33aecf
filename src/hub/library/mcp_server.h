// The library's MCP server ("--library-mcp") and its command line
// ("library ..."): processes of their own that reach the running service's
// library only through LibraryClient. One message or command at a time.
#pragma once

#include <string>
#include <vector>

#include "base/sys/result.h"
#include "base/text/json.h"

namespace tessary::library {

extern const char* const kLibraryUsage;
extern const char* const kLibraryInstructions;

// Serves MCP on the descriptors until the input ends (success). An error
// when the client cannot be made (the server does not start), an input line
// is over 8 MiB or an answer cannot be written.
[[nodiscard]] base::Status LibraryMCP(int in, int out);

// A library tool's answer as an MCP tool result.
base::json libraryToolResult(const base::Result<base::json>& answer, const std::string& tool);

// One command: `args` are those after "library". Bad usage is an error
// whose text is the usage.
[[nodiscard]] base::Status LibraryCLI(const std::vector<std::string>& args, int in, int out);

}  // namespace tessary::library
