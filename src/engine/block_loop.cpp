// The block loop: samples in blocks of at most B columns, inside a block every time step, and
// inside a time step every layer of simulationOrder; an output layer has its errors formed and
// its Jacobian products accumulated right after it is simulated.
#include <algorithm>

#include "engine/engine.h"

namespace netjac {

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
