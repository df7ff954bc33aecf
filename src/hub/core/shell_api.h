// The desk's "shell" operation: the window's operations over HTTP, for a
// desk that no window of this process frames. Each subsystem registers the
// operations it offers at start-up; afterwards the table is only read.
#pragma once

#include <functional>
#include <string>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "base/sys/result.h"
#include "base/text/json.h"

namespace tessary::core {

class Runner;

// `arg` is the first element of "args" (null when there is none); the
// answer is the operation's value, or an error answered with "ok" false.
using ShellFn = std::function<base::Result<base::ordered_json>(const base::json& arg, const base::Request& r, Runner& runner)>;
void registerShellFn(const std::string& name, ShellFn fn);
// The rows of the service itself: Status, Pairing, GetCorvane, Rotate,
// GetConfig, SetConfig, KeepAwake, Paths and DriveStatus.
void registerCoreShellFns();


// POST /api/apps/shell: {"fn": name, "args": [...]}.
base::Response shellAPI(const base::Request& r);

// The argument as text; anything else is the empty text.
std::string shellText(const base::json& arg);
// Element `i` of the request's "args" (null when there is none), for an
// operation that takes more than the first.
base::json shellArgAt(const base::Request& r, size_t i);

}  // namespace tessary::core
