// The solvers of the trainer's steps: Eigen's Cholesky on the calling thread, and LAPACK's
// from libnetjac_lapack.so.
#include "solver.h"

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>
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
  Eigen::MatrixXd a = Eigen::Map<const Eigen::MatrixXd>(jj.data(), n, n);
  if (scale != 1.0) a *= scale;
  a.diagonal() += Eigen::Map<const Eigen::VectorXd>(shift.data(), n);
  llt.compute(a);
  return llt.info() == Eigen::Success;
}

}  // namespace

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
  if (!inverseTraces(jj, scale, shift, {weight}, traces)) return false;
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
  traces.assign(weights.size(), 0.0);
  for (size_t i = 0; i < n; ++i) {
    bool weighted = false;
    for (const std::vector<double>& w : weights) weighted = weighted || w[i] != 0.0;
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
                                 std::vector<double>& traces) {
  Eigen::LLT<Eigen::MatrixXd> llt;
  if (!factorSerial(jj, scale, shift, llt)) return false;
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
  return s.solve(jj, 1.0, std::vector<double>(je.size(), mu), je, d);
}

int64_t solveThreads(int64_t n, int64_t requested) {
  if (requested > 0) return requested;
  if (n < kThreadedSolveFrom) return 1;
  const auto cores = usableCpus();
  return std::clamp<int64_t>(n / kUnknownsPerSolveThread, 1, cores);
}

namespace {

// Columns [first, last) of the lower triangle of A = scale * jj + diag(shift) into `a`.
void copyLower(const double* jj,
               double scale,
               const double* shift,
               size_t n,
               size_t first,
               size_t last,
               double* a) {
  for (size_t c = first; c < last; ++c) {
    const double* from = jj + c * n;
    double* to = a + c * n;
    if (scale == 1.0) {
      for (size_t r = c; r < n; ++r) to[r] = from[r];
    } else {
      for (size_t r = c; r < n; ++r) to[r] = scale * from[r];
    }
    to[c] += shift[c];
  }
}

}  // namespace

bool ThreadedSolver::factor(const std::vector<double>& jj,
                            double scale,
                            const std::vector<double>& shift) {
  const size_t n = shift.size();
  a_.resize(n * n);
  // The lower triangle is all the factorisation reads. A threaded solve copies it on its
  // threads too (at 5205 unknowns the copy alone took a tenth of a solve on one): part t starts
  // at column n (1 - sqrt(1 - t / T)), so that the parts hold equal shares of the triangle.
  const auto parts = static_cast<size_t>(threadsOf(n));
  std::vector<size_t> first(parts + 1, n);
  for (size_t t = 0; t < parts; ++t)
    first[t] = static_cast<size_t>(
        static_cast<double>(n) *
        (1.0 - std::sqrt(1.0 - static_cast<double>(t) / static_cast<double>(parts))));
  auto copyPart = [&](size_t t) {
    copyLower(jj.data(), scale, shift.data(), n, first[t], first[t + 1], a_.data());
  };
  std::vector<std::thread> helpers;
  size_t started = 1;
  try {
    for (; started < parts; ++started) helpers.emplace_back(copyPart, started);
  } catch (const std::system_error&) {
    // No thread to be had: the calling thread copies the parts not started.
  }
  copyPart(0);
  for (size_t t = started; t < parts; ++t) copyPart(t);
  for (std::thread& h : helpers) h.join();
  return netjac_lapack_factor(static_cast<int64_t>(n), a_.data(), threadsOf(n)) == 0;
}

namespace {

// Releases the BLAS threads at the end of a scope that used more than one.
struct ThreadRelease {
  bool threaded;
  ~ThreadRelease() {
    if (threaded) netjac_lapack_release_threads();
  }
};

}  // namespace

int64_t ThreadedSolver::threadsOf(size_t n) const {
  return solveThreads(static_cast<int64_t>(n), threads_);
}

bool ThreadedSolver::solve(const std::vector<double>& jj,
                           double scale,
                           const std::vector<double>& shift,
                           const std::vector<double>& b,
                           std::vector<double>& x) {
  const ThreadRelease release{threadsOf(b.size()) != 1};
  if (!factor(jj, scale, shift)) return false;
  x = b;
  if (netjac_lapack_solve(
          static_cast<int64_t>(x.size()), a_.data(), x.data(), threadsOf(x.size())) != 0)
    return false;
  for (double v : x)
    if (!std::isfinite(v)) return false;
  return true;
}

bool ThreadedSolver::inverseTraces(const std::vector<double>& jj,
                                   double scale,
                                   const std::vector<double>& shift,
                                   const std::vector<std::vector<double>>& weights,
                                   std::vector<double>& traces) {
  const size_t n = shift.size();
  const ThreadRelease release{threadsOf(n) != 1};
  if (!factor(jj, scale, shift)) return false;
  if (netjac_lapack_invert_factor(static_cast<int64_t>(n), a_.data(), threadsOf(n)) != 0)
    return false;
  // (A^-1)_ii = |L^-1 e_i|^2, the squared norm of column i of the lower triangle of L^-1.
  return weightedTraces(
      weights,
      n,
      [&](size_t c) {
        double sum = 0.0;
        for (size_t r = c; r < n; ++r) sum += a_[c * n + r] * a_[c * n + r];
        return sum;
      },
      traces);
}

}  // namespace netjac::train
