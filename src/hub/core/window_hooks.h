// The main window's entry points for the hub: set by window mode before the
// window runs, empty in every other mode (callers check before calling).
#pragma once

#include <functional>
#include <string>

#include "base/sys/hook_slot.h"
#include "base/sys/result.h"

namespace tessary::core {

// Opens an extra window on a desk address.
using OpenWindowFn = std::function<base::Status(const std::string& deskURL)>;
// Shows the main window at a desk view ("#" and a path).
using ShowHashFn = std::function<void(const std::string& hash)>;
// Starts a remote window for an SSH host and an optional folder.
using StartRemoteFn = std::function<base::Status(const std::string& host, const std::string& folder)>;

base::HookSlot<OpenWindowFn>& OpenWindowHook();
base::HookSlot<ShowHashFn>& ShowHashHook();
base::HookSlot<StartRemoteFn>& StartRemoteHook();

}  // namespace tessary::core
