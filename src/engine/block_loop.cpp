// The block loop: samples in blocks of at most B columns, inside a block every time step, and
// inside a time step every layer of simulationOrder; an output layer has its errors formed and
// its Jacobian products accumulated right after it is simulated.
#include <algorithm>

#include "engine/engine.h"

namespace netjac {

bool runBlocks(const EvalContext& ctx, int64_t firstSample, int64_t endSample) {
  const Description& d = ctx.d;
  const int64_t orderLength = networkWord(d, kOrderLength);
  const int64_t* order = simulationOrder(d);
  for (int64_t blockStart = firstSample; blockStart < endSample; blockStart += ctx.blockSize) {
    const int64_t blockColumns = std::min(blockStart + ctx.blockSize, endSample) - blockStart;
    const ClosedLoop* loop = ctx.closedLoop;
    if (loop != nullptr && loop->given != nullptr)
      std::copy(loop->given, loop->given + loop->dataCount, loop->data);
    for (int64_t timeStep = 0; timeStep < ctx.numTimeSteps; ++timeStep) {
      for (int64_t k = 0; k < orderLength; ++k) {
        const int64_t l = order[k];
        const double* y = simulateLayer(ctx, l, blockStart, blockColumns, timeStep);
        if (outputRecord(d, l)[kIsOutput] == 0) continue;
        if (ctx.networkOutputs != nullptr)
          storeNetworkOutputs(ctx, l, y, blockStart, blockColumns, timeStep);
        if (loop != nullptr) feedOutputsBack(ctx, l, y, blockStart, blockColumns, timeStep);
        if (ctx.formErrors) formOutputErrors(ctx, l, y, blockStart, blockColumns, timeStep);
        if (ctx.sumsOnly) continue;
        if (!backpropagateOutput(ctx, l, k, blockStart, blockColumns, timeStep)) return false;
      }
    }
  }
  return true;
}

}  // namespace netjac
