#include "hub/memory/bert.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/sys/files.h"
#include "base/text/format.h"
#include "hub/memory/onnx.h"

// This file builds with -ffp-contract=off: every product is rounded before
// it is added, as the encoder's arithmetic requires.

namespace tessary::memory {

namespace {

using base::fail;
using base::format;
using base::Result;

// ---- threads ----

constexpr uint64_t kWorkPerThread = 200'000;
constexpr size_t kRowChunkBytes = 24 << 10;
constexpr size_t kOutChunkBytes = 512 << 10;

// How long an idle thread looks for more work before it sleeps: the layers
// hand out work every few hundred microseconds, and waking costs more.
constexpr std::chrono::microseconds kSpin{50};

template <typename Ready>
bool spinFor(Ready ready) {
  auto until = std::chrono::steady_clock::now() + kSpin;
  for (int i = 0;; i++) {
    if (ready()) return true;
    if ((i & 63) == 63 && std::chrono::steady_clock::now() >= until) return false;
#if defined(__x86_64__)
    __builtin_ia32_pause();
#endif
  }
}

struct Job {
  const std::function<void(size_t, size_t)>* fn = nullptr;
  size_t items = 0, threads = 0;
  std::atomic<size_t> next{0};
  std::atomic<size_t> done{0};
  std::mutex mu;
  std::condition_variable cv;

  // Takes ranges until none is left; any thread may help.
  void run() {
    for (size_t t; (t = next.fetch_add(1)) < threads;) {
      (*fn)(items * t / threads, items * (t + 1) / threads);
      if (done.fetch_add(1) + 1 == threads) {
        std::lock_guard lock(mu);  // the waiter checks under mu before sleeping
        cv.notify_all();
      }
    }
  }
  void wait() {
    if (spinFor([&] { return done.load() == threads; })) return;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done.load() == threads; });
  }
};

// Helpers kept for the life of the process; a job's caller runs ranges too,
// so a busy pool only slows a job down, never stops it.
class Pool {
 public:
  void submit(const std::shared_ptr<Job>& job, size_t helpers) {
    std::lock_guard lock(mu_);
    while (workers_ < std::min<size_t>(helpers, kMaxWorkers)) {
      try {
        std::thread([this] { loop(); }).detach();
      } catch (const std::system_error&) {
        break;  // no more threads to be had: the callers do the work
      }
      workers_++;
    }
    for (size_t i = 0; i < helpers; i++) queue_.push_back(job);
    queued_ += helpers;
    cv_.notify_all();
  }

 private:
  static constexpr size_t kMaxWorkers = 256;
  void loop() {
    for (;;) {
      std::shared_ptr<Job> job;
      spinFor([&] { return queued_.load(std::memory_order_relaxed) > 0; });
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty(); });
        job = std::move(queue_.front());
        queue_.pop_front();
        queued_--;
      }
      job->run();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Job>> queue_;
  std::atomic<size_t> queued_{0};  // queue_'s length, read without mu_
  size_t workers_ = 0;
};

Pool& pool() {
  static Pool* p = new Pool();  // never destroyed: its threads outlive main
  return *p;
}

// ---- arithmetic ----

// Values in registers; memory is reached through the unaligned twin.
typedef float v16 __attribute__((vector_size(64)));
typedef float v16u __attribute__((vector_size(64), aligned(4)));
typedef float v8 __attribute__((vector_size(32)));

#if defined(__x86_64__)
#define ENCODER_KERNEL __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define ENCODER_KERNEL
#endif
#define ALWAYS_INLINE inline __attribute__((always_inline))

ALWAYS_INLINE v16 load16(const float* p) { return *reinterpret_cast<const v16u*>(p); }
ALWAYS_INLINE void store16(float* p, v16 v) { *reinterpret_cast<v16u*>(p) = v; }
// f in every lane, as one broadcast.
ALWAYS_INLINE v16 splat(float f) {
  v16 r = {f};
  return __builtin_shufflevector(r, r, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
}

// A fixed order of halving, so every build of a kernel sums alike.
ALWAYS_INLINE float hsum(v16 v) {
  v8 lo, hi;
  std::memcpy(&lo, &v, sizeof lo);
  std::memcpy(&hi, reinterpret_cast<const char*>(&v) + sizeof lo, sizeof hi);
  v8 s = lo + hi;
  float a[8];
  std::memcpy(a, &s, sizeof a);
  return ((a[0] + a[4]) + (a[2] + a[6])) + ((a[1] + a[5]) + (a[3] + a[7]));
}

ALWAYS_INLINE float dotInline(const float* a, const float* b, size_t len) {
  v16 acc = {};
  size_t i = 0;
  for (; i + 16 <= len; i += 16) acc += load16(a + i) * load16(b + i);
  float s = hsum(acc);
  for (; i < len; i++) s += a[i] * b[i];
  return s;
}

ENCODER_KERNEL float dotN(const float* a, const float* b, size_t len) { return dotInline(a, b, len); }

// Pairwise sums of two vectors' lanes, so that sixteen accumulators reduce
// to one vector in four steps: after half, lanes 0–7 hold a's partial sums
// and 8–15 b's; each later step halves every group again.
ALWAYS_INLINE v16 half(v16 a, v16 b) {
  return __builtin_shufflevector(a, b, 0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23) +
         __builtin_shufflevector(a, b, 8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31);
}
ALWAYS_INLINE v16 quarter(v16 a, v16 b) {
  return __builtin_shufflevector(a, b, 0, 1, 2, 3, 8, 9, 10, 11, 16, 17, 18, 19, 24, 25, 26, 27) +
         __builtin_shufflevector(a, b, 4, 5, 6, 7, 12, 13, 14, 15, 20, 21, 22, 23, 28, 29, 30, 31);
}
ALWAYS_INLINE v16 eighth(v16 a, v16 b) {
  return __builtin_shufflevector(a, b, 0, 1, 4, 5, 8, 9, 12, 13, 16, 17, 20, 21, 24, 25, 28, 29) +
         __builtin_shufflevector(a, b, 2, 3, 6, 7, 10, 11, 14, 15, 18, 19, 22, 23, 26, 27, 30, 31);
}
ALWAYS_INLINE v16 sixteenth(v16 a, v16 b) {
  return __builtin_shufflevector(a, b, 0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30) +
         __builtin_shufflevector(a, b, 1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
}

// Sixteen sums at once: rows r..r+3 of x against outputs o..o+3 of w.
// With `next`, the four weight rows there are fetched into the cache on
// the way (the next outputs' weights).
ENCODER_KERNEL void block4x4(const float* x, size_t xs, const float* w, size_t len, float* out, size_t os,
                             const float* bias, const float* next) {
  v16 a00 = {}, a01 = {}, a02 = {}, a03 = {}, a10 = {}, a11 = {}, a12 = {}, a13 = {};
  v16 a20 = {}, a21 = {}, a22 = {}, a23 = {}, a30 = {}, a31 = {}, a32 = {}, a33 = {};
  const float *x0 = x, *x1 = x + xs, *x2 = x + 2 * xs, *x3 = x + 3 * xs;
  const float *w0 = w, *w1 = w + len, *w2 = w + 2 * len, *w3 = w + 3 * len;
  size_t i = 0;
  for (; i + 16 <= len; i += 16) {
    if (next) {
      __builtin_prefetch(next + i);
      __builtin_prefetch(next + len + i);
      __builtin_prefetch(next + 2 * len + i);
      __builtin_prefetch(next + 3 * len + i);
    }
    v16 p0 = load16(w0 + i), p1 = load16(w1 + i), p2 = load16(w2 + i), p3 = load16(w3 + i);
    v16 r = load16(x0 + i);
    a00 += r * p0; a01 += r * p1; a02 += r * p2; a03 += r * p3;
    r = load16(x1 + i);
    a10 += r * p0; a11 += r * p1; a12 += r * p2; a13 += r * p3;
    r = load16(x2 + i);
    a20 += r * p0; a21 += r * p1; a22 += r * p2; a23 += r * p3;
    r = load16(x3 + i);
    a30 += r * p0; a31 += r * p1; a32 += r * p2; a33 += r * p3;
  }
  // The sixteen sums reduced together, halving four times: lane k of the
  // result is the sum of accumulator k.
  v16 r8[8] = {half(a00, a01), half(a02, a03), half(a10, a11), half(a12, a13),
               half(a20, a21), half(a22, a23), half(a30, a31), half(a32, a33)};
  v16 r4[4] = {quarter(r8[0], r8[1]), quarter(r8[2], r8[3]), quarter(r8[4], r8[5]), quarter(r8[6], r8[7])};
  v16 r2[2] = {eighth(r4[0], r4[1]), eighth(r4[2], r4[3])};
  v16 all = sixteenth(r2[0], r2[1]);
  float s[16];
  std::memcpy(s, &all, sizeof s);
  for (; i < len; i++) {
    const float xv[4] = {x0[i], x1[i], x2[i], x3[i]};
    const float wv[4] = {w0[i], w1[i], w2[i], w3[i]};
    for (int r = 0; r < 4; r++) {
      for (int o = 0; o < 4; o++) s[r * 4 + o] += xv[r] * wv[o];
    }
  }
  for (int r = 0; r < 4; r++) {
    for (int o = 0; o < 4; o++) out[r * os + o] = s[r * 4 + o] + bias[o];
  }
}

void gelu(float* f, size_t count);

enum class Then { nothing, gelu };

// out (rows × wout) = x (rows × win) · wᵀ + bias, with w kept output by
// output, then optionally the GELU of each output on the thread that made
// it. One work item per four outputs; the last takes the rest.
void linear(const float* x, size_t rows, size_t win, const alignedFloats& w, const alignedFloats& bias,
            size_t wout, float* out, Then then = Then::nothing) {
  size_t items = std::max<size_t>(1, wout / 4);
  std::function<void(size_t, size_t)> fn = [&](size_t begin, size_t end) {
    size_t f0 = begin * 4, f1 = end == items ? wout : end * 4;
    size_t full = rows / 4 * 4;
    // Outputs in chunks whose weights stay in the second-level cache, rows
    // in chunks that stay in the first while those outputs pass over them.
    size_t rowBytes = std::max<size_t>(1, win) * sizeof(float);
    size_t rowChunk = std::max<size_t>(4, kRowChunkBytes / rowBytes / 4 * 4);
    size_t outChunk = std::max<size_t>(4, kOutChunkBytes / rowBytes / 4 * 4);
    size_t fullEnd = f0 + (f1 - f0) / 4 * 4;
    for (size_t g0 = f0; g0 < fullEnd; g0 += outChunk) {
      size_t g1 = std::min(fullEnd, g0 + outChunk);
      for (size_t r0 = 0; r0 < full; r0 += rowChunk) {
        size_t r1 = std::min(full, r0 + rowChunk);
        for (size_t f = g0; f < g1; f += 4) {
          const float* wf = w.data() + f * win;
          for (size_t r = r0; r < r1; r += 4) {
            const float* next = r == r0 && f + 8 <= g1 ? wf + 4 * win : nullptr;
            block4x4(x + r * win, win, wf, win, out + r * wout + f, wout, bias.data() + f, next);
          }
        }
      }
    }
    size_t f = f0;
    for (; f + 4 <= f1; f += 4) {
      for (size_t r = full; r < rows; r++) {
        for (size_t o = f; o < f + 4; o++) out[r * wout + o] = dotN(x + r * win, w.data() + o * win, win) + bias[o];
      }
    }
    for (; f < f1; f++) {
      for (size_t r = 0; r < rows; r++) out[r * wout + f] = dotN(x + r * win, w.data() + f * win, win) + bias[f];
    }
    if (then == Then::gelu) {
      for (size_t r = 0; r < rows; r++) gelu(out + r * wout + f0, f1 - f0);
    }
  };
  parallel(items, fn, uint64_t{rows} * win * wout);
}

// One row: first `add` element by element (when given), then the layer
// normalisation; the row's sums run sixteen values at a time.
ENCODER_KERNEL void normRow(float* row, const float* add, size_t width, const float* g, const float* b) {
  if (add) {
    for (size_t j = 0; j < width; j++) row[j] = row[j] + add[j];
  }
  v16 acc = {};
  size_t j = 0;
  for (; j + 16 <= width; j += 16) acc += load16(row + j);
  float sum = hsum(acc);
  for (; j < width; j++) sum += row[j];
  float mean = sum / static_cast<float>(width);
  acc = v16{};
  v16 m = splat(mean);
  for (j = 0; j + 16 <= width; j += 16) {
    v16 d = load16(row + j) - m;
    acc += d * d;
  }
  float var = hsum(acc);
  for (; j < width; j++) {
    float d = row[j] - mean;
    var += d * d;
  }
  var = var / static_cast<float>(width);
  auto factor = static_cast<float>(1.0 / std::sqrt(static_cast<double>(var) + 1e-12));
  for (j = 0; j < width; j++) row[j] = ((row[j] - mean) * factor) * g[j] + b[j];
}

// Rows of x (plus the rows of `add`, when given) normalised, rows spread
// over threads where that pays.
void layerNorm(float* x, const float* add, size_t rows, size_t width, const alignedFloats& g,
               const alignedFloats& b) {
  std::function<void(size_t, size_t)> fn = [&](size_t begin, size_t end) {
    for (size_t r = begin; r < end; r++) {
      normRow(x + r * width, add ? add + r * width : nullptr, width, g.data(), b.data());
    }
  };
  parallel(rows, fn, uint64_t{rows} * width * 8);
}

typedef double v8d __attribute__((vector_size(64)));
typedef long long v8l __attribute__((vector_size(64)));
typedef float v8f __attribute__((vector_size(32)));

// exp in 64-bit of kExpLanes times eight values (side by side, so the steps
// overlap): x = k·ln 2 + r with |r| <= ln 2 / 2, then the Taylor series of
// exp r to the 13th power (its rest is below 1e-17 of the result) times
// 2^k. Within an ulp or two of the 64-bit exp; below −200 the answer is 0,
// which is what every such value narrows to.
constexpr int kExpLanes = 8;
ALWAYS_INLINE void expMany(v8d* x) {
  const double shifter = 0x1.8p52, log2e = 0x1.71547652b82fep0;
  const double ln2hi = 0x1.62e42fee00000p-1, ln2lo = 0x1.a39ef35793c76p-33;
  static constexpr double c[] = {1.0 / 6227020800, 1.0 / 479001600, 1.0 / 39916800, 1.0 / 3628800,
                                 1.0 / 362880,     1.0 / 40320,     1.0 / 5040,     1.0 / 720,
                                 1.0 / 120,        1.0 / 24,        1.0 / 6,        0.5,
                                 1.0,              1.0};
  v8d r[kExpLanes], p[kExpLanes], shifted[kExpLanes];
  for (int q = 0; q < kExpLanes; q++) {
    v8d low = x[q] < -200.0 ? (v8d){} - 200.0 : x[q];  // keeps 2^k a normal number
    shifted[q] = low * log2e + shifter;                 // k, rounded, in the low bits
    v8d kd = shifted[q] - shifter;
    r[q] = (low - kd * ln2hi) - kd * ln2lo;
    p[q] = (v8d){} + c[0];
  }
  for (int i = 1; i < 14; i++) {
    for (int q = 0; q < kExpLanes; q++) p[q] = p[q] * r[q] + c[i];
  }
  for (int q = 0; q < kExpLanes; q++) {
    v8l k, bits;
    std::memcpy(&k, &shifted[q], sizeof k);
    bits = (k - 0x4338000000000000LL + 1023) << 52;  // minus the shifter's bits
    v8d scale;
    std::memcpy(&scale, &bits, sizeof scale);
    v8d out = p[q] * scale;
    x[q] = x[q] < -200.0 ? (v8d){} : out;
  }
}

// e[j] = exp(e[j] − top), the difference taken in 32-bit, the exponential
// in 64-bit, stored as a 32-bit float; the last values padded.
ALWAYS_INLINE void expShifted(float* e, size_t n, float top) {
  constexpr size_t kStep = 8 * kExpLanes;
  for (size_t j = 0; j < n; j += kStep) {
    float in[kStep];
    size_t m = std::min(kStep, n - j);
    float* src = e + j;
    if (m < kStep) {
      std::fill(in, in + kStep, top);
      std::memcpy(in, e + j, m * sizeof(float));
      src = in;
    }
    v8d x[kExpLanes];
    for (int q = 0; q < kExpLanes; q++) {
      v8f f;
      std::memcpy(&f, src + 8 * q, sizeof f);
      x[q] = __builtin_convertvector(f - top, v8d);
    }
    expMany(x);
    for (int q = 0; q < kExpLanes; q++) {
      v8f out = __builtin_convertvector(x[q], v8f);
      std::memcpy(in + 8 * q, &out, sizeof out);
    }
    std::memcpy(e + j, in, m * sizeof(float));
  }
}

// QN queries of one head at once (independent sums keep the adders busy);
// each value is summed in the same order whatever the grouping.
template <int QN>
ALWAYS_INLINE void attendGroup(const float* q, const float* kt, size_t ns, const float* v, float* ctx, size_t n,
                               size_t h, size_t cs, size_t d, float scale, float* e) {
  // Scores: sixteen tokens at a time (thirty-two while they last), each
  // summed over the features in order.
  size_t j = 0;
  for (; j + 32 <= n; j += 32) {
    v16 lo[QN] = {}, hi[QN] = {};
    for (size_t t = 0; t < d; t++) {
      v16 k0 = load16(kt + t * ns + j), k1 = load16(kt + t * ns + j + 16);
      for (int g = 0; g < QN; g++) {
        v16 qv = splat(q[g * h + t]);
        lo[g] += qv * k0;
        hi[g] += qv * k1;
      }
    }
    for (int g = 0; g < QN; g++) {
      store16(e + g * n + j, lo[g]);
      store16(e + g * n + j + 16, hi[g]);
    }
  }
  for (; j + 16 <= n; j += 16) {
    v16 acc[QN] = {};
    for (size_t t = 0; t < d; t++) {
      v16 kv = load16(kt + t * ns + j);
      for (int g = 0; g < QN; g++) acc[g] += splat(q[g * h + t]) * kv;
    }
    for (int g = 0; g < QN; g++) store16(e + g * n + j, acc[g]);
  }
  for (; j < n; j++) {
    for (int g = 0; g < QN; g++) {
      float acc = 0;
      for (size_t t = 0; t < d; t++) acc += q[g * h + t] * kt[t * ns + j];
      e[g * n + j] = acc;
    }
  }
  for (int g = 0; g < QN; g++) {
    float* eg = e + g * n;
    // The largest score: sixteen running maxima (the same whatever order).
    v16 top16 = splat(-INFINITY);
    for (j = 0; j + 16 <= n; j += 16) {
      v16 sc = load16(eg + j) * scale;
      store16(eg + j, sc);
      top16 = sc > top16 ? sc : top16;
    }
    float top = -INFINITY;
    for (int l = 0; l < 16; l++) top = std::max(top, top16[l]);
    for (; j < n; j++) {
      eg[j] = eg[j] * scale;
      top = std::max(top, eg[j]);
    }
    expShifted(eg, n, top);
  }
  // The sums in order of the tokens, the queries' side by side.
  float sum[QN] = {};
  for (j = 0; j < n; j++) {
    for (int g = 0; g < QN; g++) sum[g] += e[g * n + j];
  }
  for (int g = 0; g < QN; g++) {
    for (j = 0; j < n; j++) e[g * n + j] = e[g * n + j] / sum[g];
  }
  // The context: sixteen features at a time (thirty-two while they last),
  // added token by token in order.
  size_t t = 0;
  for (; t + 32 <= d; t += 32) {
    v16 lo[QN] = {}, hi[QN] = {};
    for (j = 0; j < n; j++) {
      v16 v0 = load16(v + j * h + t), v1 = load16(v + j * h + t + 16);
      for (int g = 0; g < QN; g++) {
        v16 p = splat(e[g * n + j]);
        lo[g] += p * v0;
        hi[g] += p * v1;
      }
    }
    for (int g = 0; g < QN; g++) {
      store16(ctx + g * cs + t, lo[g]);
      store16(ctx + g * cs + t + 16, hi[g]);
    }
  }
  for (; t + 16 <= d; t += 16) {
    v16 acc[QN] = {};
    for (j = 0; j < n; j++) {
      v16 vv = load16(v + j * h + t);
      for (int g = 0; g < QN; g++) acc[g] += splat(e[g * n + j]) * vv;
    }
    for (int g = 0; g < QN; g++) store16(ctx + g * cs + t, acc[g]);
  }
  for (; t < d; t++) {
    for (int g = 0; g < QN; g++) {
      float acc = 0;
      for (j = 0; j < n; j++) acc += e[g * n + j] * v[j * h + t];
      ctx[g * cs + t] = acc;
    }
  }
}

// One head's context for the first `queries` tokens: scores against every
// token, their softmax (exponentials in 64-bit), then the weighted sum of
// the values in order of the tokens. `kt` holds d rows of n rounded up to
// 16 floats, `e` 4 × n.
ENCODER_KERNEL void attendHead(const float* q, const float* k, const float* v, float* ctx, size_t n,
                               size_t queries, size_t h, size_t cs, size_t d, float scale, float* kt, float* e) {
  size_t ns = (n + 15) / 16 * 16;  // rows of kt start on 64-byte boundaries
  for (size_t j = 0; j < n; j++) {
    for (size_t t = 0; t < d; t++) kt[t * ns + j] = k[j * h + t];
  }
  size_t i = 0;
  for (; i + 4 <= queries; i += 4) attendGroup<4>(q + i * h, kt, ns, v, ctx + i * cs, n, h, cs, d, scale, e);
  for (; i < queries; i++) attendGroup<1>(q + i * h, kt, ns, v, ctx + i * cs, n, h, cs, d, scale, e);
}

// Every token sees every token; only the first `queries` tokens' context is
// computed (the last layer needs no more). Each row of qkv holds a token's
// queries, keys and values, h each; ctx has rows of h.
void attention(const float* qkv, float* ctx, size_t n, size_t queries, size_t h, size_t heads) {
  size_t d = h / heads;
  auto scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(d)));
  std::function<void(size_t, size_t)> fn = [&](size_t begin, size_t end) {
    alignedFloats kt(d * ((n + 15) / 16 * 16)), e(4 * ((n + 15) / 16 * 16));
    for (size_t head = begin; head < end; head++) {
      size_t off = head * d;
      attendHead(qkv + off, qkv + h + off, qkv + 2 * h + off, ctx + off, n, queries, 3 * h, h, d, scale, kt.data(),
                 e.data());
    }
  };
  parallel(heads, fn, uint64_t{2} * n * n * h);
}

// erf in 64-bit from its Taylor series about the middle of each of sixteen
// steps of 1/4 on [0, 4) (about 0 for the first), to the 16th power;
// from 4 on, 1, which is what erf there narrows to. The coefficients come
// from erf and the Hermite polynomials at the middles, in long double.
typedef int v8i __attribute__((vector_size(32)));
constexpr int kErfSteps = 16, kErfPowers = 17;
struct ErfTable {
  v8d lo[kErfPowers], hi[kErfPowers];  // power k for the steps 0–7 and 8–15
};

const ErfTable& erfTable() {
  static const ErfTable table = [] {
    ErfTable t{};
    for (int step = 0; step < kErfSteps; step++) {
      long double c = step == 0 ? 0 : (step + 0.5L) / 4;  // about 0: no loss near 0
      long double scale = 2 / std::sqrt(3.14159265358979323846264338327950288L) * std::exp(-c * c);
      // erf's k-th derivative at c is scale · (−1)^(k−1) · H_(k−1)(c), with the
      // Hermite polynomials H_0 = 1, H_1 = 2c, H_(m+1) = 2c·H_m − 2m·H_(m−1).
      long double hBefore = 0, h = 1, factorial = 1;  // H_(k−2), H_(k−1)
      for (int k = 0; k < kErfPowers; k++) {
        long double a = std::erf(c);
        if (k > 0) {
          factorial *= k;
          a = scale * (k % 2 ? h : -h) / factorial;
          long double next = 2 * c * h - 2 * (k - 1) * hBefore;
          hBefore = h;
          h = next;
        }
        (step < 8 ? t.lo[k] : t.hi[k])[step % 8] = static_cast<double>(a);
      }
    }
    return t;
  }();
  return table;
}

// kErfLanes times eight values at once, so the steps of the sums overlap.
constexpr int kErfLanes = 8;
ALWAYS_INLINE void erfMany(v8d* x, const ErfTable& t) {
  v8d ax[kErfLanes], r[kErfLanes], p[kErfLanes];
  v8l index[kErfLanes];
  for (int g = 0; g < kErfLanes; g++) {
    ax[g] = x[g] < 0.0 ? -x[g] : x[g];
    v8d q = ax[g] * 4.0;
    q = q < 15.0 ? q : (v8d){} + 15.0;  // NaN too: its lane stays NaN below
    v8i step = __builtin_convertvector(q, v8i);
    index[g] = __builtin_convertvector(step, v8l);
    v8d middle = __builtin_convertvector(step, v8d) * 0.25 + 0.125;
    r[g] = ax[g] - (ax[g] < 0.25 ? (v8d){} : middle);
    p[g] = __builtin_shuffle(t.lo[kErfPowers - 1], t.hi[kErfPowers - 1], index[g]);
  }
  for (int k = kErfPowers - 2; k >= 0; k--) {
    for (int g = 0; g < kErfLanes; g++) p[g] = p[g] * r[g] + __builtin_shuffle(t.lo[k], t.hi[k], index[g]);
  }
  for (int g = 0; g < kErfLanes; g++) {
    v8d one = ax[g] >= 4.0 ? (v8d){} + 1.0 : p[g];
    x[g] = x[g] < 0.0 ? -one : one;
  }
}

// The exact GELU, (0.5·v)·(erf(v/√2) + 1), erf in 64-bit of the widened
// value and narrowed before the + 1; 64 at a time, the rest padded.
ENCODER_KERNEL void gelu(float* f, size_t count) {
  const ErfTable& t = erfTable();
  const double root2 = std::sqrt(2.0);
  constexpr size_t kStep = 8 * kErfLanes;
  for (size_t i = 0; i < count; i += kStep) {
    float in[kStep] = {};
    size_t m = std::min<size_t>(kStep, count - i);
    std::memcpy(in, f + i, m * sizeof(float));
    v8f v[kErfLanes];
    v8d x[kErfLanes];
    for (int g = 0; g < kErfLanes; g++) {
      std::memcpy(&v[g], in + 8 * g, sizeof v[g]);
      x[g] = __builtin_convertvector(v[g], v8d) / root2;
    }
    erfMany(x, t);
    for (int g = 0; g < kErfLanes; g++) {
      v8f e = __builtin_convertvector(x[g], v8f);
      v8f out = (v[g] * 0.5f) * (e + 1.0f);
      std::memcpy(in + 8 * g, &out, sizeof out);
    }
    std::memcpy(f + i, in, m * sizeof(float));
  }
}

// ---- loading ----

alignedFloats valuesOf(const onnxTensor& t) {
  alignedFloats out(t.size());
  if (t.fromRaw && std::endian::native == std::endian::little) {
    std::memcpy(out.data(), t.raw.data(), out.size() * sizeof(float));
  } else {
    for (size_t i = 0; i < out.size(); i++) out[i] = t.at(i);
  }
  return out;
}

class TensorSet {
 public:
  explicit TensorSet(onnxModel m) : m_(std::move(m)) {}

  // Exports give the weights of matrix products generated names; the bias
  // of the Add that follows names them.
  void recoverMatMulNames() {
    std::map<std::string_view, std::vector<const onnxNode*>> addsOf;
    for (const auto& n : m_.nodes) {
      if (n.op != "Add") continue;
      for (const auto& in : n.in) addsOf[in].push_back(&n);
    }
    for (const auto& n : m_.nodes) {
      if (n.op != "MatMul" || n.in.size() != 2 || n.out.size() != 1) continue;
      if (!m_.tensors.contains(n.in[1])) continue;
      auto it = addsOf.find(n.out[0]);
      if (it == addsOf.end()) continue;
      for (const onnxNode* add : it->second) {
        for (const auto& in : add->in) {
          if (!in.ends_with(".bias")) continue;
          alias_[in.substr(0, in.size() - 5) + ".weight"] = n.in[1];
        }
      }
    }
  }

  const onnxTensor* find(const std::string& name) const {
    auto a = alias_.find(name);
    auto it = m_.tensors.find(a != alias_.end() ? a->second : name);
    return it == m_.tensors.end() ? nullptr : &it->second;
  }

  Result<const onnxTensor*> need(const std::string& name) const {
    const onnxTensor* t = find(name);
    if (!t) return fail(format("model has no %s", name));
    return t;
  }

  Result<alignedFloats> vec(const std::string& name, int64_t want) const {
    const onnxTensor* t = TRY(need(name));
    if (static_cast<int64_t>(t->size()) != want) {
      return fail(format("%s has %d values, want %d", name, t->size(), want));
    }
    return valuesOf(*t);
  }

  // Stored one row per input feature; kept one row per output feature.
  Result<alignedFloats> matrix(const std::string& name, int64_t rows, int64_t cols) const {
    const onnxTensor* t = TRY(need(name));
    if (static_cast<int64_t>(t->size()) != rows * cols) {
      return fail(format("%s has %d values, want %d", name, t->size(), rows * cols));
    }
    auto r = static_cast<size_t>(rows), c = static_cast<size_t>(cols);
    alignedFloats out(t->size());
    constexpr size_t kTile = 32;  // tiles keep both sides in the cache
    for (size_t i0 = 0; i0 < r; i0 += kTile) {
      for (size_t j0 = 0; j0 < c; j0 += kTile) {
        for (size_t i = i0; i < std::min(r, i0 + kTile); i++) {
          for (size_t j = j0; j < std::min(c, j0 + kTile); j++) out[j * r + i] = t->at(i * c + j);
        }
      }
    }
    return out;
  }

 private:
  onnxModel m_;
  std::map<std::string, std::string, std::less<>> alias_;
};

constexpr int64_t kMaxHidden = 1 << 16;

Result<alignedFloats> table(const TensorSet& ts, const std::string& name, int64_t h, int64_t minRows) {
  const onnxTensor* t = TRY(ts.need(name));
  auto n = static_cast<int64_t>(t->size());
  if (n % h != 0) return fail(format("%s has %d values, not whole rows of %d", name, n, h));
  if (n / h < minRows) return fail(format("%s has %d rows, want at least %d", name, n / h, minRows));
  return valuesOf(*t);
}

}  // namespace

namespace detail {

void softmaxExp(float* e, size_t n, float top) { expShifted(e, n, top); }
void geluInPlace(float* f, size_t n) { gelu(f, n); }

}  // namespace detail

int usableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

void parallel(size_t items, const std::function<void(size_t, size_t)>& fn, uint64_t work) {
  uint64_t threads = std::min<uint64_t>({static_cast<uint64_t>(usableProcessors()), work / kWorkPerThread, items});
  if (threads < 2) {
    if (items > 0) fn(0, items);
    return;
  }
  auto job = std::make_shared<Job>();
  job->fn = &fn;
  job->items = items;
  job->threads = static_cast<size_t>(threads);
  pool().submit(job, job->threads - 1);
  job->run();
  job->wait();
}

Result<std::shared_ptr<const Bert>> loadBert(const std::string& name, wordPiece tok, std::string_view onnxFile) {
  TensorSet ts(TRY(parseONNX(onnxFile)));
  ts.recoverMatMulNames();
  auto bert = std::make_shared<Bert>();
  bert->name = name;
  bert->tok = std::move(tok);
  int64_t h = 384, heads = 12, inter = 1536;
  if (const onnxTensor* w = ts.find("embeddings.word_embeddings.weight"); w && w->dims.size() == 2) h = w->dims[1];
  if (h <= 0 || h > kMaxHidden) return fail(format("hidden size %d is out of range", h));
  if (h % heads != 0) return fail(format("hidden size %d is not a multiple of %d heads", h, heads));
  bert->word = TRY(table(ts, "embeddings.word_embeddings.weight", h, 1));
  bert->pos = TRY(table(ts, "embeddings.position_embeddings.weight", h, 2));
  bert->typ = TRY(table(ts, "embeddings.token_type_embeddings.weight", h, 1));
  bert->embG = TRY(ts.vec("embeddings.LayerNorm.weight", h));
  bert->embB = TRY(ts.vec("embeddings.LayerNorm.bias", h));
  bert->maxPos = static_cast<int>(std::min<size_t>(bert->pos.size() / static_cast<size_t>(h), 1 << 30));
  int64_t rows = static_cast<int64_t>(bert->word.size()) / h;
  for (const auto& [token, id] : bert->tok.vocab) {
    if (id < 0 || id >= rows) {
      return fail(format("the tokenizer's %q has id %d, past the model's %d word rows", token, id, rows));
    }
  }
  for (int i = 0;; i++) {
    std::string p = format("encoder.layer.%d.", i);
    if (!ts.find(p + "attention.self.query.bias")) break;
    if (const onnxTensor* b = ts.find(p + "intermediate.dense.bias")) inter = static_cast<int64_t>(b->size());
    bertLayer l;
    l.qkv.reserve(static_cast<size_t>(3 * h * h));
    for (const char* part : {"query", "key", "value"}) {
      auto m = TRY(ts.matrix(p + "attention.self." + part + ".weight", h, h));
      l.qkv.insert(l.qkv.end(), m.begin(), m.end());
    }
    l.ao = TRY(ts.matrix(p + "attention.output.dense.weight", h, h));
    l.inter = TRY(ts.matrix(p + "intermediate.dense.weight", h, inter));
    l.out = TRY(ts.matrix(p + "output.dense.weight", inter, h));
    for (const char* part : {"query", "key", "value"}) {
      auto b = TRY(ts.vec(p + "attention.self." + part + ".bias", h));
      l.qkvb.insert(l.qkvb.end(), b.begin(), b.end());
    }
    l.aob = TRY(ts.vec(p + "attention.output.dense.bias", h));
    l.interb = TRY(ts.vec(p + "intermediate.dense.bias", inter));
    l.outb = TRY(ts.vec(p + "output.dense.bias", h));
    l.ln1g = TRY(ts.vec(p + "attention.output.LayerNorm.weight", h));
    l.ln1b = TRY(ts.vec(p + "attention.output.LayerNorm.bias", h));
    l.ln2g = TRY(ts.vec(p + "output.LayerNorm.weight", h));
    l.ln2b = TRY(ts.vec(p + "output.LayerNorm.bias", h));
    bert->layers.push_back(std::move(l));
  }
  if (bert->layers.empty()) return fail("model has no encoder layers");
  bert->hidden = static_cast<int>(h);
  bert->heads = static_cast<int>(heads);
  bert->inter = static_cast<int>(inter);
  return std::shared_ptr<const Bert>(std::move(bert));
}

base::Result<std::shared_ptr<const Embedder>> LoadBert(const std::string& modelDir) {
  wordPiece tok = TRY(loadWordPiece(modelDir + "/tokenizer.json"));
  std::string file = TRY(base::readFile(modelDir + "/onnx/model.onnx"));
  std::string name = std::filesystem::path(modelDir).lexically_normal().filename().string();
  if (name.empty()) name = std::filesystem::path(modelDir).lexically_normal().parent_path().filename().string();
  return std::shared_ptr<const Embedder>(TRY(loadBert(name, std::move(tok), file)));
}

std::vector<float> Bert::Embed(std::string_view text) const {
  std::vector<int32_t> ids = tok.Encode(text, std::min(maxPos, 512));
  size_t n = ids.size(), hs = static_cast<size_t>(hidden), is = static_cast<size_t>(inter);
  alignedFloats x(n * hs), qkv(n * 3 * hs), ctx(n * hs), a(n * hs), f(n * is);
  for (size_t i = 0; i < n; i++) {
    const float* w = word.data() + static_cast<size_t>(ids[i]) * hs;
    const float* p = pos.data() + i * hs;
    for (size_t j = 0; j < hs; j++) x[i * hs + j] = (w[j] + p[j]) + typ[j];
  }
  layerNorm(x.data(), nullptr, n, hs, embG, embB);
  for (size_t li = 0; li < layers.size(); li++) {
    const bertLayer& l = layers[li];
    // The last layer's only needed row is token 0's; its block of four
    // rows keeps token 0's sums in the same order as a full pass.
    size_t rows = li + 1 == layers.size() ? std::min<size_t>(n, 4) : n;
    linear(x.data(), n, hs, l.qkv, l.qkvb, 3 * hs, qkv.data());
    attention(qkv.data(), ctx.data(), n, rows, hs, static_cast<size_t>(heads));
    linear(ctx.data(), rows, hs, l.ao, l.aob, hs, a.data());
    layerNorm(a.data(), x.data(), rows, hs, l.ln1g, l.ln1b);
    linear(a.data(), rows, hs, l.inter, l.interb, is, f.data(), Then::gelu);
    linear(f.data(), rows, is, l.out, l.outb, hs, x.data());
    layerNorm(x.data(), a.data(), rows, hs, l.ln2g, l.ln2b);
  }
  std::vector<float> out(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(hs));
  normalize(out);
  return out;
}

}  // namespace tessary::memory
