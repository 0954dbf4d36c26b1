// Forward runs: the network outputs of each block and time step copied out in the targets
// layout, and in a closed loop written into the input slots that later time steps read.
#include <cstring>

#include "engine/delayed.h"
#include "engine/engine.h"

namespace netjac {

void storeNetworkOutputs(const EvalContext& ctx,
                         int64_t l,
                         const double* y,
                         int64_t blockStart,
                         int64_t blockColumns,
                         int64_t timeStep) {
  const int64_t* o = outputRecord(ctx.d, l);
  const int64_t Sy = o[kOutputSize];
  if (Sy == 0) return;
  const int64_t outputRows = networkWord(ctx.d, kOutputRows);
  double* to = ctx.networkOutputs + (timeStep * ctx.numSamples + blockStart) * outputRows +
               o[kTargetRowOffset];
  for (int64_t c = 0; c < blockColumns; ++c)
    std::memcpy(to + c * outputRows, y + c * Sy, static_cast<size_t>(Sy) * sizeof(double));
}

void feedOutputsBack(const EvalContext& ctx,
                     int64_t l,
                     const double* y,
                     int64_t blockStart,
                     int64_t blockColumns,
                     int64_t timeStep) {
  // The value of time step t is read at t + d with d >= 1: the last time step feeds nothing.
  if (timeStep + 1 >= ctx.numTimeSteps) return;
  const Description& d = ctx.d;
  const ClosedLoop& loop = *ctx.closedLoop;
  const int64_t Sy = outputRecord(d, l)[kOutputSize];
  const int64_t* layer = layerRecord(d, l);
  const int64_t S = layer[kLayerSize];
  const double* layerOut = signalBlock(ctx.ws.outBuf, layer[kLayerRowOffset], S, blockColumns);
  const int64_t delayStates = networkWord(d, kDelayStates);
  const int64_t inputRows = networkWord(d, kInputRows);
  const bool inputRing = controlWord(d, kInputRing) != 0;
  for (int64_t k = 0; k < loop.count; ++k) {
    if (loop.links[k].outputLayer != l) continue;
    const bool layerValues = loop.links[k].layerValues != 0;
    const int64_t rows = layerValues ? S : Sy;
    const double* from = layerValues ? layerOut : y;
    if (rows == 0) continue;
    const int64_t rowOffset = inputRecord(d, loop.links[k].input)[kInputRowOffset];
    for (int64_t c = 0; c < blockColumns; ++c) {
      const int64_t column = inputSlotColumn(delayStates + timeStep,
                                             c,
                                             blockStart,
                                             blockColumns,
                                             ctx.numSamples,
                                             delayStates,
                                             inputRing);
      std::memcpy(loop.data + column * inputRows + rowOffset,
                  from + c * rows,
                  static_cast<size_t>(rows) * sizeof(double));
    }
  }
}

}  // namespace netjac
