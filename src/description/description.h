// The two description blocks: LongHints (64-bit words) and DoubleHints (reals). The decoding
// notes where each section and record array starts; the records are read in place, word by
// word, each time a field is needed.
#pragma once

#include <cstdint>

#include "numeric/checked.h"

namespace netjac {

// Word positions inside the control header.
enum ControlWord : int64_t {
  kInputRing = 0,
  kHasErrorWeights = 2,
  kEwGroupCount = 3,
  kEwSampleCount = 4,
  kEwTimeCount = 5,
};
inline constexpr int64_t kControlWords = 6;

// Word positions inside the NetworkHeader.
enum NetworkWord : int64_t {
  kNumParams = 1,
  kNumInputs = 2,
  kNumLayers = 3,
  kInputRows = 6,
  kMaxRows = 8,
  kLayerRows = 9,
  kWeightedRows = 11,
  kOutputRows = 13,
  kDelayedRows = 14,
  kDelayStates = 17,
  kOrderLength = 19,
  kRingExtraRows = 20,
  kProcessRows = 21,
  kProcessDerivRows = 22,
  kMaxOutputRows = 23,
  kStepAreaWords = 24,
};
inline constexpr int64_t kNetworkHeaderWords = 30;

enum InputWord : int64_t { kInputSize = 2, kInputRowOffset = 3 };
inline constexpr int64_t kInputRecordWords = 6;

enum LayerWord : int64_t {
  kLayerSize = 0,
  kLayerRowOffset = 1,
  kLayerNetInputKind = 2,
  kLayerTransferKind = 3
};
inline constexpr int64_t kLayerRecordWords = 5;

enum OutputWord : int64_t {
  kIsOutput = 0,
  kEwGroup = 1,
  kOutputSize = 2,
  kTargetRowOffset = 3,
  kStepCount = 6,
  kFirstStep = 7,
  kHasErrorScale = 8,
  kErrorScaleOffset = 9,
};
inline constexpr int64_t kOutputRecordWords = 10;

enum BiasWord : int64_t {
  kBiasExists = 0,
  kBiasParamOffset = 2,
  kBiasJacobianRow = 3,
  kBiasLearn = 4
};
inline constexpr int64_t kBiasRecordWords = 5;

enum WeightWord : int64_t {
  kWeightExists = 0,
  kWeightParamOffset = 2,
  kWeightJacobianRow = 3,
  kWeightedRowOffset = 7,
  kWeightKind = 8,
  kDelayCount = 9,
  kInPlace = 11,
  kDelayListOffset = 12,
  kWeightLearn = 13,
};
inline constexpr int64_t kWeightRecordWords = 14;

enum StepWord : int64_t {
  kProcessKind = 0,
  kValueRowOffset = 1,
  kDerivRowOffset = 2,
  kOuterRows = 3,
  kInnerRows = 4,
  kRealOffset = 5,
  kIntOffset = 6,
};
inline constexpr int64_t kStepRecordWords = 7;

// Where every section of LongHints starts (word indices), plus the two block pointers.
struct Description {
  const int64_t* longHints = nullptr;
  const double* doubleHints = nullptr;
  int64_t ewGroupRowsStart = kControlWords;
  int64_t networkHeaderStart = 0;
  int64_t simulationOrderStart = 0;
  int64_t inputRecordsStart = 0;
  int64_t layerRecordsStart = 0;
  int64_t outputRecordsStart = 0;
  int64_t biasRecordsStart = 0;
  int64_t inputWeightsStart = 0;
  int64_t layerWeightsStart = 0;
  int64_t stepAreaStart = 0;
  int64_t intSettingsStart = 0;
};

// Section starts computed from the header words; the caller has made sure that the control
// header and the NetworkHeader lie inside LongHints. Returns false for a negative group count
// or a start that does not fit in 64 bits; `out` is then unusable.
bool locateSections(const int64_t* longHints, const double* doubleHints, Description& out);

inline int64_t controlWord(const Description& d, ControlWord w) { return d.longHints[w]; }
inline int64_t networkWord(const Description& d, NetworkWord w) {
  return d.longHints[d.networkHeaderStart + w];
}
inline const int64_t* ewGroupRows(const Description& d) { return d.longHints + d.ewGroupRowsStart; }
inline const int64_t* simulationOrder(const Description& d) {
  return d.longHints + d.simulationOrderStart;
}
inline const int64_t* inputRecord(const Description& d, int64_t i) {
  return d.longHints + d.inputRecordsStart + kInputRecordWords * i;
}
inline const int64_t* layerRecord(const Description& d, int64_t l) {
  return d.longHints + d.layerRecordsStart + kLayerRecordWords * l;
}
inline const int64_t* outputRecord(const Description& d, int64_t l) {
  return d.longHints + d.outputRecordsStart + kOutputRecordWords * l;
}
inline const int64_t* biasRecord(const Description& d, int64_t l) {
  return d.longHints + d.biasRecordsStart + kBiasRecordWords * l;
}
// Input weight from network input i into layer l.
inline const int64_t* inputWeight(const Description& d, int64_t l, int64_t i) {
  return d.longHints + d.inputWeightsStart +
         kWeightRecordWords * (i * networkWord(d, kNumLayers) + l);
}
// Layer weight from source layer j into layer l.
inline const int64_t* layerWeight(const Description& d, int64_t l, int64_t j) {
  return d.longHints + d.layerWeightsStart +
         kWeightRecordWords * (j * networkWord(d, kNumLayers) + l);
}
inline const int64_t* stepArea(const Description& d) { return d.longHints + d.stepAreaStart; }
inline const int64_t* intSettings(const Description& d) { return d.longHints + d.intSettingsStart; }
// Step i of the output of layer l.
inline const int64_t* stepRecord(const Description& d, const int64_t* output, int64_t i) {
  return stepArea(d) + output[kFirstStep] + kStepRecordWords * i;
}

// Where the reads of a record land. Each rule below is the one statement of its layout fact,
// used by the engine, the entry's checks and the tests alike. An offset through which nothing
// is read is never turned into a pointer, so it may hold any value.

// The `count` elements of an array from `offset` on; the array's start when count is 0.
template <typename T>
inline T* elementsAt(T* array, int64_t offset, int64_t count) {
  return count > 0 ? array + offset : array;
}

// The block of a signal of `rows` rows stored at row offset `rowOffset` of a region of
// blocks of `columns` columns (element rowOffset * columns); the region's start for a signal
// of no rows, whose row offset is not read.
template <typename T>
inline T* signalBlock(T* region, int64_t rowOffset, int64_t rows, int64_t columns) {
  return rows > 0 && columns > 0 ? region + rowOffset * columns : region;
}

// R, the rows of an input weight's input vector: its network input at each of its delays.
// An input of no rows gives none, and then no word of the delay list is read.
inline Checked inputWeightRows(const int64_t* weight, const int64_t* input) {
  const int64_t size = input[kInputSize];
  return size == 0 ? Checked(0) : Checked(weight[kDelayCount]) * size;
}

// Where an output's error weights lie in errorWeights (read only when hasErrorWeights is
// nonzero): its group, its first row and the leading dimension of the array; one shared
// value per column when the group has exactly one row, else one per element from firstRow.
struct ErrorWeightLayout {
  int64_t group;
  int64_t firstRow;
  int64_t ld;
};
inline ErrorWeightLayout errorWeightLayout(const Description& d, const int64_t* output) {
  ErrorWeightLayout e{0, 0, 0};
  if (controlWord(d, kEwGroupCount) == 1) {
    e.ld = ewGroupRows(d)[0];
  } else {
    e.group = output[kEwGroup];
    e.firstRow = output[kTargetRowOffset];
    e.ld = networkWord(d, kOutputRows);
  }
  return e;
}
// The caller has checked e.group against ewGroupCount.
inline bool errorWeightPerElement(const Description& d, const ErrorWeightLayout& e) {
  return ewGroupRows(d)[e.group] != 1;
}

// The column of errorWeights for sample n at timeStep: one column per sample unless
// ewSampleCount is 1, one set of columns per time step unless ewTimeCount is 1.
inline Checked errorWeightColumn(const Description& d, int64_t n, int64_t timeStep) {
  const int64_t ewSamples = controlWord(d, kEwSampleCount);
  return Checked(ewSamples == 1 ? 0 : n) +
         Checked(ewSamples) * (controlWord(d, kEwTimeCount) == 1 ? 0 : timeStep);
}

}  // namespace netjac
