/* A user of the installed C API: one call of the module on a linear neuron y = w x + b over
   three samples (a description of 93 words, as in the Octave tests), printing je, then the
   same call through nj_evaluate with the options of this header's layout. Built once with
   pkg-config and once through find_package(netjac). */
#include <stdint.h>
#include <stdio.h>

#include "netjac/evaluate.h"
#include "netjac/host.h"

int main(void) {
  int64_t w[93] = {0};
  const int h = 7;
  const int header[] = {1, 2, 3, 6, 8, 9, 11, 13, 14, 19, 23};
  w[3] = w[4] = w[5] = w[6] = 1;
  for (unsigned i = 0; i < sizeof header / sizeof header[0]; ++i) w[h + header[i]] = 1;
  w[h + 1] = 2; /* numParams */
  w[38 + 2] = 1;
  w[44] = w[44 + 2] = 1;
  w[44 + 3] = 7;
  w[49] = w[49 + 2] = 1;
  w[59] = w[59 + 2] = w[59 + 3] = w[59 + 4] = 1;
  w[64] = w[64 + 9] = w[64 + 11] = w[64 + 13] = 1;
  w[64 + 8] = 2;
  nj_array* desc = nj_struct(1);
  nj_set_field(desc, 0, "long", nj_int64_from(93, 1, w));
  nj_set_field(desc, 0, "double", nj_double_matrix(0, 1));
  const double params[2] = {0.5, -0.25}, x[3] = {0.0, 0.1, 0.2}, t[3] = {1.0, 0.8, 0.6};
  const double ones[3] = {1.0, 1.0, 1.0};
  const int64_t wsSize = nj_workspace_size(desc, 2);
  nj_array* in[15] = {nj_double_from(2, 1, params),
                      nj_double_matrix(0, 0),
                      nj_double_matrix(0, 0),
                      nj_double_from(1, 3, x),
                      nj_double_matrix(0, 0),
                      nj_double_matrix(0, 0),
                      nj_double_from(1, 3, t),
                      nj_double_matrix(0, 0),
                      nj_double_from(1, 3, ones),
                      nj_double_scalar(3),
                      nj_double_scalar(1),
                      nj_double_scalar(1),
                      desc,
                      nj_double_matrix(wsSize, 1),
                      nj_double_scalar(2)};
  nj_array* out[4] = {0};
  int status = 1;
  if (nj_call(4, out, 15, in) == NJ_OK) {
    const double* je = nj_double_data(out[0]);
    printf("je = %.6f %.6f\n", je[0], je[1]);
    nj_array* again[4] = {0};
    const nj_options options = nj_default_options();
    if (nj_evaluate(4, again, 15, in, &options) == NJ_OK) {
      const double* je2 = nj_double_data(again[0]);
      printf("nj_evaluate: je = %.6f %.6f\n", je2[0], je2[1]);
      status = je2[0] == je[0] && je2[1] == je[1] ? 0 : 1;
    }
    for (int i = 0; i < 4; ++i) nj_free(again[i]);
  }
  if (status != 0) {
    fprintf(stderr, "%s: %s\n", nj_last_error_id(), nj_last_error_message());
  }
  for (int i = 0; i < 15; ++i) nj_free(in[i]);
  for (int i = 0; i < 4; ++i) nj_free(out[i]);
  return status;
}
