// The module's double-precision exponential and the element-wise transfer forms built on it,
// over whole buffers in SIMD lanes. Every lane runs the same IEEE operations (no fused
// multiply-add), so a value never depends on its position in a buffer or on which instruction
// set ran it: exponential(x) is exactly what the buffer forms compute for that element.
#pragma once

#include <cstdint>

namespace netjac::transfer {

// The forms of exp that the transfer kinds take, each evaluated exactly as written.
enum class ExpForm : int64_t {
  Exp,                // exp(n)
  Logistic,           // 1.0 / (exp(-n) + 1.0)
  HyperbolicTangent,  // 2.0 / (exp(n * -2.0) + 1.0) - 1.0
  Gaussian,           // exp(-(n * n))
};

// exp(x) within 0.52 units in the last place for normal results (one rounding of a value
// good to about 0.013 of a unit); subnormal results (x < -708.4) within one unit of the
// subnormal grid. exp(+-0) = 1, overflow gives +inf, underflow 0, exp(-inf) = 0, NaN is NaN.
double exponential(double x);

// out[i] = form(in[i]) for i < count; out may be in itself.
void exponentialForms(double* out, const double* in, int64_t count, ExpForm form);

// The instruction-set paths this build holds, for tests that hold every path against the
// others: path 0 runs everywhere; supported tells whether this machine can run path p.
inline constexpr int64_t kNumExpPaths = 3;
bool expPathSupported(int64_t path);
void exponentialFormsOnPath(
    int64_t path, double* out, const double* in, int64_t count, ExpForm form);

}  // namespace netjac::transfer
