// Forecasts past the data: the forecast's data from the history, and the closed loops of the
// members over it.
#include "forecast.h"

#include <limits>
#include <string>

#include "ensemble.h"
#include "failure.h"
#include "forecast_layout.h"
#include "module_call.h"

namespace netjac::train {

namespace {

// Every sample's history slots, checked against the data.
std::vector<int64_t> historyOf(const Dataset& data, const std::vector<int64_t>& historySlots) {
  const int64_t slots = data.delayStates + data.numTimeSteps;
  if (historySlots.empty())
    return std::vector<int64_t>(static_cast<size_t>(data.numSamples), slots);
  if (static_cast<int64_t>(historySlots.size()) != data.numSamples)
    throw Failure(kDataFailure,
                  "the forecast needs the history of each of the " +
                      std::to_string(data.numSamples) + " samples, " +
                      std::to_string(historySlots.size()) + " given");
  for (size_t s = 0; s < historySlots.size(); ++s)
    if (historySlots[s] < data.delayStates || historySlots[s] > slots)
      throw Failure(kDataFailure,
                    "sample " + std::to_string(s + 1) + " has " + std::to_string(historySlots[s]) +
                        " time slots of history; the forecast needs the last " +
                        std::to_string(data.delayStates) + ", and the data has " +
                        std::to_string(slots));
  return historySlots;
}

}  // namespace

Dataset forecastData(const Dataset& data,
                     const std::vector<int64_t>& historySlots,
                     int64_t horizon) {
  if (horizon < 1 || horizon > kMaxHorizon)
    throw Failure(kSettingFailure,
                  "the horizon is " + std::to_string(horizon) + "; it must be 1 to " +
                      std::to_string(kMaxHorizon));
  const std::vector<int64_t> history = historyOf(data, historySlots);
  Dataset f;
  f.inputRows = data.inputRows;
  f.outputRows = data.outputRows;
  f.numSamples = data.numSamples;
  f.numTimeSteps = horizon;
  f.delayStates = data.delayStates;
  f.hasTargets = false;
  f.inputData = forecastInputs(data.inputData.data(),
                               data.inputRows,
                               data.numSamples,
                               data.delayStates + data.numTimeSteps,
                               data.delayStates,
                               history,
                               horizon);
  f.targets.assign(static_cast<size_t>(data.outputRows * horizon * data.numSamples),
                   std::numeric_limits<double>::quiet_NaN());
  f.sequenceLengths.assign(static_cast<size_t>(data.numSamples), data.delayStates + horizon);
  f.errorWeights = data.errorWeights;
  return f;
}

Forecast forecast(const builder::Network& net,
                  const Dataset& data,
                  const std::vector<int64_t>& historySlots,
                  const std::vector<std::vector<double>>& members,
                  int64_t feedbackInput,
                  const ForecastSettings& settings,
                  int64_t blockSize,
                  const nj_options& options) {
  if (members.empty()) throw Failure(kSettingFailure, "the forecast needs parameters");
  if (feedbackInput < 0 || feedbackInput >= static_cast<int64_t>(net.inputNames.size()))
    throw Failure(kSettingFailure, "a forecast runs in closed loop: it needs the fed-back input");
  Forecast f;
  f.data = forecastData(data, historySlots, settings.horizon);
  const Simulation s =
      simulateMembers(net, f.data, members, blockSize, options, feedbackInput, {}, &f.spread);
  f.mean = s.outputs;
  return f;
}

}  // namespace netjac::train
