// The one place that knows the BLAS binary interface: the reference argument order, every
// argument by address, 64-bit signed integers, transposition codes as single characters
// without hidden length arguments. The module links an ILP64 BLAS privately (see the build).
#pragma once

#include <cstdint>

namespace netjac {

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
