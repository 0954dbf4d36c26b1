// The exponential forms in four lanes, compiled for AVX2 (chosen at run time).
#include "transfer/exponential_lanes.h"

namespace netjac::transfer {

void exponentialForms4(double* out, const double* in, int64_t count, ExpForm form) {
  Lanes<4>::forms(out, in, count, form);
}

}  // namespace netjac::transfer
