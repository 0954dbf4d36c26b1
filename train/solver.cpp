// The solvers of the trainer's steps: Eigen's Cholesky on the calling thread, and the tiled
// one of libnetjac_lapack.so.
#include "solver.h"

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <thread>

#include "lapack_solve.h"
#include "numeric/cpus.h"

namespace netjac::train {

namespace {

// An A = scale * jj + diag(shift) factored by Eigen.
bool factorSerial(const std::vector<double>& jj,
                  double scale,
                  const std::vector<double>& shift,
                  Eigen::LLT<Eigen::MatrixXd>& llt) {
  const auto n = static_cast<Eigen::Index>(shift.size());
  // The map only views jj, and the assignment copies it, so the caller's jj stays as it was and
  // can be factored again with another scale or shift. The copy costs n x n doubles for each call.
  Eigen::MatrixXd a = Eigen::Map<const Eigen::MatrixXd>(jj.data(), n, n);
  if (scale != 1.0) a *= scale;
  a.diagonal() += Eigen::Map<const Eigen::VectorXd>(shift.data(), n);
  // LLT works from the lower triangle and reports a pivot that is not positive through info(),
  // without throwing. That is how a matrix that is not positive definite becomes false here.
  llt.compute(a);
  return llt.info() == Eigen::Success;
}

}  // namespace

// The error sum over the count: a sum of 6 over 4 values gives 1.5. A set with no values gives NaN
// instead of 0, which would read as a perfect fit. Each comparison with NaN by <, > or == is
// false, so a caller has to treat an empty set as a case of its own.
double Evaluation::mse(int g) const {
  return counts[g] > 0.0 ? perfs[g] / counts[g] : std::numeric_limits<double>::quiet_NaN();
}

bool SerialSolver::solve(const std::vector<double>& jj,
                         double scale,
                         const std::vector<double>& shift,
                         const std::vector<double>& b,
                         std::vector<double>& x) {
  Eigen::LLT<Eigen::MatrixXd> llt;
  if (!factorSerial(jj, scale, shift, llt)) return false;
  const auto n = static_cast<Eigen::Index>(b.size());
  const Eigen::VectorXd r = llt.solve(Eigen::Map<const Eigen::VectorXd>(b.data(), n));
  // A nearly singular A can pass the factorisation and still give infinities or NaN, so the
  // solution is checked too. x is written only after this check and keeps its old content when the
  // result is false.
  if (!r.allFinite()) return false;
  x.assign(r.data(), r.data() + n);
  return true;
}

bool Solver::inverseTrace(const std::vector<double>& jj,
                          double scale,
                          const std::vector<double>& shift,
                          const std::vector<double>& weight,
                          double& trace) {
  std::vector<double> traces;
  double logDet = 0.0;
  // The log determinant comes with the factor and is dropped here. On false, trace keeps the value
  // it had.
  if (!inverseTraces(jj, scale, shift, {weight}, traces, logDet)) return false;
  trace = traces[0];
  return true;
}

namespace {

// The weighted sums of the diagonal of A^-1, `squaredColumn(i)` giving (A^-1)_ii; each sum
// adds in index order and skips zero weights, so one weight vector sums as it always did.
template <typename Diagonal>
bool weightedTraces(const std::vector<std::vector<double>>& weights,
                    size_t n,
                    Diagonal squaredColumn,
                    std::vector<double>& traces) {
  // Each weight vector needs at least n entries, since all are read at the same index i. With a
  // diagonal of 0.5 and 0.25, the weights {1, 0} and {0, 1} give the traces 0.5 and 0.25.
  traces.assign(weights.size(), 0.0);
  for (size_t i = 0; i < n; ++i) {
    bool weighted = false;
    for (const std::vector<double>& w : weights) weighted = weighted || w[i] != 0.0;
    // An index that no weight vector covers never asks for its diagonal entry. This saves the
    // serial solver a column norm, and a value there that is not finite cannot spoil a sum.
    if (!weighted) continue;
    const double d = squaredColumn(i);
    for (size_t g = 0; g < weights.size(); ++g)
      if (weights[g][i] != 0.0) traces[g] += weights[g][i] * d;
  }
  for (double t : traces)
    if (!std::isfinite(t)) return false;
  return true;
}

}  // namespace

bool SerialSolver::inverseTraces(const std::vector<double>& jj,
                                 double scale,
                                 const std::vector<double>& shift,
                                 const std::vector<std::vector<double>>& weights,
                                 std::vector<double>& traces,
                                 double& logDet) {
  Eigen::LLT<Eigen::MatrixXd> llt;
  if (!factorSerial(jj, scale, shift, llt)) return false;
  // With A = L L^T the determinant is the square of the product of L's diagonal: 2 and 3 on it
  // give ln 36 = 2 (ln 2 + ln 3). Summing logarithms avoids the overflow or underflow of the
  // product itself. logDet is already set if the traces then turn out not finite and the call
  // returns false.
  logDet = 2.0 * llt.matrixLLT().diagonal().array().log().sum();
  // (A^-1)_ii = |L^-1 e_i|^2: the squared column norms of the inverse factor.
  const auto n = static_cast<Eigen::Index>(shift.size());
  Eigen::MatrixXd inverse = Eigen::MatrixXd::Identity(n, n);
  llt.matrixL().solveInPlace(inverse);
  return weightedTraces(
      weights,
      shift.size(),
      [&](size_t i) { return inverse.col(static_cast<Eigen::Index>(i)).squaredNorm(); },
      traces);
}

bool solveDamped(const std::vector<double>& jj,
                 const std::vector<double>& je,
                 double mu,
                 std::vector<double>& d) {
  SerialSolver s;
  // A shift of mu on every diagonal entry makes the matrix jj + mu I, and the scale of 1 leaves jj
  // itself unscaled.
  return s.solve(jj, 1.0, std::vector<double>(je.size(), mu), je, d);
}

int64_t solveThreads(int64_t n, int64_t allowed) {
  if (n < kThreadedSolveFrom) return 1;
  const int64_t cap = allowed > 0 ? allowed : usableCpus();
  // The division rounds down: 2000 unknowns give 3 threads and 6500 give 10, or 4 where only 4 are
  // allowed. The lower bound of 1 must not exceed cap, or std::clamp is undefined.
  return std::clamp<int64_t>(n / kUnknownsPerSolveThread, 1, cap);
}

namespace {

// A failure of the threaded library to get memory, as the trainer reports every other.
bool checked(int64_t info) {
  // Running out of memory must not come back as false, which callers read as a matrix that is not
  // positive definite. Every other nonzero code does become false.
  if (info == NETJAC_LAPACK_OUT_OF_MEMORY) throw std::bad_alloc();
  return info == 0;
}

}  // namespace

// Leaves the factor in a_, where the solve or the diagonal that follows reads it. Each public call
// therefore factors first, and one solver object must not serve two threads at once.
bool ThreadedSolver::factor(const std::vector<double>& jj,
                            double scale,
                            const std::vector<double>& shift) {
  const size_t n = shift.size();
  // Only the lower triangle is written, each tile from jj on the thread that first works on
  // it; the upper triangle keeps whatever it held.
  if (a_.size() != n * n) {
    // Emptying the vector before it grows lets the old buffer go first, so that two matrices need
    // not be held at once and no stale values are copied. A call of the same size skips all this
    // and reuses the buffer.
    a_.clear();
    a_.shrink_to_fit();
    a_.resize(n * n);
  }
  return checked(netjac_lapack_factor_shifted(
      static_cast<int64_t>(n), jj.data(), scale, shift.data(), a_.data(), threadsOf(n)));
}

int64_t ThreadedSolver::threadsOf(size_t n) const {
  return solveThreads(static_cast<int64_t>(n), threads_);
}

bool ThreadedSolver::solve(const std::vector<double>& jj,
                           double scale,
                           const std::vector<double>& shift,
                           const std::vector<double>& b,
                           std::vector<double>& x) {
  if (!factor(jj, scale, shift)) return false;
  // The library solves in place: x goes in as the right-hand side and comes out as the solution.
  // Unlike in the serial solver, x may thus have changed when the result is false.
  x = b;
  if (!checked(netjac_lapack_solve(
          static_cast<int64_t>(x.size()), a_.data(), x.data(), threadsOf(x.size()))))
    return false;
  for (double v : x)
    if (!std::isfinite(v)) return false;
  return true;
}

bool ThreadedSolver::inverseTraces(const std::vector<double>& jj,
                                   double scale,
                                   const std::vector<double>& shift,
                                   const std::vector<std::vector<double>>& weights,
                                   std::vector<double>& traces,
                                   double& logDet) {
  const size_t n = shift.size();
  if (!factor(jj, scale, shift)) return false;
  double logSum = 0.0;
  // The diagonal sits n + 1 entries apart, at 0, 4 and 8 for n = 3. This has to be read from the
  // factor that the call to factor has just left.
  for (size_t i = 0; i < n; ++i) logSum += std::log(a_[i * n + i]);
  logDet = 2.0 * logSum;
  std::vector<double> diagonal(n);
  if (!checked(netjac_lapack_inverse_diagonal(
          static_cast<int64_t>(n), a_.data(), diagonal.data(), threadsOf(n))))
    return false;
  return weightedTraces(
      weights, n, [&](size_t i) { return diagonal[i]; }, traces);
}

}  // namespace netjac::train
