/* Training from C: Levenberg-Marquardt on a network given by its JSON definition, through the
 * trainer that the netjac command, the Python package and the Octave host share (the same
 * settings, defaults, split and results). Exported by libnetjac.so beside the call's API.
 *
 *   nj_train_network* net = nj_train_network_from_json(jsonText);
 *   nj_train_data* data = nj_train_data_new(numSamples, numTimeSteps,
 *                                           inputData, inputCount, targets, targetCount);
 *   nj_train_settings* s = nj_train_settings_new();          every setting at its default
 *   nj_train_settings_set_number(s, "epochs", 200);           by name (docs/training.md)
 *   nj_train_settings_set_text(s, "regularization", "bayes");
 *   nj_train_result* r = nj_train(net, data, s, NULL, NULL, NULL);
 *   if (!r) fprintf(stderr, "%s: %s\n", nj_last_error_id(), nj_last_error_message());
 *   ... nj_train_result_params(r), nj_train_result_epoch(r, k, &record) ...
 *   nj_train_result_write(r, "trained.json");
 *   ... nj_predict(nj_train_network_from_file("trained.json"), inputs, &options) ...
 *   nj_train_result_free(r); nj_train_settings_free(s); nj_train_data_free(data);
 *   nj_train_network_free(net);
 *
 * Data are in the module's layouts: inputData inputRows x (delayStates + numTimeSteps) *
 * numSamples and targets outputRows x numTimeSteps * numSamples, column-major (for static data,
 * numTimeSteps 1: features x samples and outputs x samples); NaN marks an unknown target. The
 * row counts come from the network; the counts passed are checked against them.
 *
 * Settings are set one by one by their names in lower camel case ("muMax", "splitSeed"), so
 * that settings added later leave compiled callers working; an unknown name, a value of the
 * wrong kind and a value without sense fail with "netjac:setting" and a message naming it.
 *
 * Failures never abort the process: a function that fails returns NULL or NJ_FAILED and
 * records an identifier ("netjac:setting", "netjac:definition", "netjac:data",
 * "netjac:training", or the module's own) and a message for nj_last_error_id and
 * nj_last_error_message. Handles are not shared between threads while in use.
 *
 * Predictions (nj_predict, at the end) run a trained network forward on inputs in the data's
 * units, in open or closed loop or as a forecast past the history, and give the outputs in the
 * targets' units (an ensemble's members' mean and spread).
 *
 * Ensembles: the setting "ensemble" (K, default 1) trains K members from the seeds initSeed,
 * initSeed + 1, ... on the same split. The functions above give member 0; the member functions
 * below give each member, and the trained file holds all K parameter vectors. The callback sees
 * the records of every member, always on the thread that called nj_train;
 * nj_train_callback_member tells whose record it is. */
#ifndef NETJAC_TRAIN_H
#define NETJAC_TRAIN_H

#include <stdint.h>

#include "netjac/host.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct nj_train_network nj_train_network;
typedef struct nj_train_data nj_train_data;
typedef struct nj_train_settings nj_train_settings;
typedef struct nj_train_result nj_train_result;

/* A network definition (or a trained network file, which training continues) as JSON text,
 * checked by reading its shape; NULL on failure. */
NJ_API nj_train_network* nj_train_network_from_json(const char* json);
NJ_API void nj_train_network_free(nj_train_network* network);

/* The same read from a file: a definition or a trained network file (what
 * nj_train_result_write and `netjac train --save` write). NULL on failure ("netjac:file" for a
 * file that cannot be read, is not a regular file or is larger than 1 GiB). */
NJ_API nj_train_network* nj_train_network_from_file(const char* path);

/* Data holding copies of the arrays; inputCount and targetCount are their element counts
 * (for predictions the targets may be NULL with targetCount 0). NULL on failure. */
NJ_API nj_train_data* nj_train_data_new(int64_t numSamples,
                                        int64_t numTimeSteps,
                                        const double* inputData,
                                        int64_t inputCount,
                                        const double* targets,
                                        int64_t targetCount);
/* The network's errorWeights array for a network that weights its errors (copied). */
NJ_API int nj_train_data_set_error_weights(nj_train_data* data,
                                           const double* weights,
                                           int64_t count);
NJ_API void nj_train_data_free(nj_train_data* data);

/* Settings at their defaults. */
NJ_API nj_train_settings* nj_train_settings_new(void);
NJ_API void nj_train_settings_free(nj_train_settings* settings);
/* A number (counts, reals, seeds; flags as 0 or 1), a word ("regularization"), or a list
 * ("split": two or three fractions; "regularized": one 0 or 1 per parameter). */
NJ_API int nj_train_settings_set_number(nj_train_settings* settings,
                                        const char* name,
                                        double value);
NJ_API int nj_train_settings_set_text(nj_train_settings* settings,
                                      const char* name,
                                      const char* value);
NJ_API int nj_train_settings_set_values(nj_train_settings* settings,
                                        const char* name,
                                        const double* values,
                                        int64_t count);
/* The number a numeric setting holds (its default in fresh settings). */
NJ_API int nj_train_settings_get_number(const nj_train_settings* settings,
                                        const char* name,
                                        double* value);

/* The state after an epoch (epoch 0 is the start). mse: training, validation, test (NaN for
 * an empty set). alpha, beta and gamma are NaN without Bayesian regularisation. */
typedef struct nj_train_epoch {
  int64_t epoch;
  double mu;
  double mse[3];
  double gradient;
  int64_t failed_steps;
  double alpha, beta, gamma;
} nj_train_epoch;

/* Called after every epoch; a nonzero return stops the training with the best parameters so
 * far (stop reason "interrupted"). */
typedef int (*nj_train_callback)(const nj_train_epoch* epoch, void* user);

/* Trains; `callback` and `interrupt` may be NULL. A nonzero *interrupt (set from a signal
 * handler or another thread) stops the training as the callback does, an evaluation in flight
 * between its blocks. NULL on failure. */
NJ_API nj_train_result* nj_train(const nj_train_network* network,
                                 const nj_train_data* data,
                                 const nj_train_settings* settings,
                                 nj_train_callback callback,
                                 void* user,
                                 const volatile int32_t* interrupt);
NJ_API void nj_train_result_free(nj_train_result* result);

/* The kept parameters (nj_train_result_num_params of them), owned by the result. */
NJ_API int64_t nj_train_result_num_params(const nj_train_result* result);
NJ_API const double* nj_train_result_params(const nj_train_result* result);
/* Epochs run, the epoch whose parameters were kept, and the stop reason: "goal", "epochs",
 * "gradient", "mu", "validation", "regularization" or "interrupted". */
NJ_API int64_t nj_train_result_epochs(const nj_train_result* result);
NJ_API int64_t nj_train_result_best_epoch(const nj_train_result* result);
NJ_API const char* nj_train_result_stop(const nj_train_result* result);
/* 1 when the starting parameters were kept although epochs ran (best epoch 0: no epoch
 * lowered the validation MSE, an untrained network), else 0. */
NJ_API int nj_train_result_start_kept(const nj_train_result* result);
/* 1 when Bayesian regularisation pruned every weight (gamma within 0.5 of the count of
 * parameters left out of the regularisation), also when trained again from the same start with
 * the first steps unregularised: an untrained network, the fit that of its biases alone. */
NJ_API int nj_train_result_weights_pruned(const nj_train_result* result);
/* The regularisation the training ran under, "none" or "bayes": also "bayes" where the
 * validation set held fewer known values than the setting minValidation, too few to stop on. */
NJ_API const char* nj_train_result_regularization(const nj_train_result* result);
/* Under Bayesian regularisation (also where it was fallen back to), the log evidence
 * ln p(D | alpha, beta, network) of the kept parameters in the Gaussian approximation, in the
 * units the network trains in (docs/training.md, "Log evidence"): larger is a network better
 * supported by the same data. NaN without Bayes, before the first epoch and where the Hessian
 * beta jj + diag(alpha) is not positive definite; NaN for a NULL result. */
NJ_API double nj_train_result_log_evidence(const nj_train_result* result);
/* The record of epoch 0 .. nj_train_result_epochs. */
NJ_API int nj_train_result_epoch(const nj_train_result* result,
                                 int64_t epoch,
                                 nj_train_epoch* record);
/* The trained network file (the format `netjac eval` reads), written whole or not at all, as
 * the command writes its files: through a temporary file beside it, renamed over a regular
 * file (which keeps its permissions); a symbolic link, FIFO, device or folder at the path is
 * refused ("netjac:file") and left as it is. */
NJ_API int nj_train_result_write(const nj_train_result* result, const char* path);

/* The members of an ensemble (1 without one). Member k's parameters (nj_train_result_num_params
 * of them, owned by the result), epochs, kept epoch, stop reason and epoch records, as the
 * functions above give member 0's; a member out of range gives NULL, 0, or NJ_FAILED with the
 * last error set. */
NJ_API int64_t nj_train_result_num_members(const nj_train_result* result);
NJ_API const double* nj_train_result_member_params(const nj_train_result* result, int64_t member);
NJ_API int64_t nj_train_result_member_epochs(const nj_train_result* result, int64_t member);
NJ_API int64_t nj_train_result_member_best_epoch(const nj_train_result* result, int64_t member);
NJ_API int nj_train_result_member_start_kept(const nj_train_result* result, int64_t member);
NJ_API int nj_train_result_member_weights_pruned(const nj_train_result* result, int64_t member);
/* 1 when the member trained, 0 when a stop (the callback, the interrupt flag) ended the
 * ensemble before it started: it keeps its initial parameters, with no epochs and stop
 * "interrupted". An ensemble always has all its members. */
NJ_API int nj_train_result_member_trained(const nj_train_result* result, int64_t member);
NJ_API const char* nj_train_result_member_stop(const nj_train_result* result, int64_t member);
/* Member k's log evidence (nj_train_result_log_evidence); NaN for a member out of range, with
 * the last error set. */
NJ_API double nj_train_result_member_log_evidence(const nj_train_result* result, int64_t member);
NJ_API int nj_train_result_member_epoch(const nj_train_result* result,
                                        int64_t member,
                                        int64_t epoch,
                                        nj_train_epoch* record);
/* The trained network of a result, as nj_train_result_write writes it: for predictions
 * without a file. NULL on failure. */
NJ_API nj_train_network* nj_train_result_network(const nj_train_result* result);
/* The MSE of the members' mean output on training, validation and test (NaN for an empty
 * set); for one member its own final MSE. */
NJ_API int nj_train_result_ensemble_mse(const nj_train_result* result, double mse[3]);
/* Inside a callback of nj_train: the member whose record it sees (0 elsewhere). */
NJ_API int64_t nj_train_callback_member(void);

/* Predictions of a trained network (a trained network file, or nj_train_result_network):
 *
 *   nj_train_network* net = nj_train_network_from_file("trained.json");
 *   nj_train_data* x = nj_train_data_new(numSamples, numTimeSteps, inputs, count, NULL, 0);
 *   nj_predict_options o = nj_default_predict_options();    open loop, threads from the work
 *   nj_prediction* y = nj_predict(net, x, &o);
 *   ... nj_prediction_outputs(y)[column * nj_prediction_rows(y) + row] ...
 *   nj_prediction_free(y);
 *
 * The inputs are in the data's own units (the network's saved input steps are applied, as the
 * command applies them) and the module's layout: inputRows x (delayStates + numTimeSteps) *
 * numSamples, column slot * numSamples + sample, the first delayStates slots of each sample
 * its history. The outputs are in the targets' units and layout: outputRows x numTimeSteps *
 * numSamples, column step * numSamples + sample. An ensemble gives the mean of its members'
 * outputs, and the spread, their standard deviation about the mean (zeros for one network).
 *
 * Grows as nj_options does (see evaluate.h): `size` first, 8-byte fields, new ones at the
 * end. */
typedef struct nj_predict_options {
  int64_t size;         /* sizeof(nj_predict_options) of the caller's header */
  int64_t closed_loop;  /* nonzero: the input `feedback` receives the network's output at every
                           time step after the history (in the data its rows there are not
                           read); each member of an ensemble runs its own loop */
  const char* feedback; /* the input fed back; NULL: the one the network was trained with
                           (`netjac train --feedback`) */
  int64_t horizon;      /* 0: outputs over the data's time steps; H > 0 (closed loop): forecast
                           H steps past the history of each sample, which is delayStates +
                           numTimeSteps slots, followed in the data by H slots of the inputs
                           that are not fed back (or nothing when every input is): the outputs
                           are outputRows x H * numSamples */
  int64_t threads;      /* threads of each run: 0 chosen from the work */
  /* A forecast's prediction intervals: num_intervals levels in percent (each above 0 and below
     100), quantiles of interval_paths closed-loop paths (0: 1000) driven by the history's
     resampled one-step errors over the members, drawn from interval_seed (docs/cli.md,
     Prediction intervals); read with nj_prediction_lower and nj_prediction_upper. */
  int64_t num_intervals;
  const double* intervals;
  int64_t interval_paths;
  int64_t interval_seed;
} nj_predict_options;

/* Fills the first `size` bytes of *options with the defaults (open loop, feedback NULL,
 * horizon 0, threads 0) and sets options->size; NJ_OK, or NJ_FAILED as nj_init_options. */
NJ_API int nj_init_predict_options(nj_predict_options* options, int64_t size);

/* The defaults in the caller's own layout. */
static inline nj_predict_options nj_default_predict_options(void) {
  nj_predict_options o;
  nj_init_predict_options(&o, (int64_t)sizeof o);
  return o;
}

typedef struct nj_prediction nj_prediction;

/* The network's outputs for `data` (its targets, if any, are not read); `options` NULL: the
 * defaults. NULL on failure: "netjac:definition" for a network without trained parameters,
 * "netjac:data" for inputs that do not fit it, "netjac:feedback" for a closed loop it cannot
 * run, "netjac:options" for a structure of no layout. */
NJ_API nj_prediction* nj_predict(const nj_train_network* network,
                                 const nj_train_data* data,
                                 const nj_predict_options* options);
NJ_API void nj_prediction_free(nj_prediction* prediction);
/* outputRows, and the columns: numTimeSteps * numSamples, or horizon * numSamples. */
NJ_API int64_t nj_prediction_rows(const nj_prediction* prediction);
NJ_API int64_t nj_prediction_columns(const nj_prediction* prediction);
/* The members of the network (1 for a single network). */
NJ_API int64_t nj_prediction_num_members(const nj_prediction* prediction);
/* rows x columns, column-major, owned by the prediction: the outputs (an ensemble's mean) and
 * the members' spread. */
NJ_API const double* nj_prediction_outputs(const nj_prediction* prediction);
NJ_API const double* nj_prediction_spread(const nj_prediction* prediction);
/* The bounds of level k (0 .. num_intervals - 1, in the options' order) of a forecast's
 * intervals, rows x columns as the outputs; NULL for a k out of range. */
NJ_API const double* nj_prediction_lower(const nj_prediction* prediction, int64_t k);
NJ_API const double* nj_prediction_upper(const nj_prediction* prediction, int64_t k);

#ifdef __cplusplus
}
#endif

#endif /* NETJAC_TRAIN_H */
