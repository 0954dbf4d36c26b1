// Forecasts past the data: the forecast's data from the history, and the closed loops of the
// members over it.
#include "forecast.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "difference.h"
#include "ensemble.h"
#include "failure.h"
#include "forecast_layout.h"
#include "module_call.h"
#include "numeric/counted.h"

namespace netjac::train {

namespace {

// Every sample's history slots, checked against the data.
std::vector<int64_t> historyOf(const Dataset& data, const std::vector<int64_t>& historySlots) {
  // The slots count the delay states too, so a history is at most delayStates + numTimeSteps: with
  // 2 delay states and 10 time steps it may be 2 to 12.
  const int64_t slots = data.delayStates + data.numTimeSteps;
  if (historySlots.empty())
    return std::vector<int64_t>(static_cast<size_t>(data.numSamples), slots);
  if (static_cast<int64_t>(historySlots.size()) != data.numSamples)
    throw Failure(kDataFailure,
                  "the forecast needs the history of each of the " +
                      counted(data.numSamples, "sample") + ", " +
                      std::to_string(historySlots.size()) + " given");
  // Both ends matter to forecastInputs, which starts reading at historySlots[s] - delayStates: a
  // smaller count would start before the data, and a larger one would put zero slots into the
  // history.
  for (size_t s = 0; s < historySlots.size(); ++s)
    if (historySlots[s] < data.delayStates || historySlots[s] > slots)
      throw Failure(
          kDataFailure,
          "sample " + std::to_string(s + 1) + " has " + counted(historySlots[s], "time slot") +
              " of history; the forecast needs the last " + std::to_string(data.delayStates) +
              ", and the data has " + std::to_string(slots));
  return historySlots;
}

// Checks the lag and the number of paths as well as the levels, and does so even when no interval
// is asked for. The horizon is left to forecastData.
void checkIntervals(const ForecastSettings& settings) {
  // The test is written as a negation so that a NaN level, for which both comparisons are false,
  // is refused too.
  for (double level : settings.intervals)
    if (!(level > 0.0 && level < 100.0))
      throw Failure(kSettingFailure,
                    "an interval's level is " + std::to_string(level) +
                        "; it must lie above 0 and below 100 (percent)");
  if (settings.difference < 0 || settings.difference > kMaxDifferenceLag)
    throw Failure(kSettingFailure,
                  "the difference's lag is " + std::to_string(settings.difference) +
                      "; it must be 0 to " + std::to_string(kMaxDifferenceLag));
  // With at least one path, member 0 always gets one, so the values that addIntervals sorts are
  // never empty and quantile can count on a last element.
  if (settings.intervalPaths < 1 || settings.intervalPaths > kMaxIntervalPaths)
    throw Failure(kSettingFailure,
                  "the intervals' paths are " + std::to_string(settings.intervalPaths) +
                      "; they must be 1 to " + std::to_string(kMaxIntervalPaths));
}

// The one-step errors of a network on the data: targets less open-loop outputs, outputRows
// values for each column whose targets are all known, column after column.
std::vector<double> oneStepErrors(const builder::Network& net,
                                  const Dataset& data,
                                  const std::vector<double>& params,
                                  int64_t blockSize,
                                  const nj_options& options) {
  const std::vector<double> y = networkOutputs(net, data, params, blockSize, options);
  const int64_t rows = data.outputRows;
  std::vector<double> errors;
  for (int64_t c = 0; c < data.numTimeSteps * data.numSamples; ++c) {
    const double* t = data.targets.data() + c * rows;
    const double* o = y.data() + c * rows;
    // A column without a known target, or whose output is unknown (an unknown input read), has
    // no error to draw.
    bool known = true;
    // The difference is NaN when either the target or the output is, so one test covers both.
    for (int64_t k = 0; k < rows; ++k) known = known && !std::isnan(t[k] - o[k]);
    if (!known) continue;
    // A column goes in whole or not at all. The length of errors thus stays a multiple of
    // outputRows, which memberPaths relies on to find error column e at e * outputRows.
    for (int64_t k = 0; k < rows; ++k) errors.push_back(t[k] - o[k]);
  }
  return errors;
}

// The values of `paths` paths of one member for every sample of the forecast's data, step by
// step: at each step the member's open-loop output on a window of the last delayStates slots
// and the step's inputs, plus one of `errors` drawn by `random`, which the fed-back input then
// receives (carried through its processing steps, as the data's values are). The result holds
// outputRows values per path and sample, column (h * paths + i) * numSamples + s.
std::vector<double> memberPaths(const builder::Network& net,
                                const Dataset& f,
                                const std::vector<double>& params,
                                int64_t feedbackInput,
                                const std::vector<double>& errors,
                                int64_t paths,
                                Random& random,
                                int64_t blockSize,
                                const nj_options& options) {
  // Each path of each sample becomes a sample of its own in the window, j = i * Q + s, so a single
  // evaluation per step advances all S of them.
  const int64_t D = f.delayStates, Q = f.numSamples, R = f.inputRows, O = f.outputRows;
  const int64_t S = paths * Q;
  // The number of error columns, not of values. It divides the random draw below, so errors must
  // not be empty; addIntervals throws before calling in that case.
  const auto numErrors = static_cast<uint64_t>(static_cast<int64_t>(errors.size()) / O);
  // The inputs' rows are stacked in order, so the fed-back input starts after the rows of those
  // before it: with sizes 2, 1, 3 and feedbackInput 2, it takes rows 3 to 5.
  int64_t fedRow = 0;
  for (int64_t i = 0; i < feedbackInput; ++i) fedRow += net.inputSizes[static_cast<size_t>(i)];
  const int64_t fedRows = net.inputSizes[static_cast<size_t>(feedbackInput)];
  const std::vector<builder::ProcessStep>& steps =
      net.inputSteps[static_cast<size_t>(feedbackInput)];

  // The window is a data set of one time step: slots 0 to D - 1 are its delay states and slot D is
  // the step being computed.
  Dataset w;
  w.inputRows = R;
  w.outputRows = O;
  w.numSamples = S;
  w.numTimeSteps = 1;
  w.delayStates = D;
  w.hasTargets = false;
  w.targets.assign(static_cast<size_t>(O * S), std::numeric_limits<double>::quiet_NaN());
  // Copied as they are, although the window has S samples instead of Q. This is why addIntervals
  // refuses error weights given per sample.
  w.errorWeights = f.errorWeights;
  w.inputData.assign(static_cast<size_t>(R * (D + 1) * S), 0.0);
  // Slot `slot` of the window takes the forecast data's slot `from` for every path.
  auto fill = [&](int64_t slot, int64_t from) {
    // The remainder j % Q is the sample of column j, so all paths of a sample start from the same
    // history and see the same inputs.
    for (int64_t j = 0; j < S; ++j)
      std::copy_n(f.inputData.begin() + (from * Q + j % Q) * R,
                  R,
                  w.inputData.begin() + (slot * S + j) * R);
  };
  for (int64_t slot = 0; slot < D; ++slot) fill(slot, slot);

  std::vector<double> values(static_cast<size_t>(f.numTimeSteps * S * O));
  builder::Matrix fed;
  fed.rows = O;
  fed.columns = S;
  for (int64_t h = 0; h < f.numTimeSteps; ++h) {
    // This writes all rows of slot D, the fed-back ones included, so it has to come before the
    // step's own value is stored there further down.
    fill(D, D + h);
    const std::vector<double> y = networkOutputs(net, w, params, blockSize, options);
    fed.values.resize(static_cast<size_t>(O * S));
    for (int64_t j = 0; j < S; ++j) {
      // One draw serves all output rows of a path, which keeps errors that occurred together in
      // one column together. Draws are taken step by step, so a longer horizon only adds draws
      // after those of the earlier steps.
      const auto e = static_cast<int64_t>(random.next() % numErrors);
      for (int64_t k = 0; k < O; ++k) {
        const double v = y[static_cast<size_t>(j * O + k)] + errors[static_cast<size_t>(e * O + k)];
        // What is kept and fed back is the output with its error, so an error drawn at one step
        // also acts on the later steps that read it through the delays.
        values[static_cast<size_t>((h * S + j) * O + k)] = v;
        fed.values[static_cast<size_t>(j * O + k)] = v;
      }
    }
    // The steps work on a copy, as they may change the number of rows while fed keeps the output's
    // shape for the next step.
    builder::Matrix in = fed;
    for (const builder::ProcessStep& step : steps) in = builder::applyForward(step, in);
    if (in.rows != fedRows)
      throw Failure(kTrainingFailure, "the fed-back input's steps do not give its rows");
    // The fed value goes into slot D only after the evaluation, and the shift then makes it the
    // newest delay state. With D = 2, slots 0, 1, 2 become 1, 2 and a stale last slot, which the
    // next fill overwrites.
    for (int64_t j = 0; j < S; ++j)
      std::copy_n(
          in.values.begin() + j * fedRows, fedRows, w.inputData.begin() + (D * S + j) * R + fedRow);
    // The window moves on by one slot.
    std::copy(w.inputData.begin() + S * R, w.inputData.end(), w.inputData.begin());
  }
  return values;
}

// The linearly interpolated quantile q (0 to 1) of sorted values.
double quantile(const std::vector<double>& sorted, double q) {
  // For the values 10, 20, 30, 40, 50 and q = 0.1 the position is 0.1 * 4 = 0.4, giving 10 + 0.4 *
  // (20 - 10) = 14. The values must not be empty, since size() - 1 would wrap.
  const double position = q * static_cast<double>(sorted.size() - 1);
  const auto below = static_cast<size_t>(std::floor(position));
  // Reached for q = 1 or a single value, where there is no element above to interpolate towards.
  if (below + 1 >= sorted.size()) return sorted.back();
  const double fraction = position - static_cast<double>(below);
  return sorted[below] + fraction * (sorted[below + 1] - sorted[below]);
}

// The intervals of `forecast` from paths of every member on `data`'s history.
void addIntervals(Forecast& forecast,
                  const builder::Network& net,
                  const Dataset& data,
                  const std::vector<std::vector<double>>& members,
                  int64_t feedbackInput,
                  const ForecastSettings& settings,
                  int64_t blockSize,
                  const nj_options& options) {
  if (net.hasErrorWeights && net.errorWeightSamples > 1)
    throw Failure(kDataFailure,
                  "the intervals of a network whose error weights are given per sample are not "
                  "available");
  const Dataset& f = forecast.data;
  const int64_t Q = f.numSamples, O = f.outputRows, H = f.numTimeSteps;
  const auto K = static_cast<int64_t>(members.size());
  // values[k]: member k's paths, in memberPaths' layout.
  std::vector<std::vector<double>> values;
  std::vector<int64_t> paths;
  for (int64_t k = 0; k < K; ++k) {
    const std::vector<double>& p = members[static_cast<size_t>(k)];
    // The errors are measured on the history's data, not on the forecast's, which has no targets.
    // Each member draws from its own errors only.
    const std::vector<double> errors = oneStepErrors(net, data, p, blockSize, options);
    if (errors.empty())
      throw Failure(kDataFailure,
                    "the intervals need the history's targets, to measure the one-step errors; "
                    "no time step of the history has all its targets known");
    // The first intervalPaths % K members take one path more: 1000 paths over 3 members are 334,
    // 333 and 333. With fewer paths than members the last ones get none and add nothing to the
    // quantiles.
    const int64_t n = settings.intervalPaths / K + (k < settings.intervalPaths % K ? 1 : 0);
    paths.push_back(n);
    // A generator per member, so that a step's bounds do not depend on the horizon.
    Random random(settings.intervalSeed + static_cast<uint64_t>(k) * 0x9e3779b97f4a7c15ULL);
    values.push_back(
        n > 0 ? memberPaths(net, f, p, feedbackInput, errors, n, random, blockSize, options)
              : std::vector<double>());
    // The paths were simulated as changes, because that is what the network reads back, and become
    // levels only here. Each step has n * Q columns, in which the sample repeats every Q.
    if (settings.difference > 0)
      integrateDifferences(values.back(), O, n * Q, H, Q, settings.difference, settings.levels);
  }
  const size_t levels = settings.intervals.size();
  // The bounds take their size from the mean, so forecast.mean must be filled before this function
  // is called.
  forecast.lower.assign(levels, std::vector<double>(forecast.mean.size()));
  forecast.upper = forecast.lower;
  std::vector<double> at;
  for (int64_t h = 0; h < H; ++h)
    for (int64_t s = 0; s < Q; ++s)
      for (int64_t r = 0; r < O; ++r) {
        at.clear();
        // The paths of all members are pooled with equal weight. The stride of a column depends on
        // the member's own number of paths, which can differ by one between members.
        for (int64_t k = 0; k < K; ++k)
          for (int64_t i = 0; i < paths[static_cast<size_t>(k)]; ++i)
            at.push_back(values[static_cast<size_t>(k)][static_cast<size_t>(
                ((h * paths[static_cast<size_t>(k)] + i) * Q + s) * O + r)]);
        std::sort(at.begin(), at.end());
        const auto c = static_cast<size_t>((h * Q + s) * O + r);
        for (size_t l = 0; l < levels; ++l) {
          // Level 90 leaves a tail of 0.05 on each side, so the bounds are the quantiles 0.05 and
          // 0.95. With 1000 paths the lower one lies at position 49.95, between the 50th and 51st
          // smallest values.
          const double tail = (1.0 - settings.intervals[l] / 100.0) / 2.0;
          forecast.lower[l][c] = quantile(at, tail);
          forecast.upper[l][c] = quantile(at, 1.0 - tail);
        }
      }
}

}  // namespace

Dataset forecastData(const Dataset& data,
                     const std::vector<int64_t>& historySlots,
                     int64_t horizon) {
  // The limit is checked before the horizon sizes any allocation.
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
  // Samples with histories of different lengths are lined up so that step 0 falls in slot
  // delayStates for each. With 2 delay states, a history of 7 and a horizon of 3, slots 5 and 6
  // become the delay states and 7, 8 and 9 the steps' inputs.
  f.inputData = forecastInputs(data.inputData.data(),
                               data.inputRows,
                               data.numSamples,
                               data.delayStates + data.numTimeSteps,
                               data.delayStates,
                               history,
                               horizon);
  f.targets.assign(static_cast<size_t>(data.outputRows * horizon * data.numSamples),
                   std::numeric_limits<double>::quiet_NaN());
  // All sequences have the same length here, however long their histories were.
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
  // Besides having nothing to run, an empty list would make addIntervals divide the paths by zero
  // members.
  if (members.empty()) throw Failure(kSettingFailure, "the forecast needs parameters");
  checkIntervals(settings);
  if (feedbackInput < 0 || feedbackInput >= static_cast<int64_t>(net.inputNames.size()))
    throw Failure(kSettingFailure, "a forecast runs in closed loop: it needs the fed-back input");
  Forecast f;
  f.data = forecastData(data, historySlots, settings.horizon);
  const int64_t O = f.data.outputRows, Q = f.data.numSamples, L = settings.difference;
  // The count covers each output row, lag and sample: 1 output, lag 12 and 3 samples need 36
  // values. With a lag of 0 the levels are not looked at.
  if (L > 0 && static_cast<int64_t>(settings.levels.size()) != O * L * Q)
    throw Failure(kSettingFailure,
                  "the forecast of differences needs the last " + counted(L, "level") +
                      " of each sample's history, " + counted(O * L * Q, "value") + "; " +
                      std::to_string(settings.levels.size()) + " given");
  if (L == 0) {
    const Simulation s =
        simulateMembers(net, f.data, members, blockSize, options, feedbackInput, {}, &f.spread);
    f.mean = s.outputs;
  } else {
    // Each member's changes summed into its own levels, then their mean and spread.
    std::vector<std::vector<double>> outputs;
    for (const std::vector<double>& p : members) {
      outputs.push_back(
          simulateNetwork(net, f.data, p, blockSize, options, feedbackInput, {}).outputs);
      // Summing has to come before the spread. The mean of the sums equals the sum of the means up
      // to rounding, but the members' deviations accumulate over the steps, so the spread of the
      // levels cannot be had from the spread of the changes.
      integrateDifferences(outputs.back(), O, Q, settings.horizon, Q, L, settings.levels);
    }
    f.mean = memberMean(outputs);
    f.spread = memberSpread(outputs, f.mean);
  }
  // The intervals come last, as they read the forecast's data and the size of its mean. They
  // simulate paths of their own and leave mean and spread as they are.
  if (!settings.intervals.empty())
    addIntervals(f, net, data, members, feedbackInput, settings, blockSize, options);
  return f;
}

}  // namespace netjac::train
