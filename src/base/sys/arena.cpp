/*
 * Hands out memory by moving a pointer through malloc'd blocks, which are freed together in the
 * destructor.
 */
#include "base/sys/arena.h"

#include <cstdlib>

namespace tessary::sys {

Arena::~Arena() {
  for (void* b : blocks_) std::free(b);
}

void* Arena::take(size_t n) {
  // Rounds up to 16: 1 becomes 16, 17 becomes 32.
  n = (n + 15) & ~size_t{15};
  if (n > block_ / 4) {
    void* big = std::malloc(n);
    if (big) blocks_.push_back(big);
    return big;
  }
  if (left_ < n) {
    void* b = std::malloc(block_);
    if (!b) return nullptr;
    blocks_.push_back(b);
    next_ = static_cast<char*>(b);
    left_ = block_;
  }
  void* out = next_;
  next_ += n;
  left_ -= n;
  return out;
}

}  // namespace tessary::sys
