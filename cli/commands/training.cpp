// The training run of `train` and `demo`.
#include "training.h"

#include <chrono>
#include <cstdio>
#include <optional>

#include "distributed.h"
#include "interrupt.h"
#include "trainer_names.h"
#include "training_report.h"

namespace netjac::cli {

using json = nlohmann::json;

int exitStatusOf(const TrainOutcome& t) {
  return t.result.stop == StopReason::Interrupted ? kExitInterrupted : 0;
}

TrainOutcome runTraining(TrainJob& job, std::ostream& out, bool wantOutputs) {
  Prepared& p = job.prepared;
  ProcessShare single;
  ProcessShare& ranks = job.ranks ? *job.ranks : single;
  // Sets other than a split (a split file) are this process's own; a job of several ranks
  // splits by fractions, the same way on every rank.
  const std::vector<double> masks =
      ranks.masks(p.data, job.sets, job.splitText, job.seed, job.splitMode);
  // One process stops its evaluations at once on Ctrl-C. The ranks of a job keep the default
  // SIGINT: one rank that stopped alone would leave the others waiting in a collective.
  const bool interruptible = ranks.cluster == nullptr;
  nj_options training = job.evaluation;
  if (interruptible) training.interrupt = InterruptScope::flag();
  training.threads = train::evaluationThreads(p.net, p.data, training.threads);
  ModuleCall call = ranks.prepareCall(p.net, p.data, masks, job.blockSize, training);
  TrainOutcome outcome;
  ThreadedSolver solver(job.evaluation.threads);
  LmProblem problem;
  problem.full = ranks.evaluator(call, p.data, false);
  problem.sums = ranks.evaluator(call, p.data, true);
  problem.solver = ranks.solver(solver);
  // One process hands its evaluations back to the call, which writes the next jj into them.
  if (!ranks.cluster)
    problem.recycle = [&call](Evaluation&& e) { train::recycle(call, std::move(e)); };
  LmSettings settings = job.settings;
  train::regularizationOfNetwork(p.net, settings);
  const int64_t numParams = p.net.numParams;
  const auto start = std::chrono::steady_clock::now();
  auto seconds = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  // What was said so far shows before the first evaluation, however long it takes.
  if (job.verbosity != Verbosity::Quiet) out << std::flush;
  {
    std::optional<InterruptScope> interrupts;
    if (interruptible) {
      interrupts.emplace();
      problem.stopRequested = [] { return InterruptScope::requested(); };
    }
    double previous = 0.0, firstEnded = 0.0;
    bool started = false;
    try {
      outcome.result =
          trainLevenbergMarquardt(problem, job.start, settings, [&](const EpochRecord& r) {
            const double now = seconds();
            if (r.epoch == 0) {
              firstEnded = now;
              started = true;
              if (interruptible) InterruptScope::firstEpochEnded();
            }
            const ProgressTimes t =
                progressTimes(r.epoch, settings.epochs, now, previous, firstEnded);
            previous = now;
            if (job.verbosity == Verbosity::Text) {
              out << progressLine(r, settings.epochs, numParams, t) << "\n";
              if (job.profile) out << profileLine(r) << "\n";
              out << std::flush;
            }
            if (job.verbosity == Verbosity::Json)
              out << progressJson(r, settings.epochs, numParams, job.profile, t) << "\n"
                  << std::flush;
          });
    } catch (const std::exception&) {
      // The evaluation of the start failed because of the interrupt: there is nothing to keep.
      if (!started && interruptible && InterruptScope::requested())
        throw InterruptedError(
            "interrupted before the first epoch ended: nothing was trained and no file was "
            "written");
      throw;
    }
  }
  const LmResult& r = outcome.result;
  if (wantOutputs || !job.plotPath.empty() || !job.outputsPath.empty())
    outcome.outputs = ranks.outputs(p.net, p.data, r.params, job.blockSize, job.evaluation);
  if (job.closedLoopReport)
    outcome.closedLoop = ranks.simulate(
        p.net, p.data, r.params, job.blockSize, job.evaluation, p.shape.feedbackInput, masks);
  reportTraining(job, ranks, outcome, seconds(), out);
  return outcome;
}

}  // namespace netjac::cli
