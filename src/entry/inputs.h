// The fifteen inputs and four outputs of a call, by position, and the name of each input as
// the messages of the entry and of the Python binding give it ("input 9 (numSamples)").
// Inputs 1, 2, 4 and 5 hold places that the call does not read.
#pragma once

#include <cstdint>

namespace netjac {

inline constexpr int32_t kEntryInputs = 15;
inline constexpr int32_t kEntryOutputs = 4;

inline constexpr const char* kInputNames[kEntryInputs] = {
    "params",
    "not read",
    "not read",
    "inputData",
    "not read",
    "not read",
    "targets",
    "errorWeights",
    "masks",
    "numSamples",
    "numTimeSteps",
    "numMasks",
    "description",
    "workspace",
    "blockSize",
};

}  // namespace netjac
