// Network.predict's horizon: the trainer's forecast on the module's layout, the one every host
// uses, so that Python forecasts as the command does (members' mean and spread included).
#include "forecast.h"

#include <pybind11/stl.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "backtest.h"
#include "binding.h"
#include "difference.h"
#include "failure.h"

namespace netjac::python {

namespace {

py::array_t<double> arrayOf(const std::vector<double>& v) {
  py::array_t<double> a(static_cast<py::ssize_t>(v.size()));
  if (!v.empty()) std::memcpy(a.mutable_data(), v.data(), v.size() * sizeof(double));
  return a;
}

// The forecast of `members` (a sequence of parameter vectors) on inputData (inputRows x
// (delayStates + numTimeSteps) * numSamples, the module's layout, processed) whose samples each
// hold `historySteps` time steps of history after the delayStates slots, then the forecast
// steps' inputs: (mean, spread, lower, upper), mean and spread outputRows x horizon * numSamples
// flattened column-major, lower and upper a list of such arrays per level of `intervals`, whose
// one-step errors come from `targets` (the data's layout; None: no target known). With
// `difference` the network's outputs are changes over that lag, summed onto `levels` (each
// sample's last `difference` levels, oldest first, outputRows each).
py::tuple forecast(const builder::Network& net,
                   py::handle inputData,
                   int64_t numSamples,
                   int64_t numTimeSteps,
                   int64_t historySteps,
                   const py::sequence& members,
                   int64_t feedbackInput,
                   int64_t horizon,
                   py::handle targets,
                   const std::vector<double>& intervals,
                   int64_t intervalPaths,
                   uint64_t intervalSeed,
                   int64_t threads,
                   int64_t memoryBudget,
                   int64_t difference,
                   py::handle levels) {
  const CallGuard guard;
  if (numSamples < 1 || numTimeSteps < 0 || historySteps < 0 || historySteps > numTimeSteps)
    throw py::value_error("expected at least one sample and a history within the data");
  train::Dataset d;
  d.inputRows = net.inputRows;
  d.outputRows = net.outputRows;
  d.numSamples = numSamples;
  d.numTimeSteps = numTimeSteps;
  d.delayStates = net.delayStates;
  d.hasTargets = false;
  d.inputData = valuesOf(
      inputData, "inputData", net.inputRows * (net.delayStates + numTimeSteps) * numSamples);
  if (targets.is_none())
    d.targets.assign(static_cast<size_t>(net.outputRows * numTimeSteps * numSamples),
                     std::numeric_limits<double>::quiet_NaN());
  else
    d.targets = valuesOf(targets, "targets", net.outputRows * numTimeSteps * numSamples);
  std::vector<std::vector<double>> params;
  for (const py::handle p : members) params.push_back(valuesOf(p, "params", net.numParams));
  nj_options options = nj_default_options();
  options.threads = threads;
  options.memory_budget = memoryBudget;
  options.interrupt = guard.interrupt();
  train::ForecastSettings settings;
  settings.horizon = horizon;
  settings.intervals = intervals;
  settings.intervalPaths = intervalPaths;
  settings.intervalSeed = intervalSeed;
  settings.difference = difference;
  if (!levels.is_none())
    settings.levels = valuesOf(levels, "levels", net.outputRows * difference * numSamples);
  const std::vector<int64_t> history(static_cast<size_t>(numSamples),
                                     net.delayStates + historySteps);
  train::Forecast f;
  try {
    const Released released;
    f = train::forecast(net, d, history, params, feedbackInput, settings, 0, options);
  } catch (const train::Failure& e) {
    raiseIfInterrupted(e.id);
    throw ModuleError{e.id, e.message};
  }
  py::list lower, upper;
  for (size_t l = 0; l < f.lower.size(); ++l) {
    lower.append(arrayOf(f.lower[l]));
    upper.append(arrayOf(f.upper[l]));
  }
  return py::make_tuple(arrayOf(f.mean), arrayOf(f.spread), lower, upper);
}

train::BacktestSettings backtestSettings(int64_t origins,
                                         int64_t horizon,
                                         int64_t step,
                                         int64_t season) {
  train::BacktestSettings s;
  s.origins = origins;
  s.horizon = horizon;
  s.step = step;
  s.season = season;
  return s;
}

std::vector<int64_t> backtestOrigins(int64_t numRows,
                                     int64_t origins,
                                     int64_t horizon,
                                     int64_t step,
                                     int64_t season,
                                     int64_t minRows) {
  try {
    return train::backtestOrigins(
        numRows, backtestSettings(origins, horizon, step, season), minRows);
  } catch (const train::Failure& e) {
    throw py::value_error(e.message);
  }
}

py::dict scoresOf(const train::BacktestScores& s) {
  py::dict d;
  d["mse_per_step"] = arrayOf(s.msePerStep);
  d["mse"] = s.mse;
  d["mae"] = s.mae;
  return d;
}

// The trainer's scores of forecasts from the origins `ends` of `series` (outputRows x rows,
// column-major): forecasts[o] (outputRows x horizon) and, per level, lowers[o][l] and
// uppers[o][l]. Returns the naive forecasts, the actual values and the scores.
py::dict scoreBacktest(const py::handle series,
                       int64_t outputRows,
                       int64_t numRows,
                       const std::vector<int64_t>& ends,
                       const py::sequence& forecasts,
                       const py::sequence& lowers,
                       const py::sequence& uppers,
                       int64_t horizon,
                       int64_t season) {
  const std::vector<double> values = valuesOf(series, "series", outputRows * numRows);
  const int64_t count = outputRows * horizon;
  std::vector<train::BacktestOrigin> origins;
  int64_t numLevels = 0;
  for (size_t o = 0; o < ends.size(); ++o) {
    train::BacktestOrigin x;
    x.historyRows = ends[o];
    if (x.historyRows < std::max<int64_t>(1, season) || x.historyRows + horizon > numRows)
      throw py::value_error("an origin lies outside the series");
    x.forecast = valuesOf(forecasts[o], "forecast", count);
    const py::sequence lo = lowers[o], hi = uppers[o];
    numLevels = static_cast<int64_t>(lo.size());
    for (size_t l = 0; l < lo.size(); ++l) {
      x.lower.push_back(valuesOf(lo[l], "lower", count));
      x.upper.push_back(valuesOf(hi[l], "upper", count));
    }
    train::naiveForecasts(x, values, outputRows, horizon, season);
    origins.push_back(std::move(x));
  }
  const train::BacktestSummary s = train::scoreBacktest(origins, outputRows, horizon, numLevels);
  py::dict r;
  r["network"] = scoresOf(s.network);
  r["naive"] = scoresOf(s.naive);
  if (season > 0) r["seasonal"] = scoresOf(s.seasonal);
  py::list coverage, perStep, actual, naive, seasonal;
  for (size_t l = 0; l < s.coverage.size(); ++l) {
    coverage.append(s.coverage[l]);
    perStep.append(arrayOf(s.coveragePerStep[l]));
  }
  for (const train::BacktestOrigin& x : origins) {
    actual.append(arrayOf(x.actual));
    naive.append(arrayOf(x.naive));
    seasonal.append(arrayOf(x.seasonal));
  }
  r["coverage"] = coverage;
  r["coverage_per_step"] = perStep;
  r["actual"] = actual;
  r["naive_forecasts"] = naive;
  r["seasonal_forecasts"] = seasonal;
  return r;
}

}  // namespace

void bindForecast(py::module_& m) {
  using namespace pybind11::literals;
  m.def("backtest_origins",
        &backtestOrigins,
        "num_rows"_a,
        "origins"_a,
        "horizon"_a,
        "step"_a,
        "season"_a,
        "min_rows"_a);
  m.def("score_backtest",
        &scoreBacktest,
        "series"_a,
        "output_rows"_a,
        "num_rows"_a,
        "ends"_a,
        "forecasts"_a,
        "lowers"_a,
        "uppers"_a,
        "horizon"_a,
        "season"_a);
  m.def("forecast",
        &forecast,
        "network"_a,
        "input_data"_a,
        "num_samples"_a,
        "num_time_steps"_a,
        "history_steps"_a,
        "members"_a,
        "feedback_input"_a,
        "horizon"_a,
        "targets"_a = py::none(),
        "intervals"_a = std::vector<double>(),
        "interval_paths"_a = train::ForecastSettings{}.intervalPaths,
        "interval_seed"_a = train::ForecastSettings{}.intervalSeed,
        "threads"_a = 0,
        "memory_budget"_a = 0,
        "difference"_a = 0,
        "levels"_a = py::none());
  // The lag of differencing by default for series of `lengths` values each (difference.h).
  m.def(
      "default_difference",
      [](py::handle series, const std::vector<int64_t>& lengths) {
        int64_t total = 0;
        for (int64_t n : lengths) {
          if (n < 0) throw py::value_error("a series' length is below 0");
          total += n;
        }
        return train::defaultDifference(valuesOf(series, "series", total), lengths);
      },
      "series"_a,
      "lengths"_a);
}

}  // namespace netjac::python
