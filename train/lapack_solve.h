/* The threaded Cholesky of the netjac command: LAPACK from a threaded 64-bit-integer OpenBLAS
 * linked statically into libnetjac_lapack.so, which exports only these functions and imports
 * no BLAS or LAPACK symbol. Its BLAS is thus its own, apart from the module's private serial
 * one, whichever other BLAS a process has loaded.
 *
 * Matrices are n x n, column-major, leading dimension n. `threads` 0 uses every core; the
 * return value is LAPACK's info (0 on success). The caller chooses the threads from the size
 * (see the trainer's solver) and releases them after its solves. */
#ifndef NETJAC_LAPACK_SOLVE_H
#define NETJAC_LAPACK_SOLVE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(NETJAC_LAPACK_BUILD)
#define NETJAC_LAPACK_API __attribute__((visibility("default")))
#else
#define NETJAC_LAPACK_API
#endif

/* The lower Cholesky factor L of a (A = L L') in place; the upper triangle is left as it was.
 * info > 0: A is not positive definite. */
NETJAC_LAPACK_API int64_t netjac_lapack_factor(int64_t n, double* a, int64_t threads);

/* b = A^-1 b from the lower factor `l` of netjac_lapack_factor. */
NETJAC_LAPACK_API int64_t netjac_lapack_solve(int64_t n,
                                              const double* l,
                                              double* b,
                                              int64_t threads);

/* L^-1 in place of the lower factor L (lower triangle only). */
NETJAC_LAPACK_API int64_t netjac_lapack_invert_factor(int64_t n, double* l, int64_t threads);

/* Ends the threads of the threaded BLAS, which would otherwise keep polling for work (and take
 * cores from whatever runs next) for a while after each threaded call; the next threaded call
 * starts them again. */
NETJAC_LAPACK_API void netjac_lapack_release_threads(void);

/* 1 when the library's LAPACK reads its integers as 64-bit: a 1 x 1 factor with leading
 * dimension 2^32, which a 32-bit LAPACK would read as 0 and refuse. */
NETJAC_LAPACK_API int netjac_lapack_reads_int64(void);

#ifdef __cplusplus
}
#endif

#endif /* NETJAC_LAPACK_SOLVE_H */
