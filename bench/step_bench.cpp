// The damped step of a training epoch, two ways, on the serial 64-bit LAPACK:
// a Cholesky factor and solve of jj + mu I for every trial mu, against one symmetric
// eigendecomposition jj = V diag(l) V' per accepted point (then each mu costs
// d = V ((V' je) ./ (l + mu)), two matrix-vector products) and against one tridiagonal
// reduction jj = Q T Q' (then each mu costs a tridiagonal solve and one product with Q). jj is
// a Gram matrix B'B of a random B, as wide in its spectrum as a real one. Prints the times and
// the cost of an epoch of k trials for each way. A plain timer: each factorisation of 5205
// unknowns takes long enough on its own.
//
//   netjac_step_bench [N ...]   (default 652 5205; best of three runs, one above 2000)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

extern "C" {
// Fortran LAPACK and BLAS with 64-bit integers; the trailing lengths of character arguments.
void dpotrf_(const char*, const int64_t*, double*, const int64_t*, int64_t*, size_t);
void dpotrs_(const char*,
             const int64_t*,
             const int64_t*,
             const double*,
             const int64_t*,
             double*,
             const int64_t*,
             int64_t*,
             size_t);
void dsyevd_(const char*,
             const char*,
             const int64_t*,
             double*,
             const int64_t*,
             double*,
             double*,
             const int64_t*,
             int64_t*,
             const int64_t*,
             int64_t*,
             size_t,
             size_t);
void dsytrd_(const char*,
             const int64_t*,
             double*,
             const int64_t*,
             double*,
             double*,
             double*,
             double*,
             const int64_t*,
             int64_t*,
             size_t);
void dormtr_(const char*,
             const char*,
             const char*,
             const int64_t*,
             const int64_t*,
             const double*,
             const int64_t*,
             const double*,
             double*,
             const int64_t*,
             double*,
             const int64_t*,
             int64_t*,
             size_t,
             size_t,
             size_t);
void dgemv_(const char*,
            const int64_t*,
            const int64_t*,
            const double*,
            const double*,
            const int64_t*,
            const double*,
            const int64_t*,
            const double*,
            double*,
            const int64_t*,
            size_t);
void dsyrk_(const char*,
            const char*,
            const int64_t*,
            const int64_t*,
            const double*,
            const double*,
            const int64_t*,
            const double*,
            double*,
            const int64_t*,
            size_t,
            size_t);
}

namespace {

using Clock = std::chrono::steady_clock;

double bestOf(int runs, const std::function<void()>& f) {
  double best = 1e300;
  for (int r = 0; r < runs; ++r) {
    const Clock::time_point start = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

void measure(int64_t n) {
  const int64_t one = 1;
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> b(static_cast<size_t>(n * n)), jj(static_cast<size_t>(n * n), 0.0);
  for (double& v : b) v = u(rng);
  const double alpha = 1.0 / static_cast<double>(n), zero = 0.0, unit = 1.0;
  dsyrk_("U", "T", &n, &n, &alpha, b.data(), &n, &zero, jj.data(), &n, 1, 1);
  std::vector<double> je(static_cast<size_t>(n));
  for (double& v : je) v = u(rng);
  const double mu = 1e-3;
  const int runs = n > 2000 ? 1 : 3;
  std::vector<double> a, x;
  int64_t info = 0;

  const double chol = bestOf(runs, [&] {
    a = jj;
    for (int64_t i = 0; i < n; ++i) a[static_cast<size_t>(i * n + i)] += mu;
    x = je;
    dpotrf_("U", &n, a.data(), &n, &info, 1);
    dpotrs_("U", &n, &one, a.data(), &n, x.data(), &n, &info, 1);
  });

  std::vector<double> l(static_cast<size_t>(n)), c(static_cast<size_t>(n));
  int64_t lwork = -1, liwork = -1, iworkSize = 0;
  double workSize = 0;
  a = jj;
  dsyevd_(
      "V", "U", &n, a.data(), &n, l.data(), &workSize, &lwork, &iworkSize, &liwork, &info, 1, 1);
  lwork = static_cast<int64_t>(workSize), liwork = iworkSize;
  std::vector<double> work(static_cast<size_t>(lwork));
  std::vector<int64_t> iwork(static_cast<size_t>(liwork));
  const double eig = bestOf(runs, [&] {
    a = jj;
    dsyevd_("V",
            "U",
            &n,
            a.data(),
            &n,
            l.data(),
            work.data(),
            &lwork,
            iwork.data(),
            &liwork,
            &info,
            1,
            1);
  });
  const double eigStep = bestOf(5, [&] {
    dgemv_("T", &n, &n, &unit, a.data(), &n, je.data(), &one, &zero, c.data(), &one, 1);
    for (int64_t i = 0; i < n; ++i) c[static_cast<size_t>(i)] /= l[static_cast<size_t>(i)] + mu;
    x.resize(static_cast<size_t>(n));
    dgemv_("N", &n, &n, &unit, a.data(), &n, c.data(), &one, &zero, x.data(), &one, 1);
  });

  std::vector<double> d(static_cast<size_t>(n)), e(static_cast<size_t>(n)),
      tau(static_cast<size_t>(n));
  lwork = -1;
  a = jj;
  dsytrd_("U", &n, a.data(), &n, d.data(), e.data(), tau.data(), &workSize, &lwork, &info, 1);
  lwork = std::max<int64_t>(static_cast<int64_t>(workSize), n * 64);
  work.assign(static_cast<size_t>(lwork), 0.0);
  const double trd = bestOf(runs, [&] {
    a = jj;
    dsytrd_("U", &n, a.data(), &n, d.data(), e.data(), tau.data(), work.data(), &lwork, &info, 1);
  });
  // Per mu: the tridiagonal solve is O(n); the product with Q is what costs.
  const double trdStep = bestOf(5, [&] {
    x = je;
    dormtr_("L",
            "U",
            "N",
            &n,
            &one,
            a.data(),
            &n,
            tau.data(),
            x.data(),
            &n,
            work.data(),
            &lwork,
            &info,
            1,
            1,
            1);
  });

  std::printf(
      "N = %lld: Cholesky solve %.4f s; eigendecomposition %.4f s, its step %.5f s; "
      "tridiagonal reduction %.4f s, its step %.5f s\n",
      static_cast<long long>(n),
      chol,
      eig,
      eigStep,
      trd,
      trdStep);
  std::printf("  trials per epoch k:       ");
  for (int k = 1; k <= 8; k *= 2) std::printf("  k=%d  ", k);
  std::printf("\n  eigen / Cholesky epoch:   ");
  for (int k = 1; k <= 8; k *= 2) std::printf("  %5.2f", (eig + k * eigStep) / (k * chol));
  std::printf("\n  tridiagonal / Cholesky:   ");
  for (int k = 1; k <= 8; k *= 2)
    std::printf("  %5.2f", (trd + trdStep + k * trdStep) / (k * chol));
  std::printf("\n  break-even trials: eigen %.1f, tridiagonal %.1f\n",
              eig / std::max(chol - eigStep, 1e-12),
              (trd + trdStep) / std::max(chol - trdStep, 1e-12));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int64_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoll(argv[i]));
  if (sizes.empty()) sizes = {652, 5205};
  for (int64_t n : sizes)
    if (n > 0) measure(n);
  return 0;
}
