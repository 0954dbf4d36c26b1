#include "engine/engine.h"
namespace netjac {
const double* simulateLayer(const EvalContext& ctx, int64_t, int64_t, int64_t, int64_t) {
  return ctx.ws.outBuf;
}
}
