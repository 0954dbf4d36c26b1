// Running a call on several threads. Every thread walks a contiguous run of
// blocks with a workspace of its own; the sums are combined in a fixed order (thread 0 first,
// then 1, 2, ...), and the split of the blocks and of jj depends only on the sizes and the
// thread count, so repeated calls give bit-identical results.
#include "engine/parallel.h"

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cmath>
#include <vector>

#include "engine/pool.h"
#include "engine/workspace.h"
#include "numeric/blas.h"
#include "numeric/checked.h"

namespace netjac {
namespace {

// Up to whole 64-byte lines, so that neighbouring threads' regions share none.
int64_t roundToLine(int64_t doubles) { return (doubles + 7) / 8 * 8; }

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

// One call in flight: what every thread reads, and the flags they raise.
struct Run {
  const EvalContext* base = nullptr;
  EvalPlan plan;
  bool symmetric = false;
  bool sumsOnly = false;  // perfs and counts only: no jj, no je, no rounds
  bool ring = false;      // the ring layout: blocks fixed by the data
  int64_t n = 0;
  int64_t numMasks = 0;
  int64_t numBlocks = 0;
  double* workspaces = nullptr;  // threads 1 .. T-1
  int64_t workspaceStride = 0;
  double* accumulators = nullptr;  // threads 1 .. T-1
  int64_t accumulatorStride = 0;
  double* sharedJ = nullptr;     // Shared: n x (T * B), thread t from column t * B
  std::vector<int64_t> columns;  // Shared: columns each thread contributes to the round
  std::barrier<>* barrier = nullptr;
  std::atomic<int64_t> finished{0};
  std::atomic<bool> scratchFailed{false};
  std::atomic<bool> interrupted{false};
};

// floor(count * t / threads) without forming count * t.
int64_t shareStart(int64_t count, int64_t t, int64_t threads) {
  return count / threads * t + count % threads * t / threads;
}

// The first sample of thread t's share. In the normal layout the samples themselves are split
// evenly (each share walked in blocks of at most B from its own start); in the ring layout the
// blocks stay where the data puts them, and the threads split the blocks.
int64_t firstSampleOf(const Run& run, int64_t t) {
  const int64_t q = run.base->numSamples, threads = run.plan.threads;
  if (!run.ring) return shareStart(q, t, threads);
  const int64_t nb = run.numBlocks, block = shareStart(nb, t, threads);
  return block >= nb ? q : block * run.plan.blockSize;
}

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

  switch (runBlocks(ctx, firstSampleOf(run, t), firstSampleOf(run, t + 1))) {
    case BlockLoopEnd::Done:
      break;
    case BlockLoopEnd::OutOfMemory:
      run.scratchFailed.store(true, std::memory_order_relaxed);
      break;
    case BlockLoopEnd::Interrupted:
      run.interrupted.store(true, std::memory_order_relaxed);
      break;
  }
  if (shared) {
    run.columns[t] = 0;
    run.finished.fetch_add(1, std::memory_order_acq_rel);
    while (round(run, t)) {
    }
  }

  run.barrier->arrive_and_wait();
  if (run.scratchFailed.load(std::memory_order_relaxed) ||
      run.interrupted.load(std::memory_order_relaxed))
    return;
  reduce(run, t);
  if (!run.symmetric || run.sumsOnly) return;
  run.barrier->arrive_and_wait();
  mirrorUpper(run.base->jj, n, t, threads);
}

}  // namespace

ParallelResult runEvaluation(const EvalContext& base, const EvalPlan& plan, bool symmetric) {
  const int64_t n = networkWord(base.d, kNumParams);
  if (plan.threads <= 1) {
    EvalContext ctx = base;
    if (!ctx.sumsOnly) std::fill(ctx.jj, ctx.jj + n * n, 0.0);
    ctx.symmetricJj = symmetric;
    const BlockLoopEnd end = runBlocks(ctx, 0, ctx.numSamples);
    if (end != BlockLoopEnd::Done)
      return end == BlockLoopEnd::Interrupted ? ParallelResult::Interrupted
                                              : ParallelResult::ScratchOutOfMemory;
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
  run.ring = controlWord(base.d, kInputRing) != 0;
  const int64_t others = plan.threads - 1;
  const bool shared = plan.regime == JjRegime::Shared && !run.sumsOnly;
  // A shared-regime workspace stops where its Jacobian block would begin, and so does one
  // that forms no Jacobian. Every thread's regions start on a cache line of their own.
  const WorkspacePlan layout = planWorkspace(base.d, plan.blockSize);
  run.workspaceStride =
      roundToLine(shared || run.sumsOnly ? layout.start[kJacobianBlock] : layout.minimumSize);
  run.accumulatorStride =
      roundToLine(run.sumsOnly ? 2 * run.numMasks : (shared ? 0 : n * n) + n + 2 * run.numMasks);
  const int64_t sharedCount = shared ? n * plan.threads * plan.blockSize : 0;
  const int64_t scratchCount = others * (run.workspaceStride + run.accumulatorStride) + sharedCount;
  Scratch scratch(scratchCount);
  if (scratch.get() == nullptr) return ParallelResult::AllocationFailed;
  run.workspaces = scratch.get();
  run.accumulators = run.workspaces + others * run.workspaceStride;
  run.sharedJ = shared ? run.accumulators + others * run.accumulatorStride : nullptr;
  try {
    run.columns.assign(static_cast<size_t>(plan.threads), 0);
  } catch (...) {
    return ParallelResult::AllocationFailed;
  }

  std::barrier<> barrier(plan.threads);
  run.barrier = &barrier;
  const auto body = [](void* state, int64_t t) { work(*static_cast<Run*>(state), t); };
  if (!runOnThreads(plan.threads, body, &run)) return ParallelResult::ThreadsFailed;
  if (run.scratchFailed.load()) return ParallelResult::ScratchOutOfMemory;
  if (run.interrupted.load()) return ParallelResult::Interrupted;
  return ParallelResult::Ok;
}

}  // namespace netjac
