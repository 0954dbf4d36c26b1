// The training run of `train` and `demo`.
#include "commands/training.h"

#include <chrono>
#include <cstdio>
#include <optional>

#include "assembly.h"
#include "base/error.h"
#include "base/interrupt.h"
#include "commands/options.h"
#include "commands/training_report.h"
#include "distributed/distributed.h"
#include "ensemble.h"

namespace netjac::cli {

using json = nlohmann::json;

int exitStatusOf(const TrainOutcome& t) {
  bool interrupted = t.result.stop == train::StopReason::Interrupted;
  for (const train::LmResult& m : t.members)
    interrupted = interrupted || m.stop == train::StopReason::Interrupted;
  return interrupted ? kExitInterrupted : 0;
}

TrainOutcome runTraining(TrainJob& job, std::ostream& out, bool wantOutputs) {
  Prepared& p = job.prepared;
  ProcessShare single;
  ProcessShare& ranks = job.ranks ? *job.ranks : single;
  const auto numMembers = static_cast<int64_t>(job.starts.size());
  checkMembersAlone(ranks, numMembers);
  // Sets other than a split (a split file) are this process's own; a job of several ranks
  // splits by fractions, the same way on every rank.
  const std::vector<double> masks =
      ranks.masks(p.data, job.sets, job.split.value_or(train::Split{}));
  // One process stops its evaluations at once on Ctrl-C. The ranks of a job keep the default
  // SIGINT: one rank that stopped alone would leave the others waiting in a collective.
  const bool interruptible = ranks.cluster == nullptr;
  const train::Settings& settings = job.settings;
  const nj_options evaluation = train::evaluationOptions(settings);
  const int64_t blockSize = settings.blockSize;
  TrainOutcome outcome;
  const int64_t numParams = p.net.numParams;
  const auto start = std::chrono::steady_clock::now();
  auto seconds = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  std::vector<double> previous(static_cast<size_t>(numMembers), 0.0), firstEnded(previous);
  bool started = false;
  train::TrainingHooks hooks;
  hooks.share = ranks.cluster ? &ranks : nullptr;
  if (interruptible) {
    hooks.interrupt = InterruptScope::flag();
    hooks.stopRequested = [] { return InterruptScope::requested(); };
  }
  hooks.onEpoch = [&](const train::EpochRecord& r) {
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
    const std::string who = numMembers > 1 ? "member " + std::to_string(r.member) + ": " : "";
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
    return false;
  };
  // What was said so far shows before the first evaluation, however long it takes.
  if (job.verbosity != Verbosity::Quiet) out << std::flush;
  {
    std::optional<InterruptScope> interrupts;
    if (interruptible) interrupts.emplace();
    try {
      static_cast<train::TrainedMembers&>(outcome) =
          train::trainOnData(p.net, p.data, masks, job.starts, settings, hooks);
    } catch (const std::exception&) {
      // The evaluation of the start failed because of the interrupt: there is nothing to keep.
      if (!started && interruptible && InterruptScope::requested())
        throw InterruptedError(
            "interrupted before the first epoch ended: nothing was trained and no file was "
            "written");
      throw;
    }
  }
  const std::vector<std::vector<double>> params = train::memberParams(outcome);
  if (wantOutputs || !job.plotPath.empty() || !job.outputsPath.empty())
    outcome.outputs =
        numMembers > 1
            ? train::simulateMembers(p.net, p.data, params, blockSize, evaluation).outputs
            : ranks.outputs(p.net, p.data, params[0], blockSize, evaluation);
  if (job.closedLoopReport)
    outcome.closedLoop =
        numMembers > 1
            ? train::simulateMembers(
                  p.net, p.data, params, blockSize, evaluation, p.shape.feedbackInput, masks)
            : ranks.simulate(
                  p.net, p.data, params[0], blockSize, evaluation, p.shape.feedbackInput, masks);
  reportTraining(job, ranks, outcome, seconds(), out);
  return outcome;
}

}  // namespace netjac::cli
