// The exported entry point and the evaluation with options behind it. It decodes and checks the
// fifteen inputs, creates and clears the four outputs, lays out the workspace and runs the
// block loop (on the calling thread with the entry's options). No exception and no abort
// leaves it: a failure releases what the call created, leaves every output slot null and is
// handed to the host once.
#include <cstdint>
#include <cstring>

#include "engine/engine.h"
#include "engine/parallel.h"
#include "entry/arguments.h"
#include "entry/call.h"
#include "entry/evaluate.h"
#include "entry/export.h"
#include "entry/host.h"

namespace netjac {

void releaseOutputs(hvArray* outputs, int32_t count) {
  for (int32_t s = 0; s < count; ++s) {
    if (outputs[s] != nullptr) hvDestroyArray(outputs[s]);
    outputs[s] = nullptr;
  }
}

namespace {

// A scalar input as the decoding will read it, or 0 when it is unusable (the decoding then
// reports it).
int64_t probeScalar(const hvArray* inputs, int32_t index) {
  int64_t value = 0;
  Status ignored;
  return scalarInput(inputs, index, &value, ignored) ? value : 0;
}

}  // namespace

bool checkOptions(const EvalOptions& options, Status& status) {
  if (options.threads < 0)
    return fail(status,
                kErrOptions,
                "threads is %lld; 0 (every core) or more is needed",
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

bool budgetTooSmall(const EvalOptions& options, Status& status) {
  return fail(status,
              kErrWorkspace,
              "a memory budget of %lld bytes holds no workspace, not even for blockSize 1",
              static_cast<long long>(options.memoryBudget));
}

bool substituteBudgetInputs(int32_t inputCount,
                            const hvArray*& inputs,
                            const EvalOptions& options,
                            bool readsErrors,
                            BudgetInputs& own,
                            Status& status) {
  // With a budget the call's own workspace and block size stand in for inputs 13 and 14, so
  // that the decoding checks them like the caller's.
  if (options.memoryBudget <= 0 || inputs == nullptr || inputCount < kEntryInputs) return true;
  CallArguments probe;
  Status ignored;
  if (!decodeDescription(inputs[12], probe, ignored)) return true;
  const int64_t numMasks = readsErrors ? probeScalar(inputs, 11) : 0;
  const EvalPlan plan = planEvaluation(probe.d, probeScalar(inputs, 9), numMasks, 1, options);
  if (!plan.ok) return budgetTooSmall(options, status);
  // A host array has at most 2^32 - 1 rows: a larger workspace takes several columns.
  const int64_t rows =
      plan.workspaceDoubles <= 0xFFFFFFFF ? plan.workspaceDoubles : int64_t{1} << 30;
  const int64_t columns = rows == 0 ? 1 : (plan.workspaceDoubles + rows - 1) / rows;
  own.workspace.array =
      columns <= 0xFFFFFFFF
          ? hvCreateDoubleMatrix(static_cast<uint32_t>(rows), static_cast<uint32_t>(columns), 0)
          : nullptr;
  own.blockSize.array = hvCreateDoubleMatrix(1, 1, 0);
  if (own.workspace.array == nullptr || own.blockSize.array == nullptr)
    return fail(status,
                kErrOutOfMemory,
                "the workspace of %lld doubles could not be created",
                static_cast<long long>(plan.workspaceDoubles));
  hvRealData(own.blockSize.array)[0] = static_cast<double>(plan.blockSize);
  for (int32_t i = 0; i < kEntryInputs; ++i) own.substituted[i] = inputs[i];
  own.substituted[13] = own.workspace.array;
  own.substituted[14] = own.blockSize.array;
  inputs = own.substituted;
  return true;
}

EvalContext contextOf(const CallArguments& a) {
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
  ctx.blockSize = a.blockSize;
  ctx.maskStride = a.maskStride;
  ctx.ws = layoutWorkspace(a.workspace, planWorkspace(a.d, a.blockSize));
  ctx.symmetricJj = false;
  return ctx;
}

bool runPlanned(const EvalContext& ctx,
                const CallArguments& a,
                const EvalOptions& options,
                Status& status) {
  if (onEntryPath(options)) {
    // The entry's own path: the calling thread, the caller's workspace, dgemm for both products.
    const int64_t seedCount = networkWord(a.d, kMaxOutputRows) * a.blockSize;
    for (int64_t i = 0; i < seedCount; ++i) ctx.ws.seedBuf[i] = 0.0;
    if (!runBlocks(ctx, 0, a.numSamples))
      return fail(status, kErrOutOfMemory, "a scratch matrix could not be allocated");
    return true;
  }
  const EvalPlan run = planEvaluation(a.d, a.numSamples, a.numMasks, a.blockSize, options);
  if (!run.ok || run.blockSize != a.blockSize)
    return run.ok ? fail(status, kErrInternal, "the block size changed while planning")
                  : budgetTooSmall(options, status);
  switch (runEvaluation(ctx, a.workspace, run, options.symmetric)) {
    case ParallelResult::Ok:
      return true;
    case ParallelResult::ScratchOutOfMemory:
      return fail(status, kErrOutOfMemory, "a scratch matrix could not be allocated");
    case ParallelResult::AllocationFailed:
      return fail(status,
                  kErrOutOfMemory,
                  "the workspaces and accumulators of %lld threads (%lld bytes) could not be "
                  "allocated",
                  static_cast<long long>(run.threads),
                  static_cast<long long>(run.bytes));
    case ParallelResult::ThreadsFailed:
      break;
  }
  return fail(status,
              kErrInternal,
              "%lld threads could not be started",
              static_cast<long long>(run.threads));
}

bool evaluate(int32_t outputCount,
              hvArray* outputs,
              int32_t inputCount,
              const hvArray* inputs,
              const EvalOptions& options,
              Status& status) {
  if (outputs == nullptr || outputCount < kEntryOutputs)
    return fail(status, kErrArgumentCount, "room for %d outputs given; 4 are needed", outputCount);
  for (int32_t s = 0; s < kEntryOutputs; ++s) outputs[s] = nullptr;
  if (!checkOptions(options, status)) return false;

  BudgetInputs own;
  if (!substituteBudgetInputs(inputCount, inputs, options, true, own, status)) return false;

  CallArguments a;
  if (!decodeArguments(inputCount, inputs, a, status)) return false;

  // Sums only: je and jj are not formed and come back as empty 0 x 0 matrices.
  const bool sumsOnly = options.sumsOnly;
  const auto n = static_cast<uint32_t>(sumsOnly ? 0 : a.numParams);
  const auto k = static_cast<uint32_t>(a.numMasks);
  const uint32_t shapes[kEntryOutputs][2] = {{n, sumsOnly ? 0u : 1u}, {n, n}, {1, k}, {1, k}};
  double* data[kEntryOutputs] = {};
  for (int32_t s = 0; s < kEntryOutputs; ++s) {
    outputs[s] = hvCreateDoubleMatrix(shapes[s][0], shapes[s][1], 0);
    if (outputs[s] == nullptr) {
      releaseOutputs(outputs, kEntryOutputs);
      return fail(status,
                  kErrOutOfMemory,
                  "output %d (%u x %u) could not be created",
                  s,
                  shapes[s][0],
                  shapes[s][1]);
    }
    data[s] = hvRealData(outputs[s]);
  }
  // The host's creation is not relied on to return zeroed storage. With options, jj is
  // cleared by the threads that accumulate into it (a large jj in one pass costs as much as
  // a good part of a threaded call).
  const bool entryPath = onEntryPath(options);
  const int64_t numParams = sumsOnly ? 0 : a.numParams;
  for (int64_t i = 0; i < numParams; ++i) data[0][i] = 0.0;
  const int64_t jjCount = numParams * numParams;
  if (entryPath || a.numSamples <= 0)
    for (int64_t i = 0; i < jjCount; ++i) data[1][i] = 0.0;
  for (int64_t g = 0; g < a.numMasks; ++g) {
    data[2][g] = 0.0;
    data[3][g] = 0.0;
  }
  if (a.numSamples <= 0) return true;

  EvalContext ctx = contextOf(a);
  ctx.je = sumsOnly ? nullptr : data[0];
  ctx.jj = sumsOnly ? nullptr : data[1];
  ctx.perfs = data[2];
  ctx.counts = data[3];
  ctx.sumsOnly = sumsOnly;
  if (!runPlanned(ctx, a, options, status)) {
    releaseOutputs(outputs, kEntryOutputs);
    return false;
  }
  return true;
}

void evaluateAndReport(int32_t outputCount,
                       hvArray* outputs,
                       int32_t inputCount,
                       const hvArray* inputs,
                       const EvalOptions& options) {
  Status status;
  try {
    evaluate(outputCount, outputs, inputCount, inputs, options, status);
  } catch (...) {
    // The engine throws nothing; this keeps a host's process alive should that ever change.
    if (outputs != nullptr && outputCount >= kEntryOutputs) releaseOutputs(outputs, kEntryOutputs);
    fail(status, kErrInternal, "unexpected internal failure");
  }
  if (!status.ok()) hvReportFailure(status.identifier, status.message);
}

bool evaluationPlan(hvArray description,
                    int64_t numSamples,
                    int64_t numMasks,
                    int64_t blockSize,
                    const EvalOptions& options,
                    EvalPlan* plan,
                    Status& status) {
  if (!checkOptions(options, status)) return false;
  CallArguments a;
  if (!decodeDescription(description, a, status)) return false;
  if (options.memoryBudget <= 0 && blockSize < 1)
    return fail(status,
                kErrBlockSize,
                "blockSize is %lld; at least 1 is needed",
                static_cast<long long>(blockSize));
  *plan = planEvaluation(a.d, numSamples, numMasks, blockSize, options);
  if (!plan->ok) return budgetTooSmall(options, status);
  return true;
}

}  // namespace netjac

extern "C" NETJAC_EXPORT void zevFunction(int32_t outputCount,
                                          hvArray* outputs,
                                          int32_t inputCount,
                                          const hvArray* inputs) {
  netjac::evaluateAndReport(outputCount, outputs, inputCount, inputs, netjac::kEntryOptions);
}
