/* Trains, saves, reloads and predicts through the C API of training: an ensemble of three
 * 2-4-1 networks fitted to y = sin(x1) + 0.5 x2 on 200 samples, saved to trained.json, read back
 * from the file and run forward on the same inputs. It also writes the data as data.csv, so
 * that the command gives the same predictions:
 *
 *   netjac eval trained.json --data data.csv --outputs outputs.csv --spread
 *
 * Usage: predict_example [FOLDER] (default the current folder). Writes data.csv, trained.json
 * and predictions.csv (columns output1 and output1_sd, as the command's) there. */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "netjac/train.h"

enum { kSamples = 200, kFeatures = 2 };

/* No "steps": the inputs and the output are scaled to [-1, 1] by maps fitted to the data,
 * which the trained file keeps and every prediction applies. */
static const char* const kNetwork =
    "{\"inputs\": [{\"name\": \"x\", \"size\": 2}],"
    " \"layers\": [{\"name\": \"hidden\", \"size\": 4, \"transfer\": \"HyperbolicTangent\"},"
    "              {\"name\": \"out\", \"size\": 1, \"transfer\": \"Linear\"}],"
    " \"weights\": [{\"from\": \"x\", \"to\": \"hidden\"}, {\"from\": \"hidden\", \"to\": "
    "\"out\"}],"
    " \"outputs\": [{\"layer\": \"out\"}]}";

static int report(const char* what) {
  fprintf(stderr, "%s: %s: %s\n", what, nj_last_error_id(), nj_last_error_message());
  return 1;
}

static void pathIn(char* path, size_t size, const char* folder, const char* name) {
  snprintf(path, size, "%s/%s", folder, name);
}

int main(int argc, char** argv) {
  const char* folder = argc > 1 ? argv[1] : ".";
  char path[4096];
  /* Static data in the module's layout: inputs features x samples, targets 1 x samples, each
   * column-major (sample q's features at q * kFeatures). */
  static double x[kFeatures * kSamples], y[kSamples];
  pathIn(path, sizeof path, folder, "data.csv");
  FILE* csv = fopen(path, "w");
  if (!csv) return perror(path), 1;
  fprintf(csv, "x1,x2,y\n");
  for (int q = 0; q < kSamples; ++q) {
    x[q * kFeatures] = 3.0 * sin(0.37 * q);
    x[q * kFeatures + 1] = 10.0 + 4.0 * cos(0.91 * q);
    y[q] = sin(x[q * kFeatures]) + 0.5 * x[q * kFeatures + 1];
    fprintf(csv, "%.17g,%.17g,%.17g\n", x[q * kFeatures], x[q * kFeatures + 1], y[q]);
  }
  fclose(csv);

  nj_train_network* definition = nj_train_network_from_json(kNetwork);
  nj_train_data* data = nj_train_data_new(kSamples, 1, x, kFeatures * kSamples, y, kSamples);
  nj_train_settings* settings = nj_train_settings_new();
  if (!definition || !data || !settings) return report("setup");
  if (nj_train_settings_set_number(settings, "epochs", 50) != NJ_OK ||
      nj_train_settings_set_number(settings, "ensemble", 3) != NJ_OK)
    return report("settings");
  nj_train_result* result = nj_train(definition, data, settings, NULL, NULL, NULL);
  if (!result) return report("training");
  double mse[3];
  nj_train_result_ensemble_mse(result, mse);
  printf("trained %lld members of %lld parameters, training MSE %.3g\n",
         (long long)nj_train_result_num_members(result),
         (long long)nj_train_result_num_params(result),
         mse[0]);
  pathIn(path, sizeof path, folder, "trained.json");
  if (nj_train_result_write(result, path) != NJ_OK) return report("saving");

  /* Read back from the file and predict: only the inputs are needed. */
  nj_train_network* trained = nj_train_network_from_file(path);
  nj_train_data* inputs = nj_train_data_new(kSamples, 1, x, kFeatures * kSamples, NULL, 0);
  if (!trained || !inputs) return report("reloading");
  nj_predict_options options = nj_default_predict_options();
  nj_prediction* prediction = nj_predict(trained, inputs, &options);
  if (!prediction) return report("prediction");
  const double* mean = nj_prediction_outputs(prediction);
  const double* spread = nj_prediction_spread(prediction);
  pathIn(path, sizeof path, folder, "predictions.csv");
  FILE* out = fopen(path, "w");
  if (!out) return perror(path), 1;
  fprintf(out, "output1,output1_sd\n");
  double worst = 0.0;
  for (int64_t q = 0; q < nj_prediction_columns(prediction); ++q) {
    fprintf(out, "%.17g,%.17g\n", mean[q], spread[q]);
    if (fabs(mean[q] - y[q]) > worst) worst = fabs(mean[q] - y[q]);
  }
  fclose(out);
  printf("predicted %lld samples from the saved file, largest error %.3g\n",
         (long long)nj_prediction_columns(prediction),
         worst);

  nj_prediction_free(prediction);
  nj_train_data_free(inputs);
  nj_train_network_free(trained);
  nj_train_result_free(result);
  nj_train_settings_free(settings);
  nj_train_data_free(data);
  nj_train_network_free(definition);
  return 0;
}
