// A build the test drives: it says what the test pushes, and ends when the
// test says so.
#pragma once

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "base/text/json.h"
#include "hub/core/builds.h"

namespace tessary::builder::buildtest {

class StandInBuild : public core::Build {
 public:
  StandInBuild(std::string id, std::string project) : id_(std::move(id)), project_(std::move(project)) {}
  const std::string& ID() const override { return id_; }
  base::json Tools() const override { return base::json::array(); }
  core::EventQueue& Events() override { return events_; }
  core::Signal& Finished() override { return finished_; }
  bool Stopped() const override { return stopped_; }
  void Cancel() override { stopped_ = true; }
  base::json Call(const std::string&, const base::json&) override { return base::json::object(); }
  bool Deliver(const base::json&) override { return false; }
  std::string Project() const override { return project_; }
  void push(base::json e) { ASSERT_TRUE(events_.tryPush(std::move(e))); }

 private:
  std::string id_, project_;
  core::EventQueue events_;
  core::Signal finished_;
  bool stopped_ = false;
};

}  // namespace tessary::builder::buildtest
