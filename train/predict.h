// Predictions of a trained network, for every host that reads a trained network file: the
// inputs as the data give them carried through the saved input steps, the network (or each
// member of an ensemble) run forward in open or closed loop, and the members' mean and spread;
// with a horizon, the forecast that continues past the history of each sample (forecast.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "data.h"
#include "forecast.h"

namespace netjac::train {

struct PredictRequest {
  std::string trained;  // a trained network file (JSON text): its definition and parameters
  int64_t numSamples = 0;
  int64_t numTimeSteps = 1;
  // The inputs as the data give them (before the input steps), dataInputRows x slots *
  // numSamples, column slot * numSamples + sample: delayStates history slots, then the
  // numTimeSteps steps; with a horizon H the history is delayStates + numTimeSteps slots and
  // may be followed by H more, the inputs of the forecast steps (needed unless every input
  // with rows is fed back).
  std::vector<double> inputData;
  bool closedLoop = false;  // feed `feedback` from the network's output at every time step
  std::string feedback;     // the input fed back; empty: the file's own (`train --feedback`)
  int64_t horizon = 0;      // > 0: forecast this many steps past each sample's history
  int64_t threads = 0;      // threads of each run, 0 chosen from the work
  // A forecast's prediction intervals (forecast.h): levels in percent, the paths and their
  // seed. The one-step errors come from the history, whose fed-back input holds the targets.
  std::vector<double> intervals;
  int64_t intervalPaths = ForecastSettings{}.intervalPaths;
  uint64_t intervalSeed = ForecastSettings{}.intervalSeed;
  // The lag of a network trained on its targets' changes (difference.h); -1: the file's own
  // ("data.difference", 0 without one). Such a network forecasts from a history in levels:
  // its fed-back input is differenced here (the history loses its first `difference` slots)
  // and the forecast is summed back onto the history's last levels. It predicts forecasts
  // only.
  int64_t difference = -1;
  // Nonzero stops a run in flight between its blocks ("netjac:interrupted").
  const volatile int32_t* interrupt = nullptr;
};

// outputRows x columns in the targets' layout (column step * numSamples + sample), columns
// being numTimeSteps * numSamples, or horizon * numSamples for a forecast; spread the members'
// standard deviation about the mean in the same layout (zeros for one network).
struct Prediction {
  int64_t rows = 0;
  int64_t columns = 0;
  int64_t numMembers = 1;
  std::vector<double> outputs;
  std::vector<double> spread;
  // Per level of the request's intervals: the bounds, in the outputs' layout.
  std::vector<std::vector<double>> lower, upper;
};

// A trained network file of a definition with its fitted steps written out (JSON text) and
// the parameters of each member (numParams each): the format that training writes and the
// command, the hosts and predictNetwork read, with "data" giving the layout (a series when the
// network has delays), `feedback`, the input fed by past targets ("" for none), and with
// `difference` above 0 the lag of a network trained on its targets' changes. Throws
// Failure (kDefinitionFailure) for a definition that is not a JSON object or parameters of
// another count.
std::string savedNetworkJson(const std::string& definition,
                             const std::vector<std::vector<double>>& members,
                             const std::string& feedback,
                             int64_t difference = 0);

// Throws Failure: kDefinitionFailure for a text that is not a trained network file,
// kDataFailure for inputs that do not fit it, "netjac:feedback" for a closed loop it cannot run.
Prediction predictNetwork(const PredictRequest& request);

}  // namespace netjac::train
