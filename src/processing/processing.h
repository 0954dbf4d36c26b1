// Output processing: the chain of steps between a layer's output and the network output,
// applied in reverse (layer side to network side), and its derivative carried back the other
// way. Results of every step stay in processBuf for the derivative pass.
#pragma once

#include <cstdint>

#include "numeric/checked.h"

namespace netjac {

enum ProcessKind : int64_t {
  IndicatorRows = 1,
  AffineRescaleA = 2,
  AffineRescaleB = 3,
  LinearTransform = 4,
  RemovedRowsConstant = 5,
  RemovedRowsUnknown = 6,
  Identity = 7,
  kNumProcessKinds = Identity,  // the count: codes run 1..count
};

// The settings a step of `kind` reads, for ny = outerRows and nx = innerRows: integer words from
// its intOffset and real values from its realOffset. The one statement of these sizes, used by
// the kernels' callers, the entry's checks, the builder and the test encoder alike; an unknown
// kind reads none.
struct StepSettingsSize {
  Checked intWords;
  Checked realValues;
};
StepSettingsSize stepSettingsSize(int64_t kind, int64_t outerRows, int64_t innerRows);

// Null when the kind's kernel works between outerRows and innerRows, else the relation it needs.
const char* stepSizeRule(int64_t kind, int64_t outerRows, int64_t innerRows);

// One step for every column: result column q at q * outerRows, input column q at q * innerRows.
void reverseProcessStep(double* result,
                        int64_t kind,
                        const double* input,
                        int64_t outerRows,
                        int64_t innerRows,
                        int64_t sampleCount,
                        const double* realSettings,
                        const int64_t* intSettings);

// The whole chain of the output whose OutputRecord is given; returns the network output block
// (the region of step 0 in processBuf, or layerOutput itself when there are no steps).
const double* reverseProcessOutput(double* processBuf,
                                   const int64_t* outputRecord,
                                   const double* layerOutput,
                                   int64_t sampleCount,
                                   const int64_t* stepArea,
                                   const double* doubleHints,
                                   const int64_t* intSettings);

// One step's transposed Jacobian times the incoming derivatives, per column: destination
// column q at q * innerRows, incoming and forward columns at q * outerRows.
void reverseStepDerivative(double* dst,
                           int64_t kind,
                           const double* incoming,
                           const double* forward,
                           int64_t outerRows,
                           int64_t innerRows,
                           int64_t sampleCount,
                           const double* realSettings,
                           const int64_t* intSettings);

// Carries dNetworkOutput back through the chain into dst (size x sampleCount).
void reverseProcessDerivative(double* dst,
                              double* processDerivBuf,
                              const int64_t* outputRecord,
                              const double* dNetworkOutput,
                              const double* processBuf,
                              int64_t size,
                              int64_t sampleCount,
                              const int64_t* stepArea,
                              const double* doubleHints,
                              const int64_t* intSettings);

}  // namespace netjac
