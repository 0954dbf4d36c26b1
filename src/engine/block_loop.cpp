// The block loop: samples in blocks of at most B columns, inside a block every time step, and
// inside a time step every layer of simulationOrder; an output layer has its errors formed and
// its Jacobian products accumulated right after it is simulated.
#include <algorithm>

#include "engine/engine.h"

namespace netjac {
namespace {

// Blocks that a valid call can read before the engine writes them: the output of a layer that
// is read before it is simulated (a source later in simulationOrder, at the first time step) or
// whose transfer kind is unknown, a weighted input or a step result of an unknown kind, and the
// derivative scratch that an unknown kind leaves alone. They read as cleared at the start of
// every block, so that no result depends on what the workspace held on entry or on where the
// blocks fall. The cost is one pass over regions that every time step rewrites anyway.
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
  // The step is the block's own width, never past endSample: no sum can overflow, whatever
  // the sizes.
  for (int64_t blockStart = firstSample, blockColumns = 0; blockStart < endSample;
       blockStart += blockColumns) {
    blockColumns = std::min(ctx.blockSize, endSample - blockStart);
    const ClosedLoop* loop = ctx.closedLoop;
    if (loop != nullptr && loop->given != nullptr)
      std::copy(loop->given, loop->given + loop->dataCount, loop->data);
    if (ctx.numTimeSteps > 0) clearUnwrittenReads(ctx, blockColumns);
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
