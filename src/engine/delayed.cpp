// Delayed input assembly. Slot sigma = delayStates - d + timeStep holds the input delayed by d;
// in the ring layout the data holds delayStates + 1 slots of sampleCount columns, used in turn.
#include "engine/delayed.h"

#include <cstring>

namespace netjac {
namespace {

// Element index of row `rowOffset` of the column of slot sigma and block sample q.
inline int64_t columnStart(int64_t sigma,
                           int64_t q,
                           int64_t blockStart,
                           int64_t sampleCount,
                           int64_t numSamples,
                           int64_t delayStates,
                           bool inputRing,
                           int64_t inputRows,
                           int64_t rowOffset) {
  return inputSlotColumn(sigma, q, blockStart, sampleCount, numSamples, delayStates, inputRing) *
             inputRows +
         rowOffset;
}

}  // namespace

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
                          int64_t* inputStride) {
  const int64_t delayStates = networkWord(d, kDelayStates);
  const int64_t inputRows = networkWord(d, kInputRows);
  const int64_t size = inputRecord[kInputSize];
  const int64_t rowOffset = inputRecord[kInputRowOffset];
  const int64_t delayCount =
      inputWeightRows(weightRecord, inputRecord).value == 0 ? 0 : weightRecord[kDelayCount];

  // Without rows or delays nothing is read: no word of the delay list, no column of the data,
  // and the entry holds neither to their arrays' lengths, so no pointer into them is formed.
  if (delayCount == 0) {
    *inputs = delayedBuf;
    *inputStride = 0;
    return;
  }
  const int64_t* delays = intSettings + weightRecord[kDelayListOffset];

  if (weightRecord[kInPlace] != 0) {
    const int64_t sigma = inputSlot(delayStates, delays[0], timeStep);
    *inputs = inputData + columnStart(sigma,
                                      0,
                                      blockStart,
                                      sampleCount,
                                      numSamples,
                                      delayStates,
                                      inputRing,
                                      inputRows,
                                      rowOffset);
    *inputStride = inputRows;
    return;
  }

  double* cursor = delayedBuf;
  for (int64_t q = 0; q < sampleCount; ++q) {
    for (int64_t k = 0; k < delayCount; ++k) {
      const int64_t sigma = inputSlot(delayStates, delays[k], timeStep);
      const double* from = inputData + columnStart(sigma,
                                                   q,
                                                   blockStart,
                                                   sampleCount,
                                                   numSamples,
                                                   delayStates,
                                                   inputRing,
                                                   inputRows,
                                                   rowOffset);
      std::memcpy(cursor, from, static_cast<size_t>(size) * sizeof(double));
      cursor += size;
    }
  }
  *inputs = delayedBuf;
  *inputStride = delayCount * size;
}

}  // namespace netjac
