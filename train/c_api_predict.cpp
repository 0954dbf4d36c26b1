// The prediction functions of the training C API (include/netjac/train.h): the options of a
// prediction and its results, over the trainer's predictNetwork.
#include <cstdint>
#include <memory>

#include "c_api_handles.h"
#include "failure.h"
#include "netjac/train.h"
#include "predict.h"
#include "sized.h"

namespace {

using netjac::train::kSettingFailure;
using netjac::train::c_api::fail;
using netjac::train::c_api::guarded;
using netjac::train::c_api::missing;

// Turns the C handles of a network and its data into a PredictRequest, runs predictNetwork on it
// and returns the outcome as a handle the caller owns. nj_predict does the work inside the shared
// guard. The accessors afterwards only read the stored Prediction, and the arrays they return
// point into it, so those end with nj_prediction_free. On a null handle the counts are 0 and the
// arrays nullptr.
constexpr nj_predict_options kDefaultPredictOptions{
    sizeof(nj_predict_options), 0, nullptr, 0, 0, 0, nullptr, 0, 1};
static_assert(sizeof(nj_predict_options) % 8 == 0);

}  // namespace

extern "C" {

int nj_init_predict_options(nj_predict_options* options, int64_t size) {
  return netjac::builtin::initSized(
      options, size, kDefaultPredictOptions, "nj_init_predict_options");
}

nj_prediction* nj_predict(const nj_train_network* network,
                          const nj_train_data* data,
                          const nj_predict_options* options) {
  // Stays null until the last step of the guarded work. The status that guarded returns is dropped
  // here, so a null result is how the caller learns of a failure.
  nj_prediction* made = nullptr;
  guarded([&]() -> int {
    if (!network || !data) return missing("the network or the data");
    nj_predict_options o;
    if (!netjac::builtin::readSized(options, kDefaultPredictOptions, "nj_predict_options", o))
      return NJ_FAILED;
    netjac::train::PredictRequest r;
    r.trained = network->json;
    r.numSamples = data->data.numSamples;
    r.numTimeSteps = data->data.numTimeSteps;
    r.inputData = data->data.inputData;
    r.closedLoop = o.closed_loop != 0;
    // A null feedback, like an interval_paths of 0 below, keeps the value PredictRequest starts
    // with.
    if (o.feedback) r.feedback = o.feedback;
    r.horizon = o.horizon;
    r.threads = o.threads;
    // Checked before the copy below, which reads num_intervals values from the pointer. A count of
    // 0 may come with a null pointer and gives an empty list.
    if (o.num_intervals < 0 || o.num_intervals > 100 || (o.num_intervals > 0 && !o.intervals))
      return fail(kSettingFailure,
                  "nj_predict_options.num_intervals: 0 to 100 levels, in intervals");
    r.intervals.assign(o.intervals, o.intervals + o.num_intervals);
    if (o.interval_paths != 0) r.intervalPaths = o.interval_paths;
    r.intervalSeed = static_cast<uint64_t>(o.interval_seed);
    auto p = std::make_unique<nj_prediction>();
    // Caught here rather than in guarded, which would report the failure under the general
    // training id and lose f.id.
    try {
      p->prediction = netjac::train::predictNetwork(r);
    } catch (const netjac::train::Failure& f) {
      return fail(f.id.c_str(), f.message);
    }
    made = p.release();
    nj_clear_error();
    return NJ_OK;
  });
  return made;
}

void nj_prediction_free(nj_prediction* prediction) { delete prediction; }

int64_t nj_prediction_rows(const nj_prediction* prediction) {
  return prediction ? prediction->prediction.rows : 0;
}

int64_t nj_prediction_columns(const nj_prediction* prediction) {
  return prediction ? prediction->prediction.columns : 0;
}

int64_t nj_prediction_num_members(const nj_prediction* prediction) {
  return prediction ? prediction->prediction.numMembers : 0;
}

const double* nj_prediction_outputs(const nj_prediction* prediction) {
  return prediction && !prediction->prediction.outputs.empty()
             ? prediction->prediction.outputs.data()
             : nullptr;
}

const double* nj_prediction_spread(const nj_prediction* prediction) {
  return prediction && !prediction->prediction.spread.empty() ? prediction->prediction.spread.data()
                                                              : nullptr;
}

const double* nj_prediction_lower(const nj_prediction* prediction, int64_t k) {
  // The range is checked while k is still signed, because a negative k cast to size_t would become
  // a huge index.
  if (!prediction || k < 0 || k >= static_cast<int64_t>(prediction->prediction.lower.size()))
    return nullptr;
  return prediction->prediction.lower[static_cast<size_t>(k)].data();
}

const double* nj_prediction_upper(const nj_prediction* prediction, int64_t k) {
  if (!prediction || k < 0 || k >= static_cast<int64_t>(prediction->prediction.upper.size()))
    return nullptr;
  return prediction->prediction.upper[static_cast<size_t>(k)].data();
}

}  // extern "C"
