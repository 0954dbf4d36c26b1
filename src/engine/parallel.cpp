// Running a planned call on one thread or several, with results that do not depend on the
// number of threads. The blocks (of the plan's size, at fixed places) form chunks of
// plan.chunkBlocks consecutive blocks; the sums of every chunk but the first are formed from
// zero on their own and added to the outputs in chunk order, element by element, so that the
// outputs are the same fold of the same chunk sums whichever thread formed each.
// - Private: thread t takes chunks t, t + T, t + 2T, ...; the sums of each round of T chunks
//   are added to the outputs by all threads, each a column strip of jj, in chunk order, while
//   the next round is formed.
// - Shared (strips): thread 0 walks the blocks in order and forms each Jacobian block; every
//   thread then folds it into its own strips of jj of stripWidth columns, one product per
//   strip, so every element of jj receives the same products in the same order on any number
//   of threads. je, perfs and counts are chunk sums as above, formed by thread 0.
// Sums-only calls take the Private way for perfs and counts in both regimes.
#include "engine/parallel.h"

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cmath>
#include <optional>
#include <vector>

#include "engine/pool.h"
#include "engine/workspace.h"
#include "numeric/blas.h"
#include "numeric/checked.h"

namespace netjac {
namespace {

// Up to whole 64-byte lines, so that neighbouring threads' regions share none.
int64_t roundToLine(int64_t doubles) { return (doubles + 7) / 8 * 8; }

// Items [stripStart(t), stripStart(t + 1)) of n belong to thread t. For one triangle the
// work of a column grows with its index, so the boundaries follow the square root.
int64_t stripStart(int64_t n, int64_t threads, int64_t t, bool upper) {
  if (t <= 0) return 0;
  if (t >= threads) return n;
  if (!upper) return n / threads * t + n % threads * t / threads;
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

struct Sums {
  double* je;
  double* jj;
  double* perfs;
  double* counts;
};

// One call in flight: what every thread reads, and the flags they raise.
struct Run {
  const EvalContext* base = nullptr;
  const BlasBuffers* blas = nullptr;  // threads 1 .. T-1
  EvalPlan plan;
  bool symmetric = false;
  bool sumsOnly = false;  // perfs and counts only: no jj, no je
  bool strips = false;    // Shared: thread 0 walks, all fold strips
  int64_t n = 0;
  int64_t numMasks = 0;
  int64_t numBlocks = 0;
  int64_t numChunks = 0;
  double* workspaces = nullptr;  // threads 1 .. T-1
  int64_t workspaceStride = 0;
  double* sums = nullptr;  // the chunk sums of each thread slot
  int64_t sumsStride = 0;
  std::barrier<>* barrier = nullptr;
  // Shared: the Jacobian block to fold (published by thread 0 before a barrier), and the end.
  const double* J = nullptr;
  int64_t columns = 0;
  bool walked = false;
  std::vector<int64_t> stripOwner;  // Shared: the thread that folds each strip
  std::atomic<bool> scratchFailed{false};
  std::atomic<bool> interrupted{false};
  // Private: chunks formed in the rounds of each parity (a thread runs at most one round ahead
  // of the slowest, so the counts of rounds r and r + 1 never mix), and strips added.
  std::atomic<int64_t> formed[2] = {0, 0};
  std::atomic<int64_t> added{0};
};

// The first sample of block i (the samples' end from numBlocks on).
int64_t blockStart(const Run& run, int64_t i) {
  return i >= run.numBlocks ? run.base->numSamples : i * run.plan.blockSize;
}
int64_t chunkStart(const Run& run, int64_t c) {
  return c >= run.numChunks ? run.base->numSamples : blockStart(run, c * run.plan.chunkBlocks);
}

Sums outputsOf(const Run& run) {
  const EvalContext& b = *run.base;
  return {b.je, b.jj, b.perfs, b.counts};
}

// The chunk sums of slot u: jj (Private full calls), je, perfs, counts.
Sums slotOf(const Run& run, int64_t u) {
  double* a = run.sums + u * run.sumsStride;
  const int64_t n = run.n, k = run.numMasks;
  if (run.sumsOnly) return {nullptr, nullptr, a, a + k};
  if (run.strips) return {a, nullptr, a + n, a + n + k};
  return {a + n * n, a, a + n * n + n, a + n * n + n + k};
}

// Clears the part of a slot that a chunk accumulates into (one triangle of jj when symmetric).
void clearSlot(const Run& run, const Sums& s) {
  const int64_t n = run.n;
  if (s.jj != nullptr) {
    if (run.symmetric)
      for (int64_t c = 0; c < n; ++c) std::fill(s.jj + c * n, s.jj + c * n + c + 1, 0.0);
    else
      std::fill(s.jj, s.jj + n * n, 0.0);
  }
  if (s.je != nullptr) std::fill(s.je, s.je + n, 0.0);
  std::fill(s.perfs, s.perfs + run.numMasks, 0.0);
  std::fill(s.counts, s.counts + run.numMasks, 0.0);
}

// out.jj's columns [c0, c1) += from.jj's (the upper triangle when symmetric).
void addColumns(const Run& run, const Sums& out, const Sums& from, int64_t c0, int64_t c1) {
  const int64_t n = run.n;
  for (int64_t c = c0; c < c1; ++c) {
    const int64_t rows = run.symmetric ? c + 1 : n;
    double* to = out.jj + c * n;
    const double* add = from.jj + c * n;
    for (int64_t r = 0; r < rows; ++r) to[r] += add[r];
  }
}

void addVectors(const Run& run, const Sums& out, const Sums& from) {
  if (from.je != nullptr)
    for (int64_t i = 0; i < run.n; ++i) out.je[i] += from.je[i];
  for (int64_t g = 0; g < run.numMasks; ++g) {
    out.perfs[g] += from.perfs[g];
    out.counts[g] += from.counts[g];
  }
}

// Runs the blocks of [first, end) into sums s; false once the call must stop.
bool walk(Run& run, EvalContext& ctx, const Sums& s, int64_t first, int64_t end) {
  ctx.je = s.je, ctx.jj = s.jj, ctx.perfs = s.perfs, ctx.counts = s.counts;
  switch (runBlocks(ctx, first, end)) {
    case BlockLoopEnd::Done:
      return true;
    case BlockLoopEnd::OutOfMemory:
      run.scratchFailed.store(true, std::memory_order_relaxed);
      return false;
    case BlockLoopEnd::Interrupted:
      run.interrupted.store(true, std::memory_order_relaxed);
      return false;
  }
  return false;
}

bool failed(const Run& run) {
  return run.scratchFailed.load(std::memory_order_relaxed) ||
         run.interrupted.load(std::memory_order_relaxed);
}

// Waits until `count` reaches `target`.
void awaitCount(const std::atomic<int64_t>& count, int64_t target) {
  for (int64_t v = count.load(std::memory_order_acquire); v < target;
       v = count.load(std::memory_order_acquire))
    count.wait(v, std::memory_order_acquire);
}

void raise(std::atomic<int64_t>& count) {
  count.fetch_add(1, std::memory_order_acq_rel);
  count.notify_all();
}

// Private: rounds of T chunks, chunk r * T + t on thread t; chunk 0 straight into the
// outputs, every other into the thread's slot of the round's set (two sets, by the round's
// parity). Round r's sums are added, each thread its column strip of jj in chunk order, once
// every thread has formed its chunk of round r, while round r + 1 is formed: a thread runs up
// to a round ahead of the slowest instead of meeting it after every chunk. A failure skips
// the work but not the counting, so that no thread waits for work that never comes.
void workChunks(Run& run, EvalContext& ctx, int64_t t) {
  const int64_t threads = run.plan.threads;
  const Sums out = outputsOf(run);
  const int64_t c0 = stripStart(run.n, threads, t, run.symmetric);
  const int64_t c1 = stripStart(run.n, threads, t + 1, run.symmetric);
  const int64_t rounds = blockCount(run.numChunks, threads);
  const auto addRound = [&](int64_t r) {
    awaitCount(run.formed[r % 2], (r / 2 + 1) * threads);
    const int64_t first = r * threads, last = std::min(first + threads, run.numChunks);
    for (int64_t u = std::max<int64_t>(first, 1); u < last && !failed(run); ++u) {
      const Sums from = slotOf(run, (r % 2) * threads + u - first);
      if (from.jj != nullptr) addColumns(run, out, from, c0, c1);
      if (t == 0) addVectors(run, out, from);
    }
    raise(run.added);
  };
  for (int64_t r = 0; r < rounds; ++r) {
    // The set of round r - 2 is free once every thread has added it.
    if (r >= 2) awaitCount(run.added, (r - 1) * threads);
    const int64_t c = r * threads + t;
    if (c < run.numChunks && !failed(run)) {
      const Sums s = c == 0 ? out : slotOf(run, (r % 2) * threads + t);
      if (c != 0) clearSlot(run, s);
      walk(run, ctx, s, chunkStart(run, c), chunkStart(run, c + 1));
    }
    raise(run.formed[r % 2]);
    if (r >= 1) addRound(r - 1);
  }
  if (rounds > 0) addRound(rounds - 1);
  awaitCount(run.added, rounds * threads);
}

// Thread t's strips of jj += J J^T (or the upper triangle): the strips of stripWidth columns
// that ownStrips gave it, one product each.
void foldStrips(const Run& run, int64_t t) {
  const int64_t n = run.n, I = run.columns, width = stripWidth(n);
  const double* J = run.J;
  double* jj = run.base->jj;
  for (int64_t s = 0; s < static_cast<int64_t>(run.stripOwner.size()); ++s) {
    if (run.stripOwner[static_cast<size_t>(s)] != t) continue;
    const int64_t c0 = s * width, c1 = std::min(c0 + width, n);
    if (!run.symmetric) {
      dgemm('N', 'T', n, c1 - c0, I, 1.0, J, n, J + c0, n, 1.0, jj + c0 * n, n);
    } else {
      if (c0 > 0) dgemm('N', 'T', c0, c1 - c0, I, 1.0, J, n, J + c0, n, 1.0, jj + c0 * n, n);
      dsyrk('U', 'N', c1 - c0, I, 1.0, J + c0, n, 1.0, jj + c0 + c0 * n, n);
    }
  }
}

// The strips' threads: the largest strip first, each to the thread with the least work so far
// (one triangle: a strip's work grows with its last column), so that the work is even.
void ownStrips(Run& run) {
  const int64_t n = run.n, width = stripWidth(n), strips = blockCount(n, width);
  const int64_t threads = run.plan.threads;
  run.stripOwner.assign(static_cast<size_t>(strips), 0);
  std::vector<int64_t> order(static_cast<size_t>(strips)), load(static_cast<size_t>(threads), 0);
  const auto work = [&](int64_t s) {
    const int64_t c0 = s * width, c1 = std::min(c0 + width, n);
    return (run.symmetric ? c1 : n) * (c1 - c0);
  };
  for (int64_t s = 0; s < strips; ++s) order[static_cast<size_t>(s)] = s;
  std::stable_sort(
      order.begin(), order.end(), [&](int64_t a, int64_t b) { return work(a) > work(b); });
  for (const int64_t s : order) {
    const auto least = std::min_element(load.begin(), load.end()) - load.begin();
    run.stripOwner[static_cast<size_t>(s)] = least;
    load[static_cast<size_t>(least)] += work(s);
  }
}

bool foldShared(void* state, const double* J, int64_t I) {
  auto& run = *static_cast<Run*>(state);
  run.J = J, run.columns = I;
  run.barrier->arrive_and_wait();
  foldStrips(run, 0);
  run.barrier->arrive_and_wait();
  return true;
}

// Shared: thread 0 walks chunk by chunk, the others fold each Jacobian block it forms.
void workStrips(Run& run, EvalContext& ctx, int64_t t) {
  if (t != 0) {
    while (true) {
      run.barrier->arrive_and_wait();
      if (run.walked) return;
      foldStrips(run, t);
      run.barrier->arrive_and_wait();
    }
  }
  const JacobianSink sink{foldShared, &run};
  ctx.jjSink = &sink;
  const Sums out = outputsOf(run);
  for (int64_t c = 0; c < run.numChunks; ++c) {
    const Sums s = c == 0 ? out : slotOf(run, 0);
    if (c != 0) clearSlot(run, s);
    if (!walk(run, ctx, s, chunkStart(run, c), chunkStart(run, c + 1))) break;
    if (c != 0) addVectors(run, out, s);
  }
  run.walked = true;
  run.barrier->arrive_and_wait();
}

void work(Run& run, int64_t t) {
  const EvalPlan& plan = run.plan;
  const int64_t n = run.n, threads = plan.threads;
  EvalContext ctx = *run.base;
  // The calling thread's products use its own BLAS buffer; the others', the call's.
  const LentBlasBuffer lend(t != 0 ? run.blas->forThread(t) : nullptr);
  if (t != 0) {
    const WorkspacePlan layout = planWorkspace(ctx.d, plan.blockSize);
    ctx.ws = layoutWorkspace(run.workspaces + (t - 1) * run.workspaceStride, layout);
  }
  ctx.symmetricJj = run.symmetric;
  // The output jj in column slices, by every thread before any accumulates.
  if (!run.sumsOnly)
    std::fill(run.base->jj + n * stripStart(n, threads, t, false),
              run.base->jj + n * stripStart(n, threads, t + 1, false),
              0.0);
  run.barrier->arrive_and_wait();
  if (run.strips && !run.sumsOnly)
    workStrips(run, ctx, t);
  else
    workChunks(run, ctx, t);
  if (!run.symmetric || run.sumsOnly) return;
  run.barrier->arrive_and_wait();
  if (!failed(run)) mirrorUpper(run.base->jj, n, t, threads);
}

}  // namespace

ParallelResult runEvaluation(const EvalContext& base,
                             const EvalPlan& plan,
                             bool symmetric,
                             const BlasBuffers& blas) {
  if (blas.others() < plan.threads - 1) return ParallelResult::AllocationFailed;
  Run run;
  run.base = &base;
  run.blas = &blas;
  run.plan = plan;
  run.symmetric = symmetric;
  run.sumsOnly = base.sumsOnly;
  run.strips = plan.strips;
  run.n = networkWord(base.d, kNumParams);
  run.numMasks = base.numMasks;
  run.numBlocks = blockCount(base.numSamples, plan.blockSize);
  run.numChunks = blockCount(run.numBlocks, std::max<int64_t>(plan.chunkBlocks, 1));
  const int64_t n = run.n, k = run.numMasks;
  const int64_t others = plan.threads - 1;
  const bool walker = run.strips && !run.sumsOnly;
  // A workspace that forms no Jacobian block stops where it would begin. Every thread's
  // regions start on a cache line of their own.
  const WorkspacePlan layout = planWorkspace(base.d, plan.blockSize);
  run.workspaceStride =
      walker ? 0 : roundToLine(run.sumsOnly ? layout.start[kJacobianBlock] : layout.minimumSize);
  const int64_t slots = run.numChunks <= 1 ? 0 : walker ? 1 : 2 * plan.threads;
  run.sumsStride = roundToLine(run.sumsOnly ? 2 * k : (run.strips ? 0 : n * n) + n + 2 * k);
  const int64_t scratchCount = (walker ? 0 : others * run.workspaceStride) + slots * run.sumsStride;
  std::optional<Scratch> scratch;
  if (scratchCount > 0) {
    scratch.emplace(scratchCount);
    if (scratch->get() == nullptr) return ParallelResult::AllocationFailed;
    run.workspaces = scratch->get();
    run.sums = run.workspaces + (walker ? 0 : others * run.workspaceStride);
  }

  if (walker) {
    try {
      ownStrips(run);
    } catch (...) {
      return ParallelResult::AllocationFailed;
    }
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
