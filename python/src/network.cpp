// The builder and the command's trainer from Python: a network built from its JSON definition
// (the description blocks, sizes, parameter layout and seeded initial parameters), training by
// Levenberg-Marquardt through the command's own loop, and the command's seeded split. The data
// arrive in the module's layouts; the Python side forms them from the users' arrays.
#include "network.h"

#include <pybind11/functional.h>
#include <pybind11/stl.h>

#include <cstdio>
#include <cstring>
#include <regex>

#include "binding.h"
#include "dataset.h"
#include "error.h"
#include "lm.h"
#include "netjac/builder.hpp"
#include "solver.h"

namespace netjac::python {

namespace {

using builder::Network;

// A Python exception raised inside the trainer's callback, kept as the thread's Python error
// until the binding is back in the interpreter.
struct PythonRaised {};

// The result is a new array with memory of its own, so Python may change it without touching the
// C++ vector. Every caller must hold the interpreter lock, since the array is a Python object.
template <typename T>
py::array_t<T> copyOf(const std::vector<T>& v) {
  py::array_t<T> a(static_cast<py::ssize_t>(v.size()));
  // An empty vector may give a null data pointer, which memcpy must not receive even for zero
  // bytes.
  if (!v.empty()) std::memcpy(a.mutable_data(), v.data(), v.size() * sizeof(T));
  return a;
}

// The values of a column-major array as a vector, checked against the count it must have.
std::vector<double> valuesOf(py::handle object, const std::string& what, int64_t count) {
  // Declared before the Array, so it is destroyed after it: whatever asDoubles leaves in keep
  // lives as long as the Array does.
  py::object keep;
  Array a = asDoubles(object, what, keep);
  const int64_t n = nj_rows(a.get()) * nj_columns(a.get());
  // Only the number of values is checked, not the shape: for a count of 6, a 2 x 3 and a 6 x 1
  // array both pass.
  if (n != count)
    throw py::value_error(what + ": expected " + std::to_string(count) + " values, got " +
                          std::to_string(n));
  const double* data = nj_double_data(a.get());
  // The values are copied, so the caller can go on using them after the interpreter lock is
  // released and the Python object is gone.
  return std::vector<double>(data, data + n);
}

// Copies the targets into a builder matrix under the interpreter lock, builds without the lock,
// and raises or returns once it is held again.
std::shared_ptr<Network> build(const std::string& json, py::handle targets) {
  const CallGuard guard;
  builder::Matrix t;
  // Stays null when Python passes None, which keeps missing targets apart from a matrix that is
  // merely empty.
  builder::Matrix* given = nullptr;
  if (!targets.is_none()) {
    py::object keep;
    Array a = asDoubles(targets, "targets", keep);
    t.rows = nj_rows(a.get());
    t.columns = nj_columns(a.get());
    const double* data = nj_double_data(a.get());
    t.values.assign(data, data + t.rows * t.columns);
    given = &t;
  }
  builder::BuildResult r;
  {
    // From here to the end of the block no Python object may be touched; tryBuild gets only the
    // C++ string and the copied matrix.
    py::gil_scoped_release release;
    r = builder::tryBuild(json, given);
  }
  // Thrown only after the block has taken the lock back. The translator in module.cpp turns this
  // identifier into DefinitionError.
  if (!r.ok) throw ModuleError{"netjac:definition", r.error};
  return std::make_shared<Network>(std::move(r.network));
}

py::list paramBlocks(const Network& n) {
  py::list blocks;
  for (const builder::ParamBlock& b : n.params) {
    py::dict d;
    d["name"] = b.name;
    d["role"] = b.role;
    d["source"] = b.from;
    d["layer"] = b.to;
    d["offset"] = b.offset;
    d["count"] = b.count;
    d["shape"] = py::make_tuple(b.rows, b.columns);
    d["learn"] = b.learn;
    // Weight kind 0 is shown as an empty string, without asking weightKindName for a name.
    d["kind"] = b.weightKind == 0 ? std::string() : builder::weightKindName(b.weightKind);
    blocks.append(d);
  }
  return blocks;
}

// The command's option names ("--mu-max") in the keyword spelling ("mu_max").
std::string keywordNames(const std::string& message) {
  std::string out;
  static const std::regex option("--([a-z]+(-[a-z]+)*)");
  std::string rest = message;
  std::smatch m;
  // For example, "--mu-max must be at least --mu" becomes "mu_max must be at least mu": each round
  // moves the text before an option and the option's rewritten name to out, then goes on with what
  // follows it. Hyphens outside an option name stay as they are.
  while (std::regex_search(rest, m, option)) {
    out += m.prefix().str();
    std::string name = m[1].str();
    for (char& c : name)
      if (c == '-') c = '_';
    out += name;
    // The match points into rest, so rest is replaced last, after the prefix and the name have
    // been copied out.
    rest = m.suffix().str();
  }
  return out + rest;
}

// A failure of the command's code as the binding raises it.
[[noreturn]] void rethrowTool(const cli::ToolError& e) {
  // UsageError is a kind of ToolError, so it is singled out first and becomes a ValueError in the
  // caller's keyword spelling.
  if (dynamic_cast<const cli::UsageError*>(&e) != nullptr)
    throw py::value_error(keywordNames(e.what()));
  const std::string text = e.what();
  static const std::string refused = "the module refused the call: ";
  // rfind with position 0 tests only whether the text starts with the prefix.
  if (text.rfind(refused, 0) == 0) {
    const std::string rest = text.substr(refused.size());
    // The separator is a colon with a space, so the colon inside an identifier does not split it:
    // "netjac:interrupted: stopped" gives "netjac:interrupted" and "stopped".
    const size_t colon = rest.find(": ");
    if (colon != std::string::npos) {
      // May leave with the Python exception of a pending signal, so the interpreter lock must be
      // held. Otherwise the refusal is raised as a ModuleError.
      raiseIfInterrupted(rest.substr(0, colon));
      throw ModuleError{rest.substr(0, colon), rest.substr(colon + 2)};
    }
  }
  throw ModuleError{"netjac:training", text};
}

// Starts from the defaults of LmSettings and overwrites just the settings that the dict names. The
// two tables map a keyword to a member, so a further count or real setting needs only a new row. A
// value that does not convert makes cast throw.
cli::LmSettings settingsOf(const py::dict& given) {
  cli::LmSettings s;
  static const std::pair<const char*, int64_t cli::LmSettings::*> kCounts[] = {
      {"epochs", &cli::LmSettings::epochs}, {"max_fail", &cli::LmSettings::maxFail}};
  static const std::pair<const char*, double cli::LmSettings::*> kReals[] = {
      {"goal", &cli::LmSettings::goal},
      {"min_gradient", &cli::LmSettings::minGradient},
      {"mu", &cli::LmSettings::mu},
      {"mu_decrease", &cli::LmSettings::muDecrease},
      {"mu_increase", &cli::LmSettings::muIncrease},
      {"mu_max", &cli::LmSettings::muMax}};
  for (const auto& [key, value] : given) {
    const std::string name = py::str(key);
    bool known = false;
    for (const auto& [n, member] : kCounts)
      if (name == n) {
        s.*member = value.cast<int64_t>();
        known = true;
      }
    for (const auto& [n, member] : kReals)
      if (name == n) {
        s.*member = value.cast<double>();
        known = true;
      }
    if (name == "bayes_tolerance") {
      s.bayesTolerance = value.cast<double>();
      known = true;
    } else if (name == "regularized") {
      s.regularized = value.cast<std::vector<double>>();
      known = true;
    } else if (name == "regularization") {
      const std::string kind = value.is_none() ? "none" : py::str(value).cast<std::string>();
      if (kind == "none")
        s.regularization = cli::Regularization::None;
      else if (kind == "bayes")
        s.regularization = cli::Regularization::Bayes;
      else
        throw py::value_error("regularization must be None, \"none\" or \"bayes\", got \"" + kind +
                              "\"");
      known = true;
    }
    // A misspelt keyword is refused here rather than silently leaving its default in force.
    if (!known) throw py::value_error("unknown training setting \"" + name + "\"");
  }
  return s;
}

// Serves both the callback and the final history, so the two show the same keys. The keys alpha,
// beta and gamma exist only when the record is marked bayes.
py::dict recordOf(const cli::EpochRecord& r) {
  py::dict d;
  d["epoch"] = r.epoch;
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
  }
  return d;
}

// The command's data set from arrays in the module's layouts.
cli::Dataset datasetOf(const Network& net,
                       py::handle inputData,
                       py::handle targets,
                       int64_t numSamples,
                       int64_t numTimeSteps) {
  // Checked before the sizes enter the products below: with zero samples an empty array would have
  // the expected count.
  if (numSamples < 1 || numTimeSteps < 1)
    throw py::value_error("expected at least one sample and one time step");
  cli::Dataset d;
  d.inputRows = net.inputRows;
  d.outputRows = net.outputRows;
  d.numSamples = numSamples;
  d.numTimeSteps = numTimeSteps;
  d.delayStates = net.delayStates;
  // Each sample carries the delay states in addition to its time steps: 2 input rows, 3 delay
  // states, 10 steps and 4 samples need 2 * (3 + 10) * 4 = 104 values.
  d.inputData = valuesOf(
      inputData, "inputData", net.inputRows * (net.delayStates + numTimeSteps) * numSamples);
  if (targets.is_none()) {
    // Without targets the vector still gets its full size, filled with NaN, and hasTargets records
    // that none were given.
    d.targets.assign(static_cast<size_t>(net.outputRows * numTimeSteps * numSamples),
                     std::numeric_limits<double>::quiet_NaN());
    d.hasTargets = false;
  } else {
    d.targets = valuesOf(targets, "targets", net.outputRows * numTimeSteps * numSamples);
  }
  return d;
}

// Works in three stages: all arrays and settings are checked and copied under the interpreter
// lock, the training runs without it, and the result dict is built once it is held again.
// Exceptions from the callback cross the trainer as PythonRaised.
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
               py::object callback) {
  // Comes first, so a call during exit is refused before any work, and lasts until the result is
  // built, so finishCallsInFlight waits for all of it.
  const CallGuard guard;
  const cli::Dataset data = datasetOf(net, inputData, targets, numSamples, numTimeSteps);
  const std::vector<double> maskValues =
      valuesOf(masks, "masks", 3 * net.outputRows * numTimeSteps * numSamples);
  std::vector<double> start = valuesOf(params, "params", net.numParams);
  cli::LmSettings s = settingsOf(settings);
  // Set when the callback returns the object True itself; other true values such as 1 do not
  // count. The trainer sees it through stopRequested, which also answers true once the interpreter
  // is exiting.
  bool stop = false;
  s.stopRequested = [&stop] { return stop || exiting(); };
  if (blockSize < 0) throw py::value_error("block_size must be 0 (chosen) or more");
  const nj_options options = optionsOf(threads, symmetric);

  cli::LmResult r;
  bool raised = false;
  {
    // Destroyed after the release below it, so the interpreter lock is taken back first and the
    // signal handler is restored second.
    InterruptScope interrupts;
    py::gil_scoped_release release;
    auto onEpoch = [&](const cli::EpochRecord& record) {
      py::gil_scoped_acquire acquire;
      // Runs pending Python signal handlers when this is the main thread, so Ctrl-C between two
      // library calls ends the training at the next epoch.
      if (PyErr_CheckSignals() != 0) throw PythonRaised{};
      if (callback.is_none()) return;
      try {
        // True from the callback stops the training after this epoch.
        if (callback(recordOf(record)).ptr() == Py_True) stop = true;
      } catch (py::error_already_set& e) {
        // Puts the exception back as the thread's pending error, so that only a plain C++ type
        // travels through the trainer while the lock is released.
        e.restore();
        throw PythonRaised{};
      }
    };
    try {
      // The command's problem: full sums at accepted steps, sums alone for trials, the
      // threaded Cholesky.
      cli::ModuleCall call = cli::prepareCall(net, data, maskValues, 3, blockSize, options);
      cli::ThreadedSolver solver(options.threads);
      cli::LmProblem problem;
      problem.full = [&](const std::vector<double>& p) { return cli::evaluateCall(call, p); };
      problem.sums = [&](const std::vector<double>& p) { return cli::evaluateSums(call, p); };
      problem.solver = &solver;
      // The problem refers to call and solver by reference, so both must live until this returns.
      // The start values are moved away and must not be read afterwards.
      r = cli::trainLevenbergMarquardt(problem, std::move(start), s, onEpoch);
    } catch (const PythonRaised&) {
      // Only noted here, because the lock is not held; the pending error is raised after the
      // block.
      raised = true;
    } catch (const cli::ToolError& e) {
      // rethrowTool may run Python signal handlers and set a Python error, which needs the lock.
      py::gil_scoped_acquire acquire;
      rethrowTool(e);
    }
  }
  // Takes over the error that the callback or the signal check left pending on this thread.
  if (raised) throw py::error_already_set();

  py::dict result;
  result["params"] = copyOf(r.params);
  result["best_epoch"] = r.bestEpoch;
  result["epochs"] = r.epochs;
  result["stop"] = r.stop;
  py::list history;
  for (const cli::EpochRecord& e : r.history) history.append(recordOf(e));
  result["history"] = history;
  result["perfs"] = py::make_tuple(r.final.perfs[0], r.final.perfs[1], r.final.perfs[2]);
  result["counts"] = py::make_tuple(r.final.counts[0], r.final.counts[1], r.final.counts[2]);
  return result;
}

// The command's seeded split of the known target columns into training, validation and test.
py::array splitMasks(py::handle targets,
                     int64_t outputRows,
                     int64_t numSamples,
                     int64_t numTimeSteps,
                     const std::vector<double>& fractions,
                     uint64_t seed) {
  cli::Dataset d;
  d.outputRows = outputRows;
  d.numSamples = numSamples;
  d.numTimeSteps = numTimeSteps;
  d.targets = valuesOf(targets, "targets", outputRows * numTimeSteps * numSamples);
  std::string text;
  for (double f : fractions) {
    char buffer[40];
    // 17 significant digits bring a double back unchanged from text. The fractions 0.5, 0.25 and
    // 0.25 become "0.5,0.25,0.25", the form parseSplit reads.
    std::snprintf(buffer, sizeof buffer, "%s%.17g", text.empty() ? "" : ",", f);
    text += buffer;
  }
  std::vector<double> masks;
  try {
    masks = cli::splitMasks(d, cli::parseSplit(text, seed));
  } catch (const cli::ToolError& e) {
    throw py::value_error(std::string(e.what()).replace(0, 7, "split"));
  }
  return copyOf(masks);
}

}  // namespace

void bindNetwork(py::module_& m) {
  using namespace pybind11::literals;
  // The shared_ptr holder matches what build returns. The hints are copied at each access, so
  // changing such an array in Python leaves the network as it was.
  py::class_<Network, std::shared_ptr<Network>>(m, "BuiltNetwork")
      .def_property_readonly("long_hints", [](const Network& n) { return copyOf(n.longHints); })
      .def_property_readonly("double_hints", [](const Network& n) { return copyOf(n.doubleHints); })
      .def_readonly("num_params", &Network::numParams)
      .def_readonly("input_rows", &Network::inputRows)
      .def_readonly("output_rows", &Network::outputRows)
      .def_readonly("delay_states", &Network::delayStates)
      .def_readonly("input_ring", &Network::inputRing)
      .def_readonly("input_names", &Network::inputNames)
      .def_readonly("input_sizes", &Network::inputSizes)
      .def_readonly("layer_names", &Network::layerNames)
      .def_readonly("layer_sizes", &Network::layerSizes)
      .def_readonly("has_error_weights", &Network::hasErrorWeights)
      .def_readonly("error_weight_rows", &Network::errorWeightRows)
      .def_readonly("error_weight_columns", &Network::errorWeightColumns)
      .def_property_readonly("param_blocks", &paramBlocks)
      .def("initial_params",
           [](const Network& n, uint64_t seed) { return copyOf(n.initialParams(seed)); })
      .def("workspace_size", &Network::workspaceSize)
      .def("largest_block_size", &Network::largestBlockSize)
      .def("explicit_definition", &Network::explicitDefinition);
  m.def("build", &build, "definition"_a, "targets"_a = py::none());
  // No argument has a default, so the Python side passes all of them; targets and callback may be
  // None.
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
        "callback"_a);
  m.def("split_masks",
        &splitMasks,
        "targets"_a,
        "output_rows"_a,
        "num_samples"_a,
        "num_time_steps"_a,
        "fractions"_a,
        "seed"_a);
}

}  // namespace netjac::python
