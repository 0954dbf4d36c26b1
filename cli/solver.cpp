// The threaded solver over libnetjac_lapack.so.
#include "solver.h"

#include <cmath>

#include "lapack_solve.h"

namespace netjac::cli {

// Builds the symmetric matrix scale * jj + diag(shift), factors it through LAPACK, and uses the
// factor to solve a linear system or to get a weighted trace of the inverse. solve and
// inverseTrace both start with factor, which overwrites a_, so no factor is reused between calls.
// A failed LAPACK step or a result that is not finite returns false, and the output argument is
// then not to be used.
bool ThreadedSolver::factor(const std::vector<double>& jj,
                            double scale,
                            const std::vector<double>& shift) {
  const size_t n = shift.size();
  a_.resize(n * n);
  // The lower triangle is all the factorisation reads.
  for (size_t c = 0; c < n; ++c) {
    const double* from = jj.data() + c * n;
    double* to = a_.data() + c * n;
    if (scale == 1.0) {
      for (size_t r = c; r < n; ++r) to[r] = from[r];
    } else {
      for (size_t r = c; r < n; ++r) to[r] = scale * from[r];
    }
    // The shift is added after scaling: 4 with scale 2 and shift 1 gives 9.
    to[c] += shift[c];
  }
  return netjac_lapack_factor(static_cast<int64_t>(n), a_.data(), threads_) == 0;
}

bool ThreadedSolver::solve(const std::vector<double>& jj,
                           double scale,
                           const std::vector<double>& shift,
                           const std::vector<double>& b,
                           std::vector<double>& x) {
  if (!factor(jj, scale, shift)) return false;
  // The LAPACK call works in place, so b is copied to stay unchanged.
  x = b;
  if (netjac_lapack_solve(static_cast<int64_t>(x.size()), a_.data(), x.data(), threads_) != 0)
    return false;
  for (double v : x)
    if (!std::isfinite(v)) return false;
  return true;
}

bool ThreadedSolver::inverseTrace(const std::vector<double>& jj,
                                  double scale,
                                  const std::vector<double>& shift,
                                  const std::vector<double>& weight,
                                  double& trace) {
  if (!factor(jj, scale, shift)) return false;
  const size_t n = shift.size();
  if (netjac_lapack_invert_factor(static_cast<int64_t>(n), a_.data(), threads_) != 0) return false;
  // (A^-1)_ii = |L^-1 e_i|^2, the squared norm of column i of the lower triangle of L^-1.
  trace = 0.0;
  for (size_t c = 0; c < n; ++c) {
    // Also keeps an infinite sum of an unweighted column from making the trace NaN.
    if (weight[c] == 0.0) continue;
    double sum = 0.0;
    for (size_t r = c; r < n; ++r) sum += a_[c * n + r] * a_[c * n + r];
    trace += weight[c] * sum;
  }
  return std::isfinite(trace);
}

}  // namespace netjac::cli
