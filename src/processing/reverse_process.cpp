#include "processing/processing.h"
namespace netjac {
void reverseProcessStep(double*, int64_t, const double*, int64_t, int64_t, int64_t, const double*,
                        const int64_t*) {}
const double* reverseProcessOutput(double*, const int64_t*, const double* layerOutput, int64_t,
                                   const int64_t*, const double*, const int64_t*) {
  return layerOutput;
}
}
