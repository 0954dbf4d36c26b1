// The one place that knows the BLAS binary interface: the reference argument order, every
// argument by address, 64-bit signed integers, transposition codes as single characters
// without hidden length arguments. The module links an ILP64 BLAS privately (see the build).
#pragma once

#include <cstdint>

#include "numeric/blas_buffer.h"

namespace netjac {

// BLAS buffers. The library takes a work buffer for every level-3 product (and large level-2
// ones) from its own allocator, which maps one for a thread that has none and, when the
// mapping fails (under an address-space limit), tries again for ever. The module's binaries
// therefore route that allocator (the link's --wrap) to the module's own buffers: a thread's
// product takes the buffer lent to the thread, else the thread's own, mapped once and kept
// until the thread ends. A call reserves them before it runs (BlasBuffers), so that a buffer
// that cannot be mapped is a refusal of the call, never a wait. Outside a reservation (tests,
// benchmarks) a thread maps its own at its first product and, when even that fails, falls
// back to the library's allocator.

// The bytes of one buffer: kBlasBufferBytes (blas_buffer.h).

// The buffers of one call: the calling thread's own and one for each other thread of the call,
// taken from the buffers kept (mapped when none is left) and given back when it ends.
class BlasBuffers {
 public:
  BlasBuffers() = default;
  BlasBuffers(const BlasBuffers&) = delete;
  BlasBuffers& operator=(const BlasBuffers&) = delete;
  ~BlasBuffers();
  // The calling thread's buffer and up to `others` more; false (and none of the others) when
  // the calling thread's cannot be had. Fewer others than asked when memory ran short.
  bool reserve(int64_t others);
  // The others reserved, and the one for the call's thread t (1 .. others()).
  int64_t others() const { return count_; }
  void* forThread(int64_t t) const { return buffers_[t - 1]; }
  // Gives back the others from `keep` on.
  void release(int64_t keep = 0);

 private:
  void** buffers_ = nullptr;
  int64_t count_ = 0;
};

// Lends `buffer` to the calling thread's products for the scope (a call's other thread).
class LentBlasBuffer {
 public:
  explicit LentBlasBuffer(void* buffer);
  LentBlasBuffer(const LentBlasBuffer&) = delete;
  LentBlasBuffer& operator=(const LentBlasBuffer&) = delete;
  ~LentBlasBuffer();

 private:
  void* previous_;
};

// C = alpha * op(A) * op(B) + beta * C, with op given by 'N' or 'T'.
// Products with an empty dimension are skipped, except that an empty inner dimension with
// beta 0 still clears C: a BLAS rejects leading dimensions below 1 even for empty matrices,
// so the module never hands it one.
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
           int64_t ldc);

// C = alpha * A * A^T + beta * C (trans 'N') or alpha * A^T * A + beta * C (trans 'T'), only
// the triangle `uplo` ('U' or 'L') of the n x n matrix C is referenced.
void dsyrk(char uplo,
           char trans,
           int64_t n,
           int64_t k,
           double alpha,
           const double* a,
           int64_t lda,
           double beta,
           double* c,
           int64_t ldc);

// Runs dgemm with m = 2, n = 1, k = 1 and lda = 2^32 + 1, which is valid only when the BLAS
// reads its integers as 64-bit (a 32-bit BLAS sees lda = 1 < m and rejects the call).
// Returns true when the product came out right.
bool blasReadsInt64();

}  // namespace netjac
