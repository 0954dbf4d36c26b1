// The trainer's module calls: a built network, the data and masks of one evaluation held as
// the built-in host's arrays, and calls that return je, jj, perfs and counts, or the network
// outputs themselves (open or closed loop). Failures throw Failure with the module's
// identifier and message.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "data.h"
#include "netjac/builder.hpp"
#include "netjac/evaluate.h"
#include "netjac/host.h"
#include "netjac/simulate.h"
#include "solver.h"

namespace netjac::train {

struct ArrayDeleter {
  void operator()(nj_array* a) const { nj_free(a); }
};
using Array = std::unique_ptr<nj_array, ArrayDeleter>;

// The fifteen inputs of the module for one network, data set and set of masks; only the
// parameters change from one call to the next.
struct ModuleCall {
  Array inputs[15];
  int64_t numParams = 0;
  int64_t numMasks = 0;
  int64_t blockSize = 0;
  nj_options options = nj_default_options();
  // Evaluations the trainer has done with, whose je and jj the next full call fills again.
  std::vector<Evaluation> spare;
};

// The threads of a training's evaluations: `requested` when above 0, else one thread for a call
// of little work (numParams^2 x target values below kThreadedEvaluationFrom), where threads
// cost more than they save and on a busy machine double a small training's time, else 0 (the
// library's choice from the work). It depends on the sizes alone, so results repeat.
inline constexpr double kThreadedEvaluationFrom = 1.0e8;
int64_t evaluationThreads(const builder::Network& net, const Dataset& data, int64_t requested);

// A workspace budget of 256 MiB unless the person asks for a block size.
inline constexpr int64_t kWorkspaceBudget = int64_t{32} << 20;

// Prepares a call; blockSize 0 picks the largest that fits the budget. The call runs through
// the library's evaluation with `options` (threads, symmetric product). A network that weights
// its errors takes the data's error weights. Throws Failure.
ModuleCall prepareCall(const builder::Network& net,
                       const Dataset& data,
                       const std::vector<double>& masks,
                       int64_t numMasks,
                       int64_t blockSize,
                       const nj_options& options);

// One call at `params`; with three masks the result is training, validation and test.
Evaluation evaluateCall(ModuleCall& call, const std::vector<double>& params);

// The same call for perfs and counts alone (no Jacobian: je and jj stay empty); the sums equal
// evaluateCall's bit for bit.
Evaluation evaluateSums(ModuleCall& call, const std::vector<double>& params);

// Hands an evaluation back to the call: its je and jj become the memory the next evaluateCall
// writes into (LmProblem::recycle).
void recycle(ModuleCall& call, Evaluation&& e);

// The network run forward at `params` (nj_simulate): its outputs, outputRows x numTimeSteps *
// numSamples in the targets layout, and with three masks also perfs and counts of those
// outputs against the targets (je and jj stay empty).
struct Simulation {
  std::vector<double> outputs;
  Evaluation sums;
};

// closedLoopInput >= 0 runs the loop closed: that input (the --feedback input, which holds the
// targets as data) receives the network's own outputs of earlier time steps instead; the
// history rows still come from the data. Throws Failure.
Simulation simulateNetwork(const builder::Network& net,
                           const Dataset& data,
                           const std::vector<double>& params,
                           int64_t blockSize,
                           const nj_options& options,
                           int64_t closedLoopInput = -1,
                           const std::vector<double>& masks = {});

// The open-loop outputs alone.
std::vector<double> networkOutputs(const builder::Network& net,
                                   const Dataset& data,
                                   const std::vector<double>& params,
                                   int64_t blockSize,
                                   const nj_options& options);

}  // namespace netjac::train
