#include "weight/weight.h"
namespace netjac {
void weightDerivativeWeights(double*, int64_t, const double*, int64_t, int64_t, int64_t, int64_t,
                             int64_t, const double*, const double*, const double*) {}
}
