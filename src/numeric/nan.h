// Unknown values: NaN marks them, and these two helpers are the one way the module tests for
// and produces it. Every host computes in IEEE double precision, so they are the same for
// every host and inline into the kernels that test each element.
#pragma once

#include <cmath>
#include <limits>

namespace netjac {

// True exactly when x is NaN.
inline bool hvIsNaN(double x) { return std::isnan(x); }
// The quiet NaN written where a kernel produces an unknown value.
inline double hvGetNaN() { return std::numeric_limits<double>::quiet_NaN(); }

}  // namespace netjac
