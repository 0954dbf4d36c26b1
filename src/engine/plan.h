// The plan of a call: how many threads evaluate blocks, how they share jj, the block size and
// the memory the call allocates. It depends only on the sizes and the options, so that a call
// repeats bit for bit for a thread count.
#pragma once

#include <cstdint>

#include "description/description.h"

namespace netjac {

// How the threads of a call share jj:
// - Single: one thread.
// - Private: every thread but the first accumulates into a jj of its own; the copies are added
//   column slice by column slice, thread by thread in increasing order, at the end.
// - Shared: the threads build their Jacobian blocks side by side in one numParams x (T * B)
//   matrix; after each element (one round) every thread folds all of them into the columns of
//   jj it owns, with one product of up to T * B columns. No jj copies; two barriers per round.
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
  // A caller's flag, polled between blocks: nonzero stops the call with "netjac:interrupted".
  // Null: only the host's own interrupts count.
  const volatile int32_t* interruptFlag = nullptr;
};

struct EvalPlan {
  JjRegime regime = JjRegime::Single;
  int64_t threads = 1;  // threads that evaluate blocks (the calling thread included)
  int64_t blockSize = 0;
  int64_t workspaceDoubles = 0;  // one thread's workspace
  int64_t bytes = 0;      // all the call allocates; with no budget, the caller's workspace excluded
  bool ok = false;        // false: no block size fits the budget (or a size overflows)
  bool blockWork = true;  // false: the call has nothing to evaluate per block (see hasBlockWork)
};

// The sizes of a call that its plan depends on; blockSize is the caller's (input 14).
// largestWorkspace is the host's limit: a budgeted call keeps each workspace it allocates
// within the elements that a host matrix (a caller's workspace) can have. The entry sets it
// from its host services; the engine itself has no limit of its own.
struct CallSizes {
  int64_t numSamples = 0;
  int64_t numTimeSteps = 0;
  int64_t numMasks = 0;
  int64_t blockSize = 0;
  int64_t largestWorkspace = INT64_MAX;
};

// From numParams on, several threads share one jj (when private copies would also fit).
inline constexpr int64_t kSharedFromParams = 1200;
// With no budget, private jj copies may take at most this many bytes together.
inline constexpr int64_t kPrivateCopiesCap = int64_t{1} << 30;
// A budget never raises blockSize above this: beyond it the block's signals leave the caches
// and the products gain little.
inline constexpr int64_t kLargestBudgetBlock = 256;
// With threads 0, every thread gets at least this many floating-point operations of work
// (about 1 ms on one core of the machines measured): below it, waking and joining a thread
// and adding up its sums cost more than its share saves.
inline constexpr double kWorkPerThread = 4.0e6;

// The number of blocks of blockSize (at least 1) that numSamples make; 0 without samples.
int64_t blockCount(int64_t numSamples, int64_t blockSize);

// Whether a call does any work per block: samples, time steps, and an output with elements
// in simulationOrder. Without it the outputs stay zero and no block is run (a description
// already checked).
bool hasBlockWork(const Description& d, int64_t numSamples, int64_t numTimeSteps);

// The plan of a call (a description already checked). Threads: options.threads, or with 0
// as many as the work keeps busy. Block size: the normal layout splits the samples evenly
// over the threads, in blocks of at most the caller's blockSize (with a budget, at most
// kLargestBudgetBlock, the largest that fits); the ring layout keeps the caller's blockSize,
// since the blocks are part of its data's layout. A budget that holds fewer threads than
// asked gets fewer threads; ok is false only when not even one thread fits.
EvalPlan planEvaluation(const Description& d, const CallSizes& sizes, const EvalOptions& options);

}  // namespace netjac
