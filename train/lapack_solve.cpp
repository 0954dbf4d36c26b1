// The tiled Cholesky of the trainer (see lapack_solve.h) over the serial OpenBLAS linked into
// this library.
//
// A factorisation, a solve or an inverse's diagonal is a list of tile tasks in a fixed order,
// each of which names the tasks it waits for; the calling thread and its helpers take the
// tasks in list order and each runs its task once those it waits for are done. Every task
// waits for the tasks before it in the list, so the first task not done can always run: no
// thread waits for ever. A tile goes through its tasks in one order whatever thread runs them,
// so the result does not depend on the threads.
//
// The tasks run on lapack_tasks.h; the buffers OpenBLAS takes are lent by lapack_buffers.cpp.
#include "lapack_solve.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

#include "lapack_buffers.h"
#include "lapack_tasks.h"
#include "numeric/blas_interface.h"

namespace {

using netjac::lapack::LentBuffer;
using netjac::lapack::runTasks;
using netjac::lapack::Task;
using netjac::lapack::usefulThreads;

const double kOne = 1.0, kMinusOne = -1.0;
const int64_t kIncrement = 1;

// The tiles of an n x n matrix: tile t spans rows (or columns) [t * size, t * size + rows(t)).
struct Tiling {
  int64_t n, size, count;
  explicit Tiling(int64_t n_)
      : n(n_), size(netjac_lapack_tile(n_)), count((n_ + size - 1) / size) {}
  int64_t first(int64_t t) const { return t * size; }
  int64_t rows(int64_t t) const { return std::min(size, n - t * size); }
};
// The index of the counter of tile (i, j), i >= j, of the lower triangle.
int32_t tileIndex(int64_t i, int64_t j) { return static_cast<int32_t>(i * (i + 1) / 2 + j); }

// Factorisation tasks (right-looking, one step of look-ahead): step k factors the diagonal
// tile k, divides the tiles below it by its factor and subtracts their products from the
// trailing tiles. The tiles of column k + 1 are updated first, so that step k + 1 can start
// while the rest of step k runs. Tile (i, j) takes its updates k = 0, ..., j - 1 in order,
// then its own factorisation (i = j) or division (i > j).
enum FactorOp : int32_t { kPotrf, kTrsm, kSyrk, kGemm };

void addUpdate(std::vector<Task>& tasks, int64_t i, int64_t j, int64_t k) {
  Task t{i == j ? kSyrk : kGemm,
         static_cast<int32_t>(i),
         static_cast<int32_t>(j),
         static_cast<int32_t>(k),
         tileIndex(i, j),
         static_cast<int32_t>(k)};
  t.dep[0] = tileIndex(i, k);
  t.need[0] = static_cast<int32_t>(k + 1);
  if (i != j) {
    t.dep[1] = tileIndex(j, k);
    t.need[1] = static_cast<int32_t>(k + 1);
  }
  tasks.push_back(t);
}

void addPanel(std::vector<Task>& tasks, int64_t count, int64_t k) {
  const auto kk = static_cast<int32_t>(k);
  tasks.push_back(Task{kPotrf, kk, kk, kk, tileIndex(k, k), kk});
  for (int64_t i = k + 1; i < count; ++i) {
    Task t{kTrsm, static_cast<int32_t>(i), kk, kk, tileIndex(i, k), kk};
    t.dep[0] = tileIndex(k, k);
    t.need[0] = kk + 1;
    tasks.push_back(t);
  }
}

std::vector<Task> factorTasks(int64_t count) {
  std::vector<Task> tasks;
  tasks.reserve(static_cast<size_t>(count * (count + 1) * (count + 2) / 6 + count));
  addPanel(tasks, count, 0);
  for (int64_t k = 0; k < count; ++k) {
    if (k + 1 < count) {
      for (int64_t i = k + 1; i < count; ++i) addUpdate(tasks, i, k + 1, k);
      addPanel(tasks, count, k + 1);
    }
    for (int64_t j = k + 2; j < count; ++j)
      for (int64_t i = j; i < count; ++i) addUpdate(tasks, i, j, k);
  }
  return tasks;
}

// The lower triangle of tile (i, j) of scale * a + diag(shift) into l, before the tile's
// first operation (the copy goes with the work, on its thread, while the tile is in cache).
void loadTile(const Tiling& g,
              const double* a,
              double scale,
              const double* shift,
              double* l,
              int64_t i,
              int64_t j) {
  const int64_t r0 = g.first(i), c0 = g.first(j), rows = g.rows(i), cols = g.rows(j);
  for (int64_t c = 0; c < cols; ++c) {
    const int64_t col = c0 + c;
    const int64_t from = i == j ? c : 0;
    const double* src = a + col * g.n + r0;
    double* dst = l + col * g.n + r0;
    if (src != dst || scale != 1.0)
      for (int64_t r = from; r < rows; ++r) dst[r] = scale * src[r];
    if (i == j && shift != nullptr) dst[c] += shift[col];
  }
}

// Solve tasks on the blocks of the right side (block t spans the rows of tile t), one counter
// per block. Forward, L y = b: block i takes y_i -= L_ik y_k for k = 0, ..., i - 1 in order,
// then y_i = L_ii^-1 y_i. Backward, L' x = y: block k takes x_k -= L_ik' x_i for i = count - 1,
// ..., k + 1 in order, then x_k = L_kk^-T x_k. Each block's counter ends at count + 1. The
// next diagonal block's own updates come first, as in the factorisation.
enum SolveOp : int32_t { kForwardDivide, kForwardUpdate, kBackDivide, kBackUpdate };

std::vector<Task> solveTasks(int64_t count) {
  std::vector<Task> tasks;
  tasks.reserve(static_cast<size_t>(count * (count + 1)));
  const auto c = static_cast<int32_t>(count);
  auto divide = [&](int32_t op, int32_t i, int32_t before) {
    tasks.push_back(Task{op, i, i, i, i, before});
  };
  // Forward: block i's updates take its counter from k to k + 1, its division from i.
  auto forward = [&](int32_t i, int32_t k) {
    Task t{kForwardUpdate, i, k, k, i, k};
    t.dep[0] = k;
    t.need[0] = k + 1;
    tasks.push_back(t);
  };
  divide(kForwardDivide, 0, 0);
  for (int32_t k = 0; k < c; ++k) {
    if (k + 1 < c) {
      forward(k + 1, k);
      divide(kForwardDivide, k + 1, k + 1);
    }
    for (int32_t i = k + 2; i < c; ++i) forward(i, k);
  }
  // Backward: block k's update from block i takes its counter from (k + 1) + (count - 1 - i),
  // its division from count; x_i is final at count + 1.
  auto backward = [&](int32_t k, int32_t i) {
    Task t{kBackUpdate, i, k, k, k, (k + 1) + (c - 1 - i)};
    t.dep[0] = i;
    t.need[0] = c + 1;
    tasks.push_back(t);
  };
  divide(kBackDivide, c - 1, c);
  for (int32_t i = c - 1; i > 0; --i) {
    backward(i - 1, i);
    divide(kBackDivide, i - 1, c);
    for (int32_t k = i - 2; k >= 0; --k) backward(k, i);
  }
  return tasks;
}

}  // namespace

extern "C" {

// Tiles of 128 keep a system of a few hundred unknowns in several tiles (threads have tasks to
// share); from 1536 unknowns tiles of 256, whose products run nearer the rate of dgemm.
int64_t netjac_lapack_tile(int64_t n) { return n < 1536 ? 128 : 256; }

int64_t netjac_lapack_factor_shifted(
    int64_t n, const double* a, double scale, const double* shift, double* l, int64_t threads) {
  if (n <= 0) return 0;
  try {
    const Tiling g(n);
    const std::vector<Task> tasks = factorTasks(g.count);
    const int64_t ld = n;
    auto tile = [&](int64_t i, int64_t j) { return l + g.first(j) * ld + g.first(i); };
    auto op = [&](const Task& t, double*) -> int64_t {
      const int64_t rows = g.rows(t.i), cols = g.rows(t.j), inner = g.rows(t.k);
      if (t.k == 0) loadTile(g, a, scale, shift, l, t.i, t.j);  // the tile's first task
      switch (t.op) {
        case kPotrf: {
          int64_t info = 0;
          dpotrf_("L", &rows, tile(t.i, t.i), &ld, &info);
          return info > 0 ? g.first(t.i) + info : info;
        }
        case kTrsm:
          dtrsm_("R", "L", "T", "N", &rows, &cols, &kOne, tile(t.j, t.j), &ld, tile(t.i, t.j), &ld);
          return 0;
        case kSyrk:
          dsyrk_(
              "L", "N", &rows, &inner, &kMinusOne, tile(t.i, t.k), &ld, &kOne, tile(t.i, t.i), &ld);
          return 0;
        default:
          dgemm_("N",
                 "T",
                 &rows,
                 &cols,
                 &inner,
                 &kMinusOne,
                 tile(t.i, t.k),
                 &ld,
                 tile(t.j, t.k),
                 &ld,
                 &kOne,
                 tile(t.i, t.j),
                 &ld);
          return 0;
      }
    };
    return runTasks(tasks,
                    static_cast<size_t>(g.count * (g.count + 1) / 2),
                    usefulThreads(threads, g.count * (g.count - 1) / 2),
                    0,
                    op);
  } catch (const std::bad_alloc&) {
    return NETJAC_LAPACK_OUT_OF_MEMORY;
  }
}

int64_t netjac_lapack_factor(int64_t n, double* a, int64_t threads) {
  return netjac_lapack_factor_shifted(n, a, 1.0, nullptr, a, threads);
}

}  // extern "C"

extern "C" {

int64_t netjac_lapack_solve(int64_t n, const double* l, double* b, int64_t threads) {
  if (n <= 0) return 0;
  try {
    const Tiling g(n);
    const std::vector<Task> tasks = solveTasks(g.count);
    const int64_t ld = n;
    auto op = [&](const Task& t, double*) -> int64_t {
      // Forward and backward updates: t.i the block read, t.j the block written (t.k = t.j).
      const int64_t rows = g.rows(t.i), cols = g.rows(t.j);
      switch (t.op) {
        case kForwardDivide:
          dtrsv_("L",
                 "N",
                 "N",
                 &rows,
                 l + g.first(t.i) * ld + g.first(t.i),
                 &ld,
                 b + g.first(t.i),
                 &kIncrement);
          break;
        case kBackDivide:
          dtrsv_("L",
                 "T",
                 "N",
                 &rows,
                 l + g.first(t.i) * ld + g.first(t.i),
                 &ld,
                 b + g.first(t.i),
                 &kIncrement);
          break;
        case kForwardUpdate: {
          // y_i -= L_ik y_k: here t.i is the block written and t.j = k the one read.
          const int64_t m = g.rows(t.i), k = g.rows(t.j);
          dgemv_("N",
                 &m,
                 &k,
                 &kMinusOne,
                 l + g.first(t.j) * ld + g.first(t.i),
                 &ld,
                 b + g.first(t.j),
                 &kIncrement,
                 &kOne,
                 b + g.first(t.i),
                 &kIncrement);
          break;
        }
        default:
          // x_k -= L_ik' x_i: t.i = i the block read, t.j = k the one written.
          dgemv_("T",
                 &rows,
                 &cols,
                 &kMinusOne,
                 l + g.first(t.j) * ld + g.first(t.i),
                 &ld,
                 b + g.first(t.i),
                 &kIncrement,
                 &kOne,
                 b + g.first(t.j),
                 &kIncrement);
          break;
      }
      return 0;
    };
    return runTasks(
        tasks, static_cast<size_t>(g.count), usefulThreads(threads, g.count - 1), 0, op);
  } catch (const std::bad_alloc&) {
    return NETJAC_LAPACK_OUT_OF_MEMORY;
  }
}

int64_t netjac_lapack_inverse_diagonal(int64_t n,
                                       const double* l,
                                       double* diagonal,
                                       int64_t threads) {
  if (n <= 0) return 0;
  try {
    // Column tile c of L^-1 is L^-1 applied to the columns of the identity it spans, zero
    // above the tile: one triangular solve with the trailing factor, independent of the other
    // tiles, into a scratch of n x tile doubles. The widest (c = 0) come first.
    const Tiling g(n);
    std::vector<Task> tasks;
    for (int32_t c = 0; c < g.count; ++c) tasks.push_back(Task{0, c, c, c, c, 0});
    const int64_t ld = n;
    auto op = [&](const Task& t, double* w) -> int64_t {
      const int64_t first = g.first(t.i), m = n - first, cols = g.rows(t.i);
      std::fill(w, w + m * cols, 0.0);
      for (int64_t q = 0; q < cols; ++q) w[q * m + q] = 1.0;
      dtrsm_("L", "L", "N", "N", &m, &cols, &kOne, l + first * ld + first, &ld, w, &m);
      for (int64_t q = 0; q < cols; ++q) {
        double sum = 0.0;
        for (int64_t r = q; r < m; ++r) sum += w[q * m + r] * w[q * m + r];
        diagonal[first + q] = sum;
      }
      return 0;
    };
    return runTasks(tasks,
                    static_cast<size_t>(g.count),
                    usefulThreads(threads, g.count),
                    static_cast<size_t>(n * g.size),
                    op);
  } catch (const std::bad_alloc&) {
    return NETJAC_LAPACK_OUT_OF_MEMORY;
  }
}

int netjac_lapack_reads_int64(void) {
  const LentBuffer mine;
  if (!mine.ok()) return 0;
  double a[1] = {4.0};
  const int64_t n = 1, lda = int64_t{1} << 32;
  int64_t info = -100;
  dpotrf_("L", &n, a, &lda, &info);
  return info == 0 && a[0] == 2.0;
}

}  // extern "C"
