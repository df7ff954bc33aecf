// One set of neighbour hooks that every request reads. Readers take no lock
// and touch no shared count (eight I/O threads would fight over one): a set
// is made at start-up and seldom again, and every value ever set is kept for
// the life of the process, so a reference a reader holds never dangles and
// one call sees one set throughout.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace tessary::base {

template <typename T>
class HookSlot {
 public:
  explicit HookSlot(T initial = {}) { current_.store(keep(std::move(initial))); }
  HookSlot(const HookSlot&) = delete;
  HookSlot& operator=(const HookSlot&) = delete;

  const T& get() const { return *current_.load(std::memory_order_acquire); }
  void set(T value) { current_.store(keep(std::move(value)), std::memory_order_release); }

 private:
  const T* keep(T value) {
    std::lock_guard lock(mu_);
    kept_.push_back(std::make_unique<const T>(std::move(value)));
    return kept_.back().get();
  }

  std::mutex mu_;
  std::vector<std::unique_ptr<const T>> kept_;
  std::atomic<const T*> current_{nullptr};
};

}  // namespace tessary::base
