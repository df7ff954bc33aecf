#include "hub/phone/steps.h"

#include <mutex>

namespace tessary::phone {
namespace {

std::mutex hookMu;
std::function<void(std::string_view)>& hook() {
  static std::function<void(std::string_view)> h;
  return h;
}

}  // namespace

void phoneStep(std::string_view step) {
  std::function<void(std::string_view)> h;
  {
    std::lock_guard lock(hookMu);
    h = hook();
  }
  if (h) h(step);
}

namespace detail {
void setStepHook(std::function<void(std::string_view step)> h) {
  std::lock_guard lock(hookMu);
  hook() = std::move(h);
}
}  // namespace detail

}  // namespace tessary::phone
