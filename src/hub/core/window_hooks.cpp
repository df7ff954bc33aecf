#include "hub/core/window_hooks.h"

namespace tessary::core {

HookSlot<OpenWindowFn>& OpenWindowHook() {
  static HookSlot<OpenWindowFn> slot;
  return slot;
}

HookSlot<ShowHashFn>& ShowHashHook() {
  static HookSlot<ShowHashFn> slot;
  return slot;
}

HookSlot<StartRemoteFn>& StartRemoteHook() {
  static HookSlot<StartRemoteFn> slot;
  return slot;
}

}  // namespace tessary::core
