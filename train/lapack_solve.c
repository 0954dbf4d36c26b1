/* The threaded Cholesky over the OpenBLAS linked into this library (see lapack_solve.h). */
#include "lapack_solve.h"

/* The 64-bit-integer LAPACK and OpenBLAS interface, every argument by address. */
void dpotrf_(const char* uplo, const int64_t* n, double* a, const int64_t* lda, int64_t* info);
void dpotrs_(const char* uplo,
             const int64_t* n,
             const int64_t* nrhs,
             const double* a,
             const int64_t* lda,
             double* b,
             const int64_t* ldb,
             int64_t* info);
void dtrtri_(const char* uplo,
             const char* diag,
             const int64_t* n,
             double* a,
             const int64_t* lda,
             int64_t* info);
void openblas_set_num_threads(int threads);
int openblas_get_num_procs(void);
int blas_thread_shutdown_(void);
void gotoblas_init(void);

/* The thread count last given to OpenBLAS. Setting it (even to 1) restarts OpenBLAS's threads
 * when they were ended, so a count that did not change is not set again: one-thread solves then
 * never start threads. */
static _Atomic int currentThreads = 0;

static void useThreads(int64_t threads) {
  const int procs = openblas_get_num_procs();
  int t = threads <= 0 || threads > procs ? procs : (int)threads;
  if (t < 1) t = 1;
  if (t == currentThreads) return;
  openblas_set_num_threads(t);
  currentThreads = t;
}

int64_t netjac_lapack_factor(int64_t n, double* a, int64_t threads) {
  int64_t info = 0;
  const int64_t lda = n > 1 ? n : 1;
  if (n <= 0) return 0;
  useThreads(threads);
  dpotrf_("L", &n, a, &lda, &info);
  return info;
}

int64_t netjac_lapack_solve(int64_t n, const double* l, double* b, int64_t threads) {
  int64_t info = 0;
  const int64_t lda = n > 1 ? n : 1, one = 1;
  if (n <= 0) return 0;
  useThreads(threads);
  dpotrs_("L", &n, &one, l, &lda, b, &lda, &info);
  return info;
}

int64_t netjac_lapack_invert_factor(int64_t n, double* l, int64_t threads) {
  int64_t info = 0;
  const int64_t lda = n > 1 ? n : 1;
  if (n <= 0) return 0;
  useThreads(threads);
  dtrtri_("L", "N", &n, l, &lda, &info);
  return info;
}

void netjac_lapack_release_threads(void) {
  useThreads(1);
  blas_thread_shutdown_();
}

/* The threaded OpenBLAS starts a thread per core when the library is loaded (its
 * constructor) and those threads poll for work for about a tenth of a second before they
 * sleep: in a small training that is the first several evaluations, whose cores they take.
 * This constructor runs OpenBLAS's initialisation first (it runs once: OpenBLAS's own
 * constructor then finds it done) and ends the threads at once; the first threaded solve
 * starts them again. */
__attribute__((constructor)) static void releaseThreadsAtLoad(void) {
  gotoblas_init();
  netjac_lapack_release_threads();
}

int netjac_lapack_reads_int64(void) {
  double a[1] = {4.0};
  const int64_t n = 1, lda = (int64_t)1 << 32;
  int64_t info = -100;
  useThreads(1);
  dpotrf_("L", &n, a, &lda, &info);
  return info == 0 && a[0] == 2.0;
}
