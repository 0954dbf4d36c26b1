/* Loads the ordinary 32-bit BLAS into the process first, then the netjac module, and runs the
 * module's own lda = 2^32 + 1 probe: a module whose dgemm_ bound to the 32-bit library would
 * read lda = 1 and fail (or be stopped by the library's error handler). */
#include <dlfcn.h>
#include <stdio.h>

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: blas_binding_probe MODULE.so\n");
    return 2;
  }
  void* blas32 = dlopen("libblas.so.3", RTLD_NOW | RTLD_GLOBAL);
  if (blas32 == NULL || dlsym(blas32, "dgemm_") == NULL) {
    fprintf(stderr, "the 32-bit BLAS (libblas.so.3) could not be loaded: %s\n", dlerror());
    return 2;
  }
  void* module = dlopen(argv[1], RTLD_NOW | RTLD_GLOBAL);
  if (module == NULL) {
    fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  int (*probe)(void) = (int (*)(void))dlsym(module, "nj_blas_reads_int64");
  if (probe == NULL) {
    fprintf(stderr, "nj_blas_reads_int64 not exported\n");
    return 2;
  }
  if (probe() != 1) {
    fprintf(stderr, "the module's dgemm_ does not read 64-bit integers\n");
    return 1;
  }
  printf("the module's BLAS reads 64-bit integers beside a loaded 32-bit BLAS\n");
  return 0;
}
