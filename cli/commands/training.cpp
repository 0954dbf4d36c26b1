// The training run of `train` and `demo`.
#include "training.h"

#include <chrono>
#include <cstdio>
#include <optional>

#include "distributed.h"
#include "ensemble.h"
#include "error.h"
#include "interrupt.h"
#include "trainer_names.h"
#include "training_report.h"

namespace netjac::cli {

using json = nlohmann::json;

int exitStatusOf(const TrainOutcome& t) {
  bool interrupted = t.result.stop == StopReason::Interrupted;
  for (const LmResult& m : t.members)
    interrupted = interrupted || m.stop == StopReason::Interrupted;
  return interrupted ? kExitInterrupted : 0;
}

TrainOutcome runTraining(TrainJob& job, std::ostream& out, bool wantOutputs) {
  Prepared& p = job.prepared;
  ProcessShare single;
  ProcessShare& ranks = job.ranks ? *job.ranks : single;
  const auto numMembers = static_cast<int64_t>(job.starts.size());
  if (numMembers > 1 && ranks.cluster)
    throw UsageError("--ensemble trains in one process: run it without mpirun");
  // Sets other than a split (a split file) are this process's own; a job of several ranks
  // splits by fractions, the same way on every rank.
  const std::vector<double> masks =
      ranks.masks(p.data, job.sets, job.splitText, job.seed, job.splitMode);
  // One process stops its evaluations at once on Ctrl-C. The ranks of a job keep the default
  // SIGINT: one rank that stopped alone would leave the others waiting in a collective.
  const bool interruptible = ranks.cluster == nullptr;
  nj_options training = job.evaluation;
  if (interruptible) training.interrupt = InterruptScope::flag();
  training.threads = train::memberEvaluationThreads(numMembers, p.net, p.data, training.threads);
  LmSettings settings = job.settings;
  train::regularizationOfNetwork(p.net, settings);
  // Each member trains as a single training does, on its own call and solver.
  const train::MemberTraining member = [&](const train::MemberHooks& hooks) {
    ModuleCall call = ranks.prepareCall(p.net, p.data, masks, job.blockSize, training);
    ThreadedSolver solver(job.evaluation.threads);
    LmProblem problem;
    problem.full = ranks.evaluator(call, p.data, false);
    problem.sums = ranks.evaluator(call, p.data, true);
    problem.solver = ranks.solver(solver);
    // One process hands its evaluations back to the call, which writes the next jj into them.
    if (!ranks.cluster)
      problem.recycle = [&call](Evaluation&& e) { train::recycle(call, std::move(e)); };
    if (interruptible)
      problem.stopRequested = [&hooks] {
        return InterruptScope::requested() || hooks.stopRequested();
      };
    return trainLevenbergMarquardt(
        problem, job.starts[static_cast<size_t>(hooks.member)], settings, hooks.onEpoch);
  };
  TrainOutcome outcome;
  const int64_t numParams = p.net.numParams;
  const auto start = std::chrono::steady_clock::now();
  auto seconds = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  // What was said so far shows before the first evaluation, however long it takes.
  if (job.verbosity != Verbosity::Quiet) out << std::flush;
  {
    std::optional<InterruptScope> interrupts;
    if (interruptible) interrupts.emplace();
    std::vector<double> previous(static_cast<size_t>(numMembers), 0.0), firstEnded(previous);
    bool started = false;
    try {
      outcome.members = train::trainMembers(
          numMembers,
          ranks.cluster ? 1
                        : train::membersAtOnce(numMembers, p.net, p.data, job.evaluation.threads),
          member,
          [&](const EpochRecord& r) {
            const double now = seconds();
            const auto k = static_cast<size_t>(r.member);
            if (r.epoch == 0) {
              firstEnded[k] = now;
              if (!started && interruptible) InterruptScope::firstEpochEnded();
              started = true;
            }
            const ProgressTimes t =
                progressTimes(r.epoch, settings.epochs, now, previous[k], firstEnded[k]);
            previous[k] = now;
            const std::string who =
                numMembers > 1 ? "member " + std::to_string(r.member) + ": " : "";
            if (job.verbosity == Verbosity::Text) {
              out << who << progressLine(r, settings.epochs, numParams, t) << "\n";
              if (job.profile) out << who << profileLine(r) << "\n";
              out << std::flush;
            }
            if (job.verbosity == Verbosity::Json) {
              std::string line = progressJson(r, settings.epochs, numParams, job.profile, t);
              if (numMembers > 1) line.insert(1, "\"member\":" + std::to_string(r.member) + ",");
              out << line << "\n" << std::flush;
            }
          },
          [interruptible] { return interruptible && InterruptScope::requested(); });
    } catch (const std::exception&) {
      // The evaluation of the start failed because of the interrupt: there is nothing to keep.
      if (!started && interruptible && InterruptScope::requested())
        throw InterruptedError(
            "interrupted before the first epoch ended: nothing was trained and no file was "
            "written");
      throw;
    }
  }
  outcome.result = outcome.members[0];
  outcome.ensemble = outcome.result.final;
  std::vector<std::vector<double>> params;
  for (const LmResult& m : outcome.members) params.push_back(m.params);
  if (numMembers > 1)
    outcome.ensemble =
        train::simulateMembers(p.net, p.data, params, job.blockSize, job.evaluation, -1, masks)
            .sums;
  if (wantOutputs || !job.plotPath.empty() || !job.outputsPath.empty())
    outcome.outputs =
        numMembers > 1
            ? train::simulateMembers(p.net, p.data, params, job.blockSize, job.evaluation).outputs
            : ranks.outputs(p.net, p.data, params[0], job.blockSize, job.evaluation);
  if (job.closedLoopReport)
    outcome.closedLoop = numMembers > 1 ? train::simulateMembers(p.net,
                                                                 p.data,
                                                                 params,
                                                                 job.blockSize,
                                                                 job.evaluation,
                                                                 p.shape.feedbackInput,
                                                                 masks)
                                        : ranks.simulate(p.net,
                                                         p.data,
                                                         params[0],
                                                         job.blockSize,
                                                         job.evaluation,
                                                         p.shape.feedbackInput,
                                                         masks);
  reportTraining(job, ranks, outcome, seconds(), out);
  return outcome;
}

}  // namespace netjac::cli
