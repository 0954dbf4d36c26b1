// Scalar formulas of the thirteen element-wise transfer kinds, value and slope of each kind side
// by side, in code order. The forward and derivative kernels lift them to columns. Every
// expression is evaluated exactly as written (left to right), since results are bit-specified.
// Slopes take what they are expressed through: the output a, the net input n, or both.
#pragma once

#include <cmath>
#include <cstdint>

#include "numeric/nan.h"
#include "transfer/exponential.h"

namespace netjac::transfer {

// 2 UnitStep: -0.0 counts as >= 0. A NaN is copied unchanged.
inline double unitStepValue(double n) {
  if (hvIsNaN(n)) return n;
  return n >= 0.0 ? 1.0 : 0.0;
}

// 3 SignStep
inline double signStepValue(double n) {
  if (hvIsNaN(n)) return n;
  return n >= 0.0 ? 1.0 : -1.0;
}

// 4 Logistic: always through exp, unclamped; overflow of exp saturates to 0.0. The exponential
// kinds run over whole blocks through exponentialForms, which computes these same bits.
inline double logisticValue(double n) { return 1.0 / (exponential(-n) + 1.0); }
inline double logisticSlope(double a, double d) { return ((1.0 - a) * a) * d; }

// 5 Reciprocal: the guard moves zero off the pole; a NaN fails n >= 0 and stays NaN.
inline constexpr double kReciprocalGuard = 2.220446049250313e-16;  // 2^-52
inline double reciprocalValue(double n) {
  const double e = n >= 0.0 ? kReciprocalGuard : -kReciprocalGuard;
  return 1.0 / (n + e);
}
inline double reciprocalSlope(double a, double d) { return -((a * a) * d); }

// 6 RectifiedLinear: value 0 at n = 0, yet slope 1 there (n >= 0).
inline double rectifiedLinearValue(double n) {
  if (hvIsNaN(n)) return n;
  return n > 0.0 ? n : 0.0;
}
inline double rectifiedLinearSlope(double n, double d) {
  const double g = n >= 0.0 ? 1.0 : 0.0;
  return g * d;
}

// 7 Linear: plain copies both ways.
inline double linearValue(double n) { return n; }

// 8 Gaussian
inline double gaussianValue(double n) { return exponential(-(n * n)); }
inline double gaussianSlope(double n, double a, double d) { return ((a * -2.0) * n) * d; }

// 10 ClippedLinear: slope 1 on the closed interval [0, 1].
inline double clippedLinearValue(double n) {
  if (hvIsNaN(n)) return n;
  if (n < 0.0) return 0.0;
  if (n > 1.0) return 1.0;
  return n;
}
inline double clippedLinearSlope(double n, double d) {
  const double g = (n >= 0.0 && n <= 1.0) ? 1.0 : 0.0;
  return g * d;
}

// 11 SymmetricClippedLinear: slope 1 on the closed interval [-1, 1].
inline double symmetricClippedLinearValue(double n) {
  if (hvIsNaN(n)) return n;
  if (n < -1.0) return -1.0;
  if (n > 1.0) return 1.0;
  return n;
}
inline double symmetricClippedLinearSlope(double n, double d) {
  const double g = (n >= -1.0 && n <= 1.0) ? 1.0 : 0.0;
  return g * d;
}

// 13 HyperbolicTangent: through exp, never a library tanh; saturates to -1 and +1.
inline double hyperbolicTangentValue(double n) { return 2.0 / (exponential(n * -2.0) + 1.0) - 1.0; }
inline double hyperbolicTangentSlope(double a, double d) { return (1.0 - a * a) * d; }

// 14 TriangularPulse: slope +1 on [-1, 0), -1 on (0, 1]; 0.0 is stored without touching d at
// the peak and outside. A NaN fails every test and gets slope -1.
inline double triangularPulseValue(double n) {
  if (hvIsNaN(n)) return n;
  return std::fabs(n) < 1.0 ? 1.0 - std::fabs(n) : 0.0;
}
inline double triangularPulseSlope(double n, double d) {
  if (n < -1.0) return 0.0;
  if (n > 1.0) return 0.0;
  if (n == 0.0) return 0.0;
  const double s = n < 0.0 ? 1.0 : -1.0;
  return s * d;
}

// 15 RationalSigmoid
inline double rationalSigmoidValue(double n) { return n / (std::fabs(n) + 1.0); }
inline double rationalSigmoidSlope(double a, double d) {
  return ((1.0 - std::fabs(a)) * (1.0 - std::fabs(a))) * d;
}

// 16 SquaredRationalSigmoid: sign(n) n^2 / (1 + n^2).
inline double squaredRationalSigmoidValue(double n) {
  if (hvIsNaN(n)) return n;
  const double s = n >= 0.0 ? 1.0 : -1.0;
  return (s * (n * n)) / ((n * n) + 1.0);
}
inline double squaredRationalSigmoidSlope(double n, double d) {
  const double t = n >= 0.0 ? 2.0 : -2.0;
  return ((t * n) / ((n * n + 1.0) * (n * n + 1.0))) * d;
}

}  // namespace netjac::transfer
