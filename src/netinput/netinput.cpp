#include "netinput/netinput.h"
namespace netjac {
void netInputCombine(double*, int64_t, const double*, int64_t, int64_t) {}
const double* netInputDerivative(double*, const double* dNetInput, const double*, int64_t, int64_t,
                                 bool, int64_t, int64_t, const Description&, const double*) {
  return dNetInput;
}
}
