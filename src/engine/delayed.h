// Where the delayed inputs of an input weight lie in the input data: the slot of a delay at a
// time step and the column of a slot (the engine's delayedInputs assembles them).
#pragma once

#include <cstdint>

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

}  // namespace netjac
