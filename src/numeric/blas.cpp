// Thin wrappers over the Fortran-interface BLAS routines of the ILP64 library.
#include "numeric/blas.h"

#include <algorithm>
#include <new>

#include "numeric/blas_buffer_pool.h"
#include "numeric/blas_interface.h"

namespace netjac {

// Clamps sizes and leading dimensions before handing products to the Fortran BLAS, and manages the
// work buffers those products run in. BlasBuffers draws buffers for a call's other threads from
// the shared pool; LentBlasBuffer puts one in the current thread's slot, which the allocator
// wrapper checks first. A lending scope must end before its buffer is released.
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
  // Old buffers go back before their pointer array is deleted, and count_ is 0 on the early
  // returns below.
  release();
  if (blas_pool::ownBuffer() == nullptr) return false;
  if (others <= 0) return true;
  delete[] buffers_;
  buffers_ = new (std::nothrow) void*[static_cast<size_t>(others)];
  // take may deliver fewer than asked; count_ records only the entries filled.
  count_ = buffers_ == nullptr ? 0 : blas_pool::take(buffers_, others);
  return true;
}

void BlasBuffers::release(int64_t keep) {
  // With count_ 5 and keep 2, entries 2 to 4 go back; a keep of 5 or more changes nothing.
  if (count_ <= keep) return;
  blas_pool::give(buffers_ + keep, count_ - keep);
  count_ = keep;
}

// Saving the earlier pointer lets scopes nest, provided they end in reverse order on the same
// thread.
LentBlasBuffer::LentBlasBuffer(void* buffer) : previous_(blas_pool::threadBuffers().lent) {
  blas_pool::threadBuffers().lent = buffer;
}

LentBlasBuffer::~LentBlasBuffer() { blas_pool::threadBuffers().lent = previous_; }

bool blasReadsInt64() {
  const double a[2] = {1.0, 2.0};
  const double b[1] = {3.0};
  double c[2] = {0.0, 0.0};
  // With n = 1 no second column is addressed, so the huge lda never reaches past a.
  const int64_t m = 2, n = 1, k = 1, lda = (int64_t{1} << 32) + 1, ldb = 1, ldc = 2;
  const double alpha = 1.0, beta = 0.0;
  dgemm_("N", "N", &m, &n, &k, &alpha, a, &lda, b, &ldb, &beta, c, &ldc);
  return c[0] == 3.0 && c[1] == 6.0;
}

}  // namespace netjac
