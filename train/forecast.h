// Forecasts past the data, for every host: the closed loop of one network, or of each member of
// an ensemble, continued a number of time steps past the history of each sequence, with the
// members' mean and spread. The hosts read their data and options their own way and forecast
// through here.
#pragma once

#include <cstdint>
#include <vector>

#include "data.h"
#include "netjac/builder.hpp"
#include "netjac/evaluate.h"

namespace netjac::train {

// What to forecast, with the defaults every host shares.
struct ForecastSettings {
  int64_t horizon = 0;  // time steps past the history, 1 or more
  // Prediction intervals: their levels in percent (each above 0 and below 100; none: no
  // intervals), the simulated paths they are the quantiles of, and the seed of the paths'
  // draws.
  std::vector<double> intervals;
  int64_t intervalPaths = 1000;
  uint64_t intervalSeed = 1;
  // A network trained on differenced targets (difference.h): the lag L of its changes
  // y(t) - y(t - L) (0: levels), and for each sample the last L levels of its history, oldest
  // first (sample s, level k, output row r at (s * L + k) * outputRows + r). The forecast, each
  // member's closed loop and each path are then summed back into levels before their mean,
  // spread and quantiles are formed.
  int64_t difference = 0;
  std::vector<double> levels;
};

// The largest number of paths a host accepts.
inline constexpr int64_t kMaxIntervalPaths = int64_t{1} << 20;

// The largest horizon a host accepts.
inline constexpr int64_t kMaxHorizon = int64_t{1} << 24;

// A forecast, in the module's targets layout: outputRows x horizon * numSamples, step h of
// sample s in column h * numSamples + s.
struct Forecast {
  // The data of the forecast's closed loop: for each sample the last delayStates slots of its
  // history and one slot per step (sequenceLengths delayStates + horizon, no targets), in whose
  // layout `mean` and `spread` lie (fileOrder gives their rows sequence by sequence).
  Dataset data;
  std::vector<double> mean;    // the members' mean (one network's outputs)
  std::vector<double> spread;  // the members' standard deviation about it, divisor K
  // Per level of the settings' intervals, in their order: the bounds of the interval at each
  // step, in the mean's layout.
  std::vector<std::vector<double>> lower, upper;
};

// The forecast's data (Forecast::data) from `data`, the module's layout with inputs as the
// module reads them: sample s holds historySlots[s] slots of history (empty: every sample the
// data's delayStates + numTimeSteps) and after them the inputs of the forecast steps, whose
// fed-back rows are not read. Slots the data lacks are zeros; a network whose inputs are all fed
// back needs none. The error weights are the data's.
Dataset forecastData(const Dataset& data,
                     const std::vector<int64_t>& historySlots,
                     int64_t horizon);

// The forecast of the network with the parameters of each member in `members` (one vector: one
// network) on `data` as for forecastData, `feedbackInput` fed from the network's output. Each
// member runs its own closed loop; `mean` and `spread` are memberMean and memberSpread of their
// outputs, the outputs themselves for one network.
//
// The intervals are quantiles of simulated paths, which carry both the noise and the members'
// disagreement: each member's one-step errors on the history (the data's known targets less
// the member's open-loop outputs; the errors of a column are drawn together) are resampled
// into its own closed loop, step by step, each path the member's output plus a drawn error,
// fed back as the next step's input. The paths are shared out over the members in turn
// (path i to member i mod K); the bounds of level L at a step are the (100 - L) / 2 and
// (100 + L) / 2 percentiles of the paths' values there (linear between order statistics). The
// draws come from a seeded generator per member, so the bounds repeat, and a step's bounds do
// not depend on the horizon.
//
// Throws Failure (kSettingFailure for settings out of range, kDataFailure for a history
// shorter than delayStates, or intervals without a known target in the history).
Forecast forecast(const builder::Network& net,
                  const Dataset& data,
                  const std::vector<int64_t>& historySlots,
                  const std::vector<std::vector<double>>& members,
                  int64_t feedbackInput,
                  const ForecastSettings& settings,
                  int64_t blockSize,
                  const nj_options& options);

}  // namespace netjac::train
