// The trainer's tiled Cholesky against the rate of dgemm on the same threads, side by side in
// one run: the factorisation's rate (n^3 / 3 flops per factor) over that of an n x n x n
// product split in column strips over the same threads (2 n^3 flops), each strip by the same
// serial BLAS. Also the whole damped solve (factor and both triangular solves) on one thread,
// on the threads the size chooses and on every thread allowed: where threads start to pay (the
// trainer's kThreadedSolveFrom). At the end a table of ratios.
//
// With NETJAC_SOLVE_BEFORE naming an earlier libnetjac_lapack.so (one whose netjac_lapack_factor
// takes n, the matrix and the threads, and which exports netjac_lapack_release_threads), its
// factorisation runs beside (dpotrf on the copied lower triangle, then its threads released,
// as its trainer ran it; the copy is not timed), for a before-and-after table in one run.
//
//   [NETJAC_SOLVE_BEFORE=old/libnetjac_lapack.so] netjac_solve_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>
#include <tuple>
#include <vector>

#include "data.h"
#include "lapack_solve.h"
#include "numeric/blas.h"
#include "numeric/cpus.h"
#include "solver.h"

namespace netjac::train {
namespace {

const int64_t kRateSizes[] = {41, 652, 5205};
const int64_t kRateThreads[] = {1, 4, 7};
const int64_t kSolveSizes[] = {100, 200, 400, 652, 1000, 1500, 2000, 3000, 5205};

// A symmetric positive definite jj of n unknowns: off-diagonal values in [-1, 1] / n and a
// diagonal of 2, so that every row's diagonal outweighs the sum of the others (formed in n^2
// steps: a Cholesky's time does not depend on the values). And a right side.
struct System {
  std::vector<double> jj, shift, b;
  explicit System(int64_t n) {
    Random r(static_cast<uint64_t>(n));
    jj.assign(static_cast<size_t>(n * n), 0.0);
    for (int64_t c = 0; c < n; ++c) {
      jj[static_cast<size_t>(c * n + c)] = 2.0;
      for (int64_t row = c + 1; row < n; ++row) {
        const double v = r.uniform(-1.0, 1.0) / static_cast<double>(n);
        jj[static_cast<size_t>(c * n + row)] = v;
        jj[static_cast<size_t>(row * n + c)] = v;
      }
    }
    shift.assign(static_cast<size_t>(n), 1e-3);
    b.assign(static_cast<size_t>(n), 1.0);
  }
};

const System& systemOf(int64_t n) {
  static std::map<int64_t, System> s;
  return s.try_emplace(n, n).first->second;
}

// Seconds per call, by (what, n, threads).
enum What { kFactor, kGemm, kSolve, kBefore, kTriangular, kTriangularBefore };
std::map<std::tuple<int, int64_t, int64_t>, double>& seconds() {
  static std::map<std::tuple<int, int64_t, int64_t>, double> s;
  return s;
}

template <typename Body>
void timed(benchmark::State& state, What what, int64_t n, int64_t threads, Body body) {
  double total = 0.0;
  for (auto _ : state) {
    const auto t = std::chrono::steady_clock::now();
    body();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  }
  seconds()[{what, n, threads}] = total / static_cast<double>(state.iterations());
}

// The earlier library's factorisation, when NETJAC_SOLVE_BEFORE names it.
struct Before {
  int64_t (*factor)(int64_t, double*, int64_t) = nullptr;
  int64_t (*solve)(int64_t, const double*, double*, int64_t) = nullptr;
  void (*release)() = nullptr;
  Before() {
    const char* path = std::getenv("NETJAC_SOLVE_BEFORE");
    void* h = path != nullptr ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (h == nullptr) return;
    factor =
        reinterpret_cast<int64_t (*)(int64_t, double*, int64_t)>(dlsym(h, "netjac_lapack_factor"));
    solve = reinterpret_cast<int64_t (*)(int64_t, const double*, double*, int64_t)>(
        dlsym(h, "netjac_lapack_solve"));
    release = reinterpret_cast<void (*)()>(dlsym(h, "netjac_lapack_release_threads"));
    if (release == nullptr || solve == nullptr) factor = nullptr;
  }
};

const Before& before() {
  static const Before b;
  return b;
}

// The threads a product of n columns keeps busy with strips of at least a tile: those the
// factorisation gets too (at 41 unknowns one, whatever is allowed).
int64_t stripsOf(int64_t n, int64_t threads) {
  const int64_t tiles = (n + netjac_lapack_tile(n) - 1) / netjac_lapack_tile(n);
  return std::min(threads, tiles);
}

// C = A B, n x n x n, in strips of columns, each on a thread started for the call (as the
// factorisation's are) by the serial BLAS.
void gemmOnThreads(int64_t n, int64_t strips, const double* a, double* c) {
  auto strip = [&](int64_t t) {
    const int64_t c0 = n * t / strips, c1 = n * (t + 1) / strips;
    netjac::dgemm('N', 'N', n, c1 - c0, n, 1.0, a, n, a + c0 * n, n, 0.0, c + c0 * n, n);
  };
  std::vector<std::thread> helpers;
  for (int64_t t = 1; t < strips; ++t) helpers.emplace_back(strip, t);
  strip(0);
  for (std::thread& h : helpers) h.join();
}

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// range(0): unknowns; range(1): threads. Every iteration times, one after the other so that
// all see the same machine: the product on the same threads, the factor of jj + diag(shift)
// into a matrix of its own (as the trainer's solver makes it), and the earlier library's
// dpotrf on the copied lower triangle (the copy is not timed: that trainer made it on its
// threads); then the two triangular solves of each, the earlier one's threads released after
// them as its trainer did.
void BM_Rate(benchmark::State& state) {
  const int64_t n = state.range(0), threads = state.range(1);
  const System& s = systemOf(n);
  std::vector<double> l(s.jj.size()), c(s.jj.size()), old(s.jj.size()), x;
  double gemm = 0.0, factor = 0.0, earlier = 0.0, triangular = 0.0, triangularEarlier = 0.0;
  for (auto _ : state) {
    auto t = Clock::now();
    gemmOnThreads(n, stripsOf(n, threads), s.jj.data(), c.data());
    gemm += since(t);
    benchmark::DoNotOptimize(c.data());
    t = Clock::now();
    benchmark::DoNotOptimize(
        netjac_lapack_factor_shifted(n, s.jj.data(), 1.0, s.shift.data(), l.data(), threads));
    factor += since(t);
    x = s.b;
    t = Clock::now();
    benchmark::DoNotOptimize(netjac_lapack_solve(n, l.data(), x.data(), threads));
    triangular += since(t);
    if (before().factor != nullptr) {
      state.PauseTiming();
      for (int64_t col = 0; col < n; ++col)
        for (int64_t r = col; r < n; ++r)
          old[static_cast<size_t>(col * n + r)] =
              s.jj[static_cast<size_t>(col * n + r)] +
              (r == col ? s.shift[static_cast<size_t>(col)] : 0.0);
      state.ResumeTiming();
      t = Clock::now();
      benchmark::DoNotOptimize(before().factor(n, old.data(), threads));
      earlier += since(t);
      x = s.b;
      t = Clock::now();
      benchmark::DoNotOptimize(before().solve(n, old.data(), x.data(), threads));
      if (threads != 1) before().release();
      triangularEarlier += since(t);
    }
  }
  const auto k = static_cast<double>(state.iterations());
  seconds()[{kGemm, n, threads}] = gemm / k;
  seconds()[{kFactor, n, threads}] = factor / k;
  seconds()[{kTriangular, n, threads}] = triangular / k;
  if (before().factor != nullptr) {
    seconds()[{kBefore, n, threads}] = earlier / k;
    seconds()[{kTriangularBefore, n, threads}] = triangularEarlier / k;
  }
}

// The trainer's whole solve; range(1): threads allowed (0 every core, chosen by the size).
void BM_Solve(benchmark::State& state) {
  const int64_t n = state.range(0), threads = state.range(1);
  const System& s = systemOf(n);
  ThreadedSolver solver(threads);
  std::vector<double> x;
  // A forced count: the library's call with it (the solver would choose by the size).
  std::vector<double> l(s.jj.size());
  timed(state, kSolve, n, threads, [&] {
    if (threads == 0) {
      benchmark::DoNotOptimize(solver.solve(s.jj, 1.0, s.shift, s.b, x));
    } else {
      x = s.b;
      netjac_lapack_factor_shifted(n, s.jj.data(), 1.0, s.shift.data(), l.data(), threads);
      benchmark::DoNotOptimize(netjac_lapack_solve(n, l.data(), x.data(), threads));
    }
  });
}

int64_t everyThread() { return netjac::usableCpus(); }

void rates(benchmark::internal::Benchmark* b) {
  for (int64_t n : kRateSizes)
    for (int64_t t : kRateThreads) b->Args({n, t});
}

void solves(benchmark::internal::Benchmark* b) {
  for (int64_t n : kSolveSizes)
    for (int64_t t : {int64_t{1}, int64_t{0}, std::min<int64_t>(7, everyThread())}) b->Args({n, t});
}

BENCHMARK(BM_Rate)->Apply(rates)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_Solve)->Apply(solves)->Unit(benchmark::kMillisecond)->MinTime(0.2);

void ratios() {
  auto& s = seconds();
  std::printf("\nratios (one run): factorisation rate / dgemm rate on the same threads\n");
  for (int64_t n : kRateSizes)
    for (int64_t t : kRateThreads)
      if (s.count({kFactor, n, t}) && s.count({kGemm, n, t})) {
        // n^3 / 3 flops against 2 n^3.
        const double r = (1.0 / 3.0) / s.at({kFactor, n, t}) / (2.0 / s.at({kGemm, n, t}));
        std::printf("  n = %5lld  threads %2lld (product on %2lld)  %5.2f",
                    static_cast<long long>(n),
                    static_cast<long long>(t),
                    static_cast<long long>(stripsOf(n, t)),
                    r);
        if (s.count({kBefore, n, t}))
          std::printf("   before %5.2f (before's time / now %5.2f)",
                      (1.0 / 3.0) / s.at({kBefore, n, t}) / (2.0 / s.at({kGemm, n, t})),
                      s.at({kBefore, n, t}) / s.at({kFactor, n, t}));
        std::printf("\n");
        if (s.count({kTriangularBefore, n, t}))
          std::printf("%40s triangular solves: before's time / now %5.2f\n",
                      "",
                      s.at({kTriangularBefore, n, t}) / s.at({kTriangular, n, t}));
      }
  const int64_t seven = std::min<int64_t>(7, everyThread());
  std::printf("\nratios (one run): the whole solve, against one thread\n");
  for (int64_t n : kSolveSizes)
    if (s.count({kSolve, n, 1}) && s.count({kSolve, n, 0}) && s.count({kSolve, n, seven}))
      std::printf("  n = %5lld  chosen (%2lld threads) / one %6.2f   %lld threads / one %6.2f\n",
                  static_cast<long long>(n),
                  static_cast<long long>(solveThreads(n, 0)),
                  s.at({kSolve, n, 0}) / s.at({kSolve, n, 1}),
                  static_cast<long long>(seven),
                  s.at({kSolve, n, seven}) / s.at({kSolve, n, 1}));
}

}  // namespace
}  // namespace netjac::train

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  netjac::train::ratios();
  benchmark::Shutdown();
  return 0;
}
