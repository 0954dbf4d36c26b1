// The Fortran interface of the 64-bit-integer BLAS and LAPACK routines that netjac calls: the
// reference argument order, every argument by address, 64-bit signed integers, transposition
// and triangle codes as single characters without hidden length arguments. The module's
// wrappers (blas.h) and the trainer's tiled Cholesky both declare them from here.
#pragma once

#include <cstdint>

extern "C" {
void dpotrf_(const char* uplo, const int64_t* n, double* a, const int64_t* lda, int64_t* info);
void dtrsm_(const char* side,
            const char* uplo,
            const char* transa,
            const char* diag,
            const int64_t* m,
            const int64_t* n,
            const double* alpha,
            const double* a,
            const int64_t* lda,
            double* b,
            const int64_t* ldb);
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
void dgemv_(const char* trans,
            const int64_t* m,
            const int64_t* n,
            const double* alpha,
            const double* a,
            const int64_t* lda,
            const double* x,
            const int64_t* incx,
            const double* beta,
            double* y,
            const int64_t* incy);
void dtrsv_(const char* uplo,
            const char* trans,
            const char* diag,
            const int64_t* n,
            const double* a,
            const int64_t* lda,
            double* x,
            const int64_t* incx);
}
