// Ensembles: K networks of one definition trained from K seeds on the same sets, whose outputs
// are averaged. The rules live here for every host: the seed of each member, when members
// train side by side (a network whose evaluations and solves run on one thread gets a thread
// per member) and when one after another (each on the threads it takes), the run of the
// members with their progress brought to the calling thread, and the mean and spread of their
// outputs. A member's result is that of a single training with its seed, bit for bit: it runs
// the same code on the same thread counts whether it trains beside the others or alone.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <vector>

#include "data.h"
#include "lm.h"
#include "module_call.h"

namespace netjac::train {

// The seed of the initial parameters of member k (0 .. K - 1): initSeed + k, wrapping past
// 2^64 - 1. Member 0 is the single training of initSeed. Every member trains on the split of
// the one splitSeed, so that the ensemble's sets are the members' sets.
uint64_t memberSeed(uint64_t initSeed, int64_t member);

// An ensemble trains and runs in one process: more than one member is refused in a process of
// a job whose data is spread over the processes (`dataShared`).
inline bool membersAllowed(int64_t numMembers, bool dataShared) {
  return numMembers <= 1 || !dataShared;
}

// A trained network of `held` members continues all of them (each from its own parameters)
// when the ensemble setting is 1 or `held`; another count is refused (false).
inline bool continuesMembers(int64_t held, int64_t ensemble) {
  return ensemble == 1 || ensemble == held;
}

// How many members of `net` on `data` train at once under the settings' `threads`: with the
// default (0), min(K, usable CPUs) whenever a member's solves take one thread (solveThreads:
// below kThreadedSolveFrom unknowns), its evaluations sharing the CPUs with the other members'
// (memberEvaluationThreads); with a count asked for, min(K, usable CPUs) only when each
// member's evaluations take one thread anyway (evaluationThreads); else 1, the members one
// after another, each on the threads it chose. threads 1 is one thread for the whole run: 1.
// A member's result does not depend on it: its evaluations give the same bits on any threads.
int64_t membersAtOnce(int64_t numMembers,
                      const builder::Network& net,
                      const Dataset& data,
                      int64_t threads);

// The evaluation threads (nj_options.threads) of each member: a single training's
// (evaluationThreads), but members side by side by default take max(1, usable CPUs / members
// at once) each, so that together they keep the CPUs busy without crowding them.
int64_t memberEvaluationThreads(int64_t numMembers,
                                const builder::Network& net,
                                const Dataset& data,
                                int64_t threads);

// What the run gives a member's training: its index, the onEpoch to call with each record it
// makes (the record reaches the run's onEpoch on the calling thread, its `member` set), and a
// stop to ask before each epoch (LmProblem::stopRequested): true once the run ends early, when
// another member failed or the run's onEpoch threw.
struct MemberHooks {
  int64_t member = 0;
  std::function<void(const EpochRecord&)> onEpoch;
  std::function<bool()> stopRequested;
};
using MemberTraining = std::function<LmResult(const MemberHooks&)>;

// Trains members 0 .. numMembers - 1 by `train`, `atOnce` of them at a time on threads of their
// own (1: one after another on the calling thread), and returns their results in member order.
// `onEpoch` (may be empty) sees every record on the calling thread, as it is made: member by
// member one after another, interleaved side by side. A failure of a member (or of onEpoch)
// stops the others and is rethrown once all have ended, the lowest member's first.
// `interrupted` (may be empty) is the caller's interrupt: once it holds no member starts (but
// member 0), and a member whose training fails while it holds (an evaluation of its start cut
// short) is left out, having nothing to keep; when that leaves no member, member 0's failure is
// rethrown. So an interrupted ensemble keeps the members that trained at least one epoch.
std::vector<LmResult> trainMembers(int64_t numMembers,
                                   int64_t atOnce,
                                   const MemberTraining& train,
                                   const std::function<void(const EpochRecord&)>& onEpoch = {},
                                   const std::function<bool()>& interrupted = {});

// The results of an ensemble's members in member order, one per start: those that trained as
// they are, and for every member missing from `trained` (a stop came before it started) its
// start as params, no epochs, StopReason::Interrupted and `trained` false. So an interrupted
// ensemble gives back all its members, whatever stopped it and when.
std::vector<LmResult> everyMember(std::vector<LmResult> trained,
                                  const std::vector<std::vector<double>>& starts);

// The element-wise mean of the members' outputs (each of the same length), summed in member
// order and divided by K; and their spread, the standard deviation about that mean over the K
// members: the square root of the mean squared deviation, divisor K (0 for one member). It
// measures the members' disagreement, not the noise (a forecast's intervals hold both).
std::vector<double> memberMean(const std::vector<std::vector<double>>& outputs);
std::vector<double> memberSpread(const std::vector<std::vector<double>>& outputs,
                                 const std::vector<double>& mean);

// The masked sums of `outputs` (the targets layout) against the data's targets: for each of
// the numMasks masks, perfs the sum of mask * (t - y)^2 and counts the number of those terms
// that are not NaN, as the module counts them; error weights and error scales are not applied.
Evaluation outputSums(const std::vector<double>& outputs,
                      const Dataset& data,
                      const std::vector<double>& masks,
                      int64_t numMasks);

// The members run forward as simulateNetwork runs one network (each closed loop is the
// member's own): the mean of their outputs, with three masks the sums of that mean against the
// targets (outputSums), and the spread when `spread` is not null.
Simulation simulateMembers(const builder::Network& net,
                           const Dataset& data,
                           const std::vector<std::vector<double>>& memberParams,
                           int64_t blockSize,
                           const nj_options& options,
                           int64_t closedLoopInput = -1,
                           const std::vector<double>& masks = {},
                           std::vector<double>* spread = nullptr);

// The "params" of a trained network file: one member's vector as a list of numbers, K > 1
// members as a list of K such lists.
nlohmann::json paramsJson(const std::vector<std::vector<double>>& memberParams);
// And back, each vector checked to hold numParams numbers; throws Failure (kDefinitionFailure)
// with a message that names the field.
std::vector<std::vector<double>> paramsOfJson(const nlohmann::json& params, int64_t numParams);

}  // namespace netjac::train
