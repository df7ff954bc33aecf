// What reading one document may cost: one budget for the bytes its readers
// decode (ZIP parts unpacked, PDF streams inflated) and the text they make
// of them (the model's text, ToUnicode targets, page text), taken by every
// part and stream in turn, so that a small file cannot add up one part
// limit after another into gigabytes. A DocBudget belongs to one read on
// one thread.
#pragma once

#include <cstddef>

namespace tessary::docs {

// Four parts (or PDF streams) at their 64 MiB limit: the most one document
// may unpack and produce together. The documents people open decode a
// small part of it; the text anyone is shown is far less again (4 MiB in
// the viewer, 200,000 bytes as an attachment).
inline constexpr size_t kDocumentBudget = 4 * (size_t(64) << 20);

class DocBudget {
 public:
  explicit DocBudget(size_t bytes = kDocumentBudget) : total_(bytes), left_(bytes) {}

  // Takes `n` bytes; when fewer are left, the budget is spent (nothing is
  // left) and the caller stops.
  bool take(size_t n) {
    if (n > left_) {
      left_ = 0;
      spent_ = true;
      return false;
    }
    left_ -= n;
    return true;
  }
  bool spent() const { return spent_; }
  size_t left() const { return left_; }
  size_t used() const { return total_ - left_; }

 private:
  size_t total_;
  size_t left_;
  bool spent_ = false;
};

// A read that used this much hands what it freed back to the system.
inline constexpr size_t kLargeRead = size_t(16) << 20;

// glibc keeps freed heap pages for reuse, so one large document would hold
// its peak for the life of the process: this returns them (malloc_trim).
// Call it once the read's buffers are gone.
void returnFreedMemory();

// Made before a read's buffers, so that it ends after them: returns the
// freed memory then when `large` was set.
struct GiveBackWhenDone {
  bool large = false;
  ~GiveBackWhenDone() {
    if (large) returnFreedMemory();
  }
};

}  // namespace tessary::docs
