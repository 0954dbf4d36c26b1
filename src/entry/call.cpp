// The shared steps of a call (see call.h).
#include "entry/call.h"

#include <new>

#include "engine/workspace.h"
#include "entry/evaluate.h"
#include "entry/host_services.h"

namespace netjac {
namespace {

// Carries a decoded call from its options to its result: the options are checked, threads, block
// size and memory are settled in a PlannedCall, an EvalContext is built from it, and the
// evaluation runs. planCall must succeed before contextOf, which reads the plan and the workspace,
// and runPlanned takes both. The context points into the PlannedCall for its interrupt check and
// possibly its workspace, so the PlannedCall must stay in place until the run ends. That check
// answers yes when the caller's flag is nonzero or the host reports an interrupt since the mark.
bool interrupted(const void* state) {
  const auto* s = static_cast<const CallInterrupts*>(state);
  // Relaxed order is enough because the flag only asks for a stop and no other data is read on the
  // strength of it.
  if (s->flag != nullptr && __atomic_load_n(s->flag, __ATOMIC_RELAXED) != 0) return true;
  return hvInterruptedSince(s->mark);
}

}  // namespace

// An enum with a fixed underlying type can hold any int32_t, so a regime cast from a number may
// match none of the three names and has to be tested.
bool checkOptions(const EvalOptions& options, Status& status) {
  if (options.threads < 0)
    return fail(status,
                kErrOptions,
                "threads is %lld; 0 (chosen from the work) or more is needed",
                static_cast<long long>(options.threads));
  if (options.regime != JjRegime::Single && options.regime != JjRegime::Private &&
      options.regime != JjRegime::Shared)
    return fail(
        status, kErrOptions, "regime %d is not 0, 1 or 2", static_cast<int>(options.regime));
  if (options.memoryBudget < 0)
    return fail(status,
                kErrOptions,
                "the memory budget is %lld bytes; it cannot be negative",
                static_cast<long long>(options.memoryBudget));
  return true;
}

// Hands back the result of fail, so that callers can return it directly.
bool budgetTooSmall(const EvalOptions& options, Status& status) {
  return fail(status,
              kErrWorkspace,
              "a memory budget of %lld bytes holds no workspace, not even for one thread and "
              "the smallest block",
              static_cast<long long>(options.memoryBudget));
}

// The check keeps a raw pointer to call.interrupts, so the call must not be moved or copied and
// then polled through the old address. Interrupts count from the mark taken here.
void watchInterrupts(const EvalOptions& options, PlannedCall& call) {
  call.interrupts.mark = hvInterruptMark();
  call.interrupts.flag = options.interruptFlag;
  call.interrupts.check = InterruptCheck{interrupted, &call.interrupts};
}

bool planCall(const CallArguments& a,
              const EvalOptions& options,
              PlannedCall& call,
              Status& status) {
  // The planner is skipped here: one thread takes the caller's block size as it is, and the other
  // plan fields are left alone.
  if (onEntryPath(options)) {
    call.plan.threads = 1;
    call.plan.blockSize = a.blockSize;
    call.plan.ok = true;
    call.plan.blockWork = hasBlockWork(a.d, a.numSamples, a.numTimeSteps);
  } else {
    call.plan = planEvaluation(
        a.d,
        CallSizes{a.numSamples, a.numTimeSteps, a.numMasks, a.blockSize, kLargestHostRows},
        options);
    if (!call.plan.ok) return budgetTooSmall(options, status);
  }
  // With nothing to evaluate per block, neither BLAS buffers nor a workspace are obtained.
  if (call.plan.blockWork) {
    const int64_t others = call.plan.threads - 1;
    // The count covers only the threads besides the calling one, so a single-threaded plan passes
    // 0. Failure here concerns the calling thread's own buffer; too few for the others is handled
    // below.
    if (!call.blas.reserve(others))
      return fail(status,
                  kErrOutOfMemory,
                  "the BLAS buffer of the calling thread (%lld bytes) could not be mapped",
                  static_cast<long long>(kBlasBufferBytes));
    // The plan's bits do not depend on its threads: those left without a buffer sit out.
    if (call.blas.others() < others) {
      EvalOptions fewer = options;
      // If 8 threads were planned but only 4 of the 7 others got a buffer, the new limit is 5. It
      // is at least 1, so it can't turn into 0, which would let the planner choose the number
      // again.
      fewer.threads = call.blas.others() + 1;
      call.plan = planEvaluation(
          a.d,
          CallSizes{a.numSamples, a.numTimeSteps, a.numMasks, a.blockSize, kLargestHostRows},
          fewer);
      if (!call.plan.ok) return budgetTooSmall(options, status);
      // The new plan may use fewer threads than it was allowed, so the number it really needs is
      // passed on, again without the calling thread.
      call.blas.release(call.plan.threads - 1);
    }
  }
  call.workspace = a.workspace;
  if (readsCallerWorkspace(options) || !call.plan.blockWork) return true;
  const int64_t doubles = call.plan.workspaceDoubles;
  // The nothrow form gives null when memory runs out, which becomes a status below instead of an
  // exception. The elements start uninitialised.
  call.ownWorkspace.reset(new (std::nothrow) double[static_cast<size_t>(doubles)]);
  if (!call.ownWorkspace)
    return fail(status,
                kErrOutOfMemory,
                "the workspace of %lld doubles could not be allocated",
                static_cast<long long>(doubles));
  call.workspace = call.ownWorkspace.get();
  return true;
}

// Gathers borrowed pointers and sizes and owns nothing, so the arguments and the PlannedCall must
// outlive the context.
EvalContext contextOf(const CallArguments& a, const PlannedCall& call) {
  EvalContext ctx{};
  ctx.d = a.d;
  ctx.params = a.params;
  ctx.inputData = a.inputData;
  ctx.targets = a.targets;
  ctx.errorWeights = a.errorWeights;
  ctx.masks = a.masks;
  ctx.numSamples = a.numSamples;
  ctx.numTimeSteps = a.numTimeSteps;
  ctx.numMasks = a.numMasks;
  // The normal layout may split into smaller blocks than the caller's: its workspace holds
  // them (the regions shrink with the block size).
  ctx.blockSize = call.plan.blockSize;
  ctx.maskStride = a.maskStride;
  // Without block work there may be no workspace at all, so the regions keep the null pointers of
  // the value-initialised context.
  if (call.plan.blockWork)
    ctx.ws = layoutWorkspace(call.workspace, planWorkspace(a.d, call.plan.blockSize));
  // The symmetric option does not travel in the context from here; runPlanned passes it to
  // runEvaluation as an argument.
  ctx.symmetricJj = false;
  ctx.interrupt = &call.interrupts.check;
  return ctx;
}

bool runPlanned(const EvalContext& ctx,
                const PlannedCall& call,
                const EvalOptions& options,
                Status& status) {
  const EvalPlan& plan = call.plan;
  // Success without running anything: the outputs stay as the caller prepared them.
  if (!plan.blockWork) return true;
  ParallelResult result = ParallelResult::Ok;
  if (onEntryPath(options)) {
    // One range over all the samples, on the calling thread. The ways the loop can end are
    // translated to ParallelResult so that both paths share the messages below.
    switch (runBlocks(ctx, 0, ctx.numSamples)) {
      case BlockLoopEnd::Done:
        break;
      case BlockLoopEnd::OutOfMemory:
        result = ParallelResult::ScratchOutOfMemory;
        break;
      case BlockLoopEnd::Interrupted:
        result = ParallelResult::Interrupted;
        break;
    }
  } else {
    result = runEvaluation(ctx, plan, options.symmetric, call.blas);
  }
  switch (result) {
    case ParallelResult::Ok:
      return true;
    case ParallelResult::ScratchOutOfMemory:
      return fail(status, kErrOutOfMemory, "a scratch matrix could not be allocated");
    case ParallelResult::Interrupted:
      return fail(status, kErrInterrupted, "the call was interrupted");
    case ParallelResult::AllocationFailed:
      return fail(status,
                  kErrOutOfMemory,
                  "the workspaces and accumulators of %lld threads (%lld bytes) could not be "
                  "allocated",
                  static_cast<long long>(plan.threads),
                  static_cast<long long>(plan.bytes));
    // Leaves the switch for the message after it, which also gives the function a return for a
    // value outside the enum.
    case ParallelResult::ThreadsFailed:
      break;
  }
  return fail(status,
              kErrInternal,
              "%lld threads could not be started",
              static_cast<long long>(plan.threads));
}

// Has to run before releaseOutputs can be used on the same slots, since that function destroys
// whatever non-null handle it finds.
void clearSlots(hvArray* outputs, int32_t count) {
  if (outputs == nullptr) return;
  for (int32_t s = 0; s < count; ++s) outputs[s] = nullptr;
}

// Each slot is nulled after its array is destroyed, so a second call finds nothing to destroy.
// Unlike clearSlots, it needs a non-null outputs when count is above 0.
void releaseOutputs(hvArray* outputs, int32_t count) {
  for (int32_t s = 0; s < count; ++s) {
    if (outputs[s] != nullptr) hvDestroyArray(outputs[s]);
    outputs[s] = nullptr;
  }
}

}  // namespace netjac
