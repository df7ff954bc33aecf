// The sentence encoder: a BERT-style encoder whose weights come from the
// model folder's onnx/model.onnx and whose tokenizer is its tokenizer.json,
// computed with the program's own 32-bit arithmetic (no fused multiply-add).
// A loaded Bert is never changed: Embed may run on any number of threads at
// once, each call in buffers of its own, and spreads its own work over
// further threads where that pays. GetEmbedder caches what LoadBert loads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "base/sys/processors.h"
#include "base/sys/result.h"
#include "hub/memory/embedder.h"
#include "hub/memory/wordpiece.h"

namespace tessary::memory {

// A size alone leaves the values unset (every buffer is written before it
// is read, and large ones are not worth clearing); a value sets them.
struct LeavesValuesUnset {
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};

// Floats on 64-byte boundaries, so rows whose length is a multiple of 16
// load without crossing cache lines.
template <typename T>
struct AlignedAllocator : LeavesValuesUnset {
  using value_type = T;
  static constexpr std::align_val_t kAlign{64};
  AlignedAllocator() = default;
  template <typename U>
  AlignedAllocator(const AlignedAllocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kAlign)); }
  void deallocate(T* p, size_t) { ::operator delete(p, kAlign); }
  template <typename U>
  bool operator==(const AlignedAllocator<U>&) const { return true; }
};
using alignedFloats = std::vector<float, AlignedAllocator<float>>;

// A model's weights, packed side by side in regions of 2 MiB pages where
// the system gives them: a product reads a layer's weights once for each
// chunk of rows, and in pages of 4 KiB every few of its panels cost a walk
// of the page tables. A region goes back to the system when the last
// buffer in it does. 64-byte aligned; safe on any thread.
void* takeWeights(size_t bytes);
void giveWeights(void* p);

template <typename T>
struct WeightAllocator : LeavesValuesUnset {
  using value_type = T;
  WeightAllocator() = default;
  template <typename U>
  WeightAllocator(const WeightAllocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(takeWeights(n * sizeof(T))); }
  void deallocate(T* p, size_t) { giveWeights(p); }
  template <typename U>
  bool operator==(const WeightAllocator<U>&) const { return true; }
};
using weightFloats = std::vector<float, WeightAllocator<float>>;

// A matrix product's weights in panels of kPanel outputs: panel p holds,
// for each input in order, the weights of outputs p·kPanel to
// p·kPanel + kPanel − 1 side by side (zeros past the last output), so a
// product reads one panel front to back. b holds the biases, padded alike.
inline constexpr size_t kPanel = 16;
struct denseLayer {
  size_t in = 0, out = 0;
  weightFloats w;
  alignedFloats b;
};

// The query, key and value products are one, so one pass over a token
// makes all three.
struct bertLayer {
  denseLayer qkv, ao, inter, out;
  alignedFloats ln1g, ln1b, ln2g, ln2b;
};

class Bert final : public Embedder {
 public:
  std::vector<float> Embed(std::string_view text) const override;
  std::string Name() const override { return name; }

  std::string name;
  wordPiece tok;
  int hidden = 384;
  int heads = 12;
  int inter = 1536;
  int maxPos = 0;
  alignedFloats word, pos, typ, embG, embB;
  std::vector<bertLayer> layers;
};

[[nodiscard]] base::Result<std::shared_ptr<const Embedder>> LoadBert(const std::string& modelDir);
// LoadBert's steps after reading the files, for tests.
[[nodiscard]] base::Result<std::shared_ptr<const Bert>> loadBert(const std::string& name, wordPiece tok,
                                                                std::string_view onnxFile);

// Runs fn over [0, items) cut into consecutive ranges, one per thread, with
// threads only where `work` (multiply-adds) gives each at least 200,000;
// waits for all. fn must be safe to run on several threads at once.
void parallel(size_t items, const std::function<void(size_t begin, size_t end)>& fn, uint64_t work);
using base::usableProcessors;

namespace detail {
// e[j] = exp(e[j] − top) with the exponential in 64-bit, narrowed.
void softmaxExp(float* e, size_t n, float top);
// The exact GELU of every value.
void geluInPlace(float* f, size_t n);
// The 64-bit values inside them: out[j] = exp(x[j]) (x[j] at least −200),
// and out[j] = erf(v[j]/√2).
void exp64(const double* x, double* out, size_t n);
void erfOverRoot2(const float* v, double* out, size_t n);
// The kernels used from then on: this machine's, those of machines without
// AVX2, or the AVX-512 ones' code in narrower registers. Only while no
// Embed runs.
enum class kernelSet { machine, plain, wide };
void useKernels(kernelSet set);
}  // namespace detail

}  // namespace tessary::memory
