/* The trainer's threaded Cholesky: a tiled factorisation and tiled triangular solves whose
 * tile operations are done by the serial 64-bit-integer OpenBLAS linked statically into
 * libnetjac_lapack.so, which exports only these functions and imports no BLAS or LAPACK
 * symbol. Its BLAS is thus its own, apart from the module's private one, whichever other BLAS
 * a process has loaded.
 *
 * Matrices are n x n, column-major, leading dimension n, cut into square tiles of
 * netjac_lapack_tile(n) rows and columns (the last ones smaller). Every tile goes through the
 * same operations in the same order whatever the threads, so that the results are the same
 * bits for any thread count. The threads exist only during a call: `threads` - 1 helpers are
 * started by the call and joined before it returns (0 or less: one per CPU the calling thread
 * may use, its affinity mask within the process's CPU quota), and the library starts none
 * when it is loaded. A helper that cannot be started, or that cannot get its memory, leaves
 * its share to the others, with the same result.
 *
 * Return values: 0 on success; k > 0 when the leading minor of order k is not positive
 * definite; NETJAC_LAPACK_OUT_OF_MEMORY when not even the calling thread got the memory of its
 * tile operations (nothing else fails). */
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

#define NETJAC_LAPACK_OUT_OF_MEMORY (-1)

/* The rows and columns of a tile in an n x n matrix: it depends on n alone. */
NETJAC_LAPACK_API int64_t netjac_lapack_tile(int64_t n);

/* The lower Cholesky factor L of A = scale * a + diag(shift) (L L' = A) into the lower
 * triangle of `l`, from the lower triangle of `a`; `l` may be `a` (in place). The upper
 * triangle of `l` is left as it was. `shift` null: no shift. */
NETJAC_LAPACK_API int64_t netjac_lapack_factor_shifted(
    int64_t n, const double* a, double scale, const double* shift, double* l, int64_t threads);

/* The lower Cholesky factor of `a` in place (netjac_lapack_factor_shifted with scale 1, no
 * shift). */
NETJAC_LAPACK_API int64_t netjac_lapack_factor(int64_t n, double* a, int64_t threads);

/* b = A^-1 b from the lower factor `l` of netjac_lapack_factor: L y = b, then L' x = y. */
NETJAC_LAPACK_API int64_t netjac_lapack_solve(int64_t n,
                                              const double* l,
                                              double* b,
                                              int64_t threads);

/* diagonal[i] = (A^-1)_ii = |L^-1 e_i|^2 from the lower factor `l`, which is left as it
 * was. */
NETJAC_LAPACK_API int64_t netjac_lapack_inverse_diagonal(int64_t n,
                                                         const double* l,
                                                         double* diagonal,
                                                         int64_t threads);

/* 1 when the library's LAPACK reads its integers as 64-bit: a 1 x 1 factor with leading
 * dimension 2^32, which a 32-bit LAPACK would read as 0 and refuse. */
NETJAC_LAPACK_API int netjac_lapack_reads_int64(void);

#ifdef __cplusplus
}
#endif

#endif /* NETJAC_LAPACK_SOLVE_H */
