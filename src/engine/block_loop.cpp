// The block loop: samples in blocks of at most B columns, inside a block every time step, and
// inside a time step every layer of simulationOrder; an output layer has its errors formed and
// its Jacobian products accumulated right after it is simulated.
#include <algorithm>

#include "engine/engine.h"
#include "numeric/kind_slot.h"
#include "processing/processing.h"
#include "transfer/transfer.h"
#include "weight/weight.h"

namespace netjac {
namespace {

// Whether a valid call can read a workspace block before the engine writes it: a source layer
// read before its turn in simulationOrder (at the first time step), or a transfer function,
// weight or processing step of an unknown kind, whose kernel leaves its block (and its
// derivative scratch) as it was. The layer marks use the region `reached`, which the backward
// walk clears before each element.
bool readsBeforeWriting(const EvalContext& ctx) {
  const Description& d = ctx.d;
  const int64_t numInputs = networkWord(d, kNumInputs);
  const int64_t numLayers = networkWord(d, kNumLayers);
  const int64_t orderLength = networkWord(d, kOrderLength);
  const int64_t* order = simulationOrder(d);
  double* simulated = ctx.ws.reached;
  std::fill(simulated, simulated + numLayers, 0.0);
  bool reads = false;
  for (int64_t k = 0; k < orderLength && !reads; ++k) {
    const int64_t l = order[k];
    reads = !knownKind(layerRecord(d, l)[kLayerTransferKind], kNumTransferKinds);
    for (int64_t i = 0; i < numInputs; ++i) {
      const int64_t* w = inputWeight(d, l, i);
      if (w[kWeightExists] != 0 && !knownKind(w[kWeightKind], kNumWeightKinds)) reads = true;
    }
    for (int64_t j = 0; j < numLayers; ++j) {
      const int64_t* w = layerWeight(d, l, j);
      if (w[kWeightExists] == 0) continue;
      if (!knownKind(w[kWeightKind], kNumWeightKinds) || simulated[j] == 0.0) reads = true;
    }
    const int64_t* o = outputRecord(d, l);
    if (o[kIsOutput] != 0)
      for (int64_t i = 0; i < o[kStepCount]; ++i)
        if (!knownKind(stepRecord(d, o, i)[kProcessKind], kNumProcessKinds)) reads = true;
    simulated[l] = 1.0;
  }
  std::fill(simulated, simulated + numLayers, 0.0);
  return reads;
}

// The blocks that such a call can read before writing them read as cleared at the start of
// every block, so that no result depends on what the workspace held on entry or on where the
// blocks fall. Calls without such reads (every network the builder makes) skip this.
void clearUnwrittenReads(const EvalContext& ctx, int64_t I) {
  const Description& d = ctx.d;
  const WorkspaceRegions& ws = ctx.ws;
  const int64_t maxRows = networkWord(d, kMaxRows);
  const struct {
    double* region;
    int64_t rows;
  } regions[] = {
      {ws.outBuf, networkWord(d, kLayerRows)},
      {ws.weightedBuf, networkWord(d, kWeightedRows)},
      {ws.processBuf, networkWord(d, kProcessRows)},
      {ws.processDerivBuf, networkWord(d, kProcessDerivRows)},
      {ws.dNetBuf, maxRows},
      {ws.dInputBuf, maxRows},
  };
  for (const auto& r : regions) std::fill(r.region, r.region + r.rows * I, 0.0);
}

}  // namespace

BlockLoopEnd runBlocks(const EvalContext& ctx, int64_t firstSample, int64_t endSample) {
  const Description& d = ctx.d;
  const int64_t orderLength = networkWord(d, kOrderLength);
  const int64_t* order = simulationOrder(d);
  const bool clears = firstSample < endSample && ctx.numTimeSteps > 0 && readsBeforeWriting(ctx);
  // The backward walk sets one row of the seeds at a time and clears it again after.
  if (!ctx.sumsOnly)
    std::fill(ctx.ws.seedBuf, ctx.ws.seedBuf + networkWord(d, kMaxOutputRows) * ctx.blockSize, 0.0);
  // The step is the block's own width, never past endSample: no sum can overflow, whatever
  // the sizes.
  for (int64_t blockStart = firstSample, blockColumns = 0; blockStart < endSample;
       blockStart += blockColumns) {
    blockColumns = std::min(ctx.blockSize, endSample - blockStart);
    const ClosedLoop* loop = ctx.closedLoop;
    if (loop != nullptr && loop->given != nullptr)
      std::copy(loop->given, loop->given + loop->dataCount, loop->data);
    if (clears) clearUnwrittenReads(ctx, blockColumns);
    for (int64_t timeStep = 0; timeStep < ctx.numTimeSteps; ++timeStep) {
      if (interruptRequested(ctx.interrupt)) return BlockLoopEnd::Interrupted;
      for (int64_t k = 0; k < orderLength; ++k) {
        const int64_t l = order[k];
        const double* y = simulateLayer(ctx, l, blockStart, blockColumns, timeStep);
        if (outputRecord(d, l)[kIsOutput] == 0) continue;
        if (ctx.networkOutputs != nullptr)
          storeNetworkOutputs(ctx, l, y, blockStart, blockColumns, timeStep);
        if (loop != nullptr) feedOutputsBack(ctx, l, y, blockStart, blockColumns, timeStep);
        if (ctx.formErrors) formOutputErrors(ctx, l, y, blockStart, blockColumns, timeStep);
        if (ctx.sumsOnly) continue;
        const BlockLoopEnd end = backpropagateOutput(ctx, l, k, blockStart, blockColumns, timeStep);
        if (end != BlockLoopEnd::Done) return end;
      }
    }
  }
  return BlockLoopEnd::Done;
}

}  // namespace netjac
