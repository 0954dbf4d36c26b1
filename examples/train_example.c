/* Trains the demo's time-delay network through the C API of training: twelve sequences of a
 * random input u through y(t) = 0.7 sin(2 u(t-1)) + 0.4 u(t-2)^2 - 0.3 u(t) u(t-1), the
 * network seeing u at delays 0, 1 and 2. Prints the first and the last training MSE. */
#include <math.h>
#include <stdint.h>
#include <stdio.h>

#include "netjac/train.h"

enum { kSequences = 12, kHistory = 2, kSteps = 60, kRows = kHistory + kSteps };

static const char* const kNetwork =
    "{\"inputs\": [{\"name\": \"u\", \"size\": 1, \"range\": [-1, 1]}],"
    " \"layers\": [{\"name\": \"hidden\", \"size\": 8, \"transfer\": \"HyperbolicTangent\"},"
    "              {\"name\": \"out\", \"size\": 1, \"transfer\": \"Linear\"}],"
    " \"weights\": [{\"from\": \"u\", \"to\": \"hidden\", \"delays\": [0, 1, 2]},"
    "               {\"from\": \"hidden\", \"to\": \"out\"}],"
    " \"outputs\": [{\"layer\": \"out\"}]}";

/* A portable seeded generator (splitmix64): uniform in [low, high). */
static double uniform(uint64_t* state, double low, double high) {
  uint64_t z = (*state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  z ^= z >> 31;
  return low + (high - low) * ((double)(z >> 11) * 0x1.0p-53);
}

static int report(const char* what) {
  fprintf(stderr, "%s: %s: %s\n", what, nj_last_error_id(), nj_last_error_message());
  return 1;
}

int main(void) {
  /* The module's layouts: input column slot * kSequences + sequence (the first kHistory slots
   * are history), target column step * kSequences + sequence. */
  static double inputs[kRows * kSequences], targets[kSteps * kSequences];
  uint64_t state = 1;
  for (int s = 0; s < kSequences; ++s) {
    double u[kRows];
    for (int k = 0; k < kRows; ++k) {
      u[k] = uniform(&state, -1.0, 1.0);
      const double u1 = k >= 1 ? u[k - 1] : 0.0, u2 = k >= 2 ? u[k - 2] : 0.0;
      inputs[k * kSequences + s] = u[k];
      if (k >= kHistory)
        targets[(k - kHistory) * kSequences + s] =
            0.7 * sin(2.0 * u1) + 0.4 * u2 * u2 - 0.3 * u[k] * u1;
    }
  }
  nj_train_network* net = nj_train_network_from_json(kNetwork);
  if (!net) return report("network");
  nj_train_data* data = nj_train_data_new(
      kSequences, kSteps, inputs, kRows * kSequences, targets, kSteps * kSequences);
  nj_train_settings* settings = nj_train_settings_new();
  if (!data || !settings || nj_train_settings_set_number(settings, "epochs", 40) != NJ_OK)
    return report("settings");
  nj_train_result* result = nj_train(net, data, settings, NULL, NULL, NULL);
  if (!result) return report("training");
  nj_train_epoch first, last;
  nj_train_result_epoch(result, 0, &first);
  nj_train_result_epoch(result, nj_train_result_epochs(result), &last);
  printf("trained %lld parameters for %lld epochs (stop: %s)\n",
         (long long)nj_train_result_num_params(result),
         (long long)nj_train_result_epochs(result),
         nj_train_result_stop(result));
  printf("first training MSE %.6g, last training MSE %.6g\n", first.mse[0], last.mse[0]);
  nj_train_result_free(result);
  nj_train_settings_free(settings);
  nj_train_data_free(data);
  nj_train_network_free(net);
  return 0;
}
