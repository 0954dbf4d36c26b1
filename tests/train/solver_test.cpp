// The tiled Cholesky of libnetjac_lapack.so against a plain Cholesky written from its formulas
// and against the serial solver, at sizes around the tile boundaries; its refusals of
// matrices that are not positive definite; and the same bits for any thread count.
#include "solver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "data.h"
#include "lapack_solve.h"
#include "lapack_tasks.h"
#include "numeric/cpus.h"
#include "support/numeric.h"
#include "support/pinned.h"

namespace netjac::train {
namespace {

using Vector = std::vector<double>;

// A symmetric positive definite n x n matrix (column-major, both triangles) whose condition
// stays moderate: random entries in [-1, 1] / sqrt(n) and a diagonal of 2.
Vector spd(int64_t n, uint64_t seed) {
  Random r(seed);
  Vector a(static_cast<size_t>(n * n));
  for (int64_t c = 0; c < n; ++c)
    for (int64_t row = c; row < n; ++row) {
      const double v = row == c ? 2.0 : r.uniform(-1.0, 1.0) / std::sqrt(static_cast<double>(n));
      a[static_cast<size_t>(c * n + row)] = a[static_cast<size_t>(row * n + c)] = v;
    }
  return a;
}

// The lower Cholesky factor from its formulas, l_jj = sqrt(a_jj - sum_k l_jk^2) and
// l_ij = (a_ij - sum_k l_ik l_jk) / l_jj; false at a pivot that is not positive.
bool referenceFactor(int64_t n, const Vector& a, Vector& l) {
  l.assign(a.size(), 0.0);
  auto at = [n](Vector& m, int64_t i, int64_t j) -> double& {
    return m[static_cast<size_t>(j * n + i)];
  };
  auto of = [n, &a](int64_t i, int64_t j) { return a[static_cast<size_t>(j * n + i)]; };
  for (int64_t j = 0; j < n; ++j) {
    double d = of(j, j);
    for (int64_t k = 0; k < j; ++k) d -= at(l, j, k) * at(l, j, k);
    if (!(d > 0.0)) return false;
    at(l, j, j) = std::sqrt(d);
    for (int64_t i = j + 1; i < n; ++i) {
      double s = of(i, j);
      for (int64_t k = 0; k < j; ++k) s -= at(l, i, k) * at(l, j, k);
      at(l, i, j) = s / at(l, j, j);
    }
  }
  return true;
}

// The lower triangle of an n x n column-major matrix.
Vector lower(int64_t n, const Vector& m) {
  Vector out;
  for (int64_t c = 0; c < n; ++c)
    for (int64_t r = c; r < n; ++r) out.push_back(m[static_cast<size_t>(c * n + r)]);
  return out;
}

// Sizes around the tile boundaries of the tile that n = 300 gets, and one of the larger tile.
std::vector<int64_t> sizes() {
  const int64_t t = netjac_lapack_tile(300);
  return {1, 2, t - 1, t, t + 1, 3 * t + 5};
}

TEST(TiledCholesky, FactorSolveAndInverseMatchThePlainFormulas) {
  for (int64_t n : sizes()) {
    SCOPED_TRACE("n = " + std::to_string(n));
    const Vector a = spd(n, static_cast<uint64_t>(n));
    Vector want;
    ASSERT_TRUE(referenceFactor(n, a, want));
    // A = scale * jj + diag(shift) from jj = (a - diag(shift)) / scale, exactly (powers of 2).
    const double scale = 2.0;
    Vector shift(static_cast<size_t>(n)), jj = a;
    for (int64_t k = 0; k < n; ++k)
      shift[static_cast<size_t>(k)] = 0.125 * static_cast<double>(1 + k % 5);
    for (size_t k = 0; k < jj.size(); ++k) jj[k] /= scale;
    for (int64_t k = 0; k < n; ++k) {
      const auto d = static_cast<size_t>(k * n + k);
      jj[d] = (a[d] - shift[static_cast<size_t>(k)]) / scale;
    }
    Vector l(a.size(), 7.0);
    ASSERT_EQ(netjac_lapack_factor_shifted(n, jj.data(), scale, shift.data(), l.data(), 3), 0);
    EXPECT_TRUE(netjac::test::near(lower(n, l), lower(n, want), 1e-12, 1e-14));
    for (int64_t c = 1; c < n; ++c)  // the upper triangle is left as it was
      EXPECT_EQ(l[static_cast<size_t>(c * n)], 7.0);
    // In place from the matrix itself: the same factor, bit for bit.
    Vector inPlace = a;
    ASSERT_EQ(netjac_lapack_factor(n, inPlace.data(), 3), 0);
    EXPECT_EQ(lower(n, inPlace), lower(n, l));

    // x = A^-1 b by the two triangular solves, against the serial solver and the residual.
    Vector b(static_cast<size_t>(n)), x, serial;
    for (int64_t k = 0; k < n; ++k)
      b[static_cast<size_t>(k)] = std::cos(0.3 * static_cast<double>(k));
    x = b;
    ASSERT_EQ(netjac_lapack_solve(n, l.data(), x.data(), 3), 0);
    SerialSolver reference;
    ASSERT_TRUE(reference.solve(jj, scale, shift, b, serial));
    EXPECT_TRUE(netjac::test::near(x, serial, 1e-11));
    for (int64_t r = 0; r < n; ++r) {
      double ax = 0.0;
      for (int64_t c = 0; c < n; ++c)
        ax += a[static_cast<size_t>(c * n + r)] * x[static_cast<size_t>(c)];
      EXPECT_NEAR(ax, b[static_cast<size_t>(r)], 1e-11);
    }

    // (A^-1)_ii against the columns of A^-1 solved one by one (A x = e_i), and the weighted
    // traces of the threaded solver against the serial one's.
    Vector diagonal(static_cast<size_t>(n));
    ASSERT_EQ(netjac_lapack_inverse_diagonal(n, l.data(), diagonal.data(), 3), 0);
    for (int64_t i = 0; i < n; i += std::max<int64_t>(1, n / 7)) {
      Vector e(static_cast<size_t>(n), 0.0);
      e[static_cast<size_t>(i)] = 1.0;
      ASSERT_EQ(netjac_lapack_solve(n, l.data(), e.data(), 1), 0);
      EXPECT_NEAR(diagonal[static_cast<size_t>(i)], e[static_cast<size_t>(i)], 1e-12) << i;
    }
    ThreadedSolver threaded(3);
    double got = 0.0, expected = 0.0;
    const Vector weight(static_cast<size_t>(n), 1.0);
    ASSERT_TRUE(threaded.inverseTrace(jj, scale, shift, weight, got));
    ASSERT_TRUE(reference.inverseTrace(jj, scale, shift, weight, expected));
    EXPECT_NEAR(got, expected, 1e-11 * expected);
    // ln det A from the same factor: 2 sum ln L_ii of the plain factor, on both solvers.
    double logDet = 0.0, serialLogDet = 0.0, plain = 0.0;
    for (int64_t k = 0; k < n; ++k) plain += 2.0 * std::log(want[static_cast<size_t>(k * n + k)]);
    Vector traces;
    ASSERT_TRUE(threaded.inverseTraces(jj, scale, shift, {weight}, traces, logDet));
    ASSERT_TRUE(reference.inverseTraces(jj, scale, shift, {weight}, traces, serialLogDet));
    EXPECT_NEAR(logDet, plain, 1e-12 * std::abs(plain) + 1e-12);
    EXPECT_NEAR(serialLogDet, plain, 1e-12 * std::abs(plain) + 1e-12);
  }
}

// A matrix whose leading minor of order p + 1 is the first that is not positive definite:
// the identity with -1 (or 0, or NaN) at (p, p). The factorisation says p + 1 on any threads;
// the solver says false.
TEST(TiledCholesky, NotPositiveDefiniteIsReportedWithItsMinor) {
  const int64_t t = netjac_lapack_tile(300), n = 3 * t + 5;
  for (int64_t p : {int64_t{0}, t - 1, t, 2 * t + 3, n - 1})
    for (double pivot : {-1.0, 0.0, std::nan("")})
      for (int64_t threads : {1, 3}) {
        Vector a = spd(n, 5);
        a[static_cast<size_t>(p * n + p)] = pivot;
        const int64_t info = netjac_lapack_factor(n, a.data(), threads);
        if (std::isnan(pivot)) {
          // A NaN pivot: refused where it is met, or a factor that carries the NaN.
          EXPECT_TRUE(info == p + 1 || info == 0) << p;
        } else {
          EXPECT_EQ(info, p + 1) << "p = " << p << ", pivot " << pivot << ", " << threads;
        }
      }
  // Without a shift the matrix of ones has rank 1: the solver refuses it, on one thread and on
  // three.
  const int64_t m = t + 1;
  const Vector jj(static_cast<size_t>(m * m), 1.0), b(static_cast<size_t>(m), 1.0);
  Vector x;
  for (int64_t threads : {1, 3}) {
    ThreadedSolver s(threads);
    EXPECT_FALSE(s.solve(jj, 1.0, Vector(static_cast<size_t>(m), 0.0), b, x));
    double trace = 0.0;
    EXPECT_FALSE(s.inverseTrace(jj, 1.0, Vector(static_cast<size_t>(m), -1.0), b, trace));
  }
}

// The factor, the solution and the inverse's diagonal are the same bits on 1, 2, 3 and 7
// threads, at a size of several tiles of each tile size.
TEST(TiledCholesky, ResultsAreTheSameBitsForAnyThreadCount) {
  for (int64_t n : {3 * netjac_lapack_tile(300) + 5, netjac_lapack_tile(2000) * 5 + 17}) {
    SCOPED_TRACE("n = " + std::to_string(n));
    const Vector a = spd(n, 11);
    Vector b(static_cast<size_t>(n));
    for (int64_t k = 0; k < n; ++k) b[static_cast<size_t>(k)] = std::sin(static_cast<double>(k));
    Vector l1, x1, d1;
    for (int64_t threads : {1, 2, 3, 7, 0}) {
      Vector l = a, x = b, d(static_cast<size_t>(n));
      ASSERT_EQ(netjac_lapack_factor(n, l.data(), threads), 0);
      ASSERT_EQ(netjac_lapack_solve(n, l.data(), x.data(), threads), 0);
      ASSERT_EQ(netjac_lapack_inverse_diagonal(n, l.data(), d.data(), threads), 0);
      if (threads == 1) {
        l1 = l, x1 = x, d1 = d;
        continue;
      }
      EXPECT_EQ(l, l1) << threads;
      EXPECT_EQ(x, x1) << threads;
      EXPECT_EQ(d, d1) << threads;
    }
  }
}

// The size chooses the threads below the count allowed: small systems one thread whatever is
// allowed, large ones more when allowed, never more than allowed.
TEST(TiledCholesky, ThreadsFollowTheSizeBelowTheCountAllowed) {
  for (int64_t allowed : {0, 1, 4, 64}) {
    EXPECT_EQ(solveThreads(41, allowed), 1);
    EXPECT_EQ(solveThreads(kThreadedSolveFrom - 1, allowed), 1);
    if (allowed > 0) {
      EXPECT_LE(solveThreads(100000, allowed), allowed);
    }
  }
  EXPECT_EQ(solveThreads(100000, 4), 4);
  EXPECT_EQ(netjac_lapack_reads_int64(), 1);
}

// The trainer's solver above the size that takes threads: the step, the weighted traces and
// the log determinant are the same bits on one thread, on three and on the default count.
TEST(TiledCholesky, TrainerSolvesAreTheSameBitsOnAnyThreadCount) {
  const int64_t n = kThreadedSolveFrom + 100;  // three threads when allowed
  ASSERT_EQ(solveThreads(n, 3), 3);
  const Vector jj = spd(n, 23);
  Vector shift(static_cast<size_t>(n)), b(static_cast<size_t>(n)), odd(shift.size(), 0.0);
  for (int64_t k = 0; k < n; ++k) {
    shift[static_cast<size_t>(k)] = 1e-3 * static_cast<double>(1 + k % 5);
    b[static_cast<size_t>(k)] = std::cos(0.7 * static_cast<double>(k));
    if (k % 2) odd[static_cast<size_t>(k)] = 1.0;
  }
  const std::vector<Vector> weights = {Vector(shift.size(), 1.0), odd};
  Vector x1, traces1;
  double logDet1 = 0.0;
  for (int64_t threads : {1, 3, 0}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    ThreadedSolver s(threads);
    Vector x, traces;
    double logDet = 0.0;
    ASSERT_TRUE(s.solve(jj, 0.5, shift, b, x));
    ASSERT_TRUE(s.inverseTraces(jj, 0.5, shift, weights, traces, logDet));
    if (threads == 1) {
      x1 = x, traces1 = traces, logDet1 = logDet;
      continue;
    }
    EXPECT_EQ(x, x1);
    EXPECT_EQ(traces, traces1);
    EXPECT_EQ(logDet, logDet1);
  }
}

// "One per core" is one per CPU the process is given: narrowed to k CPUs (as under taskset),
// the trainer's solve and the tiled library's own default both take k threads for a system
// large enough to keep more busy, and every CPU again once the mask is restored.
TEST(TiledCholesky, DefaultThreadsFollowTheAffinityMask) {
  const int64_t all = usableCpus();
  const int64_t big = 1000 * kUnknownsPerSolveThread;
  for (int64_t k : {int64_t{1}, int64_t{2}}) {
    if (k > all) continue;
    SCOPED_TRACE("pinned to " + std::to_string(k));
    const test::Pinned pin(k);
    ASSERT_TRUE(pin.ok());
    EXPECT_EQ(solveThreads(big, 0), k);
    EXPECT_EQ(lapack::usefulThreads(0, 1000), k);
    EXPECT_EQ(lapack::usefulThreads(-1, 1000), k);
    EXPECT_EQ(lapack::usefulThreads(5, 1000), 5);  // a count given is not narrowed
  }
  EXPECT_EQ(solveThreads(big, 0), std::min<int64_t>(all, 1000));
  EXPECT_EQ(lapack::usefulThreads(0, 1000), std::min<int64_t>(all, 1000));
}

}  // namespace
}  // namespace netjac::train
