// The two description blocks: LongHints (64-bit words) and DoubleHints (reals). The decoding
// notes where each section and record array starts; the records are read in place, word by
// word, each time a field is needed.
#pragma once

#include <cstdint>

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

}  // namespace netjac
