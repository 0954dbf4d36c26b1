// The plan of a call: how many threads evaluate blocks, how they share jj, the block size, the
// chunks of blocks whose sums are combined in a fixed order, and the memory the call allocates.
// Everything but the thread count depends only on the sizes and the options (never on the
// threads), so that a call gives the same bits on any number of threads.
#pragma once

#include <cstdint>

#include "description/description.h"

namespace netjac {

// How a call forms jj (reported as Single when it runs on one thread):
// - Private (chunks): the blocks are grouped in chunks of chunkBlocks consecutive blocks; each
//   chunk's sums (je, jj, perfs, counts) are formed on their own, from zero, and added to the
//   outputs in chunk order. Threads take whole chunks, T at a time, into sums of their own.
// - Shared (strips): one thread walks every block in order and forms each Jacobian block; all
//   threads fold it into jj, each into its own column strips of a fixed width (stripWidth),
//   one product per strip. je, perfs and counts are formed per chunk as above.
// Sums-only calls form perfs and counts per chunk in both, on the threads of the full call.
enum class JjRegime : int32_t { Single = 0, Private = 1, Shared = 2 };

struct EvalOptions {
  int64_t threads = 1;       // 0: every hardware thread
  bool symmetric = false;    // one triangle with dsyrk, mirrored once at the end
  int64_t memoryBudget = 0;  // bytes for workspaces and accumulators; 0: the caller's workspace
  // Single: chosen per call from numParams; Private or Shared insists (tests and benchmarks),
  // with every block a chunk of its own.
  JjRegime regime = JjRegime::Single;
  // Only perfs and counts: the forward simulation and the errors, no backpropagation and no
  // products. The plan (threads, blocks) is the full call's, so the sums equal its bit for bit.
  bool sumsOnly = false;
  // A caller's flag, polled between blocks: nonzero stops the call with "netjac:interrupted".
  // Null: only the host's own interrupts count.
  const volatile int32_t* interruptFlag = nullptr;
  // The fixed entry's own path: the calling thread walks the caller's blocks in the caller's
  // workspace, with no plan and no allocation (zevFunction). Its sums are those of one chunk.
  bool entryPath = false;
};

struct EvalPlan {
  JjRegime regime = JjRegime::Single;  // as reported: Single on one thread
  bool strips = false;                 // jj folded in column strips (Shared), else per chunk
  int64_t threads = 1;                 // threads that evaluate blocks (the calling thread included)
  int64_t blockSize = 0;
  int64_t chunkBlocks = 1;       // consecutive blocks per chunk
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

// From numParams on, jj is folded in strips (Shared) instead of per chunk (Private): a chunk's
// own jj no longer fits the caches, and adding it costs as much as a good part of its work.
// Below it, Shared too when the samples make few chunks (kFewestPrivateChunks).
inline constexpr int64_t kSharedFromParams = 1200;
// With no budget, the chunk sums of the threads may take at most this many bytes together.
inline constexpr int64_t kPrivateCopiesCap = int64_t{1} << 30;
// blockSize never exceeds this outside the ring layout (a caller's larger block is split
// evenly): beyond it the block's signals leave the caches and the products gain little, and
// smaller blocks give the chunks that threads share.
inline constexpr int64_t kLargestBudgetBlock = 256;
// Below this many chunks the chosen regime is Shared (given two strips of jj or more).
inline constexpr int64_t kFewestPrivateChunks = 8;
// The Shared regime's largest block.
inline constexpr int64_t kLargestStripsBlock = 1024;
// The column width of the strips of jj in the Shared regime, from numParams alone: about
// numParams / 16 in multiples of 64, from 128 to 512 columns. One product per strip and
// Jacobian block, the same products on any number of threads; wider strips pack each block
// fewer times, narrower ones give more threads work.
int64_t stripWidth(int64_t numParams);
// A chunk does at least this many times the work of adding its sums to the outputs (an
// element added costs about kFoldElementWork operations, clearing the sums included), so that
// the fixed order of the sums costs at most about 1 % of a call.
inline constexpr double kChunkWorkPerFold = 150.0;
inline constexpr double kFoldElementWork = 8.0;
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
// as many as the work keeps busy, at most one per chunk (Private) or strip (Shared). Block
// size: the caller's blockSize, a larger one than kLargestBudgetBlock split evenly; with a
// budget the largest up to kLargestBudgetBlock that fits one thread; the ring layout keeps the
// caller's blockSize, since the blocks are part of its data's layout. A budget that holds
// fewer threads than asked gets fewer threads; ok is false only when not even one thread fits.
EvalPlan planEvaluation(const Description& d, const CallSizes& sizes, const EvalOptions& options);

}  // namespace netjac
