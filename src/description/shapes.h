// The shapes of the data arrays a call reads, as rows x columns of column-major matrices laid
// out the way the description says: the one statement of those layouts for hosts that check
// an array's dimensions (the module itself checks element counts only).
#pragma once

#include <cstdint>

#include "description/description.h"

namespace netjac {

struct ArrayShape {
  bool read = false;  // false: the call reads nothing of this array; any array will do
  int64_t rows = 0;
  int64_t columns = -1;  // -1: the description does not fix the columns (or they overflow)
};

struct DataShapes {
  // inputRows x (delayStates + numTimeSteps) * numSamples in the normal layout (time slot by
  // time slot, numSamples columns per slot); the ring layout fixes only the rows.
  ArrayShape inputData;
  // outputRows x numTimeSteps * numSamples (column timeStep * numSamples + sample).
  ArrayShape targets;
  // numMasks masks of the targets' shape, one after another: outputRows x
  // numTimeSteps * numSamples * numMasks.
  ArrayShape masks;
  // The rows of the error-weight group (ewGroupRows[0] with one group, outputRows with one
  // group per output) x ewSampleCount * ewTimeCount; read only when hasErrorWeights is set.
  ArrayShape errorWeights;
};

// `d` is decoded as far as its control header, ewGroupRows and NetworkHeader. Nothing is read
// when numSamples or numTimeSteps is 0 or less, and the masks only when numMasks is 1 or more.
DataShapes dataShapes(const Description& d,
                      int64_t numSamples,
                      int64_t numTimeSteps,
                      int64_t numMasks);

}  // namespace netjac
