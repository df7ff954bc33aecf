// MCP over standard input and output, as every MCP server of the program
// speaks it: one JSON-RPC 2.0 message a line, answered in order on one
// thread while another keeps reading, so a cancellation reaches the call it
// names. Also the build-session server (`MCPServe`), a child copy of the
// program that an agent starts with "--mcp <build id>" and that forwards the
// build's tools to the hub.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/sys/result.h"
#include "base/text/json.h"

namespace tessary::agents {

using base::json;

// What may wait behind the request that runs (a tool call can wait minutes
// for the person's answer): an agent sends a few requests at a time, so 64
// is plenty, and 96 MiB lets one longest line (64 MiB) wait with room to
// spare. A request beyond either is answered at once with kServerBusy; a
// notification beyond it is dropped.
inline constexpr size_t kMaxWaiting = 64;
inline constexpr size_t kMaxWaitingBytes = size_t{96} << 20;

// What one MCP server answers; the framing does the rest. Any member may be
// called again for every request, in order, on the serving thread.
struct MCPServer {
  std::string name;  // serverInfo
  std::string version;
  // The protocol version answered when the client asks for none.
  std::string defaultProtocol = "2024-11-05";
  // The longest input line, after trimming white space.
  size_t maxLine = size_t{64} << 20;
  // What may wait behind the request that runs, in requests and in their
  // lines' bytes (kMaxWaiting, kMaxWaitingBytes).
  size_t maxWaiting = kMaxWaiting;
  size_t maxWaitingBytes = kMaxWaitingBytes;
  // The "tools" of tools/list, in MCP form ({"name", "description",
  // "inputSchema"}).
  std::function<json()> tools;
  // The result of tools/call ({"content", "isError"}) for a name and the
  // arguments (an object).
  std::function<json(const std::string& name, const json& arguments)> call;
  // As `call`, and used instead when set: `cancelled` fires when the client
  // sends notifications/cancelled for the request. A cancelled call gets
  // no answer.
  std::function<json(const std::string& name, const json& arguments, std::stop_token cancelled)>
      cancellableCall;
  // While a tools/call that carries a progressToken runs, a
  // notifications/progress for it this often, by the program's clock.
  std::chrono::milliseconds progressEvery{5000};
  // The error message for a method the server does not know.
  std::function<std::string(const std::string& method)> unknownMethod;
  // The "instructions" of the initialize result; none when empty.
  std::string instructions;
  // Called at every "initialize" with the client's "clientInfo" name (empty
  // when it gave none), before the answer is made.
  std::function<void(const std::string& clientName)> onInitialize;
  // Whether a known method without an "id" is answered (with a null id);
  // when not, no message without an id gets an answer.
  bool answerWithoutID = true;
};

inline constexpr int kMethodNotFound = -32601;
// A request refused because too much already waits behind the running one.
inline constexpr int kServerBusy = -32000;

// The answer line (without its newline) to one input line, or none: blank
// lines, lines that are not a JSON object and notifications of unknown
// methods get none.
std::optional<std::string> answerMCPLine(const MCPServer& server, std::string_view line);

// Serves requests read from `in` until it ends (then success, once the
// requests read are answered); each answer is written to `out` whole, with
// its newline. Requests are answered one at a time in order, on a thread of
// their own; the input is read on while one runs, so
// notifications/cancelled stops a running call or drops a waiting one (found
// by its id, without a look at the others). What waits is bounded by
// `maxWaiting` and `maxWaitingBytes`. An error for a failed read or write,
// or an input line longer than `maxLine`.
[[nodiscard]] base::Status serveMCP(const MCPServer& server, int in, int out);

// The memory store's tools for the build-session server. The loader is set by
// the wiring once the memory store is part of the program; without one, builds
// get no memory tools and every call goes to the hub.
struct MemoryTools {
  json tools = json::array();  // MCP form
  // A memory or journal tool's answer text, or its error.
  std::function<base::Result<std::string>(const std::string& name, const json& arguments,
                                          const std::string& source)>
      call;
};
using MemoryLoader = std::function<base::Result<MemoryTools>(const std::string& project)>;
void setMemoryLoader(MemoryLoader loader);

// Names the file that holds the hub token when CORVANE_HUB_TOKEN is not
// set: wiring that travels on the agent's command line carries this instead.
inline constexpr const char* kHubTokenFileEnv = "CORVANE_HUB_TOKEN_FILE";

// The build-session server on this process's standard input and output.
// Reads CORVANE_HUB_PORT, CORVANE_HUB_SCHEME ("http" when empty),
// CORVANE_HUB_TOKEN (else the file CORVANE_HUB_TOKEN_FILE names),
// CORVANE_HUB_MEMORY and VELLUMARK_PROJECT once, fetches
// the build's tools from the hub on 127.0.0.1, and serves until its input
// ends. An error when the tools cannot be fetched: the hub is down, refuses
// the token (401) or fails (5xx). A build the hub does not know (404) gets a
// server without build tools.
[[nodiscard]] base::Status MCPServe(const std::string& buildID);
// The same on the given descriptors.
[[nodiscard]] base::Status MCPServe(const std::string& buildID, int in, int out);

namespace detail {
// A hub tool definition ({"name", "description", "input_schema"}) in MCP
// form; none when it is not an object.
std::optional<json> mcpTool(const json& hubTool);
// A hub tool result ({"ok", "text", "image_b64"?, "image_mime"?}) as the
// result of tools/call.
json mcpCallResult(const json& toolResult);
}  // namespace detail

}  // namespace tessary::agents
