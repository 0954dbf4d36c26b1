#include "weight/weight.h"
namespace netjac {
bool weightDerivativeInputs(double*, int64_t, const double*, int64_t, int64_t, int64_t,
                            const double*, const double*, const double*) {
  return true;
}
void setScratchAllocationFailsForTesting(bool) {}
}
