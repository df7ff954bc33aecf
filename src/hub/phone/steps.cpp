#include "hub/phone/steps.h"

#include "base/sys/hook_slot.h"

namespace tessary::phone {
namespace {

base::HookSlot<std::function<void(std::string_view)>>& hook() {
  static base::HookSlot<std::function<void(std::string_view)>> slot;
  return slot;
}

}  // namespace

void phoneStep(std::string_view step) {
  if (const auto& h = hook().get()) h(step);
}

namespace detail {
void setStepHook(std::function<void(std::string_view step)> h) { hook().set(std::move(h)); }
}  // namespace detail

}  // namespace tessary::phone
