// Element rules shared by the weight kernels: the sign used by the distance derivatives and the
// factor of one element of a Chebyshev row. Internal to the weight family.
#pragma once

#include <cmath>
#include <cstdint>

#include "numeric/nan.h"

namespace netjac::weightelement {

// How far the normalized dot product pushes each non-zero input away from zero before it
// normalizes, so that tiny columns normalize to their sign pattern instead of overflowing.
inline constexpr double kNormalizedPush = 1e-20;

// +1, -1, or 0 for zero and NaN.
inline double signOf(double x) {
  if (x > 0.0) return 1.0;
  if (x < 0.0) return -1.0;
  return 0.0;
}

// Largest |t(l)| of a row, where t(l) = difference(l); NaN differences never win the strict
// comparison, so an all-NaN or empty row gives 0.0.
template <typename Difference>
inline double chebyshevRowMax(int64_t inputCount, Difference difference) {
  double m = 0.0;
  for (int64_t l = 0; l < inputCount; ++l) {
    const double a = std::fabs(difference(l));
    if (a > m) m = a;
  }
  return m;
}

// Every element reaching the row's largest difference takes part, with the sign of its
// difference; a row equal to the input (m = 0.0) gives +1 throughout, a NaN difference 0.
inline double chebyshevFactor(double t, double m) {
  if (std::fabs(t) != m) return 0.0;
  return t == m ? 1.0 : -1.0;
}

}  // namespace netjac::weightelement
