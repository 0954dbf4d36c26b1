#include "weight/weight.h"
namespace netjac {
void weightForward(double*, int64_t, const double*, const double*, int64_t, int64_t, int64_t,
                   int64_t) {}
}
