// Evaluation on several threads, with the symmetric jj product and a memory budget. The sample
// blocks are split over the threads in contiguous runs, each thread with a workspace of its own;
// the four sums are combined in a fixed order, so a call is reproducible for a thread count.
//
// Two ways to share jj:
// - Private: every thread but the first accumulates into a jj of its own; the copies are added
//   column slice by column slice, thread by thread in increasing order, at the end.
// - Shared: the threads build their Jacobian blocks side by side in one numParams x (T * B)
//   matrix; after each element (one round) every thread folds all of them into the columns of
//   jj it owns, with one product of up to T * B columns. No jj copies; two barriers per round.
#pragma once

#include <cstdint>

#include "description/description.h"
#include "engine/engine.h"

namespace netjac {

enum class JjRegime : int32_t { Single = 0, Private = 1, Shared = 2 };

struct EvalOptions {
  int64_t threads = 1;       // 0: every hardware thread
  bool symmetric = false;    // one triangle with dsyrk, mirrored once at the end
  int64_t memoryBudget = 0;  // bytes for workspaces and accumulators; 0: the caller's workspace
  // Single: chosen per call from the sizes; Private or Shared insists (with several threads).
  JjRegime regime = JjRegime::Single;
  // Only perfs and counts: the forward simulation and the errors, no backpropagation and no
  // products. The plan (threads, blocks) is the full call's, so the sums equal its bit for bit.
  bool sumsOnly = false;
};

struct EvalPlan {
  JjRegime regime = JjRegime::Single;
  int64_t threads = 1;  // threads that evaluate blocks (the calling thread included)
  int64_t blockSize = 0;
  int64_t workspaceDoubles = 0;  // one thread's workspace
  int64_t bytes = 0;  // all the call allocates; with no budget, the caller's workspace excluded
  bool ok = false;    // false: no block size fits the budget (or a size overflows)
};

// From numParams on, several threads share one jj (when private copies would also fit).
inline constexpr int64_t kSharedFromParams = 1200;
// With no budget, private jj copies may take at most this many bytes together.
inline constexpr int64_t kPrivateCopiesCap = int64_t{1} << 30;
// A budget never raises blockSize above this: beyond it the block's signals leave the caches
// and the products gain little.
inline constexpr int64_t kLargestBudgetBlock = 256;

// The plan of a call: threads, regime and block size (with no budget, callerBlockSize).
EvalPlan planEvaluation(const Description& d,
                        int64_t numSamples,
                        int64_t numMasks,
                        int64_t callerBlockSize,
                        const EvalOptions& options);

enum class ParallelResult { Ok, ScratchOutOfMemory, AllocationFailed, ThreadsFailed };

// Runs the call of `base` (je, perfs and counts cleared, base.ws laid out in the first
// thread's workspace of plan.blockSize; jj and seedBuf are cleared here, jj by the threads)
// as `plan` says; symmetric mirrors jj at the end.
ParallelResult runEvaluation(const EvalContext& base,
                             double* firstWorkspace,
                             const EvalPlan& plan,
                             bool symmetric);

}  // namespace netjac
