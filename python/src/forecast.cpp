// Network.predict's horizon: the trainer's forecast on the module's layout, the one every host
// uses, so that Python forecasts as the command does (members' mean and spread included).
#include "forecast.h"

#include <pybind11/stl.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "binding.h"
#include "failure.h"

namespace netjac::python {

namespace {

std::vector<double> valuesOf(py::handle object, const std::string& what, int64_t count) {
  py::object keep;
  Array a = asDoubles(object, what, keep);
  const int64_t n = nj_rows(a.get()) * nj_columns(a.get());
  if (n != count)
    throw py::value_error(what + ": expected " + std::to_string(count) + " values, got " +
                          std::to_string(n));
  const double* data = nj_double_data(a.get());
  return std::vector<double>(data, data + n);
}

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
// one-step errors come from `targets` (the data's layout; None: no target known).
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
                   int64_t memoryBudget) {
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

}  // namespace

void bindForecast(py::module_& m) {
  using namespace pybind11::literals;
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
        "memory_budget"_a = 0);
}

}  // namespace netjac::python
