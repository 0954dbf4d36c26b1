#include "engine/engine.h"
namespace netjac {
void formOutputErrors(const EvalContext&, int64_t, const double*, int64_t, int64_t, int64_t) {}
}
