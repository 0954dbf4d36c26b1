// Running a planned call on several threads. The sample blocks are split over the threads in
// contiguous runs, each thread with a workspace of its own; the four sums are combined in a
// fixed order, so a call is reproducible for a thread count. The plan (plan.h) says how many
// threads, which block size and how jj is shared; the workers and scratch come from the kept
// pool (pool.h).
#pragma once

#include <cstdint>

#include "engine/engine.h"
#include "engine/plan.h"
#include "numeric/blas.h"

namespace netjac {

enum class ParallelResult { Ok, ScratchOutOfMemory, AllocationFailed, ThreadsFailed, Interrupted };

// Runs the call of `base` (je, perfs and counts cleared, base.blockSize = plan.blockSize and
// base.ws laid out in the first thread's workspace for it; jj is cleared here, by the threads)
// as `plan` says; symmetric mirrors jj at the end. `blas` holds a BLAS buffer for each thread
// but the calling one (plan.threads - 1 of them).
ParallelResult runEvaluation(const EvalContext& base,
                             const EvalPlan& plan,
                             bool symmetric,
                             const BlasBuffers& blas);

}  // namespace netjac
