// One window process per id: the first launch holds the id; a later one
// hands its arguments to the first and ends. A Unix socket in the abstract
// namespace named after the user and the id, answered only for that user.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tessary::platform {

class InstanceLock {
 public:
  using OnLaunch = std::function<void(const std::vector<std::string>& args)>;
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

InstanceClaim claimInstance(const std::string& id, const std::vector<std::string>& args,
                            InstanceLock::OnLaunch onLaunch);

}  // namespace tessary::platform
