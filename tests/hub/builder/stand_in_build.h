// A build the test drives: it says what the test pushes, and ends when the
// test says so; and a runner that hands such builds out.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/text/json.h"
#include "hub/core/builds.h"
#include "fakes/no_builder.h"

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

// A runner whose builds are stand-ins the test ends, so a thread can be held
// at a chosen step of an ask or of what runs beside it.
class StandInRunner : public fakes::NoBuilder {
 public:
  std::shared_ptr<core::Build> start(core::LocalTools, core::BuildRequest r) override {
    auto b = std::make_shared<StandInBuild>("b" + std::to_string(++made_), r.Project);
    std::lock_guard lock(mu_);
    running_.push_back(b);
    filed_.notify_all();
    return b;
  }
  std::shared_ptr<core::Build> ActiveFor(const std::string& slot) override {
    std::lock_guard lock(mu_);
    for (auto& b : running_)
      if (b->Project() == slot && !b->Finished().fired()) return b;
    return nullptr;
  }
  core::AgentChoice agent() override { return {"claude", "Claude Code"}; }

  bool waitFiled(const std::string& project) {
    std::unique_lock lock(mu_);
    return filed_.wait_for(lock, std::chrono::seconds(30), [&] {
      return std::any_of(running_.begin(), running_.end(), [&](auto& b) { return b->Project() == project; });
    });
  }
  // Ends every build, as an agent that has answered.
  void endAll() {
    std::vector<std::shared_ptr<StandInBuild>> all;
    {
      std::lock_guard lock(mu_);
      all = running_;
    }
    for (auto& b : all) {
      b->push(base::json{{"type", "done"}});
      b->Finished().fire();
    }
  }

 private:
  std::atomic<int> made_{0};
  std::mutex mu_;
  std::condition_variable filed_;
  std::vector<std::shared_ptr<StandInBuild>> running_;
};

}  // namespace tessary::builder::buildtest
