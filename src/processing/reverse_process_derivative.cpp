#include "processing/processing.h"
namespace netjac {
void reverseStepDerivative(double*, int64_t, const double*, const double*, int64_t, int64_t,
                           int64_t, const double*, const int64_t*) {}
void reverseProcessDerivative(double*, double*, const int64_t*, const double*, const double*,
                              int64_t, int64_t, const int64_t*, const double*, const int64_t*) {}
}
