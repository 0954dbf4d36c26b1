// The steps that the evaluation and the forward runs share: checking the options, planning a
// call once from its decoded arguments (with a budget, allocating its workspace), the engine
// context of the plan, and the run as planned, with the failures of each.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/engine.h"
#include "engine/parallel.h"
#include "entry/arguments.h"
#include "entry/host_services.h"
#include "numeric/blas.h"
#include "validate/status.h"

namespace netjac {

// Unsound options (a negative thread count or budget, an unknown regime) fail.
bool checkOptions(const EvalOptions& options, Status& status);
bool budgetTooSmall(const EvalOptions& options, Status& status);

// With a budget, decodeArguments reads no workspace (and no blockSize in the normal layout).
inline bool readsCallerWorkspace(const EvalOptions& o) { return o.memoryBudget <= 0; }

// The calling thread, the caller's workspace and dgemm for both products, as zevFunction.
inline bool onEntryPath(const EvalOptions& o) { return o.entryPath; }

// What polls the interrupts of one call: the host's since the call began, and the caller's
// flag.
struct CallInterrupts {
  uint64_t mark = 0;
  const volatile int32_t* flag = nullptr;
  InterruptCheck check{};
};

// One call as planned: the plan, the first thread's workspace (the caller's, or with a budget
// the call's own), the BLAS buffers of its threads, the interrupts it polls.
struct PlannedCall {
  EvalPlan plan;
  BlasBuffers blas;
  double* workspace = nullptr;
  std::unique_ptr<double[]> ownWorkspace;
  CallInterrupts interrupts;
};

// Starts the interrupt watch of a call; done first, so that an interrupt during the checks
// counts.
void watchInterrupts(const EvalOptions& options, PlannedCall& call);

// Plans the call of checked arguments once, reserves the BLAS buffers of its threads (a thread
// left without one leaves the call: the plan is made again for the threads that have one) and,
// with a budget, allocates its workspace. False with `status` set when no thread fits the
// budget or memory is short, the calling thread's BLAS buffer included.
bool planCall(const CallArguments& a,
              const EvalOptions& options,
              PlannedCall& call,
              Status& status);

// The context of the planned call, its workspace laid out for the plan's block size; the
// accumulators are left null.
EvalContext contextOf(const CallArguments& a, const PlannedCall& call);

// Runs the context as planned (on the entry's path, or through the threads); false with
// `status` set on failure (an interrupt included).
bool runPlanned(const EvalContext& ctx,
                const PlannedCall& call,
                const EvalOptions& options,
                Status& status);

// Destroys the outputs in slots 0 .. count - 1 and nulls the slots.
void releaseOutputs(hvArray* outputs, int32_t count);

// Nulls the `count` slots the caller passed (none when outputs is null or count below 1), before
// anything else is done, so that every failure leaves them null.
void clearSlots(hvArray* outputs, int32_t count);

}  // namespace netjac
