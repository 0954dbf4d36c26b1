// Thin wrappers over the Fortran-interface BLAS routines of the ILP64 library.
#include "numeric/blas.h"

#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

#include "numeric/blas_interface.h"

extern "C" {
// The library's buffer allocator, wrapped at link time (--wrap; see blas.h). Its serial build
// also claims its entries without a lock, so its own allocator is only reached under one.
void* __real_blas_memory_alloc(int procpos);
void __real_blas_memory_free(void* area);
void* __wrap_blas_memory_alloc(int procpos);
void __wrap_blas_memory_free(void* area);
}

namespace {

// Buffers mapped once and kept for the next calls (their touched pages stay, which spares the
// page faults of a new mapping at every call), handed to one thread at a time. The pool itself
// is never destroyed (a thread may give a buffer back after exit began); its kept buffers are
// unmapped when the binary's statics are destroyed, and any given back later is unmapped at
// once. Its lock is held across fork, so that a child never inherits it locked by a thread it
// does not have.
class BufferPool {
 public:
  // Up to `count` buffers into `out`; how many could be had.
  int64_t take(void** out, int64_t count) {
    int64_t got = 0;
    {
      const std::lock_guard<std::mutex> hold(lock);
      while (got < count && !free_.empty()) {
        out[got++] = free_.back();
        free_.pop_back();
      }
    }
    for (; got < count; ++got) {
      void* b = mmap(nullptr,
                     static_cast<size_t>(netjac::kBlasBufferBytes),
                     PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS,
                     -1,
                     0);
      if (b == MAP_FAILED) break;
      out[got] = b;
    }
    return got;
  }
  void* take() {
    void* b = nullptr;
    return take(&b, 1) == 1 ? b : nullptr;
  }

  void give(void* const* buffers, int64_t count) {
    const std::lock_guard<std::mutex> hold(lock);
    for (int64_t i = 0; i < count; ++i)
      if (!keep(buffers[i])) munmap(buffers[i], static_cast<size_t>(netjac::kBlasBufferBytes));
  }
  void give(void* buffer) { give(&buffer, 1); }

  void close() {
    const std::lock_guard<std::mutex> hold(lock);
    closed_ = true;
    for (void* b : free_) munmap(b, static_cast<size_t>(netjac::kBlasBufferBytes));
    free_.clear();
  }

  std::mutex lock;  // also guards the library's own allocator

 private:
  // Under the lock: false when the buffer cannot be kept (closed, or no room for its entry).
  bool keep(void* buffer) {
    if (closed_) return false;
    try {
      free_.push_back(buffer);
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

  std::vector<void*> free_;
  bool closed_ = false;
};

BufferPool& pool() {
  static BufferPool* p = [] {
    auto* made = new BufferPool;
    pthread_atfork(
        [] { pool().lock.lock(); }, [] { pool().lock.unlock(); }, [] { pool().lock.unlock(); });
    return made;
  }();
  return *p;
}

struct PoolCloser {
  ~PoolCloser() { pool().close(); }
} poolCloser;

// A thread's buffers: its own (kept until it ends), the one lent to it for a call's part, and
// the one a product holds now.
struct ThreadBlas {
  void* own = nullptr;
  void* lent = nullptr;
  void* handed = nullptr;
  ~ThreadBlas() {
    if (own != nullptr) pool().give(own);
  }
};
thread_local ThreadBlas threadBlas;

}  // namespace

extern "C" void* __wrap_blas_memory_alloc(int procpos) {
  ThreadBlas& mine = threadBlas;
  if (mine.handed == nullptr) {
    if (mine.lent == nullptr && mine.own == nullptr) mine.own = pool().take();
    mine.handed = mine.lent != nullptr ? mine.lent : mine.own;
    if (mine.handed != nullptr) return mine.handed;
  }
  // A product outside every reservation with no memory left, or a second buffer at once
  // (which the library's products never ask for).
  const std::lock_guard<std::mutex> hold(pool().lock);
  return __real_blas_memory_alloc(procpos);
}

extern "C" void __wrap_blas_memory_free(void* area) {
  ThreadBlas& mine = threadBlas;
  if (area != nullptr && area == mine.handed) {
    mine.handed = nullptr;
    return;
  }
  const std::lock_guard<std::mutex> hold(pool().lock);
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

BlasBuffers::~BlasBuffers() {
  release();
  delete[] buffers_;
}

bool BlasBuffers::reserve(int64_t others) {
  release();
  ThreadBlas& mine = threadBlas;
  if (mine.own == nullptr) mine.own = pool().take();
  if (mine.own == nullptr) return false;
  if (others <= 0) return true;
  delete[] buffers_;
  buffers_ = new (std::nothrow) void*[static_cast<size_t>(others)];
  count_ = buffers_ == nullptr ? 0 : pool().take(buffers_, others);
  return true;
}

void BlasBuffers::release(int64_t keep) {
  if (count_ <= keep) return;
  pool().give(buffers_ + keep, count_ - keep);
  count_ = keep;
}

LentBlasBuffer::LentBlasBuffer(void* buffer) : previous_(threadBlas.lent) {
  threadBlas.lent = buffer;
}

LentBlasBuffer::~LentBlasBuffer() { threadBlas.lent = previous_; }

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
