// Planning a call: the thread count, the way jj is shared and the block size, from the sizes
// and the options alone.
#include "engine/plan.h"

#include <algorithm>
#include <cmath>

#include "engine/workspace.h"
#include "numeric/checked.h"
#include "numeric/cpus.h"

namespace netjac {
namespace {

constexpr int64_t kMostThreads = 256;

int64_t hardwareThreads() { return usableCpus(); }

// What a call's partition rests on: the mode, the block size, the blocks per chunk.
struct Layout {
  bool strips = false;
  int64_t blockSize = 0;
  int64_t chunkBlocks = 1;
};

int64_t chunkCount(int64_t numSamples, const Layout& l) {
  return blockCount(blockCount(numSamples, l.blockSize), l.chunkBlocks);
}

// Doubles the call allocates for a layout and threads; -1 on overflow. With a budget the first
// thread's workspace is allocated too, else it is the caller's. Private: a workspace per
// thread and, with more than one chunk, two chunk sums per thread; Shared: the walking
// thread's workspace and its chunk sums (je, perfs, counts). Sums only: workspaces up to the
// Jacobian block and the threads' perfs and counts.
int64_t footprint(const Description& d,
                  const Layout& l,
                  int64_t threads,
                  const CallSizes& s,
                  bool budget,
                  bool sumsOnly) {
  const WorkspacePlan layout = planWorkspace(d, l.blockSize);
  if (!layout.ok) return -1;
  const int64_t k = std::max<int64_t>(s.numMasks, 0);
  const bool chunked = chunkCount(s.numSamples, l) > 1;
  const Checked n = networkWord(d, kNumParams);
  Checked total = 0;
  if (sumsOnly) {
    total = Checked(budget ? threads : threads - 1) * layout.start[kJacobianBlock] +
            Checked(chunked ? 2 * threads : 0) * (Checked(2) * k);
  } else if (l.strips) {
    total = Checked(budget ? 1 : 0) * layout.minimumSize +
            Checked(chunked ? 1 : 0) * (n + Checked(2) * k);
  } else {
    total = Checked(budget ? threads : threads - 1) * layout.minimumSize +
            Checked(chunked ? 2 * threads : 0) * (n * n + n + Checked(2) * k);
  }
  return total.ok() ? total.value : -1;
}

// The plan of the chosen layout and threads.
EvalPlan finish(const Description& d,
                const Layout& l,
                int64_t threads,
                const CallSizes& s,
                bool budget,
                bool sumsOnly) {
  EvalPlan p;
  p.strips = l.strips;
  p.regime = threads == 1 ? JjRegime::Single : l.strips ? JjRegime::Shared : JjRegime::Private;
  p.threads = threads;
  p.blockSize = l.blockSize;
  p.chunkBlocks = l.chunkBlocks;
  const WorkspacePlan layout = planWorkspace(d, l.blockSize);
  p.workspaceDoubles = !layout.ok ? -1
                       : sumsOnly ? layout.start[kJacobianBlock]
                                  : layout.minimumSize;
  const int64_t f = footprint(d, l, threads, s, budget, sumsOnly);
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

int64_t stripWidth(int64_t numParams) {
  const int64_t sixteenth = std::max<int64_t>(numParams, 0) / 16;
  return std::clamp<int64_t>((sixteenth + 63) / 64 * 64, 128, 512);
}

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
  Layout l;
  l.strips = options.regime == JjRegime::Shared;
  // Blocks of at most kLargestBudgetBlock samples outside the ring layout (kLargestStripsBlock
  // in the Shared regime, whose every block costs two meetings of the threads and whose
  // products gain from more columns); a larger caller's block is split evenly.
  int64_t cap = kLargestBudgetBlock;
  const auto evenBlock = [&](int64_t widest) {
    const int64_t blocks = blockCount(q, widest);
    return (q - 1) / blocks + 1;
  };
  // Blocks per chunk: one when the regime is insisted on, else enough that a chunk does
  // kChunkWorkPerFold times the work of adding its sums (jj's too in the Private regime) and
  // at least a thread's worth (kWorkPerThread), which the meetings of its round cost less than.
  const auto chunkBlocksFor = [&](int64_t b) -> int64_t {
    if (options.regime != JjRegime::Single) return 1;
    const auto dn = static_cast<double>(std::max<int64_t>(n, 0));
    const double jjAdded = l.strips ? 0.0 : options.symmetric ? dn * (dn + 1.0) / 2.0 : dn * dn;
    const double fold =
        kFoldElementWork *
        (jjAdded + dn + 2.0 * static_cast<double>(std::max<int64_t>(s.numMasks, 0)));
    const double block = workPerSampleStep(d, options.symmetric) * static_cast<double>(b) *
                         static_cast<double>(s.numTimeSteps);
    const double m =
        std::ceil(std::max(kChunkWorkPerFold * fold, kWorkPerThread) / std::max(block, 1.0));
    const int64_t blocks = blockCount(q, b);
    return m >= static_cast<double>(blocks) ? blocks
                                            : std::max<int64_t>(1, static_cast<int64_t>(m));
  };
  // One chunk of all blocks holds no chunk sums: a budget too small for them gets it.
  const auto layoutFor = [&](int64_t b, bool oneChunk = false) {
    l.blockSize = b;
    l.chunkBlocks = oneChunk ? std::max<int64_t>(1, blockCount(q, b)) : chunkBlocksFor(b);
    return l;
  };
  // The chosen regime, from the sizes alone: Shared from kSharedFromParams, and from two strips
  // on when the samples make fewer than kFewestPrivateChunks chunks (the Private regime would
  // leave the threads idle).
  if (options.regime == JjRegime::Single) {
    const int64_t privateChunks = chunkCount(q,
                                             layoutFor(ring                 ? callerBlock
                                                       : callerBlock <= cap ? callerBlock
                                                                            : evenBlock(cap)));
    l.strips =
        n >= kSharedFromParams || (n >= 2 * stripWidth(n) && privateChunks < kFewestPrivateChunks);
  }
  if (l.strips) cap = kLargestStripsBlock;
  // Threads that get work: at most one per chunk (Private) or strip (Shared; its sums-only
  // calls on the same threads), and for a call whose copies would pass kPrivateCopiesCap, fewer.
  const auto busyThreads = [&](int64_t want, const Layout& at) {
    int64_t most = chunkCount(q, at);
    if (at.strips) most = std::max<int64_t>(1, blockCount(n, stripWidth(n)));
    if (!at.strips && most > 1 && !budget) {
      const Checked copy = (Checked(n) * n + n) * static_cast<int64_t>(2 * sizeof(double));
      if (copy.ok() && copy.value > 0)
        most = std::min<int64_t>(most, std::max<int64_t>(1, kPrivateCopiesCap / copy.value));
    }
    return std::clamp<int64_t>(most, 1, want);
  };

  if (!budget) {
    const Layout at = layoutFor(ring                 ? callerBlock
                                : callerBlock <= cap ? callerBlock
                                                     : evenBlock(cap));
    return finish(d, at, busyThreads(requested, at), s, false, options.sumsOnly);
  }

  // With a budget: the largest block that fits one thread with its chunks (the caller's in the
  // ring layout), else the largest that fits as one chunk; then the most threads up to the
  // request that the budget holds with it. The full call's layout in both: a sums-only call
  // keeps its partition.
  const int64_t budgetDoubles = options.memoryBudget / static_cast<int64_t>(sizeof(double));
  const auto fits = [&](const Layout& at, int64_t t, bool sumsOnly) {
    const int64_t f = footprint(d, at, t, s, true, sumsOnly);
    const int64_t w = minimumWorkspaceSize(d, at.blockSize);
    return f >= 0 && f <= budgetDoubles && w >= 0 && w <= s.largestWorkspace;
  };
  const auto largest = [&](bool oneChunk) {
    if (ring) return fits(layoutFor(callerBlock, oneChunk), 1, false) ? callerBlock : int64_t{0};
    return largestBlockSize(evenBlock(cap),
                            [&](int64_t c) { return fits(layoutFor(c, oneChunk), 1, false); });
  };
  bool oneChunk = false;
  int64_t b = largest(false);
  if (b <= 0) b = largest(oneChunk = true);
  if (b <= 0) {
    EvalPlan failed;
    failed.blockSize = ring ? callerBlock : 0;
    return failed;
  }
  const Layout at = layoutFor(b, oneChunk);
  int64_t t = busyThreads(requested, at);
  while (t > 1 && !fits(at, t, options.sumsOnly)) --t;
  return finish(d, at, t, s, true, options.sumsOnly);
}

}  // namespace netjac
