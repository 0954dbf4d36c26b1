/* Fits y = w * x + b to eight samples by Gauss-Newton steps on netjac's je and jj, calling
 * the module through the built-in host's C API. The network is one linear neuron with a bias
 * and a dot-product weight from one input, described by hand in its 64-bit words. */
#include <stdio.h>
#include <string.h>

#include "netjac/host.h"

enum { kSamples = 8, kLongWords = 93 };

static void describe(int64_t* w) {
  memset(w, 0, sizeof(int64_t) * kLongWords);
  /* Control header: normal layout, no error weights, one group, one column, one step. */
  w[3] = 1, w[4] = 1, w[5] = 1;
  w[6] = 1;           /* ewGroupRows */
  int64_t* h = w + 7; /* NetworkHeader */
  h[1] = 2;           /* numParams: the weight and the bias */
  h[2] = 1, h[3] = 1; /* numInputs, numLayers */
  h[6] = 1, h[8] = 1, h[9] = 1, h[11] = 1, h[13] = 1, h[14] = 1; /* row counts */
  h[19] = 1;                                                     /* orderLength */
  h[23] = 1;                                                     /* maxOutputRows */
  w[37] = 0;                                                     /* simulationOrder */
  w[38 + 2] = 1;                               /* InputRecord: size 1, rowOffset 0 */
  w[44 + 0] = 1, w[44 + 2] = 1, w[44 + 3] = 7; /* LayerRecord: size 1, Sum, Linear */
  w[49 + 0] = 1, w[49 + 2] = 1;                /* OutputRecord: an output of size 1 */
  w[59 + 0] = 1, w[59 + 2] = 1, w[59 + 3] = 1, w[59 + 4] = 1; /* bias at param 1 */
  int64_t* iw = w + 64; /* input weight: DotProduct, delay list at intSettings[0] */
  iw[0] = 1, iw[2] = 0, iw[3] = 0, iw[8] = 2, iw[9] = 1, iw[11] = 1, iw[12] = 0, iw[13] = 1;
  w[92] = 0; /* intSettings: the one delay, 0 */
}

int main(void) {
  int64_t words[kLongWords];
  describe(words);
  double x[kSamples], y[kSamples], mask[kSamples];
  for (int q = 0; q < kSamples; ++q) x[q] = q * 0.5, y[q] = 2.0 * x[q] + 1.0, mask[q] = 1.0;

  nj_array* description = nj_struct(1);
  nj_set_field(description, 0, "long", nj_int64_from(kLongWords, 1, words));
  nj_set_field(description, 0, "double", nj_double_matrix(0, 0));
  const int64_t workspaceSize = nj_workspace_size(description, kSamples);
  if (workspaceSize < 0) {
    fprintf(stderr, "%s: %s\n", nj_last_error_id(), nj_last_error_message());
    return 1;
  }
  double p[2] = {0.0, 0.0};
  nj_array* in[15] = {
      nj_double_from(2, 1, p),
      nj_double_matrix(0, 0),
      nj_double_matrix(0, 0),
      nj_double_from(1, kSamples, x),
      nj_double_matrix(0, 0),
      nj_double_matrix(0, 0),
      nj_double_from(1, kSamples, y),
      nj_double_matrix(0, 0),
      nj_double_from(1, kSamples, mask),
      nj_double_scalar(kSamples),
      nj_double_scalar(1),
      nj_double_scalar(1),
      description,
      nj_double_matrix(workspaceSize, 1),
      nj_double_scalar(kSamples),
  };
  int status = 0;
  for (int iteration = 0; iteration < 3; ++iteration) {
    nj_array* out[4] = {0};
    if (nj_call(4, out, 15, in) != NJ_OK) {
      fprintf(stderr, "%s: %s\n", nj_last_error_id(), nj_last_error_message());
      status = 1;
      break;
    }
    const double* je = nj_double_data(out[0]);
    const double* jj = nj_double_data(out[1]);
    printf("step %d: w = %.6f b = %.6f  sse = %.6g over %g terms\n",
           iteration,
           p[0],
           p[1],
           nj_double_data(out[2])[0],
           nj_double_data(out[3])[0]);
    /* Gauss-Newton: solve jj * delta = je (2 x 2), then p = p - delta. */
    const double det = jj[0] * jj[3] - jj[1] * jj[2];
    p[0] -= (jj[3] * je[0] - jj[2] * je[1]) / det;
    p[1] -= (jj[0] * je[1] - jj[1] * je[0]) / det;
    memcpy(nj_double_data(in[0]), p, sizeof p);
    for (int s = 0; s < 4; ++s) nj_free(out[s]);
  }
  for (int i = 0; i < 15; ++i) nj_free(in[i]);
  if (status == 0 && nj_live_arrays() != 0) {
    fprintf(stderr, "leaked %lld arrays\n", (long long)nj_live_arrays());
    return 1;
  }
  return status;
}
