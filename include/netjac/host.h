/* netjac's built-in host: a small C API for arrays and for calling the module.
 *
 * Arrays hold column-major real doubles, 64-bit signed integers, or a structure array whose
 * elements have named fields. A caller builds the fifteen inputs of zevFunction with it,
 * calls the module, reads the four outputs and frees everything:
 *
 *   nj_array* in[15] = {...};            (nj_double_from, nj_double_scalar, nj_struct ...)
 *   nj_array* out[4] = {0};
 *   if (nj_call(4, out, 15, in) != NJ_OK)
 *     fprintf(stderr, "%s: %s\n", nj_last_error_id(), nj_last_error_message());
 *   ... nj_double_data(out[0]), nj_rows(out[0]), nj_columns(out[0]) ...
 *   for (i) nj_free(in[i]), nj_free(out[i]);   (nj_free(NULL) does nothing)
 *
 * Failures never abort the process and never unwind into the caller: a function that fails
 * returns NULL or NJ_FAILED and records an identifier and a message for the calling thread.
 * After a failed call every output slot the caller passed is NULL (also when there are too few)
 * and nothing the call created is left behind.
 * The library is usable from any language with a C foreign-function interface.
 */
#ifndef NETJAC_HOST_H
#define NETJAC_HOST_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NJ_API __attribute__((visibility("default")))

typedef struct hvArrayHandle nj_array;

/* NJ_NONE is the class of NULL. */
typedef enum { NJ_DOUBLE = 0, NJ_INT64 = 1, NJ_STRUCT = 2, NJ_NONE = 3 } nj_class;

enum { NJ_OK = 0, NJ_FAILED = 1 };

/* A rows x columns double matrix, every element 0.0; NULL on failure. */
NJ_API nj_array* nj_double_matrix(int64_t rows, int64_t columns);
/* A rows x columns double matrix holding a copy of `values` (column-major). */
NJ_API nj_array* nj_double_from(int64_t rows, int64_t columns, const double* values);
/* A 1 x 1 double matrix. */
NJ_API nj_array* nj_double_scalar(double value);
/* A rows x columns 64-bit integer matrix, zero-filled, or holding a copy of `values`. */
NJ_API nj_array* nj_int64_matrix(int64_t rows, int64_t columns);
NJ_API nj_array* nj_int64_from(int64_t rows, int64_t columns, const int64_t* values);
/* A 1 x count structure array with no fields yet. */
NJ_API nj_array* nj_struct(int64_t count);
/* Sets field `name` of element `index`; the structure takes ownership of `value` (also when
 * the call fails, in which case `value` is freed). Replaces and frees an earlier value. */
NJ_API int nj_set_field(nj_array* structure, int64_t index, const char* name, nj_array* value);
/* Field `name` of element `index`, owned by the structure; NULL when absent. */
NJ_API nj_array* nj_get_field(const nj_array* structure, int64_t index, const char* name);

/* The accessors and nj_free accept NULL: its class is NJ_NONE, its dimensions 0, its data NULL. */
NJ_API nj_class nj_class_of(const nj_array* array);
NJ_API int64_t nj_rows(const nj_array* array);
NJ_API int64_t nj_columns(const nj_array* array);
/* Element storage; NULL for an array of another class. */
NJ_API double* nj_double_data(nj_array* array);
NJ_API int64_t* nj_int64_data(nj_array* array);
/* Frees an array and everything it owns. */
NJ_API void nj_free(nj_array* array);

/* Clears the calling thread's last error, calls zevFunction and returns NJ_OK, or NJ_FAILED
 * with the error recorded. */
NJ_API int nj_call(int32_t outputCount,
                   nj_array** outputs,
                   int32_t inputCount,
                   nj_array* const* inputs);
/* The calling thread's last failure ("netjac:..." identifier and message), or NULL. */
NJ_API const char* nj_last_error_id(void);
NJ_API const char* nj_last_error_message(void);
NJ_API void nj_clear_error(void);

/* The minimum workspace size (in doubles) of a description structure for a block size, or -1
 * with the error recorded. */
NJ_API int64_t nj_workspace_size(const nj_array* description, int64_t blockSize);

/* 1 when the module's BLAS reads its integer arguments as 64-bit, else 0. */
NJ_API int nj_blas_reads_int64(void);
/* Number of arrays alive in the process (for leak checks). */
NJ_API int64_t nj_live_arrays(void);

/* The module's entry point: 15 inputs, 4 outputs. Prefer nj_call, which clears the error. */
NJ_API void zevFunction(int32_t outputCount,
                        nj_array** outputs,
                        int32_t inputCount,
                        nj_array* const* inputs);

#ifdef __cplusplus
}
#endif

#endif /* NETJAC_HOST_H */
