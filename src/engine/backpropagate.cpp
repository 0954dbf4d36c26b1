#include "engine/engine.h"
namespace netjac {
bool backpropagateOutput(const EvalContext&, int64_t, int64_t, int64_t, int64_t, int64_t) {
  return true;
}
}
