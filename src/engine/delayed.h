// Delayed inputs of an input weight: the network input at each of the weight's delays, as a
// view into the input data (one delay, in place) or stacked into delayedBuf.
#pragma once

#include <cstdint>

#include "description/description.h"

namespace netjac {

// The time slot of inputData that holds the input delayed by `delay` at `timeStep`.
template <typename Int>
inline Int inputSlot(Int delayStates, int64_t delay, int64_t timeStep) {
  return delayStates - delay + timeStep;
}

// The column of inputData that holds time slot sigma of block sample q: sigma * numSamples +
// blockStart + q, or in the ring layout (sigma mod (delayStates + 1)) * sampleCount + q. Int is
// int64_t for the engine and Checked for the entry's checks of the extent that is read.
template <typename Int>
inline Int inputSlotColumn(Int sigma,
                           int64_t q,
                           int64_t blockStart,
                           int64_t sampleCount,
                           int64_t numSamples,
                           int64_t delayStates,
                           bool inputRing) {
  return inputRing ? (sigma % (delayStates + 1)) * sampleCount + q
                   : sigma * numSamples + blockStart + q;
}

// Sets *inputs to the input vector of sample 0 of the block and *inputStride to the distance
// between the vectors of consecutive samples.
void assembleDelayedInput(const int64_t* weightRecord,
                          const int64_t* inputRecord,
                          const double* inputData,
                          double* delayedBuf,
                          int64_t timeStep,
                          int64_t blockStart,
                          int64_t sampleCount,
                          int64_t numSamples,
                          const Description& d,
                          const int64_t* intSettings,
                          bool inputRing,
                          const double** inputs,
                          int64_t* inputStride);

}  // namespace netjac
