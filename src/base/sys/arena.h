#pragma once
// A bump allocator whose memory all goes at once with it: for a C parser
// whose own free walks its tree by recursion (gumbo's), which a deeply
// nested input would overflow. Used by one thread at a time.

#include <cstddef>
#include <vector>

namespace tessary::sys {

class Arena {
 public:
  // `block` bytes are taken from the system at a time; a request over a
  // quarter of that gets a block of its own.
  explicit Arena(size_t block) : block_(block) {}
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena();

  // `n` bytes aligned to 16, or nullptr when the system has none.
  void* take(size_t n);

  // The parser's allocation callbacks, with the Arena as their user pointer.
  static void* allocate(void* arena, size_t n) { return static_cast<Arena*>(arena)->take(n); }
  static void release(void*, void*) {}

 private:
  size_t block_;
  std::vector<void*> blocks_;
  char* next_ = nullptr;
  size_t left_ = 0;
};

}  // namespace tessary::sys
