// The handles of the training C API (include/netjac/train.h) and the guard every one of its
// functions runs in, shared by c_api.cpp (networks, data, settings, training, results) and
// c_api_predict.cpp (predictions). No exception leaves a guarded function; failures go to the
// calling thread's last error through the host's report.
#pragma once

#include <exception>
#include <new>
#include <string>

#include "entry/host_services.h"
#include "failure.h"
#include "netjac/train.h"
#include "predict.h"
#include "train.h"

struct nj_train_network {
  std::string json;
};

struct nj_train_data {
  netjac::train::TrainData data;
};

struct nj_train_settings {
  netjac::train::Settings settings;
};

struct nj_train_result {
  netjac::train::TrainRequest request;  // kept for the trained file
  netjac::train::TrainOutcome outcome;
};

struct nj_prediction {
  netjac::train::Prediction prediction;
};

namespace netjac::train::c_api {

inline int fail(const char* id, const std::string& message) {
  netjac::hvReportFailure(id, message.c_str());
  return NJ_FAILED;
}

template <typename Work>
int guarded(Work work) {
  try {
    return work();
  } catch (const std::bad_alloc&) {
    return fail("netjac:outOfMemory", "not enough memory");
  } catch (const std::exception& e) {
    return fail(netjac::train::kTrainingFailure, e.what());
  } catch (...) {
    return fail(netjac::train::kTrainingFailure, "an unknown failure");
  }
}

inline int missing(const char* what) { return fail("netjac:host", std::string(what) + " is NULL"); }

}  // namespace netjac::train::c_api
