// Reverse output processing: each step maps a column from the layer side (nx rows) to the
// network-output side (ny rows). The chain runs from the step nearest the layer to step 0 and
// leaves every step's result in processBuf, where the derivative pass reads it again.
#include <iterator>

#include "description/description.h"
#include "numeric/kind_slot.h"
#include "numeric/nan.h"
#include "processing/processing.h"

namespace netjac {
namespace {

using StepKernel = void (*)(
    double* y, const double* x, int64_t ny, int64_t nx, const double* r, const int64_t* ints);

// y[i] = x[i + I[i]]; a flagged row whose indicator is below 0.5 is unknown.
void indicatorRowsForward(
    double* y, const double* x, int64_t ny, int64_t nx, const double*, const int64_t* ints) {
  for (int64_t i = 0; i < ny; ++i) y[i] = x[i + ints[i]];
  for (int64_t k = 0; k < nx - ny; ++k) {
    const int64_t row = ints[ny + k];
    // Ordered comparison: an indicator of exactly 0.5 or NaN keeps the copied value.
    if (x[row + ints[row] + 1] < 0.5) y[row] = hvGetNaN();
  }
}

// y[i] = (x[i] - c) / g_i + o_i, subtract, divide, add in that order.
void affineRescaleForward(
    double* y, const double* x, int64_t ny, int64_t, const double* r, const int64_t*) {
  const double c = r[2 * ny];
  for (int64_t i = 0; i < ny; ++i) y[i] = (x[i] - c) / r[i] + r[ny + i];
}

// y = B x with B the ny x nx reverse matrix stored after the (unread) forward matrix.
void linearTransformForward(
    double* y, const double* x, int64_t ny, int64_t nx, const double* r, const int64_t*) {
  const double* b = r + nx * ny;
  for (int64_t i = 0; i < ny; ++i) {
    // Sum from 0.0 in increasing k; rounding depends on this order.
    double sum = 0.0;
    for (int64_t k = 0; k < nx; ++k) sum += b[k * ny + i] * x[k];
    y[i] = sum;
  }
}

// Kept rows scattered back; removed rows get their constants.
void removedRowsConstantForward(
    double* y, const double* x, int64_t ny, int64_t nx, const double* r, const int64_t* ints) {
  for (int64_t k = 0; k < nx; ++k) y[ints[k]] = x[k];
  for (int64_t j = 0; j < ny - nx; ++j) y[ints[nx + j]] = r[j];
}

// Kept rows scattered back; removed rows are unknown.
void removedRowsUnknownForward(
    double* y, const double* x, int64_t ny, int64_t nx, const double*, const int64_t* ints) {
  for (int64_t k = 0; k < nx; ++k) y[ints[k]] = x[k];
  for (int64_t j = 0; j < ny - nx; ++j) y[ints[nx + j]] = hvGetNaN();
}

void identityForward(
    double* y, const double* x, int64_t ny, int64_t, const double*, const int64_t*) {
  for (int64_t i = 0; i < ny; ++i) y[i] = x[i];
}

constexpr StepKernel kStepKernels[] = {
    indicatorRowsForward,        // 1 IndicatorRows
    affineRescaleForward,        // 2 AffineRescaleA
    affineRescaleForward,        // 3 AffineRescaleB (reversed like A)
    linearTransformForward,      // 4 LinearTransform
    removedRowsConstantForward,  // 5 RemovedRowsConstant
    removedRowsUnknownForward,   // 6 RemovedRowsUnknown
    identityForward,             // 7 Identity
};
static_assert(std::size(kStepKernels) == kNumProcessKinds);

}  // namespace

void reverseProcessStep(double* result,
                        int64_t kind,
                        const double* input,
                        int64_t outerRows,
                        int64_t innerRows,
                        int64_t sampleCount,
                        const double* realSettings,
                        const int64_t* intSettings) {
  const int64_t slot = kindSlot(kind, kNumProcessKinds);
  if (slot == kNoSlot) return;  // result keeps its content
  const StepKernel kernel = kStepKernels[slot];
  for (int64_t q = 0; q < sampleCount; ++q)
    kernel(result + q * outerRows,
           input + q * innerRows,
           outerRows,
           innerRows,
           realSettings,
           intSettings);
}

const double* reverseProcessOutput(double* processBuf,
                                   const int64_t* outputRecord,
                                   const double* layerOutput,
                                   int64_t sampleCount,
                                   const int64_t* stepArea,
                                   const double* doubleHints,
                                   const int64_t* intSettings) {
  const int64_t stepCount = outputRecord[kStepCount];
  if (stepCount <= 0) return layerOutput;
  const int64_t* steps = stepArea + outputRecord[kFirstStep];
  // Regions are handed on by pointer: each step reads the result of the step after it.
  const double* current = layerOutput;
  for (int64_t i = stepCount - 1; i >= 0; --i) {
    const int64_t* step = steps + kStepRecordWords * i;
    const int64_t ny = step[kOuterRows], nx = step[kInnerRows];
    double* result = signalBlock(processBuf, step[kValueRowOffset], ny, sampleCount);
    const StepSettingsSize settings = stepSettingsSize(step[kProcessKind], ny, nx);
    reverseProcessStep(result,
                       step[kProcessKind],
                       current,
                       ny,
                       nx,
                       sampleCount,
                       elementsAt(doubleHints, step[kRealOffset], settings.realValues.value),
                       elementsAt(intSettings, step[kIntOffset], settings.intWords.value));
    current = result;
  }
  return current;
}

}  // namespace netjac
