// Thin wrappers over the Fortran-interface BLAS routines of the ILP64 library.
#include "numeric/blas.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <mutex>

extern "C" {
void dgemm_(const char* transa,
            const char* transb,
            const int64_t* m,
            const int64_t* n,
            const int64_t* k,
            const double* alpha,
            const double* a,
            const int64_t* lda,
            const double* b,
            const int64_t* ldb,
            const double* beta,
            double* c,
            const int64_t* ldc);
void dsyrk_(const char* uplo,
            const char* trans,
            const int64_t* n,
            const int64_t* k,
            const double* alpha,
            const double* a,
            const int64_t* lda,
            const double* beta,
            double* c,
            const int64_t* ldc);

// The library's buffer pool, wrapped at link time (--wrap): its serial build claims a pool
// entry without a lock, so two threads in BLAS at once can be handed the same buffer and
// corrupt each other's products.
void* __real_blas_memory_alloc(int procpos);
void __real_blas_memory_free(void* area);
void* __wrap_blas_memory_alloc(int procpos);
void __wrap_blas_memory_free(void* area);
}

namespace {
// Held across fork, so that a child never inherits it locked by a thread it does not have.
std::mutex& blasPoolLock() {
  static std::mutex& lock = *[] {
    static std::mutex m;
    pthread_atfork([] { blasPoolLock().lock(); },
                   [] { blasPoolLock().unlock(); },
                   [] { blasPoolLock().unlock(); });
    return &m;
  }();
  return lock;
}

// Every BLAS call claims a buffer and gives it back. Through the one lock alone, threads
// making many small calls at once (a series' per-step products, ensemble members side by
// side) spent most of their time waiting for it; so a thread keeps the buffers it gives back
// and takes them again without the lock. It never holds more than it once used at the same
// time, and returns them to the pool when it ends (before the library's own teardown at exit).
struct ThreadBuffers {
  std::array<void*, 4> kept{};
  int count = 0;
  ~ThreadBuffers() {
    if (count == 0) return;
    const std::lock_guard<std::mutex> hold(blasPoolLock());
    while (count > 0) __real_blas_memory_free(kept[--count]);
  }
};
thread_local ThreadBuffers threadBuffers;
}  // namespace

extern "C" void* __wrap_blas_memory_alloc(int procpos) {
  ThreadBuffers& mine = threadBuffers;
  if (mine.count > 0) return mine.kept[--mine.count];
  const std::lock_guard<std::mutex> hold(blasPoolLock());
  return __real_blas_memory_alloc(procpos);
}

extern "C" void __wrap_blas_memory_free(void* area) {
  ThreadBuffers& mine = threadBuffers;
  if (area != nullptr && mine.count < static_cast<int>(mine.kept.size())) {
    mine.kept[mine.count++] = area;
    return;
  }
  const std::lock_guard<std::mutex> hold(blasPoolLock());
  __real_blas_memory_free(area);
}

namespace netjac {

void dgemm(char transa,
           char transb,
           int64_t m,
           int64_t n,
           int64_t k,
           double alpha,
           const double* a,
           int64_t lda,
           const double* b,
           int64_t ldb,
           double beta,
           double* c,
           int64_t ldc) {
  if (m <= 0 || n <= 0) return;
  // An empty operand may come with a leading dimension of 0; any value >= 1 is then valid.
  lda = std::max<int64_t>(lda, 1);
  ldb = std::max<int64_t>(ldb, 1);
  ldc = std::max<int64_t>(ldc, 1);
  if (k < 0) k = 0;
  dgemm_(&transa, &transb, &m, &n, &k, &alpha, a, &lda, b, &ldb, &beta, c, &ldc);
}

void dsyrk(char uplo,
           char trans,
           int64_t n,
           int64_t k,
           double alpha,
           const double* a,
           int64_t lda,
           double beta,
           double* c,
           int64_t ldc) {
  if (n <= 0) return;
  lda = std::max<int64_t>(lda, 1);
  ldc = std::max<int64_t>(ldc, 1);
  if (k < 0) k = 0;
  dsyrk_(&uplo, &trans, &n, &k, &alpha, a, &lda, &beta, c, &ldc);
}

bool blasReadsInt64() {
  const double a[2] = {1.0, 2.0};
  const double b[1] = {3.0};
  double c[2] = {0.0, 0.0};
  const int64_t m = 2, n = 1, k = 1, lda = (int64_t{1} << 32) + 1, ldb = 1, ldc = 2;
  const double alpha = 1.0, beta = 0.0;
  dgemm_("N", "N", &m, &n, &k, &alpha, a, &lda, b, &ldb, &beta, c, &ldc);
  return c[0] == 3.0 && c[1] == 6.0;
}

}  // namespace netjac
