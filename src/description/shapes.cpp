/*
 * Turns counts from the control header and NetworkHeader into array dimensions, multiplying
 * through Checked so that an overflow yields unknown columns and not a wrapped number.
 */
#include "description/shapes.h"

#include "numeric/checked.h"

namespace netjac {
namespace {

ArrayShape shape(int64_t rows, Checked columns) {
  return {true, rows, columns.ok() ? columns.value : -1};
}

}  // namespace

DataShapes dataShapes(const Description& d,
                      int64_t numSamples,
                      int64_t numTimeSteps,
                      int64_t numMasks) {
  DataShapes s;
  // The defaults stand for every array: read stays false.
  if (numSamples <= 0 || numTimeSteps <= 0) return s;
  const int64_t outputRows = networkWord(d, kOutputRows);
  const Checked columns = Checked(numTimeSteps) * numSamples;
  const bool ring = controlWord(d, kInputRing) != 0;
  // The ring case passes a Checked that is already not ok, which shape() turns into -1. Otherwise
  // 2 delay states, 3 time steps and 4 samples give (2 + 3) * 4 = 20 columns.
  s.inputData = shape(networkWord(d, kInputRows),
                      ring ? Checked(0, true)
                           : (Checked(networkWord(d, kDelayStates)) + numTimeSteps) * numSamples);
  s.targets = shape(outputRows, columns);
  if (numMasks > 0) s.masks = shape(outputRows, columns * numMasks);
  const int64_t groups = controlWord(d, kEwGroupCount);
  if (controlWord(d, kHasErrorWeights) != 0 && groups >= 1) {
    s.errorWeights = shape(groups == 1 ? ewGroupRows(d)[0] : outputRows,
                           Checked(controlWord(d, kEwSampleCount)) * controlWord(d, kEwTimeCount));
  }
  return s;
}

}  // namespace netjac
