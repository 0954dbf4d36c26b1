// Planning a call: the thread count, the way jj is shared and the block size, from the sizes
// and the options alone.
#include "engine/plan.h"

#include <algorithm>
#include <thread>

#include "description/checked.h"
#include "engine/workspace.h"

namespace netjac {
namespace {

constexpr int64_t kMostThreads = 256;

int64_t hardwareThreads() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int64_t>(n);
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
  p.ok = p.workspaceDoubles >= 0 && f >= 0 && f <= INT64_MAX / static_cast<int64_t>(sizeof(double));
  p.bytes = p.ok ? f * static_cast<int64_t>(sizeof(double)) : -1;
  return p;
}

}  // namespace

int64_t blockCount(int64_t numSamples, int64_t blockSize) {
  return numSamples <= 0 ? 0 : (numSamples - 1) / std::max<int64_t>(blockSize, 1) + 1;
}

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
    const Checked bytes = Checked(t - 1) * n * n * static_cast<int64_t>(sizeof(double));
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

  const int64_t budget = options.memoryBudget / static_cast<int64_t>(sizeof(double));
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

}  // namespace netjac
