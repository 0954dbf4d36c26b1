// Planning and running a call on several threads. Every thread walks a contiguous run of
// blocks with a workspace of its own; the sums are combined in a fixed order (thread 0 first,
// then 1, 2, ...), and the split of the blocks and of jj depends only on the sizes and the
// thread count, so repeated calls give bit-identical results.
#include "engine/parallel.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "description/checked.h"
#include "engine/blas.h"
#include "engine/workspace.h"

namespace netjac {
namespace {

constexpr int64_t kMostThreads = 256;
constexpr int64_t kLargestHostRows = 0xFFFFFFFFll;  // a host matrix has 32-bit dimensions

int64_t hardwareThreads() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int64_t>(n);
}

// Up to whole 64-byte lines, so that neighbouring threads' regions share none.
int64_t roundToLine(int64_t doubles) { return (doubles + 7) / 8 * 8; }

// Bytes of scratch kept between calls, over all the buffers kept.
constexpr int64_t kKeptScratchBytes = int64_t{1} << 30;

int64_t blockCount(int64_t numSamples, int64_t blockSize) {
  return numSamples <= 0 ? 0 : (numSamples - 1) / blockSize + 1;
}

// Doubles the call allocates for a regime, threads and block size; -1 on overflow. With a
// budget the first thread's workspace is allocated too, else it is the caller's.
int64_t footprint(const Description& d,
                  JjRegime regime,
                  int64_t threads,
                  int64_t blockSize,
                  int64_t numMasks,
                  bool budget) {
  const int64_t w = minimumWorkspaceSize(d, blockSize);
  if (w < 0) return -1;
  const Checked n = networkWord(d, kNumParams);
  const Checked workspaces = Checked(budget ? threads : threads - 1) * w;
  Checked total = workspaces;
  // A shared-regime thread builds its Jacobian block in the shared matrix instead of its
  // workspace; the jj copies make the difference.
  if (regime == JjRegime::Private)
    total = total + Checked(threads - 1) * (n * n + n + Checked(2) * numMasks);
  else if (regime == JjRegime::Shared)  // the first thread's own block region lies unused
    total = total + n * blockSize + Checked(threads - 1) * (n + Checked(2) * numMasks);
  return total.ok() ? total.value : -1;
}

bool fits(const Description& d,
          JjRegime regime,
          int64_t threads,
          int64_t blockSize,
          int64_t numMasks,
          int64_t budgetDoubles) {
  const int64_t f = footprint(d, regime, threads, blockSize, numMasks, true);
  const int64_t w = minimumWorkspaceSize(d, blockSize);
  return f >= 0 && f <= budgetDoubles && w <= kLargestHostRows;
}

// The largest block size in 1 .. cap that fits, or 0 when none does (footprints grow with B).
int64_t largestFittingBlock(const Description& d,
                            JjRegime regime,
                            int64_t threads,
                            int64_t cap,
                            int64_t numMasks,
                            int64_t budgetDoubles) {
  if (!fits(d, regime, threads, 1, numMasks, budgetDoubles)) return 0;
  int64_t lo = 1, hi = cap;
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo + 1) / 2;
    if (fits(d, regime, threads, mid, numMasks, budgetDoubles))
      lo = mid;
    else
      hi = mid - 1;
  }
  return lo;
}

EvalPlan finish(const Description& d,
                JjRegime regime,
                int64_t threads,
                int64_t blockSize,
                int64_t numMasks,
                bool budget) {
  EvalPlan p;
  p.regime = regime;
  p.threads = threads;
  p.blockSize = blockSize;
  p.workspaceDoubles = minimumWorkspaceSize(d, blockSize);
  const int64_t f = footprint(d, regime, threads, blockSize, numMasks, budget);
  p.ok = p.workspaceDoubles >= 0 && f >= 0 && f <= INT64_MAX / 8;
  p.bytes = p.ok ? f * 8 : -1;
  return p;
}

// Columns [stripStart(t), stripStart(t + 1)) of jj belong to thread t. For one triangle the
// work of a column grows with its index, so the boundaries follow the square root.
int64_t stripStart(int64_t n, int64_t threads, int64_t t, bool upper) {
  if (t <= 0) return 0;
  if (t >= threads) return n;
  if (!upper) return n * t / threads;
  const double f = std::sqrt(static_cast<double>(t) / static_cast<double>(threads));
  return std::clamp<int64_t>(std::llround(static_cast<double>(n) * f), 0, n);
}

// Copies the upper triangle into the lower one, in 64 x 64 tiles; thread t takes every
// threads-th column tile.
void mirrorUpper(double* jj, int64_t n, int64_t t, int64_t threads) {
  constexpr int64_t kTile = 64;
  for (int64_t b0 = t * kTile; b0 < n; b0 += threads * kTile) {
    const int64_t b1 = std::min(b0 + kTile, n);
    for (int64_t a0 = b0; a0 < n; a0 += kTile) {
      const int64_t a1 = std::min(a0 + kTile, n);
      for (int64_t b = b0; b < b1; ++b)
        for (int64_t a = std::max(a0, b + 1); a < a1; ++a) jj[a + b * n] = jj[b + a * n];
    }
  }
}

// The threads and the scratch memory of threaded calls, kept from one call to the next: a
// call starting threads and page-faulting fresh workspaces pays about 0.1 ms per thread, as
// much as the whole work of a small call. Workers are started on first use and joined when
// the module's statics are destroyed (process exit, or the unloading of the shared object that
// holds this code), so no worker outlives its code. Concurrent calls take distinct workers
// and distinct buffers.
class Pool {
 public:
  using Job = void (*)(void* state, int64_t index);

  // A child of fork has none of the workers, and the pool's lock may have been held by a
  // thread that the child does not have: the lock is taken across the fork, and the child
  // forgets the workers (their threads are gone; their records are left unreleased, since
  // joining or destroying them there is undefined) and starts new ones when it needs them.
  Pool() { pthread_atfork(beforeFork, afterForkInParent, afterForkInChild); }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() {
    std::vector<std::unique_ptr<Worker>> all;
    {
      const std::lock_guard<std::mutex> hold(lock_);
      all.swap(all_);
      idle_.clear();
    }
    for (auto& w : all) {
      {
        const std::lock_guard<std::mutex> hold(w->lock);
        w->stop = true;
      }
      w->wake.notify_one();
    }
    for (auto& w : all) w->thread.join();
  }

  // Runs job(state, i) for i in 1 .. count on workers of their own; false (nothing started)
  // when not enough threads could be had.
  bool start(int64_t count, Job job, void* state) {
    std::vector<Worker*> taken;
    try {
      taken.reserve(static_cast<size_t>(count));
      const std::lock_guard<std::mutex> hold(lock_);
      while (static_cast<int64_t>(taken.size()) < count && !idle_.empty()) {
        taken.push_back(idle_.back());
        idle_.pop_back();
      }
      while (static_cast<int64_t>(taken.size()) < count) {
        auto w = std::make_unique<Worker>();
        Worker* raw = w.get();
        idle_.reserve(all_.size() + 1);  // a worker returning to idle_ never reallocates
        all_.push_back(nullptr);
        try {
          raw->thread = std::thread([this, raw] { loop(*raw); });
        } catch (...) {
          all_.pop_back();
          throw;
        }
        all_.back() = std::move(w);
        taken.push_back(raw);
      }
    } catch (...) {
      const std::lock_guard<std::mutex> hold(lock_);
      for (Worker* w : taken) idle_.push_back(w);  // reserved above: no reallocation throws
      return false;
    }
    for (size_t i = 0; i < taken.size(); ++i) {
      Worker* w = taken[i];
      {
        const std::lock_guard<std::mutex> hold(w->lock);
        w->job = job, w->state = state, w->index = static_cast<int64_t>(i) + 1;
      }
      w->wake.notify_one();
    }
    return true;
  }

  // A buffer of at least `doubles` from those kept, or a new one; null when out of memory.
  std::unique_ptr<double[]> take(int64_t doubles, int64_t& capacity) {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      size_t best = spare_.size();
      for (size_t i = 0; i < spare_.size(); ++i)
        if (spare_[i].capacity >= doubles &&
            (best == spare_.size() || spare_[i].capacity < spare_[best].capacity))
          best = i;
      if (best != spare_.size()) {
        capacity = spare_[best].capacity;
        keptDoubles_ -= capacity;
        std::unique_ptr<double[]> data = std::move(spare_[best].data);
        spare_.erase(spare_.begin() + static_cast<std::ptrdiff_t>(best));
        return data;
      }
    }
    capacity = std::max<int64_t>(doubles, 1);
    return std::unique_ptr<double[]>(new (std::nothrow) double[static_cast<size_t>(capacity)]);
  }

  // Keeps a buffer for later calls while the kept ones stay within kKeptScratchBytes.
  void give(std::unique_ptr<double[]> data, int64_t capacity) {
    if (!data) return;
    const std::lock_guard<std::mutex> hold(lock_);
    if ((keptDoubles_ + capacity) * 8 > kKeptScratchBytes) return;
    try {
      spare_.push_back(Spare{std::move(data), capacity});
      keptDoubles_ += capacity;
    } catch (...) {
    }
  }

 private:
  struct Worker {
    std::thread thread;
    std::mutex lock;
    std::condition_variable wake;
    Job job = nullptr;
    void* state = nullptr;
    int64_t index = 0;
    bool stop = false;
  };
  struct Spare {
    std::unique_ptr<double[]> data;
    int64_t capacity;
  };

  static void beforeFork();
  static void afterForkInParent();
  static void afterForkInChild();

  void loop(Worker& w) {
    for (;;) {
      Job job;
      void* state;
      int64_t index;
      {
        std::unique_lock<std::mutex> hold(w.lock);
        w.wake.wait(hold, [&] { return w.stop || w.job != nullptr; });
        if (w.job == nullptr) return;
        job = w.job, state = w.state, index = w.index;
        w.job = nullptr;
      }
      // Idle again before the job ends: the job's last act releases its caller, which may
      // start the next call at once.
      {
        const std::lock_guard<std::mutex> hold(lock_);
        idle_.push_back(&w);
      }
      job(state, index);
    }
  }

  std::mutex lock_;
  std::vector<std::unique_ptr<Worker>> all_;
  std::vector<Worker*> idle_;
  std::vector<Spare> spare_;
  int64_t keptDoubles_ = 0;
};

Pool& pool() {
  static Pool p;
  return p;
}

void Pool::beforeFork() { pool().lock_.lock(); }
void Pool::afterForkInParent() { pool().lock_.unlock(); }
void Pool::afterForkInChild() {
  Pool& p = pool();
  for (auto& w : p.all_) static_cast<void>(w.release());
  p.all_.clear();
  p.idle_.clear();
  p.lock_.unlock();
}

// One call in flight: what every thread reads, and the flags they raise.
struct Run {
  const EvalContext* base = nullptr;
  EvalPlan plan;
  bool symmetric = false;
  bool sumsOnly = false;  // perfs and counts only: no jj, no je, no rounds
  int64_t n = 0;
  int64_t numMasks = 0;
  int64_t numBlocks = 0;
  double* firstWorkspace = nullptr;
  double* workspaces = nullptr;  // threads 1 .. T-1
  int64_t workspaceStride = 0;
  double* accumulators = nullptr;  // threads 1 .. T-1
  int64_t accumulatorStride = 0;
  double* sharedJ = nullptr;     // Shared: n x (T * B), thread t from column t * B
  std::vector<int64_t> columns;  // Shared: columns each thread contributes to the round
  std::barrier<>* barrier = nullptr;
  std::atomic<int64_t> finished{0};
  std::atomic<bool> scratchFailed{false};
  std::mutex doneLock;
  std::condition_variable done;
  int64_t pending = 0;  // workers still inside the run, under doneLock
};

struct Accumulators {
  double* je;
  double* jj;
  double* perfs;
  double* counts;
};

Accumulators accumulatorsOf(const Run& run, int64_t t) {
  const EvalContext& b = *run.base;
  if (t == 0) return {b.je, b.jj, b.perfs, b.counts};
  double* a = run.accumulators + (t - 1) * run.accumulatorStride;
  const int64_t n = run.n, k = run.numMasks;
  if (run.sumsOnly) return {nullptr, nullptr, a, a + k};
  if (run.plan.regime == JjRegime::Private) return {a + n * n, a, a + n * n + n, a + n * n + n + k};
  return {a, nullptr, a + n, a + n + k};
}

// Thread t's share of one round: every contribution folded into its columns of jj, runs of
// full blocks side by side as one product.
void foldRound(const Run& run, int64_t t) {
  const int64_t n = run.n, threads = run.plan.threads, b = run.plan.blockSize;
  const bool upper = run.symmetric;
  const int64_t c0 = stripStart(n, threads, t, upper);
  const int64_t c1 = stripStart(n, threads, t + 1, upper);
  if (c1 <= c0) return;
  double* jj = run.base->jj;
  for (int64_t u = 0; u < threads;) {
    if (run.columns[u] <= 0) {
      ++u;
      continue;
    }
    const double* J = run.sharedJ + u * n * b;
    int64_t k = run.columns[u];
    int64_t next = u + 1;
    while (run.columns[next - 1] == b && next < threads && run.columns[next] > 0) {
      k += run.columns[next];
      ++next;
    }
    if (!upper) {
      dgemm('N', 'T', n, c1 - c0, k, 1.0, J, n, J + c0, n, 1.0, jj + c0 * n, n);
    } else {
      if (c0 > 0) dgemm('N', 'T', c0, c1 - c0, k, 1.0, J, n, J + c0, n, 1.0, jj + c0 * n, n);
      dsyrk('U', 'N', c1 - c0, k, 1.0, J + c0, n, 1.0, jj + c0 + c0 * n, n);
    }
    u = next;
  }
}

// A round: the contributions are in place; fold them, then let the blocks be rebuilt. Returns
// false, without folding, once every thread has finished its blocks.
bool round(Run& run, int64_t t) {
  run.barrier->arrive_and_wait();
  if (run.finished.load(std::memory_order_acquire) == run.plan.threads) return false;
  foldRound(run, t);
  run.barrier->arrive_and_wait();
  return true;
}

struct SinkState {
  Run* run;
  int64_t t;
};

bool foldShared(void* state, const double*, int64_t I) {
  auto* s = static_cast<SinkState*>(state);
  s->run->columns[s->t] = I;
  round(*s->run, s->t);
  return true;
}

// Adds the private sums of threads 1 .. T-1 into thread 0's, thread by thread: thread t takes
// its strip of jj, thread 0 also je, perfs and counts.
void reduce(const Run& run, int64_t t) {
  const int64_t n = run.n, threads = run.plan.threads;
  const Accumulators out = accumulatorsOf(run, 0);
  if (run.plan.regime == JjRegime::Private && !run.sumsOnly) {
    const int64_t c0 = stripStart(n, threads, t, run.symmetric);
    const int64_t c1 = stripStart(n, threads, t + 1, run.symmetric);
    for (int64_t u = 1; u < threads; ++u) {
      const double* from = accumulatorsOf(run, u).jj;
      for (int64_t c = c0; c < c1; ++c) {
        const int64_t rows = run.symmetric ? c + 1 : n;
        for (int64_t r = 0; r < rows; ++r) out.jj[r + c * n] += from[r + c * n];
      }
    }
  }
  if (t != 0) return;
  for (int64_t u = 1; u < threads; ++u) {
    const Accumulators from = accumulatorsOf(run, u);
    if (!run.sumsOnly)
      for (int64_t i = 0; i < n; ++i) out.je[i] += from.je[i];
    for (int64_t g = 0; g < run.numMasks; ++g) {
      out.perfs[g] += from.perfs[g];
      out.counts[g] += from.counts[g];
    }
  }
}

void work(Run& run, int64_t t) {
  const EvalPlan& plan = run.plan;
  const int64_t n = run.n, b = plan.blockSize, threads = plan.threads;
  EvalContext ctx = *run.base;
  if (t != 0) {
    const WorkspacePlan layout = planWorkspace(ctx.d, b);
    ctx.ws = layoutWorkspace(run.workspaces + (t - 1) * run.workspaceStride, layout);
    const Accumulators a = accumulatorsOf(run, t);
    const int64_t count = run.accumulatorStride;
    std::fill(run.accumulators + (t - 1) * count, run.accumulators + t * count, 0.0);
    ctx.je = a.je, ctx.jj = a.jj, ctx.perfs = a.perfs, ctx.counts = a.counts;
  }
  const int64_t seedCount = networkWord(ctx.d, kMaxOutputRows) * b;
  std::fill(ctx.ws.seedBuf, ctx.ws.seedBuf + seedCount, 0.0);
  // The output jj in column slices, by every thread before any accumulates.
  if (!run.sumsOnly)
    std::fill(
        run.base->jj + n * (n * t / threads), run.base->jj + n * (n * (t + 1) / threads), 0.0);
  ctx.symmetricJj = run.symmetric;
  SinkState state{&run, t};
  const JacobianSink sink{foldShared, &state};
  const bool shared = plan.regime == JjRegime::Shared && !run.sumsOnly;
  if (shared) {
    ctx.ws.jacobianBlock = run.sharedJ + t * n * b;
    ctx.jjSink = &sink;
  }

  run.barrier->arrive_and_wait();

  const int64_t first = std::min(run.numBlocks * t / threads * b, ctx.numSamples);
  const int64_t end = std::min(run.numBlocks * (t + 1) / threads * b, ctx.numSamples);
  if (!runBlocks(ctx, first, end)) run.scratchFailed.store(true, std::memory_order_relaxed);
  if (shared) {
    run.columns[t] = 0;
    run.finished.fetch_add(1, std::memory_order_acq_rel);
    while (round(run, t)) {
    }
  }

  run.barrier->arrive_and_wait();
  if (run.scratchFailed.load(std::memory_order_relaxed)) return;
  reduce(run, t);
  if (!run.symmetric || run.sumsOnly) return;
  run.barrier->arrive_and_wait();
  mirrorUpper(run.base->jj, n, t, threads);
}

}  // namespace

EvalPlan planEvaluation(const Description& d,
                        int64_t numSamples,
                        int64_t numMasks,
                        int64_t callerBlockSize,
                        const EvalOptions& options) {
  const int64_t threads = std::clamp<int64_t>(
      options.threads <= 0 ? hardwareThreads() : options.threads, 1, kMostThreads);
  const int64_t n = networkWord(d, kNumParams);
  const int64_t k = std::max<int64_t>(numMasks, 0);
  const auto privateCopiesFit = [&](int64_t t) {
    if (options.regime != JjRegime::Single) return options.regime == JjRegime::Private;
    const Checked bytes = Checked(t - 1) * n * n * 8;
    return n < kSharedFromParams && bytes.ok() && bytes.value <= kPrivateCopiesCap;
  };

  if (options.memoryBudget <= 0) {
    const int64_t b = std::max<int64_t>(callerBlockSize, 1);
    const int64_t t = std::clamp<int64_t>(blockCount(numSamples, b), 1, threads);
    const JjRegime regime = t == 1                ? JjRegime::Single
                            : privateCopiesFit(t) ? JjRegime::Private
                                                  : JjRegime::Shared;
    return finish(d, regime, t, b, k, false);
  }

  const int64_t budget = options.memoryBudget / 8;
  // The same number of blocks for every thread: m blocks each, of ceil(Q / (T m)) samples.
  const int64_t perThread = numSamples <= 0 ? 1 : (numSamples - 1) / threads + 1;
  const int64_t blocksPerThread = (perThread - 1) / kLargestBudgetBlock + 1;
  const int64_t cap = numSamples <= 0 ? 1 : (numSamples - 1) / (threads * blocksPerThread) + 1;
  const int64_t t = std::clamp<int64_t>(blockCount(numSamples, cap), 1, threads);
  EvalPlan failed;
  failed.threads = t;
  if (t == 1) {
    const int64_t b = largestFittingBlock(d, JjRegime::Single, 1, cap, k, budget);
    return b == 0 ? failed : finish(d, JjRegime::Single, 1, b, k, true);
  }
  if (privateCopiesFit(t)) {
    // Private copies are worth their memory only while the blocks stay reasonably large.
    const int64_t b = largestFittingBlock(d, JjRegime::Private, t, cap, k, budget);
    const bool insisted = options.regime == JjRegime::Private;
    if (b >= (insisted ? 1 : std::min<int64_t>(64, cap)))
      return finish(d, JjRegime::Private, t, b, k, true);
    if (insisted) return failed;
  }
  const int64_t b = largestFittingBlock(d, JjRegime::Shared, t, cap, k, budget);
  return b == 0 ? failed : finish(d, JjRegime::Shared, t, b, k, true);
}

ParallelResult runEvaluation(const EvalContext& base,
                             double* firstWorkspace,
                             const EvalPlan& plan,
                             bool symmetric) {
  const int64_t n = networkWord(base.d, kNumParams);
  if (plan.threads <= 1) {
    EvalContext ctx = base;
    if (!ctx.sumsOnly) std::fill(ctx.jj, ctx.jj + n * n, 0.0);
    const int64_t seedCount = networkWord(ctx.d, kMaxOutputRows) * ctx.blockSize;
    std::fill(ctx.ws.seedBuf, ctx.ws.seedBuf + seedCount, 0.0);
    ctx.symmetricJj = symmetric;
    if (!runBlocks(ctx, 0, ctx.numSamples)) return ParallelResult::ScratchOutOfMemory;
    if (symmetric && !ctx.sumsOnly) mirrorUpper(ctx.jj, n, 0, 1);
    return ParallelResult::Ok;
  }

  Run run;
  run.base = &base;
  run.plan = plan;
  run.symmetric = symmetric;
  run.sumsOnly = base.sumsOnly;
  run.n = n;
  run.numMasks = base.numMasks;
  run.numBlocks = blockCount(base.numSamples, plan.blockSize);
  run.firstWorkspace = firstWorkspace;
  const int64_t others = plan.threads - 1;
  const bool shared = plan.regime == JjRegime::Shared && !run.sumsOnly;
  // A shared-regime workspace stops where its Jacobian block would begin, and so does one
  // that forms no Jacobian. Every thread's regions start on a cache line of their own.
  const WorkspacePlan layout = planWorkspace(base.d, plan.blockSize);
  run.workspaceStride = roundToLine(shared || run.sumsOnly ? layout.start[16] : layout.minimumSize);
  run.accumulatorStride =
      roundToLine(run.sumsOnly ? 2 * run.numMasks : (shared ? 0 : n * n) + n + 2 * run.numMasks);
  const int64_t sharedCount = shared ? n * plan.threads * plan.blockSize : 0;
  const int64_t scratchCount = others * (run.workspaceStride + run.accumulatorStride) + sharedCount;
  Pool& threads = pool();
  int64_t capacity = 0;
  std::unique_ptr<double[]> scratch = threads.take(scratchCount, capacity);
  if (!scratch) return ParallelResult::AllocationFailed;
  run.workspaces = scratch.get();
  run.accumulators = run.workspaces + others * run.workspaceStride;
  run.sharedJ = shared ? run.accumulators + others * run.accumulatorStride : nullptr;
  try {
    run.columns.assign(static_cast<size_t>(plan.threads), 0);
  } catch (...) {
    threads.give(std::move(scratch), capacity);
    return ParallelResult::AllocationFailed;
  }

  std::barrier<> barrier(plan.threads);
  run.barrier = &barrier;
  run.pending = others;
  const auto job = [](void* state, int64_t t) {
    Run& r = *static_cast<Run*>(state);
    work(r, t);
    // The last access to the run: once pending is 0 the caller may return.
    const std::lock_guard<std::mutex> hold(r.doneLock);
    if (--r.pending == 0) r.done.notify_one();
  };
  if (!threads.start(others, job, &run)) {
    threads.give(std::move(scratch), capacity);
    return ParallelResult::ThreadsFailed;
  }
  work(run, 0);
  {
    std::unique_lock<std::mutex> hold(run.doneLock);
    run.done.wait(hold, [&] { return run.pending == 0; });
  }
  threads.give(std::move(scratch), capacity);
  if (run.scratchFailed.load()) return ParallelResult::ScratchOutOfMemory;
  return ParallelResult::Ok;
}

}  // namespace netjac
