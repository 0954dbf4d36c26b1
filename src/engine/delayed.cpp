#include "engine/delayed.h"
namespace netjac {
void assembleDelayedInput(const int64_t*, const int64_t*, const double*, double* delayedBuf,
                          int64_t, int64_t, int64_t, int64_t, const Description&, const int64_t*,
                          bool, const double** inputs, int64_t* inputStride) {
  *inputs = delayedBuf;
  *inputStride = 0;
}
}
