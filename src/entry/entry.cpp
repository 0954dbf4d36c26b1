// The exported entry point. It decodes and checks the fifteen inputs, creates and clears the
// four outputs, lays out the workspace and runs the block loop. No exception and no abort
// leaves it: a failure releases what the call created, leaves every output slot null and is
// handed to the host once.
#include <cstdint>
#include <cstring>

#include "engine/engine.h"
#include "entry/arguments.h"
#include "entry/export.h"
#include "entry/host.h"

namespace netjac {
namespace {

void releaseOutputs(hvArray* outputs) {
  for (int32_t s = 0; s < kEntryOutputs; ++s) {
    if (outputs[s] != nullptr) hvDestroyArray(outputs[s]);
    outputs[s] = nullptr;
  }
}

bool evaluate(int32_t outputCount, hvArray* outputs, int32_t inputCount, const hvArray* inputs,
              Status& status) {
  if (outputs == nullptr || outputCount < kEntryOutputs)
    return fail(status, kErrArgumentCount, "room for %d outputs given; 4 are needed",
                outputCount);
  for (int32_t s = 0; s < kEntryOutputs; ++s) outputs[s] = nullptr;

  CallArguments a;
  if (!decodeArguments(inputCount, inputs, a, status)) return false;

  const auto n = static_cast<uint32_t>(a.numParams);
  const auto k = static_cast<uint32_t>(a.numMasks);
  const uint32_t shapes[kEntryOutputs][2] = {{n, 1}, {n, n}, {1, k}, {1, k}};
  double* data[kEntryOutputs] = {};
  for (int32_t s = 0; s < kEntryOutputs; ++s) {
    outputs[s] = hvCreateDoubleMatrix(shapes[s][0], shapes[s][1], 0);
    if (outputs[s] == nullptr) {
      releaseOutputs(outputs);
      return fail(status, kErrOutOfMemory, "output %d (%u x %u) could not be created", s,
                  shapes[s][0], shapes[s][1]);
    }
    data[s] = hvRealData(outputs[s]);
  }
  // The host's creation is not relied on to return zeroed storage.
  for (int64_t i = 0; i < a.numParams; ++i) data[0][i] = 0.0;
  const int64_t jjCount = a.numParams * a.numParams;
  for (int64_t i = 0; i < jjCount; ++i) data[1][i] = 0.0;
  for (int64_t g = 0; g < a.numMasks; ++g) {
    data[2][g] = 0.0;
    data[3][g] = 0.0;
  }
  if (a.numSamples <= 0) return true;

  const WorkspacePlan plan = planWorkspace(a.d, a.blockSize);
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
  ctx.ws = layoutWorkspace(a.workspace, plan);
  ctx.je = data[0];
  ctx.jj = data[1];
  ctx.perfs = data[2];
  ctx.counts = data[3];
  ctx.symmetricJj = false;
  const int64_t seedCount = networkWord(a.d, kMaxOutputRows) * a.blockSize;
  for (int64_t i = 0; i < seedCount; ++i) ctx.ws.seedBuf[i] = 0.0;

  if (!runBlocks(ctx, 0, a.numSamples)) {
    releaseOutputs(outputs);
    return fail(status, kErrOutOfMemory, "a scratch matrix could not be allocated");
  }
  return true;
}

}  // namespace
}  // namespace netjac

extern "C" NETJAC_EXPORT void zevFunction(int32_t outputCount, hvArray* outputs,
                                          int32_t inputCount, const hvArray* inputs) {
  netjac::Status status;
  try {
    netjac::evaluate(outputCount, outputs, inputCount, inputs, status);
  } catch (...) {
    // The engine throws nothing; this keeps a host's process alive should that ever change.
    if (outputs != nullptr && outputCount >= netjac::kEntryOutputs) netjac::releaseOutputs(outputs);
    netjac::fail(status, netjac::kErrInternal, "unexpected internal failure");
  }
  if (!status.ok()) netjac::hvReportFailure(status.identifier, status.message);
}
