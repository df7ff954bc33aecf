// The desk's "shell" operation: the window's operations over HTTP, for a
// desk that no window of this process frames. Each subsystem registers the
// operations it offers at start-up; afterwards the table is only read.
#pragma once

#include <functional>
#include <string>

#include "hub/core/http_request.h"
#include "hub/core/http_response.h"
#include "hub/core/json.h"
#include "hub/core/result.h"

namespace tessary::core {

class Runner;

// `arg` is the first element of "args" (null when there is none); the
// answer is the operation's value, or an error answered with "ok" false.
using ShellFn = std::function<Result<ordered_json>(const json& arg, const Request& r, Runner& runner)>;
void registerShellFn(const std::string& name, ShellFn fn);
// The rows of the service itself: Status, Pairing, GetCorvane, Rotate,
// GetConfig, SetConfig, KeepAwake, Paths and DriveStatus.
void registerCoreShellFns();


// POST /api/apps/shell: {"fn": name, "args": [...]}.
Response shellAPI(const Request& r);

// The argument as text; anything else is the empty text.
std::string shellText(const json& arg);

}  // namespace tessary::core
