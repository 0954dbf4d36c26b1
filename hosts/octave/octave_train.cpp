// netjac_train's compiled part, __netjac_train__: a network definition trained on data held in
// Octave matrices by the shared trainer (train/train.h), which calls the module through the
// built-in host. One binary holds the services of one host, so this is an oct-file of its own
// beside netjac.oct; netjac_train.m turns its results into what netjac_network returns. It also
// holds __netjac_members__, the trainer's mean, spread and sums of an ensemble's outputs, for
// netjac_simulate, and __netjac_trained__ and __netjac_saved__ over the trainer's trained
// files, for netjac_network and netjac_save (the predictions and backtests: octave_predict.cpp).
#include <octave/oct-map.h>
#include <octave/oct.h>
#include <octave/quit.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "atomic_file.h"
#include "backtest.h"
#include "ensemble.h"
#include "failure.h"
#include "numeric/counted.h"
#include "octave_train_values.h"
#include "predict.h"
#include "train.h"

namespace {

namespace train = netjac::train;

using netjac_octave::kErrOptions;
using netjac_octave::membersOf;
using netjac_octave::transposedHint;

// The prefix of the messages of __netjac_train__, so that they speak for the command the user
// called. The entry points further down serve netjac_simulate, netjac_network and netjac_save and
// write those names into their own messages.
constexpr const char* kName = "netjac_train";

// The fields netjac_train reads itself; every other field is a training setting by its name.
constexpr const char* kVerbose = "verbose";
constexpr const char* kNumSamples = "numSamples";

// Built from the trainer's setting table on each call, so a setting added there appears in the
// "unknown field" message without a change here.
std::string fieldList() {
  std::string list = std::string(kVerbose) + ", " + kNumSamples;
  for (const train::SettingInfo& s : train::settingTable()) list += std::string(", ") + s.name;
  return list;
}

// Flattens in Octave's column-major order, whatever the dimensions. An empty value gives an empty
// vector, which __netjac_train__ relies on to tell a plain definition from a network with
// parameters.
std::vector<double> valuesOf(const octave_value& v) {
  const NDArray a = v.array_value();
  return std::vector<double>(a.data(), a.data() + a.numel());
}

// An options field as the trainer's value: text as a word, a scalar as a number, a vector as a
// list (the split, the regularised parameters).
train::SettingValue settingValue(const std::string& name, const octave_value& v) {
  // The result is used below without a null test: the caller must have refused unknown names
  // first, as readOptions does.
  const train::SettingInfo* info = train::findSetting(name);
  // Text is passed on whatever the setting's kind, so a word given for a numeric setting is left
  // to train::setSetting to judge.
  if (v.is_string()) return v.string_value();
  if (!(v.isnumeric() || v.islogical()) || v.iscomplex())
    error_with_id(kErrOptions,
                  "%s: options.%s must be %s",
                  kName,
                  name.c_str(),
                  info->kind == train::SettingKind::Choice ? "text" : "a real number");
  // For these two kinds any number of elements is taken, so a single number becomes a list of one.
  // Every other kind must be a scalar, or the conversion at the end would have no single value to
  // return.
  const bool list =
      info->kind == train::SettingKind::Fractions || info->kind == train::SettingKind::Values;
  if (list) return valuesOf(v);
  if (v.numel() != 1)
    error_with_id(kErrOptions, "%s: options.%s must be a scalar", kName, name.c_str());
  return v.double_value();
}

// The options that concern this host and not the trainer. They are returned apart, while all other
// fields go into train::Settings.
struct HostOptions {
  bool verbose = false;
  int64_t numSamples = 0;  // 0: from the layout
};

// The options structure: every field optional, unknown ones refused by name, each setting
// refused in the words options.<name>.
HostOptions readOptions(const octave_value& v, train::Settings& settings) {
  HostOptions host;
  // [] leaves every setting as the caller constructed it. An empty structure array is not let
  // through here: it fails the next test, since it has 0 elements and not 1.
  if (v.isempty() && !v.isstruct()) return host;
  if (!v.isstruct() || v.numel() != 1)
    error_with_id(kErrOptions, "%s: input 4 (options) must be a scalar structure or []", kName);
  const octave_scalar_map m = v.scalar_map_value();
  const string_vector names = m.fieldnames();
  // Turns the trainer's name of a setting into what the user typed, so a fault in "epochs" is
  // reported as options.epochs.
  auto named = [](std::string_view n) { return "options." + std::string(n); };
  for (octave_idx_type k = 0; k < names.numel(); ++k) {
    const std::string name = names(k);
    const octave_value f = m.contents(name);
    // An unknown name is refused even when empty: a misspelt field must not pass unseen.
    if (name != kVerbose && name != kNumSamples && train::findSetting(name) == nullptr)
      error_with_id(kErrOptions,
                    "%s: options has an unknown field \"%s\"; the fields are %s",
                    kName,
                    name.c_str(),
                    fieldList().c_str());
    if (f.isempty()) continue;  // the default
    if (name == kVerbose) {
      // Numbers are accepted beside logicals: 0 is false and any other value is true.
      if (!(f.isnumeric() || f.islogical()) || f.numel() != 1)
        error_with_id(kErrOptions, "%s: options.verbose must be true or false", kName);
      host.verbose = f.double_value() != 0;
    } else if (name == kNumSamples) {
      // Anything that is not a numeric scalar becomes -1, so the range test below refuses wrong
      // types and wrong values with one message. That test is written as a negation so that NaN
      // fails it too. The upper bound lies below 2^53, where doubles still hold every whole number
      // exactly, so the cast loses nothing; 2.5 is refused because its floor is 2.
      const double x = f.isnumeric() && f.numel() == 1 ? f.double_value() : -1;
      if (!(x >= 1 && x < 9.0e15) || x != std::floor(x))
        error_with_id(
            kErrOptions, "%s: options.numSamples must be a whole number of 1 or more", kName);
      host.numSamples = static_cast<int64_t>(x);
    } else if (auto bad = train::setSetting(settings, name, settingValue(name, f))) {
      error_with_id(train::kSettingFailure, "%s: %s", kName, bad->message(named).c_str());
    }
  }
  // Runs once all fields are in, so the outcome does not depend on the order in which the user set
  // them.
  if (auto bad = settings.check())
    error_with_id(train::kSettingFailure, "%s: %s", kName, bad->message(named).c_str());
  return host;
}

// Infinities become NaN as well, so a value that could not be computed has one form in the record.
double nanOf(double v) { return std::isfinite(v) ? v : std::numeric_limits<double>::quiet_NaN(); }

// The record of one training: why and when it stopped, and per epoch (0 the start) the MSE of
// each set, mu, the gradient and (Bayes) alpha, beta, gamma and the log evidence.
octave_scalar_map recordOf(const train::LmResult& r, const train::Settings& s) {
  const auto n = static_cast<octave_idx_type>(r.history.size());
  // The three rows of `sets` follow the index of EpochRecord::mse: 0 training, 1 validation, 2
  // test. The names assigned below depend on that order.
  RowVector epoch(n), mu(n), gradient(n), sets[3] = {RowVector(n), RowVector(n), RowVector(n)};
  RowVector alpha(n), beta(n), gamma(n), evidence(n);
  // All rows are filled by position in the history, so element k of each belongs to the same
  // epoch, and `epoch` gives its number. With the start as epoch 0, Octave's index 1 is the start
  // and not the first step.
  for (octave_idx_type k = 0; k < n; ++k) {
    const train::EpochRecord& e = r.history[static_cast<size_t>(k)];
    epoch(k) = static_cast<double>(e.epoch);
    mu(k) = e.mu;
    gradient(k) = e.gradient;
    for (int g = 0; g < 3; ++g) sets[g](k) = nanOf(e.mse[g]);
    alpha(k) = e.regularization.alpha;
    beta(k) = e.regularization.beta;
    gamma(k) = e.regularization.gamma;
    evidence(k) = nanOf(e.regularization.logEvidence);
  }
  octave_scalar_map m;
  m.assign("stop", train::stopWord(r.stop));
  m.assign("stopText", train::stopSentence(r.stop, s));
  m.assign("epochs", static_cast<double>(r.epochs));
  m.assign("bestEpoch", static_cast<double>(r.bestEpoch));
  m.assign("startKept", r.startKept);
  m.assign("weightsPruned", r.weightsPruned);
  m.assign("trained", r.trained);
  m.assign("regularization", train::regularizationWord(r.regularization));
  m.assign("epoch", epoch);
  m.assign("trainMse", sets[0]);
  m.assign("validationMse", sets[1]);
  m.assign("testMse", sets[2]);
  m.assign("mu", mu);
  m.assign("gradient", gradient);
  // These four fields exist only for Bayesian regularisation, so code that reads a record must
  // test for them. They also make the set of fields depend on the training, which matters where
  // the members' records are joined into one structure array.
  if (r.regularization == train::Regularization::Bayes) {
    m.assign("alpha", alpha);
    m.assign("beta", beta);
    m.assign("gamma", gamma);
    m.assign("logEvidence", evidence);
  }
  return m;
}

// The MSE of each set from sums and counts (NaN for an empty set).
RowVector mseOf(const train::Evaluation& e) {
  RowVector mse(3);
  for (int g = 0; g < 3; ++g) mse(g) = nanOf(e.mse(g));
  return mse;
}

// The record of an ensemble: member 0's, with every member's own in `members` (1 x K) and
// the MSE of the members' mean output per set in `ensembleMse`.
octave_scalar_map recordOf(const train::TrainOutcome& t, const train::Settings& s) {
  octave_scalar_map m = recordOf(t.result, s);
  // A single training gets neither `members` nor `ensembleMse`; their presence is what marks an
  // ensemble's record.
  if (t.members.size() <= 1) return m;
  // Created with its size but no fields: the first assignment in the loop brings them. A structure
  // array has one set of fields, so the records of all members must have the same ones, and a
  // field added for some members alone would make the assignment fail.
  octave_map each(dim_vector(1, static_cast<octave_idx_type>(t.members.size())));
  for (size_t k = 0; k < t.members.size(); ++k)
    each.assign(idx_vector(static_cast<octave_idx_type>(k)), recordOf(t.members[k], s));
  m.assign("members", each);
  m.assign("ensembleMse", mseOf(t.ensemble));
  return m;
}

// A real double matrix input of __netjac_members__, refused by name otherwise.
Matrix matrixInput(const octave_value& v, const char* what) {
  // Single, integer and logical arrays are refused too, not converted. error_with_id leaves by an
  // exception, so the return is reached only by a real double array.
  if (!v.is_double_type() || v.iscomplex())
    error_with_id("netjac:argumentClass", "netjac_simulate: %s must be a real double array", what);
  return v.matrix_value();
}

}  // namespace

DEFUN_DLD(__netjac_train__,
          args,
          ,
          "-*- texinfo -*-\n"
          "@deftypefn {} {[@var{definition}, @var{params}, @var{record}] =} __netjac_train__ "
          "(@var{json}, @var{start}, @var{inputData}, @var{targets}, @var{options})\n"
          "The compiled part of @code{netjac_train}.\n"
          "@end deftypefn") {
  // The count comes first because everything below indexes args(0) to args(4) directly.
  if (args.length() != 5)
    error_with_id("netjac:argumentCount", "%s: __netjac_train__ takes 5 inputs", kName);
  train::TrainRequest request;
  const std::string definition = args(0).string_value();
  // A network from netjac_network is complete as it is: trained on, it keeps its steps and
  // continues from its parameters, as a trained network file does.
  request.start = valuesOf(args(1));
  // The definition is pasted in unquoted, so it becomes a nested object and not a string: {"a": 1}
  // gives "definition": {"a": 1}. "params" stays an empty list because the values travel in
  // request.start as doubles, without a detour through decimal text.
  request.definition = request.start.empty()
                           ? definition
                           : std::string("{\"format\": \"") + train::kTrainedFormat +
                                 "\", \"definition\": " + definition + ", \"params\": []}";
  // Fills request.settings by reference, so it must come before the epoch limit is read for the
  // progress lines.
  const HostOptions host = readOptions(args(4), request.settings);
  // The index from 0 here equals the number the message prints: args(2) is called input 2 and
  // args(3) input 3, just as args(4), the options, is called input 4. The starting parameters at
  // args(1) are not counted as an input of the user's.
  for (int i : {2, 3})
    if (!args(i).is_double_type() || args(i).iscomplex() || args(i).ndims() != 2)
      error_with_id("netjac:argumentClass",
                    "%s: input %d (%s) must be a real double matrix",
                    kName,
                    i,
                    i == 2 ? "inputData" : "targets");
  const Matrix x = args(2).matrix_value();
  const Matrix t = args(3).matrix_value();
  // Static data: one column per sample; a series (a network with delays): numSamples
  // sequences (default 1), time slot by time slot, the history slots first.
  netjac::builder::Shape shape;
  // Reads the plain definition, not the wrapped text in request.definition. The shape found here
  // serves the checks of the data below, so bad dimensions are reported in terms of the user's
  // matrices before training starts.
  try {
    shape = netjac::builder::readShape(definition);
  } catch (const std::exception& e) {
    error_with_id("netjac:definition", "%s: %s", kName, e.what());
  }
  // A given numSamples wins; otherwise a network with delays has one sequence and a static one has
  // a sample per column. With 100 target columns, a static network gets q = 100 and 1 time step, a
  // network with delays q = 1 and 100 steps.
  const int64_t q = host.numSamples > 0 ? host.numSamples : shape.delayStates > 0 ? 1 : t.columns();
  // A static network given numSamples reads its columns as sequences, and a series is split in
  // time order: said, not done silently.
  if (shape.delayStates == 0 && host.numSamples > 0 && host.numSamples != t.columns() &&
      t.columns() % host.numSamples == 0)
    warning_with_id("netjac:numSamples",
                    "%s: options.numSamples (%lld) is given for a network without delays: its "
                    "%s are read as %s of %s, split in time order; leave numSamples out for "
                    "one column per sample",
                    kName,
                    static_cast<long long>(host.numSamples),
                    netjac::counted(t.columns(), "column").c_str(),
                    netjac::counted(host.numSamples, "sequence").c_str(),
                    netjac::counted(t.columns() / host.numSamples, "time step").c_str());
  // The order matters: static targets without columns give q = 0, and q < 1 must stop the test
  // before the remainder divides by it. The last condition is needed when numSamples is given,
  // since 0 columns are a multiple of any q.
  if (t.rows() != shape.outputRows || q < 1 || t.columns() % q != 0 || t.columns() == 0)
    error_with_id("netjac:data",
                  "%s: input 3 (targets) is %lld x %lld; the network needs %s and "
                  "numTimeSteps * numSamples columns (numSamples %lld)%s",
                  kName,
                  static_cast<long long>(t.rows()),
                  static_cast<long long>(t.columns()),
                  netjac::counted(shape.outputRows, "row").c_str(),
                  static_cast<long long>(q),
                  transposedHint(t, shape.outputRows));
  const int64_t steps = t.columns() / q;
  // Each sequence brings its own history slots, so they are multiplied by q as well. With 2 delay
  // states, 100 target columns and numSamples 4, steps is 25 and inputData needs (2 + 25) * 4 =
  // 108 columns.
  if (x.rows() != shape.inputRows || x.columns() != (shape.delayStates + steps) * q)
    error_with_id("netjac:data",
                  "%s: input 2 (inputData) is %lld x %lld; the network needs %lld x %lld "
                  "(inputRows x (delayStates + numTimeSteps) * numSamples)%s",
                  kName,
                  static_cast<long long>(x.rows()),
                  static_cast<long long>(x.columns()),
                  static_cast<long long>(shape.inputRows),
                  static_cast<long long>((shape.delayStates + steps) * q),
                  transposedHint(x, shape.inputRows));
  request.data.numSamples = q;
  request.data.numTimeSteps = steps;
  // The request gets its own copies, in Octave's column-major order: one column after the other,
  // with the rows of a column side by side.
  request.data.inputData.assign(x.data(), x.data() + x.numel());
  request.data.targets.assign(t.data(), t.data() + t.numel());

  // Ctrl-C stops the evaluation in flight and the training after it, keeping the best
  // parameters; the interrupt is then taken back, so that they are returned.
  static_assert(sizeof(octave_interrupt_state) == sizeof(int32_t));
  // The address is handed over and not the value, because the signal handler changes the variable
  // while trainNetwork runs. The cast relies on the size check above.
  request.interrupt = reinterpret_cast<const volatile int32_t*>(&octave_interrupt_state);
  const int64_t limit = request.settings.epochs;
  // Captures by reference, so `host` and `limit` must live until trainNetwork has returned, as
  // they do here.
  request.onEpoch = [&](const train::EpochRecord& e) {
    if (host.verbose) {
      octave_stdout << "epoch " << e.epoch << "/" << limit << "  mu " << e.mu << "  train "
                    << e.mse[0] << "  validation " << e.mse[1] << "  test " << e.mse[2]
                    << "  gradient " << e.gradient;
      if (e.bayes)
        octave_stdout << "  alpha " << e.regularization.alpha << "  beta " << e.regularization.beta
                      << "  gamma " << e.regularization.gamma << "  log evidence "
                      << e.regularization.logEvidence;
      // endl flushes, so that each epoch shows while the training is still running.
      octave_stdout << std::endl;
    }
    // The same answer for every epoch, printed or not: `verbose` changes the output and has no
    // bearing on the training.
    return false;
  };
  train::TrainOutcome outcome = train::trainNetwork(request);
  // Any member's stop: in an ensemble member 0 may have ended before the interrupt.
  bool interrupted = false;
  for (const train::LmResult& m : outcome.members)
    interrupted = interrupted || m.stop == train::StopReason::Interrupted;
  // The second condition catches a Ctrl-C that came too late to stop any member. Left pending, it
  // would be raised at Octave's next interrupt check and the finished results would be lost.
  if (interrupted || octave_interrupt_state > 0) {
    // Both variables are reset: the caught flag makes Octave look for a pending signal, and the
    // state tells it that the signal was an interrupt. This comes before the failure test, so a
    // failed training is reported as itself.
    octave_interrupt_state = 0;
    octave_signal_caught = 0;
  }
  if (!outcome.ok()) {
    const train::TrainFailure& f = outcome.failure;
    // A failure that names a setting is worded again from its parts, so that it says
    // options.<name> as the faults found by readOptions do. Other failures bring their finished
    // message.
    if (!f.setting.empty()) {
      const train::SettingFault fault{f.setting, f.problem, f.other};
      error_with_id(
          f.id.c_str(),
          "%s: %s",
          kName,
          fault.message([](std::string_view n) { return "options." + std::string(n); }).c_str());
    }
    error_with_id(f.id.c_str(), "%s: %s", kName, f.message.c_str());
  }
  // Depends on a member having stopped for the interrupt. One that arrived after the last member
  // was done is cleared above without a word, since it cut nothing short.
  if (interrupted && outcome.members.size() <= 1)
    octave_stdout << kName << ": interrupted; the parameters of epoch " << outcome.result.bestEpoch
                  << " are returned" << std::endl;
  if (interrupted && outcome.members.size() > 1) {
    // As the command says it, member by member.
    octave_stdout << kName << ": interrupted; every member keeps its best parameters:\n";
    for (const train::LmResult& m : outcome.members) {
      if (m.trained)
        octave_stdout << "member " << m.member << ": " << netjac::counted(m.epochs, "epoch")
                      << ", stop " << train::stopWord(m.stop) << ", kept epoch " << m.bestEpoch
                      << "\n";
      else
        octave_stdout << "member " << m.member << ": not trained (stopped before it started)\n";
    }
    octave_stdout.flush();
  }
  const std::string fewTargets =
      train::fewTargetsWarning(outcome, static_cast<int64_t>(outcome.result.params.size()));
  if (!fewTargets.empty())
    warning_with_id("netjac:fewTargets", "%s: %s", kName, fewTargets.c_str());
  // Members that never started still have a column in the returned parameters, so their number is
  // reported.
  size_t untrained = 0;
  for (const train::LmResult& m : outcome.members) untrained += m.trained ? 0 : 1;
  if (untrained > 0)
    warning_with_id("netjac:membersUntrained",
                    "%s: %zu of %zu members %s stopped before they started: they keep their "
                    "initial parameters, and the ensemble's mean includes them",
                    kName,
                    untrained,
                    outcome.members.size(),
                    untrained == 1 ? "was" : "were");
  // Who a warning names: "2 of 5 members <verb>" of an ensemble, else `single`.
  auto who = [&](size_t count, const char* verb, const char* single) {
    // The count is used only for an ensemble. With 2 of 5 members the start warning begins "2 of 5
    // members kept the starting parameters"; a single training gives "kept the starting
    // parameters".
    return outcome.members.size() > 1
               ? std::to_string(count) + " of " + std::to_string(outcome.members.size()) +
                     " members " + verb
               : std::string(single);
  };
  size_t startKept = 0;
  for (const train::LmResult& m : outcome.members) startKept += m.startKept ? 1 : 0;
  // A warning and not an error, like the pruning below: the parameters are still returned, and the
  // record says the same in startKept and weightsPruned.
  if (startKept > 0)
    warning_with_id("netjac:startKept",
                    "%s: %s the starting parameters (epoch 0): no epoch lowered the validation "
                    "MSE, so the network is untrained; a larger validation set or "
                    "regularization \"bayes\" trains it",
                    kName,
                    who(startKept, "kept", "kept").c_str());
  size_t pruned = 0;
  for (const train::LmResult& m : outcome.members) pruned += m.weightsPruned ? 1 : 0;
  if (pruned > 0)
    warning_with_id("netjac:weightsPruned",
                    "%s: %s every weight, also when trained again with the first steps "
                    "unregularised: the network is untrained, the fit that of its biases alone; "
                    "regularizeBiases true or another initSeed may train it, unless the data "
                    "hold nothing to learn",
                    kName,
                    who(pruned, "pruned", "the training pruned").c_str());
  // One column per member.
  const std::vector<std::vector<double>> members = train::memberParams(outcome);
  // The rows come from outcome.result and the loop below runs over each member's own length, so
  // every member must have as many parameters as outcome.result.
  Matrix params(static_cast<octave_idx_type>(outcome.result.params.size()),
                static_cast<octave_idx_type>(members.size()));
  for (size_t k = 0; k < members.size(); ++k)
    for (size_t i = 0; i < members[k].size(); ++i)
      params(static_cast<octave_idx_type>(i), static_cast<octave_idx_type>(k)) = members[k][i];
  // The definition returned is the trainer's and not the text passed in. The record is the
  // ensemble form of recordOf, chosen by the type of `outcome`.
  return ovl(outcome.definition, params, recordOf(outcome, request.settings));
}

DEFUN_DLD(__netjac_members__,
          args,
          ,
          "-*- texinfo -*-\n"
          "@deftypefn {} {[@var{mean}, @var{spread}, @var{perfs}, @var{counts}] =} "
          "__netjac_members__ (@var{outputs}, @var{targets}, @var{masks}, @var{numMasks})\n"
          "The mean and spread of an ensemble's outputs (a cell of the members' outputs) and "
          "the masked sums of the mean against the targets, for @code{netjac_simulate}.\n"
          "@end deftypefn") {
  // With 1 input only the mean and spread are computed; the other three are needed together for
  // the sums.
  if (args.length() != 1 && args.length() != 4)
    error_with_id("netjac:argumentCount",
                  "netjac_simulate: __netjac_members__ takes 1 or 4 inputs");
  // An empty cell is refused because the shape of the results is taken from the first member.
  if (!args(0).iscell() || args(0).isempty())
    error_with_id("netjac:argumentClass",
                  "netjac_simulate: __netjac_members__ takes a cell of the members' outputs");
  const Cell given = args(0).cell_value();
  std::vector<std::vector<double>> outputs;
  dim_vector shape;
  for (octave_idx_type k = 0; k < given.numel(); ++k) {
    const Matrix y = matrixInput(given(k), "a member's outputs");
    if (k == 0) shape = y.dims();
    // The dimensions are compared and not the number of elements: 2 x 30 and 3 x 20 both hold 60
    // values, but averaging them would mix unrelated outputs.
    if (y.dims() != shape)
      error_with_id("netjac:shape", "netjac_simulate: the members' outputs differ in shape");
    outputs.emplace_back(y.data(), y.data() + y.numel());
  }
  const std::vector<double> mean = train::memberMean(outputs);
  // Gives a flat vector the members' shape again. It must hold exactly as many values as that
  // shape, which the mean and spread of equally shaped outputs do.
  auto matrixOf = [&](const std::vector<double>& v) {
    Matrix m(shape);
    std::copy(v.begin(), v.end(), m.fortran_vec());
    return m;
  };
  octave_value_list out(4);
  out(0) = matrixOf(mean);
  out(1) = matrixOf(train::memberSpread(outputs, mean));
  // The third and fourth results stay undefined here, so a caller with 1 input can ask for two
  // results only.
  if (args.length() == 1) return out;
  // The sums of the mean per mask, one mask at a time (outputSums takes up to three).
  train::Dataset data;
  const Matrix targets = matrixInput(args(1), "input 7 (targets)");
  data.targets.assign(targets.data(), targets.data() + targets.numel());
  const Matrix masks = matrixInput(args(2), "input 9 (masks)");
  // An empty numMasks counts as 0. The masks must then be empty too, and perfs and counts come
  // back without elements.
  const double numMasks = args(3).isempty() ? 0.0 : args(3).double_value();
  const auto n = static_cast<int64_t>(mean.size());
  // The negated comparison refuses NaN along with negative numbers. Only element counts are
  // compared: for outputs of 2 x 30, n is 60, and 3 masks need 180 elements.
  if (static_cast<int64_t>(data.targets.size()) != n || !(numMasks >= 0) ||
      static_cast<double>(masks.numel()) != numMasks * static_cast<double>(n))
    error_with_id("netjac:shape",
                  "netjac_simulate: the targets and masks must be of the outputs' shape");
  const auto k = static_cast<octave_idx_type>(numMasks);
  RowVector perfs(k), counts(k);
  for (octave_idx_type g = 0; g < k; ++g) {
    // The masks lie one after the other, n values each: with n = 60, mask 1 is elements 60 to 119.
    const std::vector<double> mask(masks.data() + g * n, masks.data() + (g + 1) * n);
    // One mask is passed per call, so its sums are at index 0 whatever g is. That is what lets
    // numMasks exceed the three that one call can take.
    const train::Evaluation e = train::outputSums(mean, data, mask, 1);
    perfs(g) = e.perfs[0];
    counts(g) = e.counts[0];
  }
  out(2) = perfs;
  out(3) = counts;
  return out;
}

DEFUN_DLD(__netjac_trained__,
          args,
          ,
          "-*- texinfo -*-\n"
          "@deftypefn {} {[@var{definition}, @var{params}, @var{feedback}, @var{difference}] =} "
          "__netjac_trained__ (@var{json})\n"
          "The definition text, the parameters (numParams x K), the input fed by past "
          "targets (\"\" for none) and the lag of differenced targets (0 for none) of a "
          "trained network file, for @code{netjac_network}; the text as it is, @code{[]}, \"\" "
          "and 0 for a definition.\n"
          "@end deftypefn") {
  if (args.length() != 1 || !args(0).is_string())
    error_with_id("netjac:argumentCount", "netjac_network: __netjac_trained__ takes the JSON text");
  const std::string text = args(0).string_value();
  // Memory is tested apart from the syntax, because text that cannot be parsed is not an error in
  // this function, while a lack of memory must not pass for that.
  if (netjac::builder::checkJsonText(text).outOfMemory)
    error_with_id("netjac:outOfMemory", "netjac_network: not enough memory to read the network");
  // With exceptions switched off, malformed text gives a discarded value instead of a parse error.
  // That value is not an object, so the text goes back unchanged, as a definition does.
  const nlohmann::json given = nlohmann::json::parse(text, nullptr, false);
  // The tests depend on their order: a key may be looked up only in an object, and reading a
  // missing key of a constant json value is undefined.
  const bool trained =
      given.is_object() && given.contains("format") && given["format"] == train::kTrainedFormat;
  if (!trained) return ovl(text, Matrix(), std::string(), 0.0);
  std::string error;
  Matrix params;
  try {
    if (!given.contains("definition") || !given.contains("params"))
      throw train::Failure(train::kDefinitionFailure,
                           "a trained network needs \"definition\" and \"params\"");
    // Written out anew from the parsed value, so the content is the file's but the spacing need
    // not be.
    const std::string definition = given["definition"].dump();
    // The network is built to learn how many parameters it has, which paramsOfJson needs to read
    // the list. A definition that cannot be built is refused on the way.
    const netjac::builder::BuildResult built = netjac::builder::tryBuild(definition);
    if (!built.ok) throw train::Failure(train::kDefinitionFailure, "definition: " + built.error);
    const std::vector<std::vector<double>> members =
        train::paramsOfJson(given["params"], built.network.numParams);
    params = Matrix(static_cast<octave_idx_type>(built.network.numParams),
                    static_cast<octave_idx_type>(members.size()));
    // Octave stores columns one after the other, so member k starts at k * rows: with 41
    // parameters, member 2 starts at element 82.
    for (size_t k = 0; k < members.size(); ++k)
      std::copy(members[k].begin(),
                members[k].end(),
                params.fortran_vec() + static_cast<octave_idx_type>(k) * params.rows());
    std::string feedback;
    // A feedback entry that is absent or not text counts as none and is not an error.
    if (given.contains("data") && given["data"].is_object() && given["data"].contains("feedback") &&
        given["data"]["feedback"].is_string())
      feedback = given["data"]["feedback"].get<std::string>();
    double difference = 0.0;
    // Only a JSON integer counts: 12 is taken, while 12.0 is a floating-point number to the parser
    // and leaves 0. Negative values are raised to 0, which means no differencing.
    if (given.contains("data") && given["data"].is_object() &&
        given["data"].contains("difference") && given["data"]["difference"].is_number_integer())
      difference = std::max(0.0, given["data"]["difference"].get<double>());
    return ovl(definition, params, feedback, difference);
  } catch (const std::bad_alloc&) {
    // Must stand before the std::exception handler, which would otherwise catch bad_alloc as its
    // base class and report a lack of memory as a bad definition.
    error_with_id("netjac:outOfMemory", "netjac_network: not enough memory to read the network");
  } catch (const std::exception& e) {
    error = e.what();
  }
  // Raised after the try block from the copied message, because the exception that held the text
  // is gone by then. Every successful path has already returned.
  error_with_id("netjac:definition", "netjac_network: %s", error.c_str());
}

DEFUN_DLD(__netjac_saved__,
          args,
          ,
          "-*- texinfo -*-\n"
          "@deftypefn {} {} __netjac_saved__ (@var{definition}, @var{params}, @var{feedback}, "
          "@var{file}, @var{difference})\n"
          "Writes the trained network file of a definition and its parameters (numParams x K) "
          "by the command's rules for the files it writes, for @code{netjac_save}.\n"
          "@end deftypefn") {
  if (args.length() != 5 || !args(0).is_string() || !args(3).is_string())
    error_with_id("netjac:argumentCount", "netjac_save: __netjac_saved__ takes 5 inputs");
  // An empty matrix is refused as well: a trained network file needs at least one member with
  // parameters.
  if (!args(1).is_double_type() || args(1).iscomplex() || args(1).ndims() != 2 || args(1).isempty())
    error_with_id("netjac:argumentClass",
                  "netjac_save: net.params must be a real double matrix, numParams x K");
  // Anything but text, such as [], means that no input is fed by past targets.
  const std::string feedback = args(2).is_string() ? args(2).string_value() : std::string();
  // Carry a failure out of the handlers; an empty id after the try block means that the file was
  // written.
  std::string id, message;
  try {
    // The JSON text is complete before writeFileAtomically is entered, so a failure while building
    // it leaves an existing file untouched.
    netjac::train::writeFileAtomically(
        args(3).string_value(),
        netjac::train::savedNetworkJson(args(0).string_value(),
                                        membersOf(args(1).matrix_value()),
                                        feedback,
                                        static_cast<int64_t>(args(4).double_value())));
  } catch (const netjac::train::Failure& f) {
    id = f.id;
    message = f.message;
  } catch (const std::bad_alloc&) {
    id = "netjac:outOfMemory";
    message = "not enough memory to write the network";
  }
  // The id decides, not the message, so each handler above must set it or its failure would pass
  // as success.
  if (!id.empty()) error_with_id(id.c_str(), "netjac_save: %s", message.c_str());
  return octave_value_list();
}
