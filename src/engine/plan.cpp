// Planning a call: the thread count, the way jj is shared and the block size, from the sizes
// and the options alone.
#include "engine/plan.h"

#include <algorithm>

#include "engine/workspace.h"
#include "numeric/checked.h"
#include "numeric/cpus.h"

namespace netjac {
namespace {

constexpr int64_t kMostThreads = 256;

int64_t hardwareThreads() { return usableCpus(); }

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

// What a budgeted call may allocate: all it allocates together, and one workspace (at most
// the host's largest matrix).
struct Budget {
  int64_t doubles;
  int64_t largestWorkspace;
};

bool fits(const Description& d,
          JjRegime regime,
          int64_t threads,
          int64_t blockSize,
          int64_t numMasks,
          const Budget& budget) {
  const int64_t f = footprint(d, regime, threads, blockSize, numMasks, true);
  const int64_t w = minimumWorkspaceSize(d, blockSize);
  return f >= 0 && f <= budget.doubles && w <= budget.largestWorkspace;
}

// The largest block size in 1 .. cap that fits, or 0 when none does.
int64_t largestFittingBlock(const Description& d,
                            JjRegime regime,
                            int64_t threads,
                            int64_t cap,
                            int64_t numMasks,
                            const Budget& budget) {
  return largestBlockSize(cap,
                          [&](int64_t b) { return fits(d, regime, threads, b, numMasks, budget); });
}

// Doubles a sums-only call allocates on the full call's plan: every workspace stops where
// its Jacobian block would begin, and the threads keep only their perfs and counts.
int64_t sumsOnlyFootprint(
    const Description& d, int64_t threads, int64_t blockSize, int64_t numMasks, bool budget) {
  const WorkspacePlan layout = planWorkspace(d, blockSize);
  if (!layout.ok) return -1;
  const Checked total = Checked(budget ? threads : threads - 1) * layout.start[kJacobianBlock] +
                        Checked(threads - 1) * (Checked(2) * numMasks);
  return total.ok() ? total.value : -1;
}

// The plan of the chosen sizes; a sums-only call reports its own (smaller) workspace and bytes.
EvalPlan finish(const Description& d,
                JjRegime regime,
                int64_t threads,
                int64_t blockSize,
                int64_t numMasks,
                bool budget,
                bool sumsOnly) {
  EvalPlan p;
  p.regime = regime;
  p.threads = threads;
  p.blockSize = blockSize;
  const WorkspacePlan layout = planWorkspace(d, blockSize);
  p.workspaceDoubles = !layout.ok ? -1
                       : sumsOnly ? layout.start[kJacobianBlock]
                                  : layout.minimumSize;
  const int64_t f = sumsOnly ? sumsOnlyFootprint(d, threads, blockSize, numMasks, budget)
                             : footprint(d, regime, threads, blockSize, numMasks, budget);
  p.ok = p.workspaceDoubles >= 0 && f >= 0 && f <= INT64_MAX / static_cast<int64_t>(sizeof(double));
  p.bytes = p.ok ? f * static_cast<int64_t>(sizeof(double)) : -1;
  return p;
}

// Floating-point operations of one sample at one time step, roughly: the forward pass, and
// per output element the backward pass, je and the jj product (half of it for one triangle).
double workPerSampleStep(const Description& d, bool symmetric) {
  const auto n = static_cast<double>(std::max<int64_t>(networkWord(d, kNumParams), 0));
  double elements = 0.0;
  const int64_t orderLength = networkWord(d, kOrderLength);
  const int64_t* order = simulationOrder(d);
  for (int64_t k = 0; k < orderLength; ++k) {
    const int64_t* o = outputRecord(d, order[k]);
    if (o[kIsOutput] != 0 && o[kOutputSize] > 0) elements += static_cast<double>(o[kOutputSize]);
  }
  const double forward = 2.0 * n;
  return forward + elements * (6.0 * n + (symmetric ? 1.0 : 2.0) * n * n);
}

// The thread count for threads 0: as many as the work keeps busy, each with at least
// kWorkPerThread operations, so that the start, the meetings and the reduction of the threads
// never cost more than they save.
int64_t threadsForWork(const Description& d, const CallSizes& s, const EvalOptions& o) {
  // The full call's work even for sums only: a sums-only call follows the full call's plan, so
  // that its sums equal the full call's bit for bit.
  const double work = workPerSampleStep(d, o.symmetric) * static_cast<double>(s.numSamples) *
                      static_cast<double>(s.numTimeSteps);
  const double fit = work / kWorkPerThread;
  const auto most = static_cast<double>(hardwareThreads());
  return fit >= most ? hardwareThreads() : std::max<int64_t>(1, static_cast<int64_t>(fit));
}

}  // namespace

int64_t blockCount(int64_t numSamples, int64_t blockSize) {
  return numSamples <= 0 ? 0 : (numSamples - 1) / std::max<int64_t>(blockSize, 1) + 1;
}

bool hasBlockWork(const Description& d, int64_t numSamples, int64_t numTimeSteps) {
  if (numSamples <= 0 || numTimeSteps <= 0) return false;
  const int64_t orderLength = networkWord(d, kOrderLength);
  const int64_t* order = simulationOrder(d);
  for (int64_t k = 0; k < orderLength; ++k) {
    const int64_t* o = outputRecord(d, order[k]);
    if (o[kIsOutput] != 0 && o[kOutputSize] > 0) return true;
  }
  return false;
}

EvalPlan planEvaluation(const Description& d, const CallSizes& s, const EvalOptions& options) {
  const bool budget = options.memoryBudget > 0;
  const bool ring = controlWord(d, kInputRing) != 0;
  const int64_t q = s.numSamples;
  const int64_t k = std::max<int64_t>(s.numMasks, 0);
  const int64_t callerBlock = std::max<int64_t>(s.blockSize, 1);
  if (!hasBlockWork(d, q, s.numTimeSteps)) {
    // Nothing runs per block: no thread, no workspace.
    EvalPlan p;
    p.blockSize = budget && !ring ? 1 : callerBlock;
    p.ok = true;
    p.blockWork = false;
    return p;
  }

  const int64_t requested =
      std::min(options.threads > 0 ? options.threads : threadsForWork(d, s, options), kMostThreads);
  const int64_t n = networkWord(d, kNumParams);
  const auto privateCopiesFit = [&](int64_t t) {
    if (options.regime != JjRegime::Single) return options.regime == JjRegime::Private;
    const Checked bytes = Checked(t - 1) * n * n * static_cast<int64_t>(sizeof(double));
    return n < kSharedFromParams && bytes.ok() && bytes.value <= kPrivateCopiesCap;
  };
  // The block size for t threads: in the ring layout the caller's (the blocks are part of the
  // data's layout, and the threads split the blocks); otherwise the threads split the samples
  // evenly, and each walks its share of at most ceil(Q / t) samples in m blocks of equal size
  // of at most `largest`.
  const auto evenBlock = [&](int64_t t, int64_t largest) {
    if (ring) return callerBlock;
    if (t == 1 && !budget) return callerBlock;  // the entry's own blocks
    const int64_t share = (q - 1) / t + 1;
    const int64_t blocksPerThread = (share - 1) / largest + 1;
    return (share - 1) / blocksPerThread + 1;
  };
  // Threads that get work: at most one per sample, and in the ring layout one per block.
  const auto busyThreads = [&](int64_t want, int64_t b) {
    return std::clamp<int64_t>(ring ? blockCount(q, b) : q, 1, want);
  };

  if (!budget) {
    const int64_t b = evenBlock(std::min(requested, q), callerBlock);
    const int64_t t = busyThreads(requested, b);
    const JjRegime regime = t == 1                ? JjRegime::Single
                            : privateCopiesFit(t) ? JjRegime::Private
                                                  : JjRegime::Shared;
    return finish(d, regime, t, b, k, false, options.sumsOnly);
  }

  // With a budget: the most threads up to the request that the budget holds, each with the
  // largest block that fits (the caller's in the ring layout).
  const Budget within{options.memoryBudget / static_cast<int64_t>(sizeof(double)),
                      s.largestWorkspace};
  const auto largestFitting = [&](JjRegime regime, int64_t t, int64_t cap) {
    if (ring) return fits(d, regime, t, cap, k, within) ? cap : int64_t{0};
    return largestFittingBlock(d, regime, t, cap, k, within);
  };
  for (int64_t want = std::min(requested, q); want >= 1; --want) {
    const int64_t cap = evenBlock(want, ring ? callerBlock : kLargestBudgetBlock);
    const int64_t t = busyThreads(want, cap);
    if (t < want) want = t;  // fewer blocks than threads: the same plan as t threads
    if (t == 1) {
      const int64_t b = largestFitting(JjRegime::Single, 1, cap);
      if (b > 0) return finish(d, JjRegime::Single, 1, b, k, true, options.sumsOnly);
      continue;
    }
    if (privateCopiesFit(t)) {
      // Private copies are worth their memory only while the blocks stay reasonably large.
      const int64_t b = largestFitting(JjRegime::Private, t, cap);
      const bool insisted = options.regime == JjRegime::Private;
      if (b >= (insisted ? 1 : std::min<int64_t>(64, cap)))
        return finish(d, JjRegime::Private, t, b, k, true, options.sumsOnly);
      if (insisted) continue;
    }
    const int64_t b = largestFitting(JjRegime::Shared, t, cap);
    if (b > 0) return finish(d, JjRegime::Shared, t, b, k, true, options.sumsOnly);
  }
  EvalPlan failed;
  failed.blockSize = ring ? callerBlock : 0;
  return failed;
}

}  // namespace netjac
