// Errors of one output for one block and time step: err = sqrt(ew) * f * (t - y), its
// derivative with respect to y, and the masked sums of err^2. Masks run from the last to the
// first; a NaN term under mask 0 also removes the element from the Jacobian.
#include <cmath>

#include "engine/engine.h"
#include "numeric/nan.h"

namespace netjac {

void formOutputErrors(const EvalContext& ctx,
                      int64_t l,
                      const double* y,
                      int64_t blockStart,
                      int64_t blockColumns,
                      int64_t timeStep) {
  const Description& d = ctx.d;
  const int64_t* o = outputRecord(d, l);
  const int64_t Sy = o[kOutputSize];
  // No elements, no errors; nor are the columns of an empty output held to the arrays' lengths.
  if (Sy == 0) return;
  const int64_t targetRow = o[kTargetRowOffset];
  const int64_t outputRows = networkWord(d, kOutputRows);
  const bool hasErrorScale = o[kHasErrorScale] != 0;
  const double* scale = hasErrorScale ? d.doubleHints + o[kErrorScaleOffset] : nullptr;

  const bool hasErrorWeights = controlWord(d, kHasErrorWeights) != 0;
  ErrorWeightLayout ewLayout{0, 0, 0};
  bool ewPerElement = false;
  if (hasErrorWeights) {
    ewLayout = errorWeightLayout(d, o);
    ewPerElement = errorWeightPerElement(d, ewLayout);
  }

  double* errors = ctx.ws.errorBuf;
  double* dErrors = ctx.ws.dErrorBuf;
  for (int64_t c = 0; c < blockColumns; ++c) {
    const int64_t n = blockStart + c;
    const int64_t tc = timeStep * ctx.numSamples + n;
    const double* target = ctx.targets + tc * outputRows + targetRow;
    // Without masks the mask array is not read and may be empty.
    const double* mask =
        elementsAt(ctx.masks, tc * outputRows + targetRow, ctx.numMasks > 0 ? Sy : 0);

    double ew = 1.0;
    const double* ewColumn = nullptr;
    if (hasErrorWeights) {
      const int64_t column = errorWeightColumn(d, n, timeStep).value;
      ewColumn = ctx.errorWeights + column * ewLayout.ld + ewLayout.firstRow;
      if (!ewPerElement) {
        ew = ewColumn[0];
        ewColumn = nullptr;
      }
    }

    for (int64_t e = 0; e < Sy; ++e) {
      double diff = target[e] - y[c * Sy + e];
      double slope = -1.0;
      if (hasErrorScale) {
        diff = diff * scale[e];
        slope = scale[e] * -1.0;
      }
      if (ewColumn != nullptr) ew = ewColumn[e];
      const double root = std::sqrt(ew);
      double err = root * diff;
      double dErr = root * slope;
      const double q = err * err;
      for (int64_t g = ctx.numMasks - 1; g >= 0; --g) {
        const double v = mask[g * ctx.maskStride + e] * q;
        if (hvIsNaN(v)) {
          if (g == 0) {
            err = 0.0;
            dErr = 0.0;
          }
        } else {
          ctx.perfs[g] += v;
          ctx.counts[g] += 1.0;
        }
      }
      errors[c * Sy + e] = err;
      dErrors[c * Sy + e] = dErr;
    }
  }
}

}  // namespace netjac
