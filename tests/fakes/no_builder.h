// A runner that starts nothing and knows of no build: the base of the
// tests' stand-in runners, which override what their test looks at.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/text/json.h"
#include "hub/core/builds.h"

namespace tessary::fakes {

class NoBuilder : public core::Builder {
 public:
  std::shared_ptr<core::Build> start(core::LocalTools, core::BuildRequest) override { return nullptr; }
  std::shared_ptr<core::Build> Get(const std::string&) override { return nullptr; }
  std::shared_ptr<core::Build> Active() override { return nullptr; }
  std::vector<std::shared_ptr<core::Build>> Running() override { return {}; }
  std::shared_ptr<core::Build> Side() override { return nullptr; }
  void Finish(const std::shared_ptr<core::Build>&) override {}
  core::AgentChoice agent() override { return {}; }
  base::json Agents() override { return base::json::array(); }
  bool switchAgent(const std::string&) override { return false; }
};

}  // namespace tessary::fakes
