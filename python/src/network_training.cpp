// The trainer from Python: training by Levenberg-Marquardt through the trainer every host
// shares (network.cpp builds the network), its seeded split, its settings' defaults and the
// ensembles' mean and spread. The data arrive in the module's layouts; the Python side forms them
// from the users' arrays.

#include <pybind11/functional.h>
#include <pybind11/stl.h>

#include <array>
#include <cstring>
#include <optional>

#include "assembly.h"
#include "binding.h"
#include "data.h"
#include "ensemble.h"
#include "failure.h"
#include "lm.h"
#include "module_call.h"
#include "netjac/builder.hpp"
#include "network_setup.h"
#include "settings.h"
#include "train.h"

namespace netjac::python {

namespace {

using builder::Network;

// A Python exception raised inside the trainer's callback, kept as the thread's Python error
// until the binding is back in the interpreter.
struct PythonRaised {};

// A failure of the trainer as the binding raises it: its identifier and message as they are.
[[noreturn]] void rethrowFailure(const train::Failure& e) {
  raiseIfInterrupted(e.id);
  throw ModuleError{e.id, e.message};
}

// A refused setting in the keyword spelling ("mu_max must be at least mu").
[[noreturn]] void settingError(const train::SettingFault& fault) {
  throw py::value_error(fault.message(train::snakeName));
}

// The settings that train() takes as keywords of their own, not in its settings mapping.
bool ownKeyword(const std::string& name) {
  for (const char* own : {"split",
                          "splitSeed",
                          "splitMode",
                          "initSeed",
                          "threads",
                          "blockSize",
                          "symmetric",
                          "ensemble"})
    if (name == own) return true;
  return false;
}

// One Python value as a setting's value.
train::SettingValue settingValue(const std::string& name, py::handle value) {
  if (value.is_none() && name == "regularization") return std::string("none");
  if (py::isinstance<py::str>(value)) return value.cast<std::string>();
  if (py::isinstance<py::bool_>(value)) return value.cast<bool>() ? 1.0 : 0.0;
  if (py::isinstance<py::int_>(value) || py::isinstance<py::float_>(value))
    return value.cast<double>();
  return value.cast<std::vector<double>>();
}

train::Settings settingsOf(const py::dict& given) {
  train::Settings s;
  for (const auto& [key, value] : given) {
    const std::string keyword = py::str(key);
    const std::string name = train::camelName(keyword);
    if (train::snakeName(name) != keyword || ownKeyword(name) || !train::findSetting(name))
      throw py::value_error("unknown training setting \"" + keyword + "\"");
    if (const std::optional<train::SettingFault> bad =
            train::setSetting(s, name, settingValue(name, value)))
      settingError(*bad);
  }
  if (const std::optional<train::SettingFault> bad = s.check()) settingError(*bad);
  return s;
}

// The defaults of every setting by keyword: the signature of the estimator and the docs read
// them from here.
py::dict defaultSettings() {
  py::dict d;
  const train::Settings s;
  for (const train::SettingInfo& info : train::settingTable()) {
    const train::SettingValue v = *train::getSetting(s, info.name);
    const std::string keyword = train::snakeName(info.name);
    if (const std::string* word = std::get_if<std::string>(&v))
      d[keyword.c_str()] = *word;
    else if (const double* x = std::get_if<double>(&v))
      d[keyword.c_str()] = info.kind == train::SettingKind::Flag ? py::object(py::bool_(*x != 0.0))
                           : info.kind == train::SettingKind::Real
                               ? py::object(py::float_(*x))
                               : py::object(py::int_(static_cast<uint64_t>(*x)));
    else
      d[keyword.c_str()] = py::tuple(py::cast(std::get<std::vector<double>>(v)));
  }
  return d;
}

py::dict recordOf(const train::EpochRecord& r) {
  py::dict d;
  d["epoch"] = r.epoch;
  d["member"] = r.member;
  d["mu"] = r.mu;
  d["train"] = r.mse[0];
  d["validation"] = r.mse[1];
  d["test"] = r.mse[2];
  d["gradient"] = r.gradient;
  d["failed_steps"] = r.failedSteps;
  if (r.bayes) {
    d["alpha"] = r.regularization.alpha;
    d["beta"] = r.regularization.beta;
    d["gamma"] = r.regularization.gamma;
    d["log_evidence"] = r.regularization.logEvidence;
  }
  return d;
}

// The trainer's data set from arrays in the module's layouts.
train::Dataset datasetOf(const Network& net,
                         py::handle inputData,
                         py::handle targets,
                         int64_t numSamples,
                         int64_t numTimeSteps) {
  if (numSamples < 1 || numTimeSteps < 1)
    throw py::value_error("expected at least one sample and one time step");
  train::Dataset d;
  d.inputRows = net.inputRows;
  d.outputRows = net.outputRows;
  d.numSamples = numSamples;
  d.numTimeSteps = numTimeSteps;
  d.delayStates = net.delayStates;
  d.inputData = valuesOf(
      inputData, "inputData", net.inputRows * (net.delayStates + numTimeSteps) * numSamples);
  if (targets.is_none()) {
    d.targets.assign(static_cast<size_t>(net.outputRows * numTimeSteps * numSamples),
                     std::numeric_limits<double>::quiet_NaN());
    d.hasTargets = false;
  } else {
    d.targets = valuesOf(targets, "targets", net.outputRows * numTimeSteps * numSamples);
  }
  try {
    // Inputs may be NaN here (the network's steps may take unknown inputs), never infinite.
    train::checkDataValues("inputData", d.inputData, net.inputRows, true);
    train::checkDataValues("targets", d.targets, net.outputRows, true);
  } catch (const train::Failure& e) {
    throw ModuleError{e.id, e.message};
  }
  return d;
}

// One training's result as a dict: the kept parameters, the epochs and why it stopped, every
// epoch's record, and the sums of each set at the kept parameters.
py::dict resultOf(const train::LmResult& r) {
  py::dict result;
  result["params"] = copyOf(r.params);
  result["best_epoch"] = r.bestEpoch;
  result["epochs"] = r.epochs;
  result["start_kept"] = r.startKept;
  result["weights_pruned"] = r.weightsPruned;
  result["restarted"] = r.restarted;
  result["trained"] = r.trained;
  result["regularization"] = train::regularizationWord(r.regularization);
  result["fell_back"] = r.fellBack;
  result["stop"] = train::stopWord(r.stop);
  result["log_evidence"] = train::logEvidenceOf(r);
  py::list history;
  for (const train::EpochRecord& e : r.history) history.append(recordOf(e));
  result["history"] = history;
  result["perfs"] = py::make_tuple(r.final.perfs[0], r.final.perfs[1], r.final.perfs[2]);
  result["counts"] = py::make_tuple(r.final.counts[0], r.final.counts[1], r.final.counts[2]);
  return result;
}

// Trains `numMembers` networks from the starts in `params` (numParams values each, member
// after member) as the trainer trains an ensemble: each member as a single training, side by
// side when a member's evaluations take one thread. The dict holds every member's result in
// "members" and, in "perfs" and "counts", the sums of the members' mean output per set.
py::dict train(const Network& net,
               py::handle inputData,
               py::handle targets,
               py::handle masks,
               int64_t numSamples,
               int64_t numTimeSteps,
               py::handle params,
               const py::dict& settings,
               int64_t threads,
               bool symmetric,
               int64_t blockSize,
               py::object callback,
               int64_t numMembers) {
  const CallGuard guard;
  const train::Dataset data = datasetOf(net, inputData, targets, numSamples, numTimeSteps);
  const std::vector<double> maskValues =
      valuesOf(masks, "masks", 3 * net.outputRows * numTimeSteps * numSamples);
  if (numMembers < 1 || numMembers > train::kMaxEnsemble)
    throw py::value_error("ensemble must lie in 1 .. " + std::to_string(train::kMaxEnsemble));
  const std::vector<double> start = valuesOf(params, "params", net.numParams * numMembers);
  std::vector<std::vector<double>> starts;
  for (int64_t k = 0; k < numMembers; ++k)
    starts.emplace_back(start.begin() + k * net.numParams, start.begin() + (k + 1) * net.numParams);
  train::Settings s = settingsOf(settings);
  if (blockSize < 0) throw py::value_error("block_size must be 0 (chosen) or more");
  const nj_options options = optionsOf(threads, symmetric);
  s.threads = options.threads;
  s.symmetric = symmetric;
  s.blockSize = blockSize;

  train::TrainedMembers trained;
  bool raised = false;
  std::optional<train::Failure> failure;
  {
    const Released released;
    train::TrainingHooks hooks;
    // Every member's records reach it on this thread, as trainMembers promises. Once the
    // interpreter exits, the training stops without the interpreter lock.
    hooks.onEpoch = [&](const train::EpochRecord& record) {
      if (exiting()) return false;
      py::gil_scoped_acquire acquire;
      if (PyErr_CheckSignals() != 0) throw PythonRaised{};
      if (callback.is_none()) return false;
      try {
        // True from the callback stops the training after this epoch.
        return callback(recordOf(record)).ptr() == Py_True;
      } catch (py::error_already_set& e) {
        e.restore();
        throw PythonRaised{};
      }
    };
    hooks.interrupt = guard.interrupt();
    hooks.stopRequested = [&guard] { return guard.interrupted(); };
    try {
      trained = train::trainOnData(net, data, maskValues, starts, s, hooks);
    } catch (const PythonRaised&) {
      raised = true;
    } catch (const train::Failure& e) {
      failure = e;
    }
  }
  if (raised) throw py::error_already_set();
  if (failure) rethrowFailure(*failure);

  py::dict result;
  py::list each;
  for (const train::LmResult& m : trained.members) each.append(resultOf(m));
  result["members"] = each;
  const train::Evaluation& e = trained.ensemble;
  result["perfs"] = py::make_tuple(e.perfs[0], e.perfs[1], e.perfs[2]);
  result["counts"] = py::make_tuple(e.counts[0], e.counts[1], e.counts[2]);
  py::list warnings;
  const std::string fewTargets = train::fewTargetsWarning(trained, net.numParams);
  if (!fewTargets.empty()) warnings.append(fewTargets);
  result["warnings"] = warnings;
  return result;
}

// The members' outputs (arrays of one shape) as the trainer's vectors.
std::vector<std::vector<double>> memberOutputs(const py::sequence& outputs) {
  std::vector<std::vector<double>> v;
  for (const py::handle o : outputs) {
    py::object keep;
    Array a = asDoubles(o, "outputs", keep);
    const int64_t n = nj_rows(a.get()) * nj_columns(a.get());
    if (!v.empty() && n != static_cast<int64_t>(v[0].size()))
      throw py::value_error("outputs: every member's outputs must have the same size");
    const double* data = nj_double_data(a.get());
    v.emplace_back(data, data + n);
  }
  if (v.empty()) throw py::value_error("outputs: expected the outputs of one member or more");
  return v;
}

// A vector shaped as the first of `outputs` (the module's outputs: rows x columns, Fortran
// order).
py::array shapedLike(const std::vector<double>& values, const py::sequence& outputs) {
  const py::array first = py::array::ensure(outputs[0]);
  py::array_t<double, py::array::f_style> a(
      std::vector<py::ssize_t>(first.shape(), first.shape() + first.ndim()));
  if (!values.empty()) std::memcpy(a.mutable_data(), values.data(), values.size() * sizeof(double));
  return a;
}

// The trainer's seeded split of the known target columns into training, validation and test:
// `fractions`, or (None) the split in force for `regularization` (all training under Bayes), cut
// by `split_mode` (None: block for a series, random for a static sample).
py::array splitMasks(py::handle targets,
                     int64_t outputRows,
                     int64_t numSamples,
                     int64_t numTimeSteps,
                     std::optional<std::vector<double>> fractions,
                     uint64_t seed,
                     py::handle regularization,
                     py::handle splitMode) {
  train::Dataset d;
  d.outputRows = outputRows;
  d.numSamples = numSamples;
  d.numTimeSteps = numTimeSteps;
  d.targets = valuesOf(targets, "targets", outputRows * numTimeSteps * numSamples);
  train::Settings s;
  if (fractions)
    if (const std::optional<train::SettingFault> bad = train::setSetting(s, "split", *fractions))
      settingError(*bad);
  if (const std::optional<train::SettingFault> bad =
          train::setSetting(s, "regularization", settingValue("regularization", regularization)))
    settingError(*bad);
  if (!splitMode.is_none())
    if (const std::optional<train::SettingFault> bad =
            train::setSetting(s, "splitMode", settingValue("splitMode", splitMode)))
      settingError(*bad);
  s.splitSeed = seed;
  return copyOf(
      train::splitMasks(d,
                        train::Split{train::splitInForce(s),
                                     s.splitSeed,
                                     train::splitModeFor(s.splitMode, train::isSeries(d))}));
}

}  // namespace

void bindNetwork(py::module_& m) {
  using namespace pybind11::literals;
  m.def("train",
        &train,
        "network"_a,
        "input_data"_a,
        "targets"_a,
        "masks"_a,
        "num_samples"_a,
        "num_time_steps"_a,
        "params"_a,
        "settings"_a,
        "threads"_a,
        "symmetric"_a,
        "block_size"_a,
        "callback"_a,
        "num_members"_a = 1);
  m.def("split_masks",
        &splitMasks,
        "targets"_a,
        "output_rows"_a,
        "num_samples"_a,
        "num_time_steps"_a,
        "fractions"_a,
        "seed"_a,
        "regularization"_a = py::none(),
        "split_mode"_a = py::none());
  m.def("default_settings", &defaultSettings);
  m.def(
      "input_ranges",
      [](const std::vector<double>& low, const std::vector<double>& high) {
        if (low.size() != high.size())
          throw py::value_error("input_ranges: low and high must have one value per row");
        std::vector<double> lo(low.size()), hi(high.size());
        for (size_t r = 0; r < low.size(); ++r) {
          const std::array<double, 2> range = train::inputRange(low[r], high[r]);
          lo[r] = range[0], hi[r] = range[1];
        }
        return py::make_tuple(copyOf(lo), copyOf(hi));
      },
      "low"_a,
      "high"_a);
  // The settings that the series defaults (train::applySeriesDefaults) change, by keyword, for
  // a training given the settings named by `given` (keywords).
  m.def(
      "series_defaults",
      [](const std::vector<std::string>& given) {
        train::Settings s;
        train::applySeriesDefaults(s, [&given](std::string_view name) {
          return std::find(given.begin(), given.end(), train::snakeName(name)) != given.end();
        });
        py::dict d;
        if (s.regularization != train::Settings{}.regularization)
          d["regularization"] = train::regularizationWord(s.regularization);
        if (s.regularizeBiases != train::Settings{}.regularizeBiases)
          d["regularize_biases"] = s.regularizeBiases;
        return d;
      },
      "given"_a);
  m.def(
      "validation_too_small",
      [](const py::dict& settings, double values) {
        return train::validationTooSmall(settingsOf(settings), values);
      },
      "settings"_a,
      "values"_a);
  // The transfer kinds' names in code order, as definitions write them.
  m.def("transfer_kinds", [] {
    std::vector<std::string> names;
    for (int64_t code = 1; !builder::transferKindName(code).empty(); ++code)
      names.push_back(builder::transferKindName(code));
    return names;
  });
  m.def("member_seed", &train::memberSeed, "init_seed"_a, "member"_a);
  m.def(
      "member_mean",
      [](const py::sequence& outputs) {
        return shapedLike(train::memberMean(memberOutputs(outputs)), outputs);
      },
      "outputs"_a);
  m.def(
      "member_spread",
      [](const py::sequence& outputs, py::handle mean) {
        const std::vector<std::vector<double>> v = memberOutputs(outputs);
        return shapedLike(
            train::memberSpread(v, valuesOf(mean, "mean", static_cast<int64_t>(v[0].size()))),
            outputs);
      },
      "outputs"_a,
      "mean"_a);
}

}  // namespace netjac::python
