// The exponential forms in eight lanes, compiled for AVX-512 (chosen at run time).
#include "transfer/exponential_lanes.h"

namespace netjac::transfer {

void exponentialForms8(double* out, const double* in, int64_t count, ExpForm form) {
  Lanes<8>::forms(out, in, count, form);
}

}  // namespace netjac::transfer
