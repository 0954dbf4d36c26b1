// One training from a built network, its data, masks and starts, as every host runs it.
#include "assembly.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "ensemble.h"
#include "failure.h"
#include "numeric/counted.h"

namespace netjac::train {

std::vector<double> regularizedParams(const builder::Network& net, bool biases) {
  std::vector<double> reg(static_cast<size_t>(net.numParams), 1.0);
  if (biases) return reg;
  for (const builder::ParamBlock& b : net.params)
    if (b.role == "bias")
      for (int64_t k = 0; k < b.count; ++k) reg[static_cast<size_t>(b.offset + k)] = 0.0;
  return reg;
}

std::vector<int64_t> paramGroups(const builder::Network& net) {
  std::vector<int64_t> groups(static_cast<size_t>(net.numParams), 0);
  std::vector<std::string> keys;
  for (const builder::ParamBlock& b : net.params) {
    const std::string key = b.role == "bias" ? b.role : b.role + "/" + b.to;
    auto at = std::find(keys.begin(), keys.end(), key);
    if (at == keys.end()) at = keys.insert(keys.end(), key);
    for (int64_t k = 0; k < b.count; ++k)
      groups[static_cast<size_t>(b.offset + k)] = at - keys.begin();
  }
  return groups;
}

void regularizationOfNetwork(const builder::Network& net, Settings& s) {
  // A setting given for the wrong network, also where Bayes is not asked for.
  if (!s.regularized.empty() && static_cast<int64_t>(s.regularized.size()) != net.numParams)
    throw Failure(
        kSettingFailure,
        "regularized holds " + counted(static_cast<int64_t>(s.regularized.size()), "value") +
            ", one per parameter, but the network has " + counted(net.numParams, "parameter"));
  // Also without Bayes: the loop falls back to it when the validation set is too small.
  if (s.regularized.empty()) s.regularized = regularizedParams(net, s.regularizeBiases);
  if (s.bayesGroups && s.paramGroups.empty()) s.paramGroups = paramGroups(net);
  if (s.decayed.empty()) s.decayed = regularizedParams(net, false);
}

nj_options evaluationOptions(const Settings& s) {
  nj_options o = nj_default_options();
  o.threads = s.threads;
  o.symmetric = s.symmetric ? 1 : 0;
  return o;
}

std::string fewTargetsWarning(const TrainedMembers& trained, int64_t numParams) {
  // Bayesian regularisation (asked for or fallen back to) determines the fit as it is.
  for (const LmResult& m : trained.members)
    if (m.regularization == Regularization::Bayes) return {};
  const double known = trained.ensemble.counts[0];
  if (!(known < static_cast<double>(numParams))) return {};
  return "the training set holds " + counted(static_cast<int64_t>(known), "known target value") +
         ", fewer than the network's " + counted(numParams, "parameter") +
         ": the fit is underdetermined (more data, a smaller network or Bayesian "
         "regularisation)";
}

std::vector<std::vector<double>> memberParams(const TrainedMembers& trained) {
  std::vector<std::vector<double>> params;
  for (const LmResult& m : trained.members) params.push_back(m.params);
  if (params.empty()) params.push_back(trained.result.params);
  return params;
}

TrainedMembers trainOnData(const builder::Network& net,
                           const Dataset& data,
                           const std::vector<double>& masks,
                           const std::vector<std::vector<double>>& starts,
                           const Settings& settings,
                           const TrainingHooks& hooks) {
  const auto numMembers = static_cast<int64_t>(starts.size());
  if (numMembers < 1) throw Failure(kTrainingFailure, "a training needs one member or more");
  if (!membersAllowed(numMembers, hooks.share != nullptr))
    throw Failure(kSettingFailure, "an ensemble trains in one process");
  Settings s = settings;
  regularizationOfNetwork(net, s);
  nj_options options = evaluationOptions(s);
  options.threads = memberEvaluationThreads(numMembers, net, data, s.threads);
  options.interrupt = hooks.interrupt;
  // The stop of onEpoch's true, for every member.
  std::atomic<bool> stop{false};
  auto stopped = [&] { return stop || (hooks.stopRequested && hooks.stopRequested()); };
  // Each member trains as a single training does, on its own call and solver.
  const MemberTraining member = [&](const MemberHooks& memberHooks) {
    ModuleCall call = hooks.share ? hooks.share->prepareCall(net, data, masks, s.blockSize, options)
                                  : prepareCall(net, data, masks, 3, s.blockSize, options);
    ThreadedSolver solver(s.threads);
    LmProblem problem;
    if (hooks.share) {
      problem.full = hooks.share->evaluator(call, data, false);
      problem.sums = hooks.share->evaluator(call, data, true);
      problem.solver = hooks.share->solver(solver);
    } else {
      problem.full = [&call](const std::vector<double>& p) { return evaluateCall(call, p); };
      problem.sums = [&call](const std::vector<double>& p) { return evaluateSums(call, p); };
      problem.solver = &solver;
      // The call writes the next jj into the memory of the evaluations handed back.
      problem.recycle = [&call](Evaluation&& e) { recycle(call, std::move(e)); };
    }
    problem.stopRequested = [&] { return stopped() || memberHooks.stopRequested(); };
    return trainLevenbergMarquardt(
        problem, starts[static_cast<size_t>(memberHooks.member)], s, memberHooks.onEpoch);
  };
  TrainedMembers t;
  try {
    t.members = trainMembers(
        numMembers,
        hooks.share ? 1 : membersAtOnce(numMembers, net, data, s.threads),
        member,
        [&](const EpochRecord& r) {
          if (hooks.onEpoch && hooks.onEpoch(r)) stop = true;
        },
        stopped);
  } catch (...) {
    // An ensemble stopped before any member trained still gives back every member (below); a
    // single training stopped so has nothing to give.
    if (numMembers == 1 || !stopped()) throw;
  }
  if (numMembers > 1) t.members = everyMember(std::move(t.members), starts);
  t.result = t.members[0];
  t.ensemble = t.result.final;
  // The mean output's sums, also after an interrupt has stopped the members.
  if (numMembers > 1) {
    nj_options after = options;
    after.interrupt = nullptr;
    t.ensemble = simulateMembers(net, data, memberParams(t), s.blockSize, after, -1, masks).sums;
  }
  return t;
}

}  // namespace netjac::train
