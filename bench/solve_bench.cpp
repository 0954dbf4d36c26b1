// The damped Cholesky solve of the trainer on one thread, on the threads chosen from the size
// and on every core, by the number of unknowns, the threads released after each solve as the
// trainer does: where threads start to pay (the trainer's kThreadedSolveFrom). Also the cost of
// threads left polling: a one-thread product right after a threaded solve, with and without
// releasing the threads. At the end a table of ratios.
//
//   netjac_solve_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <thread>
#include <vector>

#include "data.h"
#include "lapack_solve.h"
#include "numeric/cpus.h"
#include "solver.h"

namespace netjac::train {
namespace {

const int64_t kSizes[] = {100, 200, 400, 652, 1000, 1500, 2000, 3000, 5205};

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

std::map<int64_t, System>& systems() {
  static std::map<int64_t, System> s;
  return s;
}

const System& systemOf(int64_t n) { return systems().try_emplace(n, n).first->second; }

std::map<std::pair<int64_t, int64_t>, double>& seconds() {
  static std::map<std::pair<int64_t, int64_t>, double> s;
  return s;
}

// range(0): unknowns; range(1): threads (0 chosen from the size, -1 every core).
void BM_Solve(benchmark::State& state) {
  const int64_t n = state.range(0), threads = state.range(1);
  const System& s = systemOf(n);
  const auto cores = netjac::usableCpus();
  ThreadedSolver solver(threads < 0 ? cores : threads);
  std::vector<double> x;
  double total = 0.0;
  for (auto _ : state) {
    const auto t = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(solver.solve(s.jj, 1.0, s.shift, s.b, x));
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  }
  seconds()[{n, threads}] = total / static_cast<double>(state.iterations());
}

// A one-thread product of 2000 x 2000 doubles' worth of work right after a threaded solve of
// 1000 unknowns, with the solve's threads released (1) or left polling (0).
void BM_WorkAfterSolve(benchmark::State& state) {
  const System& s = systemOf(1000);
  std::vector<double> a(1000 * 1000), x;
  const bool release = state.range(0) != 0;
  double total = 0.0;
  for (auto _ : state) {
    std::vector<double> f = s.jj;
    netjac_lapack_factor(1000, f.data(), 0);
    if (release) netjac_lapack_release_threads();
    const auto t = std::chrono::steady_clock::now();
    double sum = 0.0;
    for (int rep = 0; rep < 20; ++rep)
      for (size_t k = 0; k < s.jj.size(); ++k) sum += s.jj[k] * f[k % f.size()];
    benchmark::DoNotOptimize(sum);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  }
  seconds()[{-1, release ? 1 : 0}] = total / static_cast<double>(state.iterations());
  netjac_lapack_release_threads();
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int64_t n : kSizes)
    for (int64_t t : {1, 0, -1}) b->Args({n, t});
}

BENCHMARK(BM_Solve)->Apply(sizes)->Unit(benchmark::kMillisecond)->MinTime(0.2);
BENCHMARK(BM_WorkAfterSolve)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10);

void ratios() {
  auto& s = seconds();
  std::printf("\nratios (one run): the size's choice and every core against one thread\n");
  for (int64_t n : kSizes)
    if (s.count({n, 1}) && s.count({n, 0}) && s.count({n, -1}))
      std::printf(
          "  n = %5lld  chosen (%2lld threads) / one thread %6.2f   every core / one %6.2f\n",
          static_cast<long long>(n),
          static_cast<long long>(solveThreads(n, 0)),
          s.at({n, 0}) / s.at({n, 1}),
          s.at({n, -1}) / s.at({n, 1}));
  if (s.count({-1, 0}) && s.count({-1, 1}))
    std::printf("  work after a threaded solve, threads polling / released: %.2f\n",
                s.at({-1, 0}) / s.at({-1, 1}));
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
