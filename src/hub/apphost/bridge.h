// The app bridge: POST /bridge/<app id>/<op> with a JSON object as the
// body and a JSON answer, {"ok":true,"value":V} or {"ok":false,"error":...}.
// The origin's router decides first who may call which app's bridge; here
// the app is found, the body read, the op chosen, its permission checked and
// the op run, here or by the subsystem that owns it (through the neighbour
// hooks below). Takes no lock of its own but the reply memory's (the ops
// take their Parts' locks): any request thread may call.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/core/config.h"

namespace tessary::apphost {

class Desk;
struct App;

inline constexpr size_t kBridgeBodyLimit = 70'000'000;
// The most of one file that readFile hands to a page: the whole content goes
// into one JSON answer held in memory.
inline constexpr size_t kBridgeReadLimit = size_t{32} << 20;
// How long a Python call may hold an I/O thread waiting for its answer
// before the rest of the wait moves to the worker pool.
inline constexpr std::chrono::microseconds kQuickPyWait{250};

// The app id (no "/") and the op (ASCII letters and "_") of a path
// "/bridge/<id>/<op>", with nothing after the op; none for any other path.
std::optional<std::pair<std::string, std::string>> bridgeRoute(std::string_view path);

// Runs `op` for the app `id`. Called only after the route admission of the
// origin the request came to.
base::Response bridge(Desk& desk, const base::Request& r, const std::string& id,
                      const std::string& op);

// A body input as text: a JSON string as it is, another value as its JSON
// text (12 gives "12", true gives "true"), missing or null as "".
std::string textInput(const base::json& body, std::string_view key);

// The two answer shapes; bridgeRecords for a value of records whose fields
// keep their order.
base::Response bridgeValue(const base::json& value);
base::Response bridgeRecords(const base::ordered_json& value);
base::Response bridgeError(int status, const std::string& text);

// The bridge's "log" line "<app id>/<level> <message>": secret-looking
// values masked, the message cut to its first 2,000 bytes.
void logBridgeLine(const std::string& appID, const std::string& level, const std::string& message);

// The refusal of an op whose permission the app does not declare:
// plugin.json does not declare the "net" permission.
std::string permissionRefusal(std::string_view permission);

// Whether a page may write the file at `rel`, the cleaned path inside the
// app's folder ("/"-separated): never the manifest, and Python code only
// under data/ and _components/, so a page cannot grant itself permissions
// or new backend code. A refusal is a badRequest with the sentence.
[[nodiscard]] base::Status pageMayWrite(std::string_view rel);

// What an op that reaches other machines is held to: the page's request
// going away, and a deadline.
struct BridgeContext {
  std::stop_token stop;
  std::chrono::steady_clock::time_point deadline;
};

// What the bridge hands to the subsystems that own an op, filled in by
// the wiring once each has landed. An empty hook makes its op answer that
// the part is not there yet; an empty siteDataChanged tells nobody.
struct BridgeNeighbours {
  // The app's data changed (a file write, a Python call): view-only copies
  // of its website refresh. Never fails.
  std::function<void(const std::string& appID)> siteDataChanged;
  // "starter" when the free starter AI serves this computer, else "computer".
  std::function<std::string(const core::Config& cfg)> aiRoute;

  // Replies to the app's owner, and the owner's inbox.
  std::function<base::Result<base::json>(const App& app, const base::json& data,
                                         const std::string& sender)>
      sendReply;
  std::function<base::Result<base::json>(const std::string& appID)> fetchReplies;

  // Hub actions: RunActionWith's map {"ok", "output" or "error", "seconds"},
  // and the ActionList.
  std::function<base::json(Desk& desk, const std::string& name, const base::json& args,
                           const core::Config& cfg)>
      runAction;
  std::function<base::json(Desk& desk, const core::Config& cfg)> actionList;

  // Another app's data, through the person's answer.
  std::function<base::Result<base::json>(Desk& desk, const App& app, const std::string& id,
                                         const base::json& keys)>
      appsRead;
  // remindBridge's map; `o` is an object or null.
  std::function<base::json(const std::string& appID, const std::string& op, const base::json& o)>
      remind;
  // The background run routes (run, runs, run_cancel, recipes, workspace):
  // they write the whole answer.
  std::function<base::Response(Desk& desk, const base::Request& r, const App& app,
                               const std::string& op, const base::json& body)>
      runRoutes;

  // The phone and TV ops.
  std::function<base::Result<base::json>(const App& app, const base::json& body,
                                         const core::Config& cfg)>
      tv;
  std::function<base::Result<base::json>(const base::Request& r, const App& app,
                                         const base::json& body)>
      fromPhone;
  std::function<base::Result<base::json>(const base::Request& r, const std::string& appID,
                                         const std::string& appName, const base::json& body)>
      phonePhoto;
  // Reports its failures inside the map.
  std::function<base::json(const App& app, const base::json& body)> liveNotify;

  // An agent session with the app's Python functions as tools: writes the
  // whole answer (a refusal with its own status, or an event stream).
  std::function<base::Response(Desk& desk, const base::Request& r, const App& app,
                               const base::json& body)>
      agent;

  // A deployment's streams and services. `otherApp` empty means this app;
  // `values` is an object or null; `key` the page's own for one press.
  std::function<base::Result<base::json>(Desk& desk, const BridgeContext& ctx, const App& app,
                                         const std::string& op, const std::string& otherApp,
                                         int64_t limit, double since, const std::string& name)>
      appStream;
  std::function<base::Result<base::json>(Desk& desk, const BridgeContext& ctx, const App& app,
                                         const std::string& op, const std::string& name,
                                         const base::json& values, const std::string& action,
                                         const std::string& key)>
      appServices;

  // The assets library kept in the app's folder; records keep their field
  // order.
  std::function<base::Result<base::ordered_json>(const std::string& appDir, const std::string& op,
                                                 const base::json& body)>
      assets;
};
void setBridgeNeighbours(BridgeNeighbours n);

namespace detail {
// The key of the reply memory: SHA-256 of the app id, a zero byte and the
// data's JSON text, as 64 lower-case hex digits.
std::string replyKey(const std::string& appID, const base::json& data);
// Forgets every remembered reply.
void clearReplyMemory();
// How many replies wait for the same reply's send under way.
int replyWaiters();
}  // namespace detail

}  // namespace tessary::apphost
