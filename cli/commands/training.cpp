// The training run of `train` and `demo`.
#include "training.h"

#include <chrono>
#include <cstdio>
#include <optional>

#include "distributed.h"
#include "interrupt.h"
#include "plot.h"
#include "trainer_names.h"

namespace netjac::cli {

using json = nlohmann::json;

namespace {

json numberOrNull(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

json bayesJson(const BayesState& b, int64_t numParams) {
  return {{"alpha", b.alpha},
          {"beta", b.beta},
          {"gamma", b.gamma},
          {"numParams", numParams},
          {"ED", b.ed},
          {"EW", b.ew}};
}

}  // namespace

json mseJson(const Evaluation& e, const Sets& sets) {
  json m = json::object();
  for (size_t g = 0; g < sets.names.size() && g < 3; ++g)
    m[sets.names[g]] = numberOrNull(e.mse(static_cast<int>(g)));
  return m;
}

json figuresJson(const std::vector<SetFigures>& figures) {
  json a = json::array();
  for (const SetFigures& f : figures)
    a.push_back({{"set", f.name},
                 {"count", f.count},
                 {"mse", numberOrNull(f.mse)},
                 {"rmse", numberOrNull(f.rmse)},
                 {"r2", numberOrNull(f.r2)}});
  return a;
}

int exitStatusOf(const TrainOutcome& t) {
  return t.result.stop == StopReason::Interrupted ? kExitInterrupted : 0;
}

TrainOutcome runTraining(TrainJob& job, std::ostream& out, bool wantOutputs) {
  Prepared& p = job.prepared;
  ProcessShare single;
  ProcessShare& ranks = job.ranks ? *job.ranks : single;
  // Sets other than a split (a split file) are this process's own; a job of several ranks
  // splits by fractions, the same way on every rank.
  const std::vector<double> masks = ranks.masks(p.data, job.sets, job.splitText, job.seed);
  // One process stops its evaluations at once on Ctrl-C. The ranks of a job keep the default
  // SIGINT: one rank that stopped alone would leave the others waiting in a collective.
  const bool interruptible = ranks.cluster == nullptr;
  nj_options training = job.evaluation;
  if (interruptible) training.interrupt = InterruptScope::flag();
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
  const bool bayes = settings.regularization == Regularization::Bayes;
  if (bayes) settings.regularized = train::regularizedParams(p.net, settings.regularizeBiases);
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
  const BayesState* last = bayes && !r.history.empty() ? &r.history.back().regularization : nullptr;
  if (wantOutputs || !job.plotPath.empty() || !job.outputsPath.empty())
    outcome.outputs = ranks.outputs(p.net, p.data, r.params, job.blockSize, job.evaluation);
  if (job.closedLoopReport)
    outcome.closedLoop = ranks.simulate(
        p.net, p.data, r.params, job.blockSize, job.evaluation, p.shape.feedbackInput, masks);
  std::vector<OutputSeries> series{{"output", &outcome.outputs}};
  if (job.closedLoopReport)
    series = {{"open loop", &outcome.outputs}, {"closed loop", &outcome.closedLoop.outputs}};
  const std::string dataFingerprint = ranks.fingerprint(p.data);
  // With ranks, the figures, the plot and the outputs file need the whole file's targets,
  // which only the writer holds.
  const Dataset& data = ranks.writerData(p.data);
  const Sets sets = ranks.writerSets(data, job.sets, job.splitText, job.seed);
  const std::vector<SetFigures> figures = setFigures(r.final, data, sets);

  // Everything is computed; now the files, each whole or not at all, from one process.
  if (!job.savePath.empty() && ranks.writer) {
    json t;
    t["format"] = kTrainedFormat;
    t["definition"] = json::parse(p.net.explicitDefinition());
    t["params"] = r.params;
    json split = nullptr;
    if (!job.splitText.empty()) {
      const Split s = parseSplit(job.splitText, job.seed);
      split = {s.fractions[0], s.fractions[1], s.fractions[2]};
    }
    auto orNull = [](const std::string& s) { return s.empty() ? json(nullptr) : json(s); };
    t["data"] = {{"layout", layoutName(job.layout)},
                 {"feedback", orNull(job.feedback)},
                 {"inputs", orNull(job.inputs)},
                 {"targets", orNull(job.targets)},
                 {"delimiter", orNull(job.delimiter == "," ? "" : job.delimiter)},
                 {"split", split},
                 {"seed", job.seed},
                 {"fingerprint", dataFingerprint}};
    t["training"] = {{"epochs", r.epochs},
                     {"bestEpoch", r.bestEpoch},
                     {"stop", train::stopWord(r.stop)},
                     {"mse", mseJson(r.final, sets)},
                     {"sets", figuresJson(figures)},
                     {"perfs", {r.final.perfs[0], r.final.perfs[1], r.final.perfs[2]}},
                     {"counts", {r.final.counts[0], r.final.counts[1], r.final.counts[2]}},
                     {"regularization", bayes ? "bayes" : "none"}};
    if (last) {
      t["training"]["bayes"] = bayesJson(*last, numParams);
      t["training"]["bayes"]["biasesRegularized"] = settings.regularizeBiases;
    }
    writeFileAtomically(job.savePath, t.dump(2) + "\n");
  }
  if (!job.plotPath.empty() && ranks.writer)
    writePlot(job.plotPath, PlotData{&r.history, r.bestEpoch, data, series, sets, job.title});
  if (!job.outputsPath.empty() && ranks.writer)
    writeFileAtomically(job.outputsPath,
                        outputsCsv(data, outcome.outputs, data.hasTargets ? &sets : nullptr));

  const Evaluation& f = r.final;
  if (job.verbosity == Verbosity::Text) {
    out << "stopped after " << counted(r.epochs, "epoch") << " (" << format("%.2f", seconds())
        << " s): " << train::stopSentence(r.stop, job.settings) << "\n";
    out << "kept the parameters of epoch " << r.bestEpoch << ":\n" << figuresTable(figures);
    if (last) {
      char line[200];
      std::snprintf(line,
                    sizeof line,
                    "effective parameters gamma %.1f of %lld (alpha %.3e, beta %.3e)\n",
                    last->gamma,
                    static_cast<long long>(numParams),
                    last->alpha,
                    last->beta);
      out << line;
    }
    if (job.closedLoopReport) {
      const Evaluation& c = outcome.closedLoop.sums;
      out << "closed loop (" << job.feedback << " fed from the network's own outputs):\n"
          << figuresTable(setFigures(c, data, sets));
    }
    if (!job.savePath.empty()) out << "saved the trained network to " << job.savePath << "\n";
    if (!job.plotPath.empty()) out << "wrote the plot to " << job.plotPath << "\n";
    if (!job.outputsPath.empty()) out << "wrote the outputs to " << job.outputsPath << "\n";
    if (ranks.cluster) out << ranks.timesText() << "\n";
  } else if (job.verbosity == Verbosity::Json) {
    json s = {{"result", r.stop == StopReason::Interrupted ? "interrupted" : "trained"},
              {"epochs", r.epochs},
              {"bestEpoch", r.bestEpoch},
              {"stop", train::stopWord(r.stop)},
              {"mse", mseJson(f, sets)},
              {"sets", figuresJson(figures)},
              {"initialMse", r.history.empty() ? json(nullptr) : json(r.history[0].mse[0])}};
    if (ranks.cluster) s["ranks"] = json::parse(ranks.timesJson());
    if (last) s["bayes"] = bayesJson(*last, numParams);
    if (job.closedLoopReport) s["closedLoopMse"] = mseJson(outcome.closedLoop.sums, sets);
    out << s.dump() << "\n";
  }
  return outcome;
}

}  // namespace netjac::cli
