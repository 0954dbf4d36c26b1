// Derivatives of the reverse output processing: per column, v = J^T u with J the Jacobian of a
// step's reverse map, carried from step 0 (network-output side) to the step nearest the layer.
// Steps whose map depends on the values read their forward results from processBuf.
#include <iterator>

#include "description/description.h"
#include "numeric/kind_slot.h"
#include "numeric/nan.h"
#include "processing/processing.h"

namespace netjac {
namespace {

using StepDerivativeKernel = void (*)(double* v,
                                      const double* u,
                                      const double* y,
                                      int64_t ny,
                                      int64_t nx,
                                      const double* r,
                                      const int64_t* ints);

// v[i + I[i]] = u[i] where y[i] is known, else 0; every indicator row gets 0.
void indicatorRowsDerivative(double* v,
                             const double* u,
                             const double* y,
                             int64_t ny,
                             int64_t nx,
                             const double*,
                             const int64_t* ints) {
  for (int64_t i = 0; i < ny; ++i) v[i + ints[i]] = hvIsNaN(y[i]) ? 0.0 : u[i];
  for (int64_t k = 0; k < nx - ny; ++k) {
    const int64_t row = ints[ny + k];
    v[row + ints[row] + 1] = 0.0;
  }
}

// v[i] = u[i] / g_i
void affineRescaleDerivative(double* v,
                             const double* u,
                             const double*,
                             int64_t ny,
                             int64_t,
                             const double* r,
                             const int64_t*) {
  for (int64_t i = 0; i < ny; ++i) v[i] = u[i] / r[i];
}

// v = B^T u
void linearTransformDerivative(double* v,
                               const double* u,
                               const double*,
                               int64_t ny,
                               int64_t nx,
                               const double* r,
                               const int64_t*) {
  const double* b = r + nx * ny;
  for (int64_t k = 0; k < nx; ++k) {
    // Sum from 0.0 in increasing i; rounding depends on this order.
    double sum = 0.0;
    for (int64_t i = 0; i < ny; ++i) sum += b[k * ny + i] * u[i];
    v[k] = sum;
  }
}

// v[k] = u[I[k]]: removed rows do not depend on the layer output.
void removedRowsDerivative(double* v,
                           const double* u,
                           const double*,
                           int64_t,
                           int64_t nx,
                           const double*,
                           const int64_t* ints) {
  for (int64_t k = 0; k < nx; ++k) v[k] = u[ints[k]];
}

// v = u
void identityDerivative(
    double* v, const double* u, const double*, int64_t ny, int64_t, const double*, const int64_t*) {
  for (int64_t i = 0; i < ny; ++i) v[i] = u[i];
}

constexpr StepDerivativeKernel kStepDerivativeKernels[] = {
    indicatorRowsDerivative,    // 1 IndicatorRows
    affineRescaleDerivative,    // 2 AffineRescaleA
    affineRescaleDerivative,    // 3 AffineRescaleB
    linearTransformDerivative,  // 4 LinearTransform
    removedRowsDerivative,      // 5 RemovedRowsConstant
    removedRowsDerivative,      // 6 RemovedRowsUnknown
    identityDerivative,         // 7 Identity
};
static_assert(std::size(kStepDerivativeKernels) == kNumProcessKinds);

}  // namespace

void reverseStepDerivative(double* dst,
                           int64_t kind,
                           const double* incoming,
                           const double* forward,
                           int64_t outerRows,
                           int64_t innerRows,
                           int64_t sampleCount,
                           const double* realSettings,
                           const int64_t* intSettings) {
  const int64_t slot = kindSlot(kind, kNumProcessKinds);
  if (slot == kNoSlot) return;  // dst keeps its content
  const StepDerivativeKernel kernel = kStepDerivativeKernels[slot];
  for (int64_t q = 0; q < sampleCount; ++q)
    kernel(dst + q * innerRows,
           incoming + q * outerRows,
           forward + q * outerRows,
           outerRows,
           innerRows,
           realSettings,
           intSettings);
}

void reverseProcessDerivative(double* dst,
                              double* processDerivBuf,
                              const int64_t* outputRecord,
                              const double* dNetworkOutput,
                              const double* processBuf,
                              int64_t size,
                              int64_t sampleCount,
                              const int64_t* stepArea,
                              const double* doubleHints,
                              const int64_t* intSettings) {
  const int64_t stepCount = outputRecord[kStepCount];
  if (stepCount <= 0) {
    // Without steps the network output is the layer output itself.
    if (size <= 0 || sampleCount <= 0) return;
    const int64_t count = size * sampleCount;
    for (int64_t e = 0; e < count; ++e) dst[e] = dNetworkOutput[e];
    return;
  }
  const int64_t* steps = stepArea + outputRecord[kFirstStep];
  const double* incoming = dNetworkOutput;
  for (int64_t i = 0; i < stepCount; ++i) {
    const int64_t* step = steps + kStepRecordWords * i;
    const int64_t ny = step[kOuterRows], nx = step[kInnerRows];
    // The last step writes straight into dst; the others into their own region.
    double* out = i == stepCount - 1
                      ? dst
                      : signalBlock(processDerivBuf, step[kDerivRowOffset], nx, sampleCount);
    const StepSettingsSize settings = stepSettingsSize(step[kProcessKind], ny, nx);
    reverseStepDerivative(out,
                          step[kProcessKind],
                          incoming,
                          signalBlock(processBuf, step[kValueRowOffset], ny, sampleCount),
                          ny,
                          nx,
                          sampleCount,
                          elementsAt(doubleHints, step[kRealOffset], settings.realValues.value),
                          elementsAt(intSettings, step[kIntOffset], settings.intWords.value));
    incoming = out;
  }
}

}  // namespace netjac
