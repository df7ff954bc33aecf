// One window process per id: the first launch holds the id; a later one
// hands its arguments to the first and ends. A Unix socket in the abstract
// namespace named after the user and the id, answered only for that user.
// The holder answers whether it took the launch: one that is ending says
// no, and the launch waits until the id is free and holds it itself.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tessary::platform {

class InstanceLock {
 public:
  // True when this process takes the launch (shows its window); false once
  // it is ending, so the launch starts the program again after it.
  using OnLaunch = std::function<bool(const std::vector<std::string>& args)>;
  virtual ~InstanceLock() = default;
};

struct InstanceClaim {
  // Set when this process holds the id; `onLaunch` then runs (on a thread
  // of the lock's) for every later launch.
  std::unique_ptr<InstanceLock> lock;
  // Set when another process holds it and took the arguments.
  bool passed = false;
  // Neither: the id could be neither held nor reached.
  std::string error;
};

// A holder that is ending is waited for up to `wait`.
InstanceClaim claimInstance(const std::string& id, const std::vector<std::string>& args,
                            InstanceLock::OnLaunch onLaunch,
                            std::chrono::milliseconds wait = std::chrono::seconds(60));

}  // namespace tessary::platform
