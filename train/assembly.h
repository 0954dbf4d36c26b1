// One training put together from its parts, as every host runs it: a network built on its
// data, the three masks of training, validation and test, where each member starts, and the
// settings. It prepares each member's module call and solver, trains the members
// (ensemble.h: side by side when small) by Levenberg-Marquardt and sums the members' mean
// output. A host adds only what is its own through TrainingHooks: progress, a stop, an
// interrupt of the evaluations in flight, and for a job whose data is spread over processes
// the evaluators and solver of that job.
//
//   train::TrainingHooks hooks;
//   hooks.onEpoch = [](const EpochRecord& r) { show(r); return false; };  // true stops
//   hooks.stopRequested = [] { return interruptRequested(); };
//   const train::TrainedMembers t = train::trainOnData(net, data, masks, starts, settings, hooks);
//   t.members[k].params ...; t.ensemble.mse(g)
//
// trainNetwork (train.h) forms the network, data, masks and starts from a request and trains
// through this; the command, which reads and splits its data itself, calls it directly.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "data.h"
#include "lm.h"
#include "module_call.h"
#include "netjac/builder.hpp"
#include "settings.h"
#include "solver.h"

namespace netjac::train {

// The share of the data one process of a job holds, as the training sees it: the module call
// of the share, evaluators whose sums are those of all the data, and a solver whose steps all
// processes share. Every process of the job trains with the same calls in the same order.
class DataShare {
 public:
  virtual ~DataShare() = default;
  virtual ModuleCall prepareCall(const builder::Network& net,
                                 const Dataset& data,
                                 const std::vector<double>& masks,
                                 int64_t blockSize,
                                 const nj_options& options) = 0;
  virtual Evaluator evaluator(ModuleCall& call, const Dataset& data, bool sumsOnly) = 0;
  virtual Solver* solver(Solver& inner) = 0;
};

// What a host adds to a training.
struct TrainingHooks {
  // Sees every record as it is made (epoch 0 is a member's start), always on the calling
  // thread, record.member telling whose; true stops every member after its epoch
  // (StopReason::Interrupted), each keeping its best parameters so far.
  std::function<bool(const EpochRecord&)> onEpoch;
  // The host's own stop (an interrupt), asked before every epoch of every member on the
  // member's thread: true stops as onEpoch's true does. Once a stop holds, members that had not
  // started are left out, and so is a member whose start an interrupt cut short (trainMembers).
  std::function<bool()> stopRequested;
  // Nonzero stops an evaluation in flight between its blocks (nj_options.interrupt).
  const volatile int32_t* interrupt = nullptr;
  // A process of a job whose data is spread over the processes: its share (one member only);
  // null: this process holds all the data.
  DataShare* share = nullptr;
};

struct TrainedMembers {
  LmResult result;                // member 0's (one network: its own)
  std::vector<LmResult> members;  // every member's, in member order
  Evaluation ensemble;            // perfs and counts of the members' mean output per set
                                  // (outputSums; one member: result.final)
};

// The module's options of the evaluations under `s`: its threads (0: chosen from the work) and
// symmetric product; a training's calls take evaluationThreads of them.
nj_options evaluationOptions(const Settings& s);

// The warning that a training needs when its training set holds fewer known target values
// than the network has parameters and no Bayesian regularisation was in force (the fit is then
// underdetermined), in the words every host prints; empty otherwise.
std::string fewTargetsWarning(const TrainedMembers& trained, int64_t numParams);

// The parameters of every member, in member order.
std::vector<std::vector<double>> memberParams(const TrainedMembers& trained);

// Trains starts.size() members of `net` (each start numParams values) on `data` with the
// three `masks` (the targets layout), under the Levenberg-Marquardt, regularisation and
// evaluation settings of `settings` (threads, blockSize, symmetric; settings.ensemble is not
// read: the starts count the members). Under Bayes the regularised parameters and groups are
// the network's (regularizationOfNetwork). With the same settings and starts every host gets
// the same result, bit for bit per thread count. Throws Failure (or what the hooks throw).
TrainedMembers trainOnData(const builder::Network& net,
                           const Dataset& data,
                           const std::vector<double>& masks,
                           const std::vector<std::vector<double>>& starts,
                           const Settings& settings,
                           const TrainingHooks& hooks = {});

// 1 for every parameter the Bayesian regularisation covers, 0 for the biases it leaves out
// when `biases` is false.
std::vector<double> regularizedParams(const builder::Network& net, bool biases);
// The Bayes group of each parameter: one for the input weights of each layer, one for the
// layer weights of each layer, one for the biases, numbered in the order of net.params.
std::vector<int64_t> paramGroups(const builder::Network& net);
// Fills s.regularized and (with bayesGroups) s.paramGroups from the network (used under Bayes,
// and where the loop falls back to it: validationTooSmall), and s.decayed (the weights, for
// weight decay).
void regularizationOfNetwork(const builder::Network& net, Settings& s);

}  // namespace netjac::train
