/* The tiled Cholesky under a limit on the address space: a call that cannot get the memory of
 * its tile operations says so (NETJAC_LAPACK_OUT_OF_MEMORY) at once, never waits for it; with
 * room for the calling thread's alone, a call on several threads gives the one-thread result,
 * bit for bit; with the limit lifted, the calls succeed again. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include "lapack_solve.h"

/* The address space in use, in bytes. */
static uint64_t inUse(void) {
  FILE* f = fopen("/proc/self/statm", "r");
  unsigned long long pages = 0;
  if (f == NULL || fscanf(f, "%llu", &pages) != 1) {
    fprintf(stderr, "cannot read /proc/self/statm\n");
    exit(2);
  }
  fclose(f);
  return (uint64_t)pages * (uint64_t)sysconf(_SC_PAGESIZE);
}

/* Soft limit `bytes` above what is in use (0: none); the hard limit stays. */
static void limitTo(uint64_t above) {
  struct rlimit l;
  getrlimit(RLIMIT_AS, &l);
  l.rlim_cur = above == 0 ? l.rlim_max : (rlim_t)(inUse() + above);
  if (setrlimit(RLIMIT_AS, &l) != 0) {
    perror("setrlimit");
    exit(2);
  }
}

static const int64_t n = 700;

/* A = I n + the matrix of ones over two, b = A (1, ..., n). */
static void fill(double* a, double* b) {
  for (int64_t c = 0; c < n; ++c)
    for (int64_t r = 0; r < n; ++r) a[c * n + r] = 0.5 + (r == c ? (double)n : 0.0);
  for (int64_t r = 0; r < n; ++r) b[r] = 0.25 * (double)(n * (n + 1)) + (double)n * (double)(r + 1);
}

int main(void) {
  double* a = malloc(sizeof(double) * (size_t)(n * n));
  double* b = malloc(sizeof(double) * (size_t)n);
  double* a1 = malloc(sizeof(double) * (size_t)(n * n));
  double* b1 = malloc(sizeof(double) * (size_t)n);
  double* d = malloc(sizeof(double) * (size_t)n);
  if (!a || !b || !a1 || !b1 || !d) return 2;
  fill(a, b);
  memset(d, 0, sizeof(double) * (size_t)n);

  /* No room for a thread's buffer (OpenBLAS maps 128 MB for one): every call refuses. */
  limitTo((uint64_t)16 << 20);
  const int64_t refused[3] = {netjac_lapack_factor(n, a, 3),
                              netjac_lapack_solve(n, a, b, 3),
                              netjac_lapack_inverse_diagonal(n, a, d, 1)};
  for (int k = 0; k < 3; ++k)
    if (refused[k] != NETJAC_LAPACK_OUT_OF_MEMORY) {
      fprintf(stderr, "call %d under the limit returned %lld\n", k, (long long)refused[k]);
      return 1;
    }
  limitTo(0);

  /* The one-thread result without a limit, then seven threads with room for about one
   * buffer: the helpers that get none leave their share to the others. */
  fill(a1, b1);
  if (netjac_lapack_factor(n, a1, 1) != 0 || netjac_lapack_solve(n, a1, b1, 1) != 0) {
    fprintf(stderr, "the one-thread factor or solve failed\n");
    return 1;
  }
  fill(a, b);
  limitTo((uint64_t)160 << 20);
  const int64_t f = netjac_lapack_factor(n, a, 7), s = netjac_lapack_solve(n, a, b, 7);
  limitTo(0);
  if (f != 0 || s != 0) {
    fprintf(
        stderr, "with room for one buffer: factor %lld, solve %lld\n", (long long)f, (long long)s);
    return 1;
  }
  if (memcmp(a, a1, sizeof(double) * (size_t)(n * n)) != 0 ||
      memcmp(b, b1, sizeof(double) * (size_t)n) != 0) {
    fprintf(stderr, "the threads that got memory gave another result\n");
    return 1;
  }
  for (int64_t r = 0; r < n; ++r)
    if (b[r] < (double)r + 1 - 1e-9 * (double)(r + 1) ||
        b[r] > (double)r + 1 + 1e-9 * (double)(r + 1)) {
      fprintf(stderr, "x[%lld] = %.17g\n", (long long)r, b[r]);
      return 1;
    }
  printf("refused under the limit, the same bits with room for fewer threads\n");
  return 0;
}
