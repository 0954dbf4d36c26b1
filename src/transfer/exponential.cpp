// The exponential's portable path (two lanes, the baseline instruction set) and the choice of
// the widest path the machine runs, made once per process. All paths give the same bits.
#include "transfer/exponential.h"

#include <iterator>

#include "transfer/exponential_lanes.h"

namespace netjac::transfer {

void exponentialForms2(double* out, const double* in, int64_t count, ExpForm form) {
  Lanes<2>::forms(out, in, count, form);
}

namespace {

using FormsKernel = void (*)(double* out, const double* in, int64_t count, ExpForm form);

#if NETJAC_EXP_X86
constexpr FormsKernel kPaths[] = {exponentialForms2, exponentialForms4, exponentialForms8};
#else
constexpr FormsKernel kPaths[] = {exponentialForms2, exponentialForms2, exponentialForms2};
#endif
static_assert(std::size(kPaths) == kNumExpPaths);

bool supported(int64_t path) {
#if NETJAC_EXP_X86
  __builtin_cpu_init();
  if (path == 1) return __builtin_cpu_supports("avx2");
  if (path == 2) return __builtin_cpu_supports("avx512f");
#endif
  return path == 0;
}

FormsKernel widest() {
  for (int64_t p = kNumExpPaths - 1; p > 0; --p)
    if (supported(p)) return kPaths[p];
  return kPaths[0];
}

}  // namespace

double exponential(double x) {
  double v = x;
  exponentialForms2(&v, &v, 1, ExpForm::Exp);
  return v;
}

void exponentialForms(double* out, const double* in, int64_t count, ExpForm form) {
  static const FormsKernel kernel = widest();
  if (count > 0) kernel(out, in, count, form);
}

bool expPathSupported(int64_t path) { return path >= 0 && path < kNumExpPaths && supported(path); }

void exponentialFormsOnPath(
    int64_t path, double* out, const double* in, int64_t count, ExpForm form) {
  if (expPathSupported(path) && count > 0) kPaths[path](out, in, count, form);
}

}  // namespace netjac::transfer
