// The evaluation with options: the arguments decoded and checked once, the call planned once,
// then the outputs created and cleared and the blocks run, on the calling thread (the entry's
// options) or on several. No exception and no abort leaves it: a failure releases what the
// call created and leaves every output slot null.
#include "entry/evaluate.h"

#include <memory>
#include <new>

#include "engine/engine.h"
#include "engine/parallel.h"
#include "engine/workspace.h"
#include "entry/arguments.h"
#include "entry/call.h"
#include "numeric/counted.h"

namespace netjac {

bool evaluate(int32_t outputCount,
              hvArray* outputs,
              int32_t inputCount,
              const hvArray* inputs,
              const EvalOptions& options,
              Status& status) {
  // Every slot the caller passed is null until an output is stored in it, so that any failure,
  // this one included, leaves them all null.
  clearSlots(outputs, outputCount);
  if (outputs == nullptr || outputCount < kEntryOutputs)
    return fail(status,
                kErrArgumentCount,
                "room for %s given; 4 are needed",
                counted(outputCount, "output").c_str());
  if (!checkOptions(options, status)) return false;
  PlannedCall call;
  watchInterrupts(options, call);

  // Decoded and checked once, then planned once; with a budget the call sizes its own
  // workspace (input 13 unread, and input 14 too in the normal layout).
  CallArguments a;
  if (!decodeArguments(inputCount, inputs, a, status, readsCallerWorkspace(options))) return false;
  if (!planCall(a, options, call, status)) return false;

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
  const int64_t numParams = sumsOnly ? 0 : a.numParams;
  for (int64_t i = 0; i < numParams; ++i) data[0][i] = 0.0;
  const int64_t jjCount = numParams * numParams;
  if (onEntryPath(options) || !call.plan.blockWork)
    for (int64_t i = 0; i < jjCount; ++i) data[1][i] = 0.0;
  for (int64_t g = 0; g < a.numMasks; ++g) {
    data[2][g] = 0.0;
    data[3][g] = 0.0;
  }

  EvalContext ctx = contextOf(a, call);
  ctx.je = sumsOnly ? nullptr : data[0];
  ctx.jj = sumsOnly ? nullptr : data[1];
  ctx.perfs = data[2];
  ctx.counts = data[3];
  ctx.sumsOnly = sumsOnly;
  if (!runPlanned(ctx, call, options, status)) {
    releaseOutputs(outputs, kEntryOutputs);
    return false;
  }
  return true;
}

bool evaluationPlan(hvArray description,
                    const CallSizes& sizes,
                    const EvalOptions& options,
                    EvalPlan* plan,
                    Status& status) {
  if (!checkOptions(options, status)) return false;
  CallArguments a;
  if (!decodeDescription(description, a, status)) return false;
  // The plan reads simulationOrder and the output records.
  const int64_t numLayers = networkWord(a.d, kNumLayers);
  const int64_t orderLength = networkWord(a.d, kOrderLength);
  if (numLayers < 0 || orderLength < 0 || a.longCount < a.d.intSettingsStart)
    return fail(status, kErrDescription, "the sections of \"long\" do not fit in its words");
  const int64_t* order = simulationOrder(a.d);
  for (int64_t i = 0; i < orderLength; ++i)
    if (order[i] < 0 || order[i] >= numLayers)
      return fail(status,
                  kErrSimulationOrder,
                  "simulationOrder[%lld] is %lld; layers are 0 .. %lld",
                  static_cast<long long>(i),
                  static_cast<long long>(order[i]),
                  static_cast<long long>(numLayers - 1));
  const bool ring = controlWord(a.d, kInputRing) != 0;
  if ((options.memoryBudget <= 0 || ring) && sizes.blockSize < 1)
    return fail(status,
                kErrBlockSize,
                "blockSize is %lld; at least 1 is needed",
                static_cast<long long>(sizes.blockSize));
  CallSizes withinHost = sizes;
  withinHost.largestWorkspace = kLargestHostRows;
  *plan = planEvaluation(a.d, withinHost, options);
  if (!plan->ok) return budgetTooSmall(options, status);
  return true;
}

}  // namespace netjac
