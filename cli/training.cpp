// The training run of `train` and `demo`.
#include "training.h"

#include <cstdio>

#include "distributed.h"
#include "network.h"
#include "solver.h"

namespace netjac::cli {

using json = nlohmann::json;

namespace {

// Runs one training from a prepared job and then writes its files and prints its summary.
// runTraining builds the set masks, the module call, two evaluators and the solver through the
// Ranks, and passes them to trainLevenbergMarquardt, which reports each epoch through a callback.
// The kept parameters then give the outputs and the closed-loop result where these are needed.
// Files are written before the summary that names them, and the outcome goes back to the caller.
std::string stopText(const LmResult& r, const LmSettings& s) {
  if (r.stop == "goal") return "reached the performance goal";
  if (r.stop == "epochs") return "reached the epoch limit (" + std::to_string(s.epochs) + ")";
  if (r.stop == "gradient") return "the gradient fell below its minimum";
  if (r.stop == "mu") return "mu reached its ceiling";
  if (r.stop == "regularization") return "alpha, beta, E_D and E_W settled";
  // Reached by any stop word not matched above, so a new word needs its own line before this one.
  return "validation performance did not improve for " + std::to_string(s.maxFail) + " epochs";
}

// 1 for every parameter the Bayesian regularisation covers, 0 for the biases it leaves out.
std::vector<double> regularizedParams(const builder::Network& net, bool biases) {
  // Starts with every parameter covered and then clears the bias blocks: a block with offset 6 and
  // count 3 zeroes entries 6, 7 and 8.
  std::vector<double> reg(static_cast<size_t>(net.numParams), 1.0);
  if (biases) return reg;
  for (const builder::ParamBlock& b : net.params)
    if (b.role == "bias")
      for (int64_t k = 0; k < b.count; ++k) reg[static_cast<size_t>(b.offset + k)] = 0.0;
  return reg;
}

json bayesJson(const BayesState& b, int64_t numParams) {
  return {{"alpha", b.alpha},
          {"beta", b.beta},
          {"gamma", b.gamma},
          {"numParams", numParams},
          {"ED", b.ed},
          {"EW", b.ew}};
}

}  // namespace

json mseJson(const Evaluation& e) {
  json m;
  // The order follows the set numbers: 0 train, 1 validation, 2 test. An empty set's NaN becomes
  // null.
  const char* names[3] = {"train", "validation", "test"};
  for (int g = 0; g < 3; ++g) m[names[g]] = std::isnan(e.mse(g)) ? json(nullptr) : json(e.mse(g));
  return m;
}

TrainOutcome runTraining(TrainJob& job, std::ostream& out, bool wantOutputs) {
  Prepared& p = job.prepared;
  // Stands in when the job brings no Ranks, so the rest of the run takes one path. It is declared
  // here because the reference below may bind to it until the function returns.
  Ranks single;
  Ranks& ranks = job.ranks ? *job.ranks : single;
  // The same masks go to the training call and to the closed-loop run, so both are scored on the
  // same sets.
  const std::vector<double> masks = ranks.masks(p.data, job.split);
  ModuleCall call = ranks.prepareCall(p.net, p.data, masks, job.blockSize, job.evaluation);
  TrainOutcome outcome;
  // Lives in this scope because ranks.solver is given it and the training below uses the result.
  ThreadedSolver solver(job.evaluation.threads);
  LmProblem problem;
  problem.full = ranks.evaluator(call, p.data, false);
  problem.sums = ranks.evaluator(call, p.data, true);
  problem.solver = ranks.solver(solver);
  // A copy, since the mask of regularised parameters is filled in for the trainer while
  // job.settings stays as given.
  LmSettings settings = job.settings;
  const bool bayes = settings.regularization == Regularization::Bayes;
  if (bayes) settings.regularized = regularizedParams(p.net, settings.regularizeBiases);
  const int64_t numParams = p.net.numParams;
  // The callback turns each epoch record into output at once; at a verbosity that is neither Text
  // nor Json it prints nothing.
  outcome.result = trainLevenbergMarquardt(problem, job.start, settings, [&](const EpochRecord& r) {
    if (job.verbosity == Verbosity::Text) {
      out << progressLine(r, numParams) << "\n";
      if (job.profile) out << profileLine(r) << "\n";
      // Flushed per epoch so that a person or a program reading a pipe sees progress while
      // training runs.
      out << std::flush;
    }
    if (job.verbosity == Verbosity::Json)
      out << progressJson(r, numParams, job.profile) << "\n" << std::flush;
  });
  const LmResult& r = outcome.result;
  // Null unless the training was Bayesian and recorded an epoch; it is the state of the last
  // epoch, which need not be the kept one.
  const BayesState* last = bayes && !r.history.empty() ? &r.history.back().regularization : nullptr;
  // Evaluated with the kept parameters, and skipped when neither the caller, the plot nor the
  // outputs file needs it.
  if (wantOutputs || !job.plotPath.empty() || !job.outputsPath.empty())
    outcome.outputs = ranks.outputs(p.net, p.data, r.params, job.blockSize, job.evaluation);
  if (job.closedLoopReport)
    outcome.closedLoop = ranks.closedLoop(
        p.net, p.data, r.params, job.blockSize, job.evaluation, p.shape.feedbackInput, masks);
  // Points into outcome, so it stays valid through the plot; null tells svgPlot that there is no
  // closed-loop curve.
  const std::vector<double>* closed = job.closedLoopReport ? &outcome.closedLoop.outputs : nullptr;
  // With ranks, the plot and the outputs file need the whole file's targets and layout.
  const Dataset& data = ranks.cluster && (!job.plotPath.empty() || !job.outputsPath.empty())
                            ? ranks.writerData(p.data)
                            : p.data;

  // Everything is computed; now the files, each whole or not at all, from one process.
  if (!job.savePath.empty() && ranks.writer) {
    json t;
    t["format"] = kTrainedFormat;
    // Parsed so that the definition nests as JSON and not as a quoted string.
    t["definition"] = json::parse(p.net.explicitDefinition());
    t["params"] = r.params;
    t["data"] = {
        {"layout", layoutName(job.layout)},
        {"feedback", job.feedback.empty() ? json(nullptr) : json(job.feedback)},
        {"split", {job.split.fractions[0], job.split.fractions[1], job.split.fractions[2]}},
        {"seed", job.split.seed}};
    t["training"] = {{"epochs", r.epochs},
                     {"bestEpoch", r.bestEpoch},
                     {"stop", r.stop},
                     {"mse", mseJson(r.final)},
                     {"perfs", {r.final.perfs[0], r.final.perfs[1], r.final.perfs[2]}},
                     {"counts", {r.final.counts[0], r.final.counts[1], r.final.counts[2]}},
                     {"regularization", bayes ? "bayes" : "none"}};
    // Must follow the assignment of t["training"], which replaces the whole object.
    if (last) {
      t["training"]["bayes"] = bayesJson(*last, numParams);
      t["training"]["bayes"]["biasesRegularized"] = settings.regularizeBiases;
    }
    writeFileAtomically(job.savePath, t.dump(2) + "\n");
  }
  // svgPlot returns the complete image as text, so the plot goes through the same atomic write as
  // the other files.
  if (!job.plotPath.empty() && ranks.writer)
    writeFileAtomically(job.plotPath, svgPlot(r.history, data, outcome.outputs, job.title, closed));
  if (!job.outputsPath.empty() && ranks.writer)
    writeFileAtomically(job.outputsPath, outputsCsv(data, outcome.outputs));

  const Evaluation& f = r.final;
  if (job.verbosity == Verbosity::Text) {
    out << "stopped after " << r.epochs << " epochs: " << stopText(r, job.settings) << "\n";
    out << "kept the parameters of epoch " << r.bestEpoch << ": MSE train " << sci(f.mse(0))
        << "  val " << sci(f.mse(1)) << "  test " << sci(f.mse(2)) << "\n";
    // These figures describe the last epoch, while the MSE line above belongs to the kept one.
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
      out << "closed loop (" << job.feedback << " fed from the network's own outputs): MSE train "
          << sci(c.mse(0)) << "  val " << sci(c.mse(1)) << "  test " << sci(c.mse(2)) << "\n";
    }
    if (!job.savePath.empty()) out << "saved the trained network to " << job.savePath << "\n";
    if (!job.plotPath.empty()) out << "wrote the plot to " << job.plotPath << "\n";
    if (!job.outputsPath.empty()) out << "wrote the outputs to " << job.outputsPath << "\n";
    if (ranks.cluster) out << ranks.timesText() << "\n";
  } else if (job.verbosity == Verbosity::Json) {
    // initialMse is the training MSE of the first record; with no history it is null.
    json s = {{"result", "trained"},
              {"epochs", r.epochs},
              {"bestEpoch", r.bestEpoch},
              {"stop", r.stop},
              {"mse", mseJson(f)},
              {"initialMse", r.history.empty() ? json(nullptr) : json(r.history[0].mse[0])}};
    // timesJson gives text, parsed here so that it nests as JSON.
    if (ranks.cluster) s["ranks"] = json::parse(ranks.timesJson());
    if (last) s["bayes"] = bayesJson(*last, numParams);
    if (job.closedLoopReport) s["closedLoopMse"] = mseJson(outcome.closedLoop.sums);
    // No indentation, so the summary is one line like each progress object.
    out << s.dump() << "\n";
  }
  return outcome;
}

}  // namespace netjac::cli
