/*
 * Keeps one process-wide slot per hook, built on its first use, so that setters and callers share
 * the same one.
 */
#include "hub/core/window_hooks.h"

namespace tessary::core {

base::HookSlot<OpenWindowFn>& OpenWindowHook() {
  static base::HookSlot<OpenWindowFn> slot;
  return slot;
}

base::HookSlot<ShowHashFn>& ShowHashHook() {
  static base::HookSlot<ShowHashFn> slot;
  return slot;
}

base::HookSlot<StartRemoteFn>& StartRemoteHook() {
  static base::HookSlot<StartRemoteFn> slot;
  return slot;
}

}  // namespace tessary::core
