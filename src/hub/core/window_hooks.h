// The main window's entry points for the hub: set by window mode before the
// window runs, empty in every other mode (callers check before calling).
#pragma once

#include <functional>
#include <string>

#include "hub/core/hook_slot.h"
#include "hub/core/result.h"

namespace tessary::core {

// Opens an extra window on a desk address.
using OpenWindowFn = std::function<Status(const std::string& deskURL)>;
// Shows the main window at a desk view ("#" and a path).
using ShowHashFn = std::function<void(const std::string& hash)>;
// Starts a remote window for an SSH host and an optional folder.
using StartRemoteFn = std::function<Status(const std::string& host, const std::string& folder)>;

HookSlot<OpenWindowFn>& OpenWindowHook();
HookSlot<ShowHashFn>& ShowHashHook();
HookSlot<StartRemoteFn>& StartRemoteHook();

}  // namespace tessary::core
