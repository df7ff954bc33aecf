// A build runner that starts nothing and holds one running build in the slot
// the test names (say "desk-app:notes"), from whatever thread, until it
// names none: what a desk sees while a build of an app runs.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/text/json.h"
#include "fakes/idle_build.h"
#include "fakes/no_builder.h"
#include "hub/core/builds.h"

namespace tessary::fakes {

class SlotBuilder : public NoBuilder {
 public:
  void hold(std::string slot) {
    std::lock_guard lock(mu_);
    slot_ = std::move(slot);
  }
  std::shared_ptr<core::Build> ActiveFor(const std::string& slot) override {
    std::lock_guard lock(mu_);
    return !slot_.empty() && slot == slot_ ? build_ : nullptr;
  }
  std::shared_ptr<core::Build> Active() override {
    std::lock_guard lock(mu_);
    return slot_.empty() ? nullptr : build_;
  }
  std::vector<std::shared_ptr<core::Build>> Running() override {
    std::lock_guard lock(mu_);
    if (slot_.empty()) return {};
    return {build_};
  }

 private:
  std::mutex mu_;
  std::string slot_;
  std::shared_ptr<core::Build> build_ = std::make_shared<IdleBuild>();
};

}  // namespace tessary::fakes
