// A build that runs until the test ends and does nothing: what a stand-in
// runner hands out as its active or side build.
#pragma once

#include <string>

#include "base/text/json.h"
#include "hub/core/builds.h"

namespace tessary::fakes {

struct IdleBuild : core::Build {
  const std::string& ID() const override { return id; }
  base::json Tools() const override { return base::json::array(); }
  core::EventQueue& Events() override { return events; }
  core::Signal& Finished() override { return finished; }
  bool Stopped() const override { return false; }
  void Cancel() override {}
  base::json Call(const std::string&, const base::json&) override { return base::json::object(); }
  bool Deliver(const base::json&) override { return false; }
  std::string Project() const override { return project; }
  std::string id = "b1";
  std::string project = "general";
  core::EventQueue events;
  core::Signal finished;
};

}  // namespace tessary::fakes
