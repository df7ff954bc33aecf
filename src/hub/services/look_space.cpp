#include "hub/services/look_space.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/sys/clock.h"
#include "base/text/json.h"
#include "hub/services/control.h"
#include "hub/services/probe.h"
#include "hub/spaces/space_store.h"

namespace tessary::services {
namespace {

struct LookedAt {
  std::mutex mu;
  std::map<std::string, int64_t> at;
};
LookedAt& lookedAt() {
  static LookedAt t;
  return t;
}

// A set, so an app named in two groups counts once.
std::set<std::string> appsOfSpace(const base::json& space) {
  std::set<std::string> out;
  for (const auto& g : spaces::asList(space.is_object() ? space.value("groups", base::json()) : base::json()))
    if (g.is_object())
      for (const auto& id : spaces::asList(g.value("ids", base::json())))
        out.insert(id.is_string() ? id.get<std::string>() : base::toJSON(id));
  return out;
}

// Six places; a look waits for one.
class Gate {
 public:
  void enter() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return free_ > 0; });
    --free_;
  }
  void leave() {
    {
      std::lock_guard lock(mu_);
      ++free_;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int free_ = kLooksAtOnce;
};

}  // namespace

namespace detail {

void forgetLooksForTest() {
  std::lock_guard lock(lookedAt().mu);
  lookedAt().at.clear();
}

void lookSpaceWith(const core::Cancel& cancel, const std::string& spaceID, bool force, const Probe& probe) {
  auto space = spaces::readSpace(spaceID);
  if (!space) return;
  std::set<std::string> apps = appsOfSpace(*space);
  std::vector<deployRecord> due;
  {
    std::lock_guard lock(lookedAt().mu);
    int64_t now = base::nowMs();
    for (auto& d : listDeployments()) {
      if (!apps.contains(d.app)) continue;
      auto it = lookedAt().at.find(d.id);
      if (!force && it != lookedAt().at.end() && now - it->second <= kLookAgainMs) continue;
      lookedAt().at[d.id] = now;
      due.push_back(std::move(d));
    }
  }
  using clock = std::chrono::steady_clock;
  const bool limited = cancel.timeout.count() > 0;
  const auto deadline = clock::now() + cancel.timeout;
  auto ended = [&] { return cancel.stop.stop_requested() || (limited && clock::now() >= deadline); };
  Gate gate;
  std::vector<std::jthread> looks;
  looks.reserve(due.size());
  for (const auto& d : due) {
    looks.emplace_back([&, d] {
      gate.enter();
      if (!ended()) {
        core::Cancel left(cancel.stop, limited ? std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                     deadline - clock::now())
                                               : std::chrono::nanoseconds(0));
        auto status = probe(left, d);
        if (!ended())
          (void)updateDeployment(d.id, [&](deployRecord& stored) -> base::Status {
            keepNewerLook(stored, std::move(status));
            return {};
          });
      }
      gate.leave();
    });
  }
}  // the threads are joined here

}  // namespace detail

void lookSpace(apphost::Desk& desk, const core::Cancel& cancel, const std::string& spaceID, bool force) {
  detail::lookSpaceWith(cancel, spaceID, force, [&](const core::Cancel& c, const deployRecord& r) {
    return deployStatus(desk, c, r);
  });
}

}  // namespace tessary::services
