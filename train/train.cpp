// One training from a definition, data and settings, as every host runs it.
#include "train.h"

#include <cmath>
#include <exception>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "failure.h"
#include "module_call.h"
#include "network_setup.h"
#include "numeric/checked.h"
#include "numeric/counted.h"

namespace netjac::train {

namespace {

using json = nlohmann::json;

// A failure of a setting, carried out of the training as a value.
struct SettingRefused {
  // A type apart from Failure, so that trainNetwork can hand on the setting, the problem and the
  // other setting as separate fields, and a host can put its own spelling of the names into the
  // message.
  SettingFault fault;
};

void checkCount(const char* what, size_t got, int64_t rows, Checked columns) {
  // Checked carries an overflow along, so it is tested before the value is compared or printed.
  // With 4 rows and 36 columns the vector must hold 144 values.
  const Checked values = columns * rows;
  if (!values.ok())
    throw Failure(kDataFailure,
                  std::string(what) + ": " + std::to_string(rows) +
                      " rows of that many samples and time steps are more values than can be "
                      "counted");
  if (static_cast<int64_t>(got) != values.value)
    throw Failure(kDataFailure,
                  std::string(what) + ": expected " + std::to_string(rows) + " x " +
                      std::to_string(columns.value) + " values, got " + std::to_string(got));
}

// The request's data as a Dataset of the definition's row counts.
Dataset datasetOf(const TrainData& d, const builder::Shape& shape) {
  if (d.numSamples < 1 || d.numTimeSteps < 1)
    throw Failure(kDataFailure, "the data need at least one sample and one time step");
  Dataset data;
  data.inputRows = shape.inputRows;
  data.outputRows = shape.outputRows;
  data.delayStates = shape.delayStates;
  data.numSamples = d.numSamples;
  data.numTimeSteps = d.numTimeSteps;
  // The inputs carry the history steps ahead of the time steps, the targets do not. With 2 delay
  // states, 10 time steps and 3 samples the inputs need (2 + 10) x 3 = 36 columns and the targets
  // 30.
  checkCount("inputData",
             d.inputData.size(),
             shape.inputRows,
             (Checked(shape.delayStates) + d.numTimeSteps) * d.numSamples);
  checkCount("targets", d.targets.size(), shape.outputRows, Checked(d.numTimeSteps) * d.numSamples);
  if (!d.sequenceLengths.empty()) {
    if (static_cast<int64_t>(d.sequenceLengths.size()) != d.numSamples)
      throw Failure(kDataFailure, "sequenceLengths: expected one length per sample");
    // A length counts the history steps too: with 2 delay states and 10 time steps, 3 to 12 are
    // accepted, so that each sequence has at least one step to train on.
    for (int64_t n : d.sequenceLengths)
      if (n < shape.delayStates + 1 || n > shape.delayStates + d.numTimeSteps)
        throw Failure(kDataFailure,
                      "sequenceLengths: a sequence holds " +
                          counted(shape.delayStates, "history step") + " and 1 to " +
                          counted(d.numTimeSteps, "time step"));
  }
  checkDataValues("inputData", d.inputData, shape.inputRows, false);
  checkDataValues("targets", d.targets, shape.outputRows, true);
  data.inputData = d.inputData;
  data.targets = d.targets;
  data.errorWeights = d.errorWeights;
  data.sequenceLengths = d.sequenceLengths;
  return data;
}

// The interrupt flag as the module reads it (members on other threads read it too).
bool interruptSet(const volatile int32_t* flag) {
  // The flag is a lone yes or no that publishes no other data, so a relaxed load is enough. A null
  // pointer means that no flag was given.
  return flag != nullptr && __atomic_load_n(flag, __ATOMIC_RELAXED) != 0;
}

// Every refusal leaves as an exception, which trainNetwork turns into a value. The settings are
// copied because the ensemble size may be replaced below, while the request stays as the host gave
// it.
TrainOutcome run(const TrainRequest& request) {
  TrainOutcome outcome;
  Settings s = request.settings;
  if (const std::optional<SettingFault> bad = s.check()) throw SettingRefused{*bad};

  // Parsed only when it fits: a parse that runs out of memory half-way may abort.
  if (builder::checkJsonText(request.definition).outOfMemory) throw std::bad_alloc();
  // With exceptions off, malformed text gives a discarded value, which the next test refuses
  // together with arrays and plain values.
  const json given = json::parse(request.definition, nullptr, false);
  if (given.is_discarded() || !given.is_object())
    throw Failure(kDefinitionFailure, "the definition is not a JSON object");
  // A trained file wraps its definition beside the parameters; any other object is taken as the
  // definition itself. contains has to come first, since operator[] on a const json is undefined
  // for a missing key.
  const bool trained = given.contains("format") && given["format"] == kTrainedFormat;
  if (trained && (!given.contains("definition") || !given.contains("params")))
    throw Failure(kDefinitionFailure, "a trained network needs \"definition\" and \"params\"");
  const json& def = trained ? given["definition"] : given;
  builder::Shape shape;
  // Caught here so that it is reported under the definition's failure id and not as a general
  // training failure.
  try {
    shape = builder::readShape(def.dump());
  } catch (const builder::DefinitionError& e) {
    throw Failure(kDefinitionFailure, e.what());
  }
  Dataset data = datasetOf(request.data, shape);
  NetworkOnData built = buildOnData(def, data, trained);
  outcome.net = std::move(built.net);
  outcome.scaledOutputs = std::move(built.scaledOutputs);
  // Bound to the network in outcome, not to the one in built, which has been moved from.
  const builder::Network& net = outcome.net;

  // The members and where each starts.
  std::vector<std::vector<double>> starts;
  // Starts come from the first source that applies: the request's own, then the parameters of a
  // trained file, then the seeds. Starts in the request win even over a trained file.
  if (trained && request.start.empty()) {
    starts = paramsOfJson(given["params"], net.numParams);
    const auto held = static_cast<int64_t>(starts.size());
    if (!continuesMembers(held, s.ensemble))
      throw SettingRefused{{"ensemble",
                            " is " + std::to_string(s.ensemble) +
                                ", but the trained network holds " + std::to_string(held) +
                                (held == 1 ? " member" : " members"),
                            ""}};
    // From here on the file's member count is in force, so one start exists for each member.
    s.ensemble = held;
  }
  const int64_t numMembers = s.ensemble;
  if (!request.start.empty()) {
    if (static_cast<int64_t>(request.start.size()) != net.numParams * numMembers)
      throw Failure(kDataFailure,
                    "expected " + counted(net.numParams, "starting parameter") +
                        (numMembers > 1 ? " per member (" + std::to_string(numMembers) + ")" : "") +
                        ", got " + std::to_string(request.start.size()));
    // The request lists the members one after the other: with 4 parameters, member 1 takes the
    // values 4 to 7.
    for (int64_t k = 0; k < numMembers; ++k)
      starts.emplace_back(request.start.begin() + k * net.numParams,
                          request.start.begin() + (k + 1) * net.numParams);
  }
  // Each member's seed comes from initSeed and its index alone, not from the ensemble size, so a
  // larger ensemble keeps the seeds of the earlier members.
  if (starts.empty())
    for (int64_t k = 0; k < numMembers; ++k)
      starts.push_back(net.initialParams(memberSeed(s.initSeed, k)));
  if (request.masks.empty()) {
    // The mode is resolved before the masks are cut and kept in the outcome, because
    // trainedNetworkJson writes the mode that was used and not ByLayout.
    outcome.splitMode = splitModeFor(s.splitMode, isSeries(data));
    outcome.masks = splitMasks(data, Split{splitInForce(s), s.splitSeed, outcome.splitMode});
  } else {
    // Masks hold one value per target for each of the three sets: 2 outputs, 10 time steps and 3
    // samples make 6 x 30 = 180 values.
    checkCount(
        "masks", request.masks.size(), 3 * data.outputRows, data.numTimeSteps * data.numSamples);
    outcome.masks = request.masks;
  }
  TrainingHooks hooks;
  hooks.onEpoch = request.onEpoch;
  hooks.stopRequested = [&request] { return interruptSet(request.interrupt); };
  hooks.interrupt = request.interrupt;
  // Assigns only the TrainedMembers part of the outcome, so the network, masks and split mode set
  // above stay in place.
  static_cast<TrainedMembers&>(outcome) = trainOnData(net, data, outcome.masks, starts, s, hooks);
  outcome.definition = net.explicitDefinition();
  return outcome;
}

// JSON has no NaN or infinity, so the MSE of an empty set is written as null.
json numberOrNull(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

}  // namespace

std::array<double, 3> splitInForce(const Settings& s) {
  // Bayes trains on all known targets unless the user gave a split. Only the setting asked for
  // counts: a training that falls back to Bayes for a small validation set keeps its 0.7, 0.15 and
  // 0.15.
  if (!s.splitGiven && s.regularization == Regularization::Bayes) return {1.0, 0.0, 0.0};
  return s.split;
}

TrainOutcome trainNetwork(const TrainRequest& request) {
  TrainOutcome failed;
  // The order of the handlers matters: std::bad_alloc is a std::exception and would lose its own
  // id if it came later. Each handler fills a fresh outcome, so nothing half trained is returned.
  try {
    return run(request);
  } catch (const SettingRefused& r) {
    failed.failure = {
        kSettingFailure, r.fault.message(), r.fault.setting, r.fault.problem, r.fault.other};
  } catch (const Failure& f) {
    failed.failure = {f.id, f.message, {}, {}, {}};
  } catch (const std::bad_alloc&) {
    failed.failure = {"netjac:outOfMemory", "not enough memory for the training", {}, {}, {}};
  } catch (const std::exception& e) {
    failed.failure = {kTrainingFailure, e.what(), {}, {}, {}};
  } catch (...) {
    failed.failure = {kTrainingFailure, "an unknown failure", {}, {}, {}};
  }
  return failed;
}

namespace {

json sumsJson(const Evaluation& e) {
  return {{"mse",
           {{"train", numberOrNull(e.mse(0))},
            {"validation", numberOrNull(e.mse(1))},
            {"test", numberOrNull(e.mse(2))}}},
          {"perfs", {e.perfs[0], e.perfs[1], e.perfs[2]}},
          {"counts", {e.counts[0], e.counts[1], e.counts[2]}}};
}

// One training's own figures: epochs, stop, its MSE per set and the Bayes state.
json memberJson(const LmResult& r, const Settings& s, int64_t numParams) {
  json t = {{"epochs", r.epochs}, {"bestEpoch", r.bestEpoch}, {"stop", stopWord(r.stop)}};
  // These flags are written only when true, so a reader must take a missing key as false.
  if (r.startKept) t["startKept"] = true;
  if (r.weightsPruned) t["weightsPruned"] = true;
  if (r.restarted) t["restarted"] = true;
  t.update(sumsJson(r.final));
  // Asks the result and not the settings, so a fallback to Bayes is recorded too. The figures are
  // those of the last epoch in the history; without one there is no state to write.
  if (r.regularization == Regularization::Bayes && !r.history.empty()) {
    const BayesState& b = r.history.back().regularization;
    t["bayes"] = {{"alpha", b.alpha},
                  {"beta", b.beta},
                  {"gamma", b.gamma},
                  {"numParams", numParams},
                  {"ED", b.ed},
                  {"EW", b.ew},
                  {"logEvidence", numberOrNull(b.logEvidence)},
                  {"biasesRegularized", s.regularizeBiases}};
    if (!b.alphas.empty()) t["bayes"]["alphas"] = b.alphas;
  }
  return t;
}

}  // namespace

// Meant for a successful outcome, together with the request that produced it: the split and seed
// are taken from the request again, and parsing the definition throws if it is not valid JSON.
std::string trainedNetworkJson(const TrainRequest& request, const TrainOutcome& outcome) {
  const Settings& s = request.settings;
  json t;
  t["format"] = kTrainedFormat;
  t["definition"] = json::parse(outcome.definition);
  t["params"] = paramsJson(memberParams(outcome));
  // Stays null when the host gave its own masks, since no fractions describe them.
  json split = nullptr;
  if (request.masks.empty()) {
    const std::array<double, 3> f = splitInForce(s);
    split = {f[0], f[1], f[2]};
  }
  t["data"] = {{"split", split}, {"seed", s.splitSeed}};
  if (request.masks.empty()) t["data"]["splitMode"] = splitModeWord(outcome.splitMode);
  const int64_t numParams = outcome.net.numParams;
  // For an ensemble the figures at the top are those of the averaged outputs, with each member's
  // own in a list. A single network has its figures directly under "training", without that list.
  if (outcome.members.size() > 1) {
    t["training"] = sumsJson(outcome.ensemble);
    t["training"]["members"] = json::array();
    for (const LmResult& m : outcome.members)
      t["training"]["members"].push_back(memberJson(m, s, numParams));
  } else {
    t["training"] = memberJson(outcome.result, s, numParams);
  }
  // The regularisation in force: Bayes also where a too small validation set fell back to it.
  t["training"]["regularization"] = regularizationWord(outcome.result.regularization);
  return t.dump(2) + "\n";
}

}  // namespace netjac::train
