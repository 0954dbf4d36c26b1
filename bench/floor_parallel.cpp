// The parallel floor of this machine: T threads, each with private matrices, run the products
// of a call on their share of the sample blocks, with nothing shared but the BLAS buffer pool
// (its lock in engine/blas.cpp). Per block, as a call does for one output element:
// je += J e (dgemm N,N) and jj += J J^T (dgemm N,T), or the upper triangle with dsyrk. The
// blocks are those a budgeted library call takes (at most 256 samples, the same number of
// blocks for every thread) and are split over the threads in contiguous runs.
//
// Also for the large network the shared form of the jj product: thread t owns a strip of the
// columns of one jj and folds all T*B columns into it (one dgemm N x N/T x T*B per round).
// And, as every thread doing the same work (ratios T * t(1) / t(T)), a pure compute loop (how
// far the cores themselves scale) and a memory triad (how far the bandwidth does).
//
//   netjac_floor_parallel [reps [small|medium|large]]   (best of reps, default 5)
#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "numeric/blas.h"

namespace {

struct Shape {
  const char* name;
  int64_t n;        // numParams
  int64_t samples;  // Q
};

const Shape kShapes[] = {{"small", 37, 10000}, {"medium", 649, 10000}, {"large", 4999, 2000}};
const int64_t kThreads[] = {1, 2, 4, 8, 15};

// The block size of a budgeted call on t threads.
int64_t blockSizeFor(int64_t q, int64_t t) {
  const int64_t perThread = (q - 1) / t + 1;
  const int64_t m = (perThread - 1) / 256 + 1;
  return (q - 1) / (t * m) + 1;
}

using Clock = std::chrono::steady_clock;

// Runs body(t) on T threads (thread 0 the caller) between two barriers, reps times after one
// warm-up, and returns the best wall time in seconds of the timed part.
double timeParallel(int64_t threads, int reps, const std::function<void(int64_t)>& body) {
  std::barrier<> sync(threads);
  double best = 1e300;
  std::vector<std::thread> pool;
  Clock::time_point start;
  auto loop = [&](int64_t t) {
    for (int r = 0; r <= reps; ++r) {
      sync.arrive_and_wait();
      if (t == 0) start = Clock::now();
      sync.arrive_and_wait();
      body(t);
      sync.arrive_and_wait();
      if (t == 0 && r > 0)
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
  };
  for (int64_t t = 1; t < threads; ++t) pool.emplace_back(loop, t);
  loop(0);
  for (std::thread& th : pool) th.join();
  return best;
}

struct Private {
  std::vector<double> J, e, je, jj;
};

// weak: every thread runs all the blocks (the work of one thread alone), not its share.
double privateProducts(
    const Shape& s, int64_t threads, bool symmetric, int reps, bool weak = false) {
  const int64_t b = blockSizeFor(s.samples, threads);
  const int64_t nb = (s.samples - 1) / b + 1;
  std::vector<Private> mats(static_cast<size_t>(threads));
  const size_t n = static_cast<size_t>(s.n), bs = static_cast<size_t>(b);
  // Each thread allocates and touches its own matrices, as a workspace would be.
  auto body = [&](int64_t t) {
    Private& m = mats[static_cast<size_t>(t)];
    if (m.J.empty()) {
      m.J.assign(n * bs, 0.5), m.e.assign(bs, 0.25), m.je.assign(n, 0.0), m.jj.assign(n * n, 0.0);
    }
    const int64_t first = weak ? 0 : nb * t / threads, end = weak ? nb : nb * (t + 1) / threads;
    for (int64_t k = first; k < end; ++k) {
      const int64_t I = std::min((k + 1) * b, s.samples) - k * b;
      netjac::dgemm(
          'N', 'N', s.n, 1, I, 1.0, m.J.data(), s.n, m.e.data(), I, 1.0, m.je.data(), s.n);
      if (symmetric)
        netjac::dsyrk('U', 'N', s.n, I, 1.0, m.J.data(), s.n, 1.0, m.jj.data(), s.n);
      else
        netjac::dgemm(
            'N', 'T', s.n, s.n, I, 1.0, m.J.data(), s.n, m.J.data(), s.n, 1.0, m.jj.data(), s.n);
    }
  };
  return timeParallel(threads, reps, body);
}

// One jj, thread t owning columns [n t / T, n (t + 1) / T): every round folds the T blocks
// (T*B columns side by side) into each strip.
double sharedProducts(const Shape& s, int64_t threads, int reps) {
  const int64_t b = blockSizeFor(s.samples, threads);
  const int64_t nb = (s.samples - 1) / b + 1;
  const int64_t rounds = (nb - 1) / threads + 1;
  std::vector<double> J(static_cast<size_t>(s.n * b * threads), 0.5),
      jj(static_cast<size_t>(s.n * s.n), 0.0);
  auto body = [&](int64_t t) {
    const int64_t c0 = s.n * t / threads, c1 = s.n * (t + 1) / threads;
    for (int64_t r = 0; r < rounds; ++r) {
      const int64_t cols = std::min(s.samples - r * threads * b, threads * b);
      netjac::dgemm('N',
                    'T',
                    s.n,
                    c1 - c0,
                    cols,
                    1.0,
                    J.data(),
                    s.n,
                    J.data() + c0,
                    s.n,
                    1.0,
                    jj.data() + c0 * s.n,
                    s.n);
    }
  };
  return timeParallel(threads, reps, body);
}

// Dependent multiply-adds in registers: no memory, no BLAS.
double computeOnly(int64_t threads, int reps) {
  std::vector<double> sink(static_cast<size_t>(threads) * 8);
  auto body = [&](int64_t t) {
    double a[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    for (int64_t i = 0; i < 20000000; ++i)
      for (double& x : a) x = x * 0.999999 + 1e-6;
    std::copy(a, a + 8, sink.begin() + t * 8);
  };
  const double s = timeParallel(threads, reps, body);
  volatile double keep = sink[0];
  (void)keep;
  return s;
}

// A triad over 64 MB per thread: the memory bandwidth the threads share.
double triad(int64_t threads, int reps) {
  constexpr size_t kCount = size_t{1} << 22;  // 3 arrays of 32 MB
  std::vector<std::vector<double>> a(static_cast<size_t>(threads)), b(a.size()), c(a.size());
  auto body = [&](int64_t t) {
    const size_t u = static_cast<size_t>(t);
    if (a[u].empty()) a[u].assign(kCount, 1.0), b[u].assign(kCount, 2.0), c[u].assign(kCount, 0.0);
    for (size_t i = 0; i < kCount; ++i) c[u][i] = a[u][i] + 0.5 * b[u][i];
  };
  return timeParallel(threads, reps, body);
}

// weak: every thread does the same work, so the ratio is T * t(1) / t(T) (the cores' worth).
void row(const char* what, const std::function<double(int64_t)>& run, bool weak = false) {
  std::printf("%-30s", what);
  double one = 0;
  for (int64_t t : kThreads) {
    const double s = run(t);
    if (t == 1) one = s;
    const double ratio = weak ? static_cast<double>(t) * one / s : one / s;
    std::printf("  T%-2lld %8.3f ms %5.2fx", static_cast<long long>(t), s * 1e3, ratio);
    std::fflush(stdout);
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const char* only = argc > 2 ? argv[2] : nullptr;
  std::printf("parallel floor, best of %d; speed-up against one thread\n", reps);
  if (only == nullptr) {
    row(
        "compute only (weak)", [&](int64_t t) { return computeOnly(t, reps); }, true);
    row("fork-join only", [&](int64_t t) { return timeParallel(t, reps, [](int64_t) {}); });
    row(
        "triad 96 MB/thread (weak)", [&](int64_t t) { return triad(t, reps); }, true);
  }
  for (const Shape& s : kShapes) {
    if (only != nullptr && std::string(only) != s.name) continue;
    char label[64];
    std::snprintf(label, sizeof label, "%s N=%lld gemm", s.name, static_cast<long long>(s.n));
    row(label, [&](int64_t t) { return privateProducts(s, t, false, reps); });
    std::snprintf(
        label, sizeof label, "%s N=%lld gemm (weak)", s.name, static_cast<long long>(s.n));
    row(
        label, [&](int64_t t) { return privateProducts(s, t, false, reps, true); }, true);
    std::snprintf(label, sizeof label, "%s N=%lld syrk", s.name, static_cast<long long>(s.n));
    row(label, [&](int64_t t) { return privateProducts(s, t, true, reps); });
    if (s.n > 1000) {
      std::snprintf(
          label, sizeof label, "%s N=%lld shared gemm", s.name, static_cast<long long>(s.n));
      row(label, [&](int64_t t) { return sharedProducts(s, t, reps); });
    }
  }
  return 0;
}
