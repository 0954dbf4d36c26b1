/* Loads the ordinary 32-bit BLAS and LAPACK into the process first, then the module and the
 * command's threaded LAPACK, and checks that each keeps its own: the module's dgemm_ and the
 * LAPACK library's dpotrf_ still read 64-bit integers, and a threaded factor and solve of a
 * 300 x 300 system are right. A library whose calls bound to the 32-bit ones would misread
 * every integer. */
#include <dlfcn.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

static void* load(const char* path) {
  void* h = dlopen(path, RTLD_NOW | RTLD_GLOBAL);
  if (h == NULL) fprintf(stderr, "%s\n", dlerror());
  return h;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: lapack_binding_probe MODULE.so LAPACK.so\n");
    return 2;
  }
  if (load("libblas.so.3") == NULL || load("liblapack.so.3") == NULL) return 2;
  void* module = load(argv[1]);
  void* lapack = load(argv[2]);
  if (module == NULL || lapack == NULL) return 2;
  int (*moduleProbe)(void) = (int (*)(void))dlsym(module, "nj_blas_reads_int64");
  int (*lapackProbe)(void) = (int (*)(void))dlsym(lapack, "netjac_lapack_reads_int64");
  int64_t (*factor)(int64_t, double*, int64_t) =
      (int64_t(*)(int64_t, double*, int64_t))dlsym(lapack, "netjac_lapack_factor");
  int64_t (*solve)(int64_t, const double*, double*, int64_t) =
      (int64_t(*)(int64_t, const double*, double*, int64_t))dlsym(lapack, "netjac_lapack_solve");
  if (!moduleProbe || !lapackProbe || !factor || !solve) {
    fprintf(stderr, "a probe function is not exported\n");
    return 2;
  }
  if (moduleProbe() != 1 || lapackProbe() != 1) {
    fprintf(stderr,
            "a library does not read 64-bit integers: module %d, lapack %d\n",
            moduleProbe(),
            lapackProbe());
    return 1;
  }
  /* A = I * n + the matrix of ones over two: positive definite; b = A * (1, 2, ..., n). */
  const int64_t n = 300;
  double* a = malloc(sizeof(double) * (size_t)(n * n));
  double* b = malloc(sizeof(double) * (size_t)n);
  for (int64_t c = 0; c < n; ++c)
    for (int64_t r = 0; r < n; ++r) a[c * n + r] = 0.5 + (r == c ? (double)n : 0.0);
  double sum = 0.0;
  for (int64_t k = 0; k < n; ++k) sum += 0.5 * (double)(k + 1);
  for (int64_t r = 0; r < n; ++r) b[r] = sum + (double)n * (double)(r + 1);
  if (factor(n, a, 0) != 0 || solve(n, a, b, 0) != 0) {
    fprintf(stderr, "the factor or the solve failed\n");
    return 1;
  }
  for (int64_t r = 0; r < n; ++r)
    if (fabs(b[r] - (double)(r + 1)) > 1e-9 * (double)(r + 1)) {
      fprintf(stderr, "x[%lld] = %.17g, expected %lld\n", (long long)r, b[r], (long long)(r + 1));
      return 1;
    }
  free(a);
  free(b);
  printf("the module's BLAS and the command's LAPACK keep 64-bit integers beside a 32-bit one\n");
  return 0;
}
