#include "hub/memory/bert.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/sys/files.h"
#include "base/sys/sys.h"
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

// How long an idle helper looks for a team before it sleeps: one Embed
// follows another within microseconds when many are asked, and waking
// costs more.
constexpr std::chrono::microseconds kIdleSpin{50};
// How long a team's helper looks for the next step before it sleeps: within
// one Embed the next product follows within microseconds, unless the
// calling thread was put off its processor.
constexpr std::chrono::microseconds kStepSpin{300};
// Ranges of one step at most; a ticket counts them in 16 bits.
constexpr size_t kMaxRanges = 1024;

template <typename Ready>
bool spinFor(std::chrono::microseconds limit, Ready ready) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (int i = 0;; i++) {
    if (ready()) return true;
    if ((i & 63) == 63 && std::chrono::steady_clock::now() >= until) return false;
#if defined(__x86_64__)
    __builtin_ia32_pause();
#endif
  }
}

class Team;

// A thread of the pool: idle, or lent to one team at a time.
struct Worker {
  std::atomic<Team*> team{nullptr};
  std::atomic<bool> sleeping{false};
  std::atomic<uint32_t> bell{0};
};

// The calling thread and the helpers it borrowed, kept together from one
// step of work to the next (an Embed's products, attention and norms), so
// that a step costs no wake-up: the helpers look for the next step while
// the caller finishes its own part. Only the calling thread runs steps and
// destroys the team.
class Team {
 public:
  // Up to `want` − 1 helpers, fewer when the pool has no more to lend.
  explicit Team(size_t want, size_t processors);
  ~Team();
  Team(const Team&) = delete;
  Team& operator=(const Team&) = delete;

  size_t processors() const { return processors_; }
  // fn over `ranges` consecutive ranges of [0, items), from items·t/ranges
  // to items·(t+1)/ranges, each run once by some member; waits for all.
  void run(size_t items, size_t ranges, const std::function<void(size_t, size_t)>& fn);
  // A helper's part, until the team ends.
  void help();

 private:
  // A ticket: the step's number (high 32 bits), its number of ranges (16)
  // and the next range to take (low 16). Taking a range is one fetch_add,
  // which also tells the taker which step the range belongs to.
  static uint64_t ticketOf(uint32_t step, size_t ranges) { return uint64_t{step} << 32 | uint64_t{ranges} << 16; }
  static uint32_t stepOf(uint64_t t) { return static_cast<uint32_t>(t >> 32); }
  // Takes and runs ranges until the current step has none left; the
  // number of that step.
  uint32_t work();
  void waitPast(uint32_t step);
  void publish(uint64_t ticket);

  size_t processors_;
  std::vector<Worker*> helpers_;
  uint32_t step_ = 0;
  const std::function<void(size_t, size_t)>* fn_ = nullptr;  // set before each ticket
  size_t items_ = 0;
  std::atomic<bool> over_{false};  // set before the last ticket
  std::atomic<uint64_t> ticket_{0};
  std::atomic<uint32_t> done_{0};      // ranges of the current step finished
  std::atomic<uint32_t> sleepers_{0};  // helpers waiting on bell_
  std::atomic<uint32_t> bell_{0};
  std::atomic<size_t> left_{0};  // helpers that stopped touching the team
};

// Helpers kept for the life of the process. Lent helpers never outnumber
// the processors less one, so teams of several Embed calls at once share
// the machine instead of spinning against each other.
class Pool {
 public:
  std::vector<Worker*> lend(size_t want, size_t processors, Team* team) {
    std::vector<Worker*> out;
    std::lock_guard lock(mu_);
    size_t room = processors > lent_ + 1 ? processors - 1 - lent_ : 0;
    want = std::min(want, room);
    while (idle_.size() < want && workers_ < kMaxWorkers) {
      auto* w = new Worker();  // never freed, as its thread never ends
      try {
        std::thread([this, w] { loop(w); }).detach();
      } catch (const std::system_error&) {
        delete w;
        break;  // no more threads to be had: the callers do the work
      }
      workers_++;
      idle_.push_back(w);
    }
    while (out.size() < want && !idle_.empty()) {
      Worker* w = idle_.back();
      idle_.pop_back();
      w->team.store(team);
      if (w->sleeping.load()) {
        w->bell.fetch_add(1);
        w->bell.notify_one();
      }
      out.push_back(w);
    }
    lent_ += out.size();
    return out;
  }
  // Only once every helper has left the team.
  void giveBack(const std::vector<Worker*>& ws) {
    std::lock_guard lock(mu_);
    idle_.insert(idle_.end(), ws.begin(), ws.end());
    lent_ -= ws.size();
  }

 private:
  static constexpr size_t kMaxWorkers = 256;
  static void loop(Worker* w) {
    for (;;) {
      if (!spinFor(kIdleSpin, [&] { return w->team.load(std::memory_order_relaxed) != nullptr; })) {
        // The lender stores the team, then reads `sleeping`; this side
        // sets `sleeping`, then reads the team: one of them sees the other.
        w->sleeping.store(true);
        uint32_t bell = w->bell.load();
        if (!w->team.load()) w->bell.wait(bell);
        w->sleeping.store(false);
      }
      Team* team = w->team.load(std::memory_order_acquire);
      if (!team) continue;
      w->team.store(nullptr, std::memory_order_relaxed);  // before help() ends: the next lender may set it again
      team->help();
    }
  }
  std::mutex mu_;
  std::vector<Worker*> idle_;
  size_t workers_ = 0, lent_ = 0;
};

Pool& pool() {
  static Pool* p = new Pool();  // never destroyed: its threads outlive main
  return *p;
}

Team::Team(size_t want, size_t processors) : processors_(processors) {
  if (want > 1) helpers_ = pool().lend(std::min(want, kMaxRanges) - 1, processors, this);
}

Team::~Team() {
  if (helpers_.empty()) return;
  over_.store(true, std::memory_order_relaxed);  // the ticket's store publishes it
  publish(ticketOf(++step_, 0));
  spinFor(kStepSpin, [&] { return left_.load(std::memory_order_acquire) == helpers_.size(); });
  while (left_.load(std::memory_order_acquire) != helpers_.size()) std::this_thread::yield();
  pool().giveBack(helpers_);
}

void Team::publish(uint64_t ticket) {
  // With sleepers_ below, the same crossing as a worker's `sleeping`.
  ticket_.store(ticket);
  if (sleepers_.load() > 0) {
    bell_.fetch_add(1);
    bell_.notify_all();
  }
}

uint32_t Team::work() {
  for (;;) {
    // Looked at first, so threads that find nothing left leave the count alone.
    uint64_t t = ticket_.load(std::memory_order_acquire);
    if ((t & 0xffff) >= ((t >> 16) & 0xffff)) return stepOf(t);
    t = ticket_.fetch_add(1, std::memory_order_acq_rel);
    size_t ranges = (t >> 16) & 0xffff, next = t & 0xffff;
    if (next >= ranges) return stepOf(t);
    // The step cannot end before this range is done, so its fields hold.
    (*fn_)(items_ * next / ranges, items_ * (next + 1) / ranges);
    done_.fetch_add(1, std::memory_order_release);
  }
}

void Team::waitPast(uint32_t step) {
  auto past = [&] { return stepOf(ticket_.load(std::memory_order_acquire)) != step; };
  if (spinFor(kStepSpin, past)) return;
  while (!past()) {
    sleepers_.fetch_add(1);
    uint32_t bell = bell_.load();
    if (!past()) bell_.wait(bell);
    sleepers_.fetch_sub(1);
  }
}

void Team::help() {
  for (uint32_t seen = 0;;) {
    waitPast(seen);
    seen = work();
    // Whichever step work() last saw may be the last one: the ticket that
    // told it so also made over_ visible.
    if (over_.load(std::memory_order_relaxed)) break;
  }
  left_.fetch_add(1, std::memory_order_release);  // the last touch of the team
}

void Team::run(size_t items, size_t ranges, const std::function<void(size_t, size_t)>& fn) {
  ranges = std::min(ranges, kMaxRanges);
  fn_ = &fn;
  items_ = items;
  done_.store(0, std::memory_order_relaxed);
  publish(ticketOf(++step_, ranges));
  work();
  auto finished = [&] { return done_.load(std::memory_order_acquire) == ranges; };
  if (spinFor(kStepSpin, finished)) return;
  while (!finished()) std::this_thread::yield();  // a helper was put off its processor
}

// The team of the Embed running on this thread, if any.
thread_local Team* tTeam = nullptr;

size_t threadsFor(size_t items, uint64_t work, size_t processors) {
  return static_cast<size_t>(std::min<uint64_t>({processors, work / kWorkPerThread, items}));
}

// ---- arithmetic ----

// Values in registers; memory is reached through memcpy, which compiles to
// unaligned loads and stores.
typedef float v4 __attribute__((vector_size(16)));
typedef float v8 __attribute__((vector_size(32)));
typedef float v16 __attribute__((vector_size(64)));

#if defined(__x86_64__)
#define ENCODER_KERNEL __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define ENCODER_KERNEL
#endif
#define ALWAYS_INLINE inline __attribute__((always_inline))

template <typename V>
ALWAYS_INLINE V loadV(const float* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <typename V>
ALWAYS_INLINE void storeV(float* p, V v) {
  std::memcpy(p, &v, sizeof v);
}
ALWAYS_INLINE v16 load16(const float* p) { return loadV<v16>(p); }
ALWAYS_INLINE void store16(float* p, v16 v) { storeV(p, v); }
// f in every lane, as one broadcast (0 + f would be an addition).
ALWAYS_INLINE v4 splatV(float f, v4) {
  v4 r = {f};
  return __builtin_shufflevector(r, r, 0, 0, 0, 0);
}
ALWAYS_INLINE v8 splatV(float f, v8) {
  v8 r = {f};
  return __builtin_shufflevector(r, r, 0, 0, 0, 0, 0, 0, 0, 0);
}
ALWAYS_INLINE v16 splatV(float f, v16) {
  v16 r = {f};
  return __builtin_shufflevector(r, r, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
}
ALWAYS_INLINE v16 splat(float f) { return splatV(f, v16{}); }

// C (rows × cols, cols at most kPanel) = A · B over kn steps, every sum
// taken in order of the steps, each product rounded before it is added.
// A(r, k) is a[r·rs + k·ks]; B(k, c) is b[k·bs + c] and has kPanel readable
// columns; C(r, c) is c[r·cs + c]. With `bias`, kPanel values are added
// to the finished sums.
struct Gemm {
  const float* a;
  size_t rs, ks;
  const float* b;
  size_t bs, kn;
  float* c;
  size_t cs, rows, cols;
  const float* bias;
  // With `next`, the first tile asks for B's successor (as many steps of
  // bs), line by line, so a panel read from memory arrives during the work
  // on the one before it.
  const float* next = nullptr;
};

// A tile of MR rows × kPanel columns in registers: per step, the panel's
// row is loaded once and each of A's values once, broadcast.
template <typename V, int MR>
ALWAYS_INLINE void tile(const Gemm& g, size_t r0) {
  constexpr int kLanes = sizeof(V) / sizeof(float), kVecs = kPanel / kLanes;
  float* c = g.c + r0 * g.cs;
  const bool whole = g.cols == kPanel;
  // Set one by one: an initialiser of the whole array made GCC clear it on
  // the stack with `rep stos` for every tile, a tenth of a short product.
  V acc[MR][kVecs];
  for (int r = 0; r < MR; r++)
    for (int v = 0; v < kVecs; v++) acc[r][v] = V{};
  const float* a = g.a + r0 * g.rs;
  const float* b = g.b;
  const float* next = r0 == 0 ? g.next : nullptr;
#pragma GCC unroll 4
  for (size_t k = 0; k < g.kn; k++, a += g.ks, b += g.bs) {
    if (next) __builtin_prefetch(next + k * g.bs);
    V bv[kVecs];
    for (int v = 0; v < kVecs; v++) bv[v] = loadV<V>(b + v * kLanes);
    for (int r = 0; r < MR; r++) {
      V x = splatV(a[r * g.rs], V{});
      for (int v = 0; v < kVecs; v++) acc[r][v] += x * bv[v];
    }
  }
  if (g.bias) {
    for (int v = 0; v < kVecs; v++) {
      V bias = loadV<V>(g.bias + v * kLanes);
      for (int r = 0; r < MR; r++) acc[r][v] = acc[r][v] + bias;
    }
  }
  for (int r = 0; r < MR; r++) {
    if (whole) {
      for (int v = 0; v < kVecs; v++) storeV(c + r * g.cs + v * kLanes, acc[r][v]);
    } else {
      float part[kPanel];
      for (int v = 0; v < kVecs; v++) storeV(part + v * kLanes, acc[r][v]);
      std::memcpy(c + r * g.cs, part, g.cols * sizeof(float));
    }
  }
}

// Rows r0 to r0 + count − 1, count at most MR, in one tile of that height.
template <typename V, int MR>
ALWAYS_INLINE void rowsTile(const Gemm& g, size_t r0, size_t count) {
  if constexpr (MR > 0) {
    if (count == MR) return tile<V, MR>(g, r0);
    rowsTile<V, MR - 1>(g, r0, count);
  }
}

// Whole tiles, then the rest. A rest of one or two rows has too few sums
// in flight to hide the additions' latency, so it joins the last whole
// tile and the two are cut into halves.
template <typename V, int MR>
ALWAYS_INLINE void gemmRows(const Gemm& g) {
  size_t whole = g.rows / MR, rest = g.rows % MR;
  if (MR >= 4 && whole > 0 && rest > 0 && rest < 3) {
    whole--;
    rest += MR;
  }
  size_t r = whole * MR;
  for (size_t r0 = 0; r0 < r; r0 += MR) tile<V, MR>(g, r0);
  if (rest > MR) {
    rowsTile<V, MR>(g, r, (rest + 1) / 2);
    r += (rest + 1) / 2;
    rest /= 2;
  }
  if (rest > 0) rowsTile<V, MR>(g, r, rest);
}

// Tiles sized to the registers each machine has (sixteen of 256 bits with
// AVX2, thirty-two of 512 with AVX-512): every build gives the same bits,
// since the order of each sum is that of its steps.
#if defined(__x86_64__)
__attribute__((target("avx512f"))) void gemmAVX512(const Gemm& g) { gemmRows<v16, 12>(g); }
__attribute__((target("avx2"))) void gemmAVX2(const Gemm& g) { gemmRows<v8, 6>(g); }
constexpr size_t kPlainTile = 2;
#else
constexpr size_t kPlainTile = 4;
#endif
void gemmPlain(const Gemm& g) { gemmRows<v4, kPlainTile>(g); }

// The machine's kernels, chosen once (defined with the exponential below).
void gemmKernel(const Gemm& g);

// Rows in chunks whose inputs, at most 192 KiB, stay in the second-level
// cache while the thread's panels pass over them.
constexpr size_t kRowBlockBytes = 192 << 10;

// Rows per tile of the machine's product kernel (defined with it).
size_t tileRows();

// How many chunks a product's rows are cut into, whole tiles each: enough
// for the cache, and more where that evens out the threads' shares (24
// panels on 15 threads leave some with two and others with one).
size_t rowChunks(size_t rows, size_t in, size_t panels, uint64_t work) {
  size_t tiles = (rows + tileRows() - 1) / tileRows();
  size_t tall = std::max<size_t>(1, kRowBlockBytes / (std::max<size_t>(1, in) * sizeof(float)) / tileRows());
  size_t least = std::max<size_t>(1, (tiles + tall - 1) / tall);
  size_t processors = tTeam ? tTeam->processors() : static_cast<size_t>(usableProcessors());
  if (threadsFor(least * panels, work, processors) < 2) return least;
  size_t best = least;
  uint64_t bestCost = UINT64_MAX;
  for (size_t c = least; c <= std::min(tiles, 4 * least); c++) {
    size_t items = c * panels, threads = std::max<size_t>(1, threadsFor(items, work, processors));
    uint64_t cost = uint64_t{(items + threads - 1) / threads} * ((tiles + c - 1) / c);
    if (cost < bestCost) {
      best = c;
      bestCost = cost;
    }
  }
  return best;
}

void gelu(float* f, size_t count);

enum class Then { nothing, gelu };

// out rows [r0, r1) = x · m + bias for panels [p0, p1), on this thread,
// then optionally the GELU of those outputs.
void product(const float* x, size_t r0, size_t r1, const denseLayer& m, float* out, size_t p0, size_t p1,
             Then then = Then::nothing) {
  size_t rn = r1 - r0;
  if (rn == 0) return;
  for (size_t p = p0; p < p1; p++) {
    gemmKernel(Gemm{x + r0 * m.in, m.in, 1, m.w.data() + p * m.in * kPanel, kPanel, m.in,
                    out + r0 * m.out + p * kPanel, m.out, rn, std::min(kPanel, m.out - p * kPanel),
                    m.b.data() + p * kPanel, p + 1 < p1 ? m.w.data() + (p + 1) * m.in * kPanel : nullptr});
  }
  if (then == Then::gelu) {
    size_t f0 = p0 * kPanel, f1 = std::min(m.out, p1 * kPanel);
    for (size_t r = r0; r < r1; r++) gelu(out + r * m.out + f0, f1 - f0);
  }
}

size_t panelsOf(const denseLayer& m) { return (m.out + kPanel - 1) / kPanel; }

// out (rows × m.out, rows of m.out) = x (rows × m.in) · m + bias for panels
// [p0, p1) (all by default), then optionally the GELU of each output on the
// thread that made it. One work item per chunk of rows and panel of
// outputs, chunk by chunk, so a range of items is a few runs of panels over
// the rows of one chunk.
void linear(const float* x, size_t rows, const denseLayer& m, float* out, Then then = Then::nothing, size_t p0 = 0,
            size_t p1 = SIZE_MAX) {
  p1 = std::min(p1, panelsOf(m));
  size_t panels = p1 - p0;
  uint64_t work = uint64_t{rows} * m.in * std::min(m.out, panels * kPanel);
  size_t chunks = rowChunks(rows, m.in, panels, work), tile = tileRows();
  size_t tiles = (rows + tile - 1) / tile;
  auto rowOf = [&](size_t c) { return std::min(rows, tiles * c / chunks * tile); };
  std::function<void(size_t, size_t)> fn = [&](size_t begin, size_t end) {
    for (size_t item = begin; item < end;) {
      size_t c = item / panels, q0 = item % panels, q1 = std::min(panels, q0 + (end - item));
      product(x, rowOf(c), rowOf(c + 1), m, out, p0 + q0, p0 + q1, then);
      item += q1 - q0;
    }
  };
  parallel(chunks * panels, fn, work);
}

// Sixteen lanes kept as two halves, so that no build needs 512-bit
// registers; summed in a fixed order of halving, alike in every build.
struct lanes16 {
  v8 lo = {}, hi = {};
  ALWAYS_INLINE void add(v8 a, v8 b) {
    lo += a;
    hi += b;
  }
  ALWAYS_INLINE float sum() const {
    v8 s = lo + hi;
    float a[8];
    std::memcpy(a, &s, sizeof a);
    return ((a[0] + a[4]) + (a[2] + a[6])) + ((a[1] + a[5]) + (a[3] + a[7]));
  }
};

// One row: first `add` element by element (when given), then the layer
// normalisation; the row's sums run sixteen values at a time.
ENCODER_KERNEL void normRow(float* row, const float* add, size_t width, const float* g, const float* b) {
  if (add) {
    for (size_t j = 0; j < width; j++) row[j] = row[j] + add[j];
  }
  lanes16 acc;
  size_t j = 0;
  for (; j + 16 <= width; j += 16) acc.add(loadV<v8>(row + j), loadV<v8>(row + j + 8));
  float sum = acc.sum();
  for (; j < width; j++) sum += row[j];
  float mean = sum / static_cast<float>(width);
  lanes16 sq;
  v8 m = splatV(mean, v8{});
  for (j = 0; j + 16 <= width; j += 16) {
    v8 d0 = loadV<v8>(row + j) - m, d1 = loadV<v8>(row + j + 8) - m;
    sq.add(d0 * d0, d1 * d1);
  }
  float var = sq.sum();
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

// Defined with the exponential and erf below.
void softmaxColumns(float* e, size_t n, float scale);

// Sixteen queries at a time, so the softmax runs across them and each
// product of the context broadcasts one weight.
constexpr size_t kQueries = 16;

// Every token sees every token; only the first `queries` tokens' context is
// computed (the last layer needs no more). Each row of qkv holds a token's
// queries, keys and values, h each; ctx has rows of h. One work item per
// head and group of sixteen queries; each query's sums go in order of the
// features, then of the tokens, whatever the grouping.
void attention(const float* qkv, float* ctx, size_t n, size_t queries, size_t h, size_t heads) {
  size_t d = h / heads, rs = 3 * h;
  size_t groups = (queries + kQueries - 1) / kQueries;
  auto scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(d)));
  std::function<void(size_t, size_t)> fn = [&](size_t begin, size_t end) {
    // qt: the group's queries turned around (d rows of 16); e: n rows of
    // 16 scores; kp and vp: the head's keys and values in rows of their
    // own, the values' d features padded to whole panels (the rows in qkv
    // lie far apart), made once per head.
    size_t dp = (d + kPanel - 1) / kPanel * kPanel, packed = heads;
    alignedFloats qt(d * kQueries), e(n * kQueries), kp(n * d), vp(n * dp, 0.0f);
    for (size_t item = begin; item < end; item++) {
      size_t head = item / groups, q0 = item % groups * kQueries;
      size_t qn = std::min(kQueries, queries - q0), off = head * d;
      if (packed != head) {
        for (size_t j = 0; j < n; j++) {
          std::memcpy(kp.data() + j * d, qkv + j * rs + h + off, d * sizeof(float));
          std::memcpy(vp.data() + j * dp, qkv + j * rs + 2 * h + off, d * sizeof(float));
        }
        packed = head;
      }
      for (size_t t = 0; t < d; t++) {
        float* row = qt.data() + t * kQueries;
        for (size_t g = 0; g < qn; g++) row[g] = qkv[(q0 + g) * rs + off + t];
        for (size_t g = qn; g < kQueries; g++) row[g] = 0.0f;
      }
      // Scores: token j's key against the group's queries, one row per token.
      gemmKernel(Gemm{kp.data(), d, 1, qt.data(), kQueries, d, e.data(), kQueries, n, kQueries, nullptr});
      softmaxColumns(e.data(), n, scale);
      // The context: A(query, token) is e's column, read across.
      for (size_t t0 = 0; t0 < d; t0 += kPanel) {
        gemmKernel(Gemm{e.data(), 1, kQueries, vp.data() + t0, dp, n, ctx + q0 * h + off + t0, h, qn,
                        std::min(kPanel, d - t0), nullptr});
      }
    }
  };
  parallel(heads * groups, fn, uint64_t{2} * n * n * h);
}

// ---- the exponential and erf in 64-bit ----

typedef float v2f __attribute__((vector_size(8)));
typedef double v2d __attribute__((vector_size(16)));
typedef double v4d __attribute__((vector_size(32)));
typedef double v8d __attribute__((vector_size(64)));
typedef long long v2l __attribute__((vector_size(16)));
typedef long long v4l __attribute__((vector_size(32)));
typedef long long v8l __attribute__((vector_size(64)));
typedef unsigned long long v2u __attribute__((vector_size(16)));
typedef unsigned long long v4u __attribute__((vector_size(32)));
typedef unsigned long long v8u __attribute__((vector_size(64)));

// For a vector of doubles, the floats and integers of as many lanes.
template <typename VD>
struct lanesOf;
template <>
struct lanesOf<v2d> {
  using F = v2f;
  using L = v2l;
  using U = v2u;
};
template <>
struct lanesOf<v4d> {
  using F = v4;
  using L = v4l;
  using U = v4u;
};
template <>
struct lanesOf<v8d> {
  using F = v8;
  using L = v8l;
  using U = v8u;
};

template <typename To, typename From>
ALWAYS_INLINE To bitsAs(From v) {
  static_assert(sizeof(To) == sizeof(From));
  To out;
  std::memcpy(&out, &v, sizeof out);
  return out;
}

// The floats of v widened, lane by lane: GCC 12 makes two conversions and
// a merge of __builtin_convertvector here, one conversion of this.
template <typename VD, typename VF>
ALWAYS_INLINE VD widen(VF v) {
  float f[sizeof(VF) / sizeof(float)];
  std::memcpy(f, &v, sizeof f);
  VD d;
  for (size_t l = 0; l < sizeof(VD) / sizeof(double); l++) d[l] = f[l];
  return d;
}

// exp in 64-bit: x = (128·k + i)·ln 2/128 + r with 0 <= i < 128 and
// |r| <= ln 2/256, so exp x = 2^k · 2^(i/128) · exp r: 2^(i/128) from a
// table, 2^k added to its exponent, exp r − 1 from its series to the 5th
// power (the rest is below 6e-19). Within an ulp of the 64-bit exp; below
// −200 the answer is exp(−200), which narrows to 0 as every such value
// does.
constexpr int kExpSteps = 128;
struct ExpTable {
  alignas(64) double pow2[kExpSteps];  // 2^(i/128), rounded to 64 bits
};

const ExpTable& expTable() {
  static const ExpTable table = [] {
    ExpTable t{};
    for (int i = 0; i < kExpSteps; i++) t.pow2[i] = static_cast<double>(std::exp2(static_cast<long double>(i) / kExpSteps));
    return t;
  }();
  return table;
}

// N vectors side by side, so that the steps of one overlap the others'.
template <typename VD, int N>
ALWAYS_INLINE void expMany(VD* x, const ExpTable& t) {
  using VL = typename lanesOf<VD>::L;
  using VU = typename lanesOf<VD>::U;
  constexpr size_t kLanes = sizeof(VD) / sizeof(double);
  const double shifter = 0x1.8p52, steps = 0x1.71547652b82fep0 * kExpSteps;
  // ln 2/128 in two parts; the first has the low bits clear, so its
  // products with the step numbers (below 2^16) are exact.
  const double stepHi = 0x1.62e42fee00000p-1 / kExpSteps, stepLo = 0x1.a39ef35793c76p-33 / kExpSteps;
  VD r[N], scale[N];
  for (int q = 0; q < N; q++) {
    VD low = x[q] < -200.0 ? (VD){} - 200.0 : x[q];  // keeps 2^k a normal number
    VD shifted = low * steps + shifter;               // 128·k + i, rounded, in the low bits
    VD kd = shifted - shifter;
    r[q] = (low - kd * stepHi) - kd * stepLo;
    // The bits of the shifter's sum hold 128·k + i in two's complement:
    // i in the low seven, and k's low twelve above them, which added to
    // the table value's exponent make it 2^(k + i/128) (modulo 2^64).
    VL bits = bitsAs<VL>(shifted);
    VL k = bitsAs<VL>((bitsAs<VU>(bits) >> 7) << 52);
    long long i[kLanes];
    std::memcpy(i, &bits, sizeof i);
    VD p;
    for (size_t l = 0; l < kLanes; l++) p[l] = t.pow2[i[l] & (kExpSteps - 1)];
    scale[q] = bitsAs<VD>(bitsAs<VL>(p) + k);
  }
  for (int q = 0; q < N; q++) {
    // exp r − 1 = r + r²·(1/2 + r/6) + r⁴·(1/24 + r/120)
    VD s = r[q] * r[q];
    VD low = r[q] * (1.0 / 6) + 0.5, high = r[q] * (1.0 / 120) + (1.0 / 24);
    VD e = (r[q] + s * low) + (s * s) * high;
    x[q] = scale[q] * e + scale[q];
  }
}

// e[j] = exp(e[j] − top[j mod 16]), the difference taken in 32-bit, the
// exponential in 64-bit, stored as a 32-bit float; the last values padded.
template <typename VD, int N>
ALWAYS_INLINE void expStep(float* at, const float* top, const ExpTable& t) {
  using VF = typename lanesOf<VD>::F;
  constexpr size_t kLanes = sizeof(VD) / sizeof(double);
  VD x[N];
  for (int q = 0; q < N; q++) x[q] = widen<VD>(loadV<VF>(at + kLanes * q) - loadV<VF>(top + kLanes * q % 16));
  expMany<VD, N>(x, t);
  for (int q = 0; q < N; q++) storeV(at + kLanes * q, __builtin_convertvector(x[q], VF));
}

template <typename VD, int N>
ALWAYS_INLINE void expShiftedBy(float* e, size_t n, const float* top) {
  constexpr size_t kStep = sizeof(VD) / sizeof(double) * N;
  static_assert(kStep % 16 == 0);
  const ExpTable& t = expTable();
  size_t j = 0;
  for (; j + kStep <= n; j += kStep) expStep<VD, N>(e + j, top, t);
  if (j == n) return;
  float in[kStep];
  for (size_t i = 0; i < kStep; i++) in[i] = j + i < n ? e[j + i] : top[i % 16];
  expStep<VD, N>(in, top, t);
  std::memcpy(e + j, in, (n - j) * sizeof(float));
}

// The softmax of each of the sixteen columns of e (n rows of 16 scores):
// the scaled scores, less the column's largest, their exponentials in
// 64-bit, each divided by the column's sum taken in order of the rows.
template <typename VF, typename VD, int N>
ALWAYS_INLINE void softmaxColumnsBy(float* e, size_t n, float scale) {
  constexpr int kLanes = sizeof(VF) / sizeof(float), kVecs = 16 / kLanes;
  VF top[kVecs], sum[kVecs];
  for (int v = 0; v < kVecs; v++) top[v] = splatV(-INFINITY, VF{});
  for (size_t j = 0; j < n; j++) {
    for (int v = 0; v < kVecs; v++) {
      VF sc = loadV<VF>(e + j * 16 + v * kLanes) * scale;
      storeV(e + j * 16 + v * kLanes, sc);
      top[v] = sc > top[v] ? sc : top[v];
    }
  }
  float tops[16];
  for (int v = 0; v < kVecs; v++) storeV(tops + v * kLanes, top[v]);
  expShiftedBy<VD, N>(e, n * 16, tops);
  for (int v = 0; v < kVecs; v++) sum[v] = VF{};
  for (size_t j = 0; j < n; j++) {
    for (int v = 0; v < kVecs; v++) sum[v] += loadV<VF>(e + j * 16 + v * kLanes);
  }
  for (size_t j = 0; j < n; j++) {
    for (int v = 0; v < kVecs; v++) storeV(e + j * 16 + v * kLanes, loadV<VF>(e + j * 16 + v * kLanes) / sum[v]);
  }
}

// erf(v/√2) in 64-bit, for the GELU, from a polynomial about the nearest
// sixteenth of |v| (to the 7th power of the distance r) on |v| < 8.5; from
// 8.5 on, 1, where erf in 64-bit is 1 too. Taking the table in v itself
// leaves no division: r is exact, as v is a widened 32-bit float. Each
// polynomial interpolates erf, in long double, at the Chebyshev points of
// its step, or for the step about 0, erf(v/√2)/v at those of v² (only odd
// powers there, so that small values keep their relative accuracy).
// Within 2.5 ulps of the 64-bit erf of the exact quotient (2.41 the most
// found).
constexpr int kErfSteps = 137, kErfPowers = 8;
constexpr double kErfTop = 8.5;  // (kErfSteps − 0.5)/16
struct ErfTable {
  alignas(64) double rows[kErfSteps][kErfPowers];  // step i: powers 0 to 7 of r = |v| − i/16
};

const ErfTable& erfTable() {
  static const ErfTable table = [] {
    using ld = long double;
    const ld pi = 3.14159265358979323846264338327950288L, root2 = std::sqrt(2.0L), rho = 1.0L / 32;
    constexpr int m = kErfPowers;
    // The polynomial of degree k − 1 through f at k Chebyshev points of
    // [lo, hi], as powers of (u − mid).
    auto interpolate = [&](int k, ld lo, ld hi, auto f, ld* out) {
      ld mid = (lo + hi) / 2, half = (hi - lo) / 2, b[m] = {};
      for (int i = 0; i < k; i++) {
        ld u = std::cos(pi * (i + 0.5L) / k), fu = f(mid + half * u);
        ld before = 1, now = u;  // T_0(u), T_1(u)
        for (int n = 0; n < k; n++) {
          b[n] += 2 * fu * (n == 0 ? 1 : n == 1 ? u : now) / k;
          if (n >= 1) {
            ld next = 2 * u * now - before;
            before = now;
            now = next;
          }
        }
      }
      b[0] /= 2;
      // Σ b_n·T_n(u) as powers of u: T_(n+1) = 2u·T_n − T_(n−1); then u = (t − mid)/half.
      ld poly[m] = {}, tBefore[m] = {}, tNow[m] = {};
      tBefore[0] = 1;
      tNow[1] = 1;
      poly[0] = b[0];
      for (int n = 1; n < k; n++) {
        for (int j = 0; j < k; j++) poly[j] += b[n] * tNow[j];
        ld next[m] = {};
        for (int j = 0; j < k; j++) next[j] = (j > 0 ? 2 * tNow[j - 1] : 0) - tBefore[j];
        std::copy(tNow, tNow + m, tBefore);
        std::copy(next, next + m, tNow);
      }
      ld scale = 1;
      for (int j = 0; j < k; j++) {
        out[j] = poly[j] / scale;
        scale *= half;
      }
    };
    ErfTable t{};
    ld a[m];
    // About 0: erf(v/√2) = v·h(v²), h of degree 3, so only odd powers.
    interpolate(4, 0, rho * rho, [&](ld s) { return s == 0 ? std::sqrt(2 / pi) : std::erf(std::sqrt(s) / root2) / std::sqrt(s); }, a);
    // h's powers of (s − mid) to powers of s.
    ld mid = rho * rho / 2, h[4] = {};
    for (int j = 0; j < 4; j++) {
      ld binom = 1, power = 1;  // C(j, i)·(−mid)^(j−i), from i = j down
      for (int i = j; i >= 0; i--) {
        h[i] += a[j] * binom * power;
        binom = binom * i / (j - i + 1);
        power *= -mid;
      }
    }
    for (int j = 0; j < 4; j++) t.rows[0][2 * j + 1] = static_cast<double>(h[j]);
    for (int step = 1; step < kErfSteps; step++) {
      ld c = step / 16.0L;
      interpolate(m, c - rho, c + rho, [&](ld v) { return std::erf(v / root2); }, a);
      for (int k = 0; k < m; k++) t.rows[step][k] = static_cast<double>(a[k]);
    }
    return t;
  }();
  return table;
}

// The first half of erf(v/√2) for kLanes·N values: |v|, its step and r.
template <typename VD, int N>
ALWAYS_INLINE void erfSteps(const float* in, VD* a, VD* r, long long* step) {
  using VF = typename lanesOf<VD>::F;
  using VL = typename lanesOf<VD>::L;
  constexpr size_t kLanes = sizeof(VD) / sizeof(double);
  const double shifter = 0x1.8p52;
  for (int g = 0; g < N; g++) {
    VD v = widen<VD>(loadV<VF>(in + kLanes * g));
    a[g] = v < 0.0 ? -v : v;
    VD top = a[g] < kErfTop ? a[g] : (VD){} + kErfTop;  // NaN too: its lane stays NaN below
    VD shifted = top * 16.0 + shifter;                  // the nearest sixteenth's number in the low bits
    VL bits = bitsAs<VL>(shifted) & 255;
    std::memcpy(step + kLanes * g, &bits, sizeof bits);
    r[g] = a[g] - (shifted - shifter) * 0.0625;
  }
}

// Power k of each lane's step, lane by lane.
template <typename VD, int N>
ALWAYS_INLINE void erfPowers(const ErfTable& t, const long long* step, VD (*c)[kErfPowers]) {
  constexpr size_t kLanes = sizeof(VD) / sizeof(double);
  for (int g = 0; g < N; g++)
    for (int k = 0; k < kErfPowers; k++)
      for (size_t l = 0; l < kLanes; l++) c[g][k][l] = t.rows[step[kLanes * g + l]][k];
}

// The rest of erf(v/√2): the polynomials, 1 past the table, the sign.
template <typename VD, int N>
ALWAYS_INLINE void erfFinish(const float* in, const VD* a, const VD* r, const VD (*c)[kErfPowers], VD* erf) {
  using VF = typename lanesOf<VD>::F;
  constexpr size_t kLanes = sizeof(VD) / sizeof(double);
  for (int g = 0; g < N; g++) {
    // Even and odd powers as two sums in r², so their steps overlap; the
    // value at the step's middle added last, so that its rounding is the
    // only one of its size.
    VD s = r[g] * r[g];
    VD even = ((c[g][6] * s + c[g][4]) * s + c[g][2]) * s;
    VD odd = ((c[g][7] * s + c[g][5]) * s + c[g][3]) * s + c[g][1];
    VD p = c[g][0] + (r[g] * odd + even);
    VD one = a[g] >= kErfTop ? (VD){} + 1.0 : p;
    erf[g] = widen<VD>(loadV<VF>(in + kLanes * g)) < 0.0 ? -one : one;
  }
}

// The exact GELU (0.5·v)·(erf(v/√2) + 1), erf narrowed to 32-bit before
// the + 1, in place.
template <typename VD, int N>
ALWAYS_INLINE void geluFinish(float* in, const VD* a, const VD* r, const VD (*c)[kErfPowers]) {
  using VF = typename lanesOf<VD>::F;
  constexpr size_t kLanes = sizeof(VD) / sizeof(double);
  VD erf[N];
  erfFinish<VD, N>(in, a, r, c, erf);
  for (int g = 0; g < N; g++) {
    VF v = loadV<VF>(in + kLanes * g);
    storeV(in + kLanes * g, (v * 0.5f) * (__builtin_convertvector(erf[g], VF) + 1.0f));
  }
}

template <typename VD, int N>
ALWAYS_INLINE void geluBlock(float* in, const ErfTable& t) {
  VD a[N], r[N], c[N][kErfPowers];
  long long step[sizeof(VD) / sizeof(double) * N];
  erfSteps<VD, N>(in, a, r, step);
  erfPowers<VD, N>(t, step, c);
  geluFinish<VD, N>(in, a, r, c);
}

// The GELU of count values in place, a block at a time, the rest padded.
// (Block functions rather than lambdas: a lambda would not take the
// kernel's target and every path would share its code.)
template <size_t kBlock, void (*Block)(float*, const ErfTable&)>
ALWAYS_INLINE void geluBlocks(float* f, size_t count) {
  const ErfTable& t = erfTable();
  size_t i = 0;
  for (; i + kBlock <= count; i += kBlock) Block(f + i, t);
  if (i == count) return;
  float in[kBlock] = {};
  std::memcpy(in, f + i, (count - i) * sizeof(float));
  Block(in, t);
  std::memcpy(f + i, in, (count - i) * sizeof(float));
}

template <typename VD, int N>
ALWAYS_INLINE void geluBy(float* f, size_t count) {
  geluBlocks<sizeof(VD) / sizeof(double) * N, geluBlock<VD, N>>(f, count);
}

// The 64-bit values themselves, for tests: exp of n values, erf(v/√2) of n.
template <typename VD, int N>
ALWAYS_INLINE void exp64By(const double* x, double* out, size_t n) {
  constexpr size_t kStep = sizeof(VD) / sizeof(double) * N;
  const ExpTable& t = expTable();
  for (size_t i = 0; i < n; i += kStep) {
    double in[kStep] = {};
    std::memcpy(in, x + i, std::min(kStep, n - i) * sizeof(double));
    VD v[N];
    std::memcpy(v, in, sizeof v);
    expMany<VD, N>(v, t);
    std::memcpy(in, v, sizeof v);
    std::memcpy(out + i, in, std::min(kStep, n - i) * sizeof(double));
  }
}

template <typename VD, int N>
ALWAYS_INLINE void erf64Block(const float* in, double* erf, const ErfTable& t) {
  VD a[N], r[N], c[N][kErfPowers], e[N];
  long long step[sizeof(VD) / sizeof(double) * N];
  erfSteps<VD, N>(in, a, r, step);
  erfPowers<VD, N>(t, step, c);
  erfFinish<VD, N>(in, a, r, c, e);
  std::memcpy(erf, e, sizeof e);
}

template <size_t kBlock, void (*Block)(const float*, double*, const ErfTable&)>
ALWAYS_INLINE void erf64Blocks(const float* v, double* out, size_t n) {
  const ErfTable& t = erfTable();
  for (size_t i = 0; i < n; i += kBlock) {
    float in[kBlock] = {};
    double erf[kBlock];
    std::memcpy(in, v + i, std::min(kBlock, n - i) * sizeof(float));
    Block(in, erf, t);
    std::memcpy(out + i, erf, std::min(kBlock, n - i) * sizeof(double));
  }
}

template <typename VD, int N>
ALWAYS_INLINE void erf64By(const float* v, double* out, size_t n) {
  erf64Blocks<sizeof(VD) / sizeof(double) * N, erf64Block<VD, N>>(v, out, n);
}

#if defined(__x86_64__)
// With AVX2 the steps' powers come from each lane's row, two loads of four
// powers, turned around in registers: the same values as erfPowers.
constexpr int kGeluAVX2 = 8;  // vectors of four at once
__attribute__((target("avx2"))) ALWAYS_INLINE void erfPowersAVX2(const ErfTable& t, const long long* step,
                                                                v4d (*c)[kErfPowers]) {
  for (int g = 0; g < kGeluAVX2; g++) {
    for (int half = 0; half < 2; half++) {
      __m256d l0 = _mm256_load_pd(t.rows[step[4 * g]] + 4 * half), l1 = _mm256_load_pd(t.rows[step[4 * g + 1]] + 4 * half);
      __m256d l2 = _mm256_load_pd(t.rows[step[4 * g + 2]] + 4 * half), l3 = _mm256_load_pd(t.rows[step[4 * g + 3]] + 4 * half);
      __m256d t0 = _mm256_unpacklo_pd(l0, l1), t1 = _mm256_unpackhi_pd(l0, l1);
      __m256d t2 = _mm256_unpacklo_pd(l2, l3), t3 = _mm256_unpackhi_pd(l2, l3);
      c[g][4 * half] = bitsAs<v4d>(_mm256_permute2f128_pd(t0, t2, 0x20));
      c[g][4 * half + 1] = bitsAs<v4d>(_mm256_permute2f128_pd(t1, t3, 0x20));
      c[g][4 * half + 2] = bitsAs<v4d>(_mm256_permute2f128_pd(t0, t2, 0x31));
      c[g][4 * half + 3] = bitsAs<v4d>(_mm256_permute2f128_pd(t1, t3, 0x31));
    }
  }
}

// Called, not inlined, by the generic loops: a block is 32 values.
__attribute__((target("avx2"))) void geluBlockAVX2(float* in, const ErfTable& t) {
  v4d a[kGeluAVX2], r[kGeluAVX2], c[kGeluAVX2][kErfPowers];
  alignas(32) long long step[4 * kGeluAVX2];
  erfSteps<v4d, kGeluAVX2>(in, a, r, step);
  erfPowersAVX2(t, step, c);
  geluFinish<v4d, kGeluAVX2>(in, a, r, c);
}

__attribute__((target("avx2"))) void erf64BlockAVX2(const float* in, double* erf, const ErfTable& t) {
  v4d a[kGeluAVX2], r[kGeluAVX2], c[kGeluAVX2][kErfPowers], e[kGeluAVX2];
  alignas(32) long long step[4 * kGeluAVX2];
  erfSteps<v4d, kGeluAVX2>(in, a, r, step);
  erfPowersAVX2(t, step, c);
  erfFinish<v4d, kGeluAVX2>(in, a, r, c, e);
  std::memcpy(erf, e, sizeof e);
}

__attribute__((target("avx2"))) void geluAVX2(float* f, size_t n) { geluBlocks<4 * kGeluAVX2, geluBlockAVX2>(f, n); }
__attribute__((target("avx2"))) void erf64AVX2(const float* v, double* out, size_t n) {
  erf64Blocks<4 * kGeluAVX2, erf64BlockAVX2>(v, out, n);
}
__attribute__((target("avx2"))) void exp64AVX2(const double* x, double* out, size_t n) { exp64By<v4d, 4>(x, out, n); }
__attribute__((target("avx512f"))) void erf64AVX512(const float* v, double* out, size_t n) { erf64By<v8d, 4>(v, out, n); }
__attribute__((target("avx512f"))) void exp64AVX512(const double* x, double* out, size_t n) { exp64By<v8d, 4>(x, out, n); }

__attribute__((target("avx512f"))) void geluAVX512(float* f, size_t n) { geluBy<v8d, 4>(f, n); }
__attribute__((target("avx512f"))) void softmaxAVX512(float* e, size_t n, float s) {
  softmaxColumnsBy<v16, v8d, 4>(e, n, s);
}
__attribute__((target("avx512f"))) void expAVX512(float* e, size_t n, const float* top) {
  expShiftedBy<v8d, 4>(e, n, top);
}
__attribute__((target("avx2"))) void softmaxAVX2(float* e, size_t n, float s) { softmaxColumnsBy<v8, v4d, 4>(e, n, s); }
__attribute__((target("avx2"))) void expAVX2(float* e, size_t n, const float* top) { expShiftedBy<v4d, 4>(e, n, top); }
#endif
void geluPlain(float* f, size_t n) { geluBy<v2d, 8>(f, n); }
void softmaxPlain(float* e, size_t n, float s) { softmaxColumnsBy<v4, v2d, 8>(e, n, s); }
void expPlain(float* e, size_t n, const float* top) { expShiftedBy<v2d, 8>(e, n, top); }
void erf64Plain(const float* v, double* out, size_t n) { erf64By<v2d, 8>(v, out, n); }
void exp64Plain(const double* x, double* out, size_t n) { exp64By<v2d, 8>(x, out, n); }

struct Kernels {
  void (*gemm)(const Gemm&);
  size_t tileRows;
  void (*gelu)(float*, size_t);
  void (*softmax)(float*, size_t, float);
  void (*exp)(float*, size_t, const float*);
  void (*exp64)(const double*, double*, size_t);
  void (*erf64)(const float*, double*, size_t);
};

constexpr Kernels kPlainKernels = {gemmPlain, kPlainTile, geluPlain, softmaxPlain, expPlain, exp64Plain, erf64Plain};

// The AVX-512 kernels' code for any machine (slowly, in narrower
// registers), so tests check it where it cannot run.
void gemmWide(const Gemm& g) { gemmRows<v16, 12>(g); }
void geluWide(float* f, size_t n) { geluBy<v8d, 4>(f, n); }
void softmaxWide(float* e, size_t n, float s) { softmaxColumnsBy<v16, v8d, 4>(e, n, s); }
void expWide(float* e, size_t n, const float* top) { expShiftedBy<v8d, 4>(e, n, top); }
void exp64Wide(const double* x, double* out, size_t n) { exp64By<v8d, 4>(x, out, n); }
void erf64Wide(const float* v, double* out, size_t n) { erf64By<v8d, 4>(v, out, n); }
constexpr Kernels kWideKernels = {gemmWide, 12, geluWide, softmaxWide, expWide, exp64Wide, erf64Wide};

Kernels pickKernels() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) {
    return {gemmAVX512, 12, geluAVX512, softmaxAVX512, expAVX512, exp64AVX512, erf64AVX512};
  }
  if (__builtin_cpu_supports("avx2")) return {gemmAVX2, 6, geluAVX2, softmaxAVX2, expAVX2, exp64AVX2, erf64AVX2};
#endif
  return kPlainKernels;
}

Kernels& kernels() {
  static Kernels k = pickKernels();
  return k;
}

void gemmKernel(const Gemm& g) { kernels().gemm(g); }
size_t tileRows() { return kernels().tileRows; }
void gelu(float* f, size_t count) { kernels().gelu(f, count); }
void softmaxColumns(float* e, size_t n, float scale) { kernels().softmax(e, n, scale); }
void expShifted(float* e, size_t n, float top) {
  float tops[16];
  std::fill(tops, tops + 16, top);
  kernels().exp(e, n, tops);
}

// ---- loading ----

// count values of t from value `from` on.
void copyValues(const onnxTensor& t, size_t from, size_t count, float* out) {
  if (!t.fromRaw) {
    std::memcpy(out, t.data.data() + from, count * sizeof(float));
  } else if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, t.raw.data() + from * sizeof(float), count * sizeof(float));
  } else {
    for (size_t i = 0; i < count; i++) out[i] = t.at(from + i);
  }
}

alignedFloats valuesOf(const onnxTensor& t) {
  alignedFloats out(t.size());
  copyValues(t, 0, out.size(), out.data());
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

  // Matrices stored one row per input feature (`in` of them), side by side
  // as the outputs of one product, packed into panels.
  Result<denseLayer> dense(const std::vector<std::string>& names, const std::vector<std::string>& biases,
                           int64_t in, int64_t outEach) const {
    std::vector<const onnxTensor*> ts;
    for (const auto& name : names) {
      const onnxTensor* t = TRY(need(name));
      if (static_cast<int64_t>(t->size()) != in * outEach) {
        return fail(format("%s has %d values, want %d", name, t->size(), in * outEach));
      }
      ts.push_back(t);
    }
    denseLayer m;
    m.in = static_cast<size_t>(in);
    m.out = ts.size() * static_cast<size_t>(outEach);
    size_t panels = (m.out + kPanel - 1) / kPanel, each = static_cast<size_t>(outEach);
    m.w.resize(panels * m.in * kPanel);
    m.b.assign(panels * kPanel, 0.0f);
    if (m.out % kPanel) std::fill(m.w.end() - static_cast<std::ptrdiff_t>(m.in * kPanel), m.w.end(), 0.0f);
    for (size_t s = 0; s < ts.size(); s++) {
      // Each input's row of this matrix, cut where the panels change.
      for (size_t k = 0; k < m.in; k++) {
        for (size_t j = 0; j < each;) {
          size_t o = s * each + j, run = std::min(kPanel - o % kPanel, each - j);
          copyValues(*ts[s], k * each + j, run, m.w.data() + (o / kPanel * m.in + k) * kPanel + o % kPanel);
          j += run;
        }
      }
    }
    for (size_t s = 0; s < biases.size(); s++) {
      alignedFloats b = TRY(vec(biases[s], outEach));
      std::copy(b.begin(), b.end(), m.b.begin() + static_cast<std::ptrdiff_t>(s * each));
    }
    return m;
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
void useKernels(kernelSet set) {
  kernels() = set == kernelSet::plain ? kPlainKernels : set == kernelSet::wide ? kWideKernels : pickKernels();
}
void geluInPlace(float* f, size_t n) { gelu(f, n); }
void exp64(const double* x, double* out, size_t n) { kernels().exp64(x, out, n); }
void erfOverRoot2(const float* v, double* out, size_t n) { kernels().erf64(v, out, n); }

}  // namespace detail

namespace {

// Regions of 32 MiB on 2 MiB boundaries, handed out front to back (a
// model's weights are taken together at its load and given back together);
// a buffer over half a region gets one of its own. Each buffer is preceded
// by a line that names its region, and each region counts its buffers.
class weightPages {
 public:
  void* take(size_t bytes) {
    size_t need = kLine + (bytes + kLine - 1) / kLine * kLine;
    std::lock_guard lock(mu_);
    region* r;
    char* at;
    if (need > kRegion / 2) {
      r = map((kLine + need + kPage - 1) / kPage * kPage);
      at = reinterpret_cast<char*>(r) + kLine;
    } else {
      if (!open_ || open_->size - open_->used < need) {
        if (open_ && open_->live == 0) unmap(open_);
        open_ = map(kRegion);
      }
      r = open_;
      at = reinterpret_cast<char*>(r) + r->used;
      r->used += need;
    }
    r->live++;
    std::memcpy(at, &r, sizeof r);
    return at + kLine;
  }

  void give(void* p) {
    region* r;
    std::memcpy(&r, static_cast<char*>(p) - kLine, sizeof r);
    std::lock_guard lock(mu_);
    if (--r->live > 0) return;
    if (r != open_) return unmap(r);
    r->used = kLine;  // empty again: the next buffers start at its front
  }

 private:
  static constexpr size_t kPage = size_t{2} << 20, kRegion = 16 * kPage, kLine = 64;
  struct region {
    size_t size, used, live;
  };

  // `size` bytes (a multiple of kPage) on a kPage boundary: a mapping of
  // one page more, trimmed at both ends.
  static region* map(size_t size) {
    void* raw = ::mmap(nullptr, size + kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    auto start = (reinterpret_cast<uintptr_t>(raw) + kPage - 1) & ~(kPage - 1);
    size_t head = start - reinterpret_cast<uintptr_t>(raw);
    if (head > 0) ::munmap(raw, head);
    ::munmap(reinterpret_cast<char*>(start) + size, kPage - head);
    auto* r = reinterpret_cast<region*>(start);
#ifdef MADV_HUGEPAGE
    ::madvise(r, size, MADV_HUGEPAGE);
#endif
    *r = region{size, kLine, 0};
    return r;
  }
  static void unmap(region* r) { ::munmap(r, r->size); }

  std::mutex mu_;
  region* open_ = nullptr;
};

weightPages& pages() {
  static auto* p = new weightPages;  // never destroyed: models may outlive static destruction
  return *p;
}

}  // namespace

void* takeWeights(size_t bytes) { return pages().take(bytes); }
void giveWeights(void* p) { pages().give(p); }

void parallel(size_t items, const std::function<void(size_t, size_t)>& fn, uint64_t work) {
  Team* team = tTeam;
  size_t processors = team ? team->processors() : static_cast<size_t>(usableProcessors());
  size_t threads = threadsFor(items, work, processors);
  if (threads < 2) {
    if (items > 0) fn(0, items);
    return;
  }
  if (team) return team->run(items, threads, fn);
  Team once(threads, processors);
  once.run(items, threads, fn);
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
    std::string self = p + "attention.self.";
    l.qkv = TRY(ts.dense({self + "query.weight", self + "key.weight", self + "value.weight"},
                         {self + "query.bias", self + "key.bias", self + "value.bias"}, h, h));
    l.ao = TRY(ts.dense({p + "attention.output.dense.weight"}, {p + "attention.output.dense.bias"}, h, h));
    l.inter = TRY(ts.dense({p + "intermediate.dense.weight"}, {p + "intermediate.dense.bias"}, h, inter));
    l.out = TRY(ts.dense({p + "output.dense.weight"}, {p + "output.dense.bias"}, inter, h));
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

namespace {

// The model file mapped for the length of the load: its pages come from
// the page cache, never copied. A file that cannot be mapped is read.
class modelBytes {
 public:
  static Result<modelBytes> open(const std::string& path) {
    modelBytes m;
    int fd = TRY(base::sys::open(path, O_RDONLY | O_CLOEXEC));
    base::sys::FdCloser closer(fd);
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
      if (p != MAP_FAILED) {
        m.map_ = p;
        m.size_ = static_cast<size_t>(st.st_size);
        return m;
      }
    }
    m.read_ = TRY(base::readFile(path));
    return m;
  }
  modelBytes(modelBytes&& o) noexcept
      : map_(std::exchange(o.map_, nullptr)), size_(std::exchange(o.size_, 0)), read_(std::move(o.read_)) {}
  modelBytes& operator=(modelBytes&&) = delete;
  ~modelBytes() {
    if (map_) ::munmap(map_, size_);
  }
  std::string_view view() const { return map_ ? std::string_view(static_cast<const char*>(map_), size_) : read_; }

 private:
  modelBytes() = default;
  void* map_ = nullptr;
  size_t size_ = 0;
  std::string read_;
};

}  // namespace

base::Result<std::shared_ptr<const Embedder>> LoadBert(const std::string& modelDir) {
  wordPiece tok = TRY(loadWordPiece(modelDir + "/tokenizer.json"));
  modelBytes file = TRY(modelBytes::open(modelDir + "/onnx/model.onnx"));
  std::string name = std::filesystem::path(modelDir).lexically_normal().filename().string();
  if (name.empty()) name = std::filesystem::path(modelDir).lexically_normal().parent_path().filename().string();
  return std::shared_ptr<const Embedder>(TRY(loadBert(name, std::move(tok), file.view())));
}

namespace {

// An Embed's buffers: x the current rows, qkv their queries, keys and
// values, ctx the attention's context, a the rows after the first norm, f
// the intermediate rows (widest layer's width).
struct Buffers {
  alignedFloats x, qkv, ctx, a, f;
};

// Buffers outlive their Embed for the next one: large ones come from fresh
// pages, whose faults cost more than the work of a short text. At most
// kKeptBuffers are kept, as many as index building runs at once.
constexpr size_t kKeptBuffers = 4;
class BufferPool {
 public:
  std::unique_ptr<Buffers> take(size_t n, size_t hs, size_t is) {
    std::unique_ptr<Buffers> b;
    {
      std::lock_guard lock(mu_);
      if (!kept_.empty()) {
        b = std::move(kept_.back());
        kept_.pop_back();
      }
    }
    if (!b) b = std::make_unique<Buffers>();
    auto fit = [](alignedFloats& v, size_t want) {
      if (v.size() < want) v.resize(want);
    };
    fit(b->x, n * hs);
    fit(b->qkv, n * 3 * hs);
    fit(b->ctx, n * hs);
    fit(b->a, n * hs);
    fit(b->f, n * is);
    return b;
  }
  void give(std::unique_ptr<Buffers> b) {
    std::lock_guard lock(mu_);
    if (kept_.size() < kKeptBuffers) kept_.push_back(std::move(b));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<Buffers>> kept_;
};

BufferPool& bufferPool() {
  static BufferPool* p = new BufferPool();  // never destroyed: Embed may run while statics go
  return *p;
}

// A thread carries its rows through a layer in blocks of whole tiles, cut
// evenly, whose intermediate values (at most 256 KiB) stay in the
// second-level cache from the product that makes them to the one that
// reads them; every block streams all of the layer's weights.
constexpr size_t kTailBlockBytes = 256 << 10;
size_t tailBlocks(size_t rows, size_t inter) {
  size_t tile = tileRows(), tiles = (rows + tile - 1) / tile;
  size_t tall = std::max<size_t>(1, kTailBlockBytes / (std::max<size_t>(1, inter) * sizeof(float)) / tile);
  return std::max<size_t>(1, (tiles + tall - 1) / tall);
}

// A thread's share is rows, all of a layer's work after its attention, when
// every thread gets at least this many: fewer rows each run the products
// below the kernel's pace, so short texts split each product by outputs.
constexpr size_t kRowsEach = 12;

// Rows [r0, r1) of the input: the embeddings' sum, normalised.
void embedRows(const Bert& m, const std::vector<int32_t>& ids, float* x, size_t r0, size_t r1) {
  auto hs = static_cast<size_t>(m.hidden);
  for (size_t i = r0; i < r1; i++) {
    const float* w = m.word.data() + static_cast<size_t>(ids[i]) * hs;
    const float* p = m.pos.data() + i * hs;
    float* row = x + i * hs;
    for (size_t j = 0; j < hs; j++) row[j] = (w[j] + p[j]) + m.typ[j];
    normRow(row, nullptr, hs, m.embG.data(), m.embB.data());
  }
}

}  // namespace

std::vector<float> Bert::Embed(std::string_view text) const {
  std::vector<int32_t> ids = tok.Encode(text, std::min(maxPos, 512));
  size_t n = ids.size(), hs = static_cast<size_t>(hidden), is = 0, nHeads = static_cast<size_t>(heads);
  for (const bertLayer& l : layers) is = std::max(is, l.inter.out);  // a damaged file may vary it
  std::unique_ptr<Buffers> buffers = bufferPool().take(n, hs, is);
  float *x = buffers->x.data(), *qkv = buffers->qkv.data(), *ctx = buffers->ctx.data(), *a = buffers->a.data(),
        *f = buffers->f.data();
  // A layer's work per row after its attention, with the next layer's
  // queries, keys and values.
  uint64_t perRow = uint64_t{hs} * (hs + 2 * is + 3 * hs);
  // One team for every step, as many as the largest step pays for.
  auto processors = static_cast<size_t>(usableProcessors());
  Team team(threadsFor(SIZE_MAX, n * perRow, processors), processors);
  Team* was = std::exchange(tTeam, &team);
  size_t threads = threadsFor(n, n * perRow, processors);
  bool byRows = threads < 2 || n / threads >= kRowsEach;
  // The last layer needs token 0's queries alone (attention's only query
  // there); panels before `queryPanels` hold nothing but queries.
  size_t queryPanels = hs / kPanel;
  auto qkvRows = [&](const bertLayer& l, bool last, size_t r0, size_t r1) {
    product(x, r0, r1, l.qkv, qkv, last ? queryPanels : 0, panelsOf(l.qkv));
    if (last && r0 == 0 && r1 > 0) product(x, 0, 1, l.qkv, qkv, 0, queryPanels);
  };
  // Layer l after its attention for rows [r0, r1): the output product and
  // norm, the intermediate product and GELU, the last product and norm,
  // then the next layer's queries, keys and values; block by block, each
  // block's values passing from step to step in cache.
  auto tailRows = [&](const bertLayer& l, const bertLayer* next, bool nextLast, size_t r0, size_t r1) {
    size_t rows = r1 - r0, tile = tileRows(), tiles = (rows + tile - 1) / tile;
    size_t blocks = tailBlocks(rows, l.inter.out);
    for (size_t b = 0; b < blocks; b++) {
      size_t b0 = r0 + std::min(rows, tiles * b / blocks * tile);
      size_t b1 = r0 + std::min(rows, tiles * (b + 1) / blocks * tile);
      product(ctx, b0, b1, l.ao, a, 0, panelsOf(l.ao));
      for (size_t r = b0; r < b1; r++) normRow(a + r * hs, x + r * hs, hs, l.ln1g.data(), l.ln1b.data());
      product(a, b0, b1, l.inter, f, 0, panelsOf(l.inter), Then::gelu);
      product(f, b0, b1, l.out, x, 0, panelsOf(l.out));
      for (size_t r = b0; r < b1; r++) normRow(x + r * hs, a + r * hs, hs, l.ln2g.data(), l.ln2b.data());
      if (next) qkvRows(*next, nextLast, b0, b1);
    }
  };
  bool oneLayer = layers.size() == 1;
  if (byRows) {
    std::function<void(size_t, size_t)> fn = [&](size_t r0, size_t r1) {
      embedRows(*this, ids, x, r0, r1);
      qkvRows(layers[0], oneLayer, r0, r1);
    };
    parallel(n, fn, n * uint64_t{hs} * 3 * hs);
  } else {
    embedRows(*this, ids, x, 0, n);
    linear(x, n, layers[0].qkv, qkv, Then::nothing, oneLayer ? queryPanels : 0);
    if (oneLayer) linear(x, 1, layers[0].qkv, qkv, Then::nothing, 0, queryPanels);
  }
  for (size_t li = 0; li < layers.size(); li++) {
    const bertLayer& l = layers[li];
    bool last = li + 1 == layers.size();
    const bertLayer* next = last ? nullptr : &layers[li + 1];
    bool nextLast = li + 2 == layers.size();
    // The last layer's only needed row is token 0's: every sum runs in the
    // same order whichever rows are computed beside it.
    attention(qkv, ctx, n, last ? 1 : n, hs, nHeads);
    if (byRows && !last) {
      std::function<void(size_t, size_t)> fn = [&](size_t r0, size_t r1) { tailRows(l, next, nextLast, r0, r1); };
      parallel(n, fn, n * perRow);
      continue;
    }
    // Split by outputs, product by product.
    size_t rows = last ? 1 : n;
    linear(ctx, rows, l.ao, a);
    layerNorm(a, x, rows, hs, l.ln1g, l.ln1b);
    linear(a, rows, l.inter, f, Then::gelu);
    linear(f, rows, l.out, x);
    layerNorm(x, a, rows, hs, l.ln2g, l.ln2b);
    if (next) {
      linear(x, n, next->qkv, qkv, Then::nothing, nextLast ? queryPanels : 0);
      if (nextLast) linear(x, 1, next->qkv, qkv, Then::nothing, 0, queryPanels);
    }
  }
  tTeam = was;
  std::vector<float> out(x, x + hs);
  bufferPool().give(std::move(buffers));
  normalize(out);
  return out;
}

}  // namespace tessary::memory
