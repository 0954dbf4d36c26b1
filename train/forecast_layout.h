// The layout of a forecast's inputData, a rule of sizes alone that every host shares (the
// Octave host without the rest of the trainer): for each sample, the last delayStates slots of
// its history, then one slot per forecast step, in the module's column order (slot * numSamples
// + sample). Header-only and free of the trainer's other parts for that reason.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace netjac::train {

// The forecast's inputData, inputRows x (delayStates + horizon) * numSamples, from `inputData`
// (inputRows x slots * numSamples, the module's layout): sample s starts from the delayStates
// slots before historySlots[s] (delayStates or more, at most `slots`) and takes the slots after
// them as its forecast steps' inputs; a slot past the data's `slots` is zeros (the inputs of a
// network whose every input is fed back, whose later slots the loop fills and nothing reads).
inline std::vector<double> forecastInputs(const double* inputData,
                                          int64_t inputRows,
                                          int64_t numSamples,
                                          int64_t slots,
                                          int64_t delayStates,
                                          const std::vector<int64_t>& historySlots,
                                          int64_t horizon) {
  const int64_t S = numSamples;
  std::vector<double> out(static_cast<size_t>(inputRows * (delayStates + horizon) * S), 0.0);
  for (int64_t s = 0; s < S; ++s) {
    const int64_t first = historySlots[static_cast<size_t>(s)] - delayStates;
    for (int64_t j = 0; j < delayStates + horizon && first + j < slots; ++j)
      std::copy_n(inputData + ((first + j) * S + s) * inputRows,
                  inputRows,
                  out.begin() + (j * S + s) * inputRows);
  }
  return out;
}

}  // namespace netjac::train
