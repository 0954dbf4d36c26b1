#include "transfer/transfer.h"
namespace netjac {
void transferDerivative(double*, int64_t, const double*, const double*, const double*, int64_t,
                        int64_t) {}
}
