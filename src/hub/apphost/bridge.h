// The app bridge: POST /bridge/<app id>/<op> with a JSON object as the
// body and a JSON answer, {"ok":true,"value":V} or {"ok":false,"error":...}.
// The origin's router decides first who may call which app's bridge; here
// the app is found, the body read, the op chosen and run. Keeps no state and
// takes no lock of its own (the ops take their Parts' locks): any request
// thread may call.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "hub/core/http_request.h"
#include "hub/core/http_response.h"
#include "hub/core/json.h"

namespace tessary::apphost {

class Desk;

inline constexpr size_t kBridgeBodyLimit = 70'000'000;

// The app id (no "/") and the op (ASCII letters and "_") of a path
// "/bridge/<id>/<op>", with nothing after the op; none for any other path.
std::optional<std::pair<std::string, std::string>> bridgeRoute(std::string_view path);

// Runs `op` for the app `id`. Called only after the route admission of the
// origin the request came to.
core::Response bridge(Desk& desk, const core::Request& r, const std::string& id,
                      const std::string& op);

// A body input as text: a JSON string as it is, another value as its JSON
// text (12 gives "12", true gives "true"), missing or null as "".
std::string textInput(const core::json& body, std::string_view key);

// The two answer shapes.
core::Response bridgeValue(const core::json& value);
core::Response bridgeError(int status, const std::string& text);

}  // namespace tessary::apphost
