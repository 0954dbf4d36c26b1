// The trainer every host shares, in one call: a network from its JSON definition, data in the
// module's layouts, the settings, and back the trained parameters, the history of every epoch
// and why the training stopped. The command, the Python package, the Octave host and the C API
// of include/netjac/train.h all train through trainOnData (assembly.h), which this forms its
// network, data, masks and starts for.
//
// For a host (Octave's netjac_train, a C program):
//
//   netjac::train::TrainRequest r;
//   r.definition = jsonText;                  // a definition, or a trained network file
//   r.data.numSamples = Q;                    // static: features x samples, outputs x samples
//   r.data.inputData = ...;                   //   (numTimeSteps 1); series: see TrainData
//   r.data.targets = ...;                     // NaN where a target is unknown
//   if (auto bad = netjac::train::setSetting(r.settings, "muMax", 1e8)) ...  // by name
//   r.onEpoch = [](const EpochRecord& e) { ...; return false; };             // true stops
//   r.interrupt = &flag;                      // nonzero (set from a signal handler) stops
//   const netjac::train::TrainOutcome t = netjac::train::trainNetwork(r);     // never throws
//   if (!t.ok()) report(t.failure.id, t.failure.message);  // "netjac:...", t.failure.setting
//   use(t.result.params, t.result.history, stopWord(t.result.stop), t.definition);
//
// - Settings: settings.h, the one home of every default; setSetting takes the table's names
//   (lower camel case, Octave's field names) and refuses unknown names; a host names a refused
//   setting its own way through SettingFault::message(nameOf) (snakeName for Python,
//   "--" + kebabName for the command).
// - The definition is completed from the data as the command does it (network_setup.h): input
//   ranges from the data, a min-max output scaling fitted to the targets for outputs that give
//   no steps; a trained network file is complete as saved and starts from its parameters.
// - The sets: the masks given, or the split of settings.split (all training under Bayes unless
//   a split was given) shuffled by settings.splitSeed, as the command splits.
// - Start: `start`, else the trained file's parameters, else the definition's initial
//   parameters for settings.initSeed.
// - With the same settings and seeds the result is the command's, bit for bit per thread count.
//
// Ensembles (settings.ensemble = K, by name "ensemble"): K members of the network, member k
// from the initial parameters of memberSeed(initSeed, k) = initSeed + k, all on the one split
// of splitSeed. Member k's result equals, bit for bit, that of a single training with
// initSeed + k and the same other settings (thread count included). By default a network whose
// solves take one thread trains min(K, usable CPUs) members at once, sharing the CPUs
// (membersAtOnce, memberEvaluationThreads); a larger one trains them one after another, each
// on the threads it chose; threads 1 trains them one after another on one thread.
//
//   r.settings.ensemble = 8;                  // or setSetting(r.settings, "ensemble", 8.0)
//   const TrainOutcome t = trainNetwork(r);
//   t.members[k].params, .history, .stop, .final   // member k = 0 .. 7; t.result is member 0
//   t.ensemble.mse(g)                         // the MSE of the members' mean output, set g
//   memberParams(t)                           // the K vectors, e.g. for simulateMembers
//   trainedNetworkJson(r, t)                  // "params": K lists (ensemble.h, paramsJson)
//
// - onEpoch sees every member's records, record.member telling whose, always on the calling
//   thread: member by member one after another, interleaved side by side. Its true, and the
//   interrupt, stop every member (each keeps its best parameters so far); members that had not
//   started, or whose start an interrupt cut short, are left out of `members` (trainMembers).
// - A trained file of K members continues all K (each from its own parameters) when
//   settings.ensemble is 1 or K; another count is refused. `start` holds numParams values per
//   member, member after member.
// - K = 1 gives the result of a single training as before: members holds that one result.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "assembly.h"
#include "data.h"
#include "ensemble.h"
#include "lm.h"
#include "netjac/builder.hpp"
#include "settings.h"
#include "stop.h"

namespace netjac::train {

// The "format" of a trained network file.
inline constexpr const char* kTrainedFormat = "netjac trained network";

// The data in the module's layouts. inputData: inputRows x (delayStates + numTimeSteps) *
// numSamples, column slot * numSamples + sample, the first delayStates slots of each sample its
// history (a feedback input holds the past targets there); targets: outputRows x numTimeSteps *
// numSamples, column t * numSamples + sample. For static data numTimeSteps is 1 and the two
// are features x samples and outputs x samples. The row counts and delayStates come from the
// network.
struct TrainData {
  int64_t numSamples = 0;
  int64_t numTimeSteps = 1;
  std::vector<double> inputData;
  std::vector<double> targets;
  std::vector<double> errorWeights;  // a network that weights its errors: its errorWeights array
  // Series: the length of each sample's sequence (history included) where sequences differ,
  // the rest padded with zero inputs and unknown targets; empty: every sample is whole.
  std::vector<int64_t> sequenceLengths;
};

struct TrainRequest {
  std::string definition;     // JSON text: a network definition or a trained network file
  std::vector<double> start;  // empty: see the header comment
  TrainData data;
  Settings settings;
  std::vector<double> masks;  // three masks in the targets layout; empty: the split
  // Sees every epoch's record as it is made (epoch 0 is the start); true stops the training
  // after it with the best parameters so far (StopReason::Interrupted).
  std::function<bool(const EpochRecord&)> onEpoch;
  // Nonzero stops the training as onEpoch's true does, and an evaluation in flight between its
  // blocks (see nj_options.interrupt).
  const volatile int32_t* interrupt = nullptr;
};

// A failure as a value: the identifier ("netjac:setting", "netjac:definition", "netjac:data",
// "netjac:training", or the module's own for a call it refuses), the message, and for a
// refused setting its name in the settings table (the host words it with SettingFault).
struct TrainFailure {
  std::string id;
  std::string message;
  std::string setting;
  std::string problem;  // the setting's SettingFault::problem and other
  std::string other;
};

// The members' results (result, members, ensemble: see TrainedMembers), and what the
// training was formed from.
struct TrainOutcome : TrainedMembers {
  TrainFailure failure;  // id empty: trained
  bool ok() const { return failure.id.empty(); }
  builder::Network net;       // the network built on the data
  std::string definition;     // its explicit definition (fitted steps written out), JSON text
  std::vector<double> masks;  // the three masks it was trained with
  SplitMode splitMode = SplitMode::Random;  // the mode of their split (given masks: none)
  std::vector<int64_t> scaledOutputs;       // outputs given the default scaling
};

// Trains; never throws (a failure comes back in `failure`).
TrainOutcome trainNetwork(const TrainRequest& request);

// The trained network as the command's trained file: definition, parameters, split and seed,
// and the training's figures; what `netjac eval` and `netjac_network` read. An ensemble writes
// its K parameter vectors as "params" (paramsJson), the figures of the members' mean output as
// training.mse, perfs and counts, and each member's own as training.members[k].
std::string trainedNetworkJson(const TrainRequest& request, const TrainOutcome& outcome);

// The split in force: settings.split when it was given (splitGiven), else all training under
// Bayes (which needs no validation set), else the default.
std::array<double, 3> splitInForce(const Settings& s);

}  // namespace netjac::train
