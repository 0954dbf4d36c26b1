#include "transfer/transfer.h"
namespace netjac {
void transferForward(double*, int64_t, const double*, int64_t, int64_t) {}
}
