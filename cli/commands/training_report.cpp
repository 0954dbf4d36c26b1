// The reports of a training: the trained network file, the plot, the outputs file and the
// summary, from what the run computed.
#include "commands/training_report.h"

#include <cmath>
#include <cstdio>

#include "distributed/distributed.h"
#include "ensemble.h"
#include "numeric/counted.h"
#include "report/output_file.h"
#include "report/plot.h"

namespace netjac::cli {

using json = nlohmann::json;

namespace {

// Turns a finished training into a trained network file, a plot, an outputs file and a summary in
// text or JSON. reportTraining is the way in: it works out the data in levels, the sets and their
// figures once, and gathers them in a ReportContext that the section writers read. The files are
// written first, by the writer process alone, and the summary that names them follows. The JSON
// helpers are shared by the trained file and the JSON summary, so a change to one of them shows in
// both. Errors and evidence without a finite value become null there.
json numberOrNull(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

// The log evidence as the summary prints it ("not defined" for NaN).
std::string evidenceText(double evidence) {
  // Infinity reads "not defined" as well, not just NaN.
  return std::isfinite(evidence) ? format("%.2f", evidence) : "not defined";
}

// numParams goes in beside gamma because gamma is read against it: 12.3 effective parameters mean
// one thing out of 15 and another out of 400. The evidence may be undefined and then becomes null.
json bayesJson(const train::BayesState& b, int64_t numParams) {
  return {{"alpha", b.alpha},
          {"beta", b.beta},
          {"gamma", b.gamma},
          {"numParams", numParams},
          {"ED", b.ed},
          {"EW", b.ew},
          {"logEvidence", numberOrNull(b.logEvidence)}};
}

}  // namespace

// The position of a name in sets.names is also the set's index in the Evaluation, so the names
// must keep the order the masks were made with. The limit of 3 matches the three sets an
// Evaluation is read for. With no names the result is an empty object, not null.
json mseJson(const train::Evaluation& e, const train::Sets& sets) {
  json m = json::object();
  for (size_t g = 0; g < sets.names.size() && g < 3; ++g)
    m[sets.names[g]] = numberOrNull(e.mse(static_cast<int>(g)));
  return m;
}

// The same walk as mseJson, in one line of text: two sets a and b give "a X, b Y", the comma
// standing before each set but the first.
std::string mseLine(const train::Evaluation& e, const train::Sets& sets) {
  std::string line;
  for (size_t g = 0; g < sets.names.size() && g < 3; ++g)
    line += (g ? ", " : "") + sets.names[g] + " " + sci(e.mse(static_cast<int>(g)));
  return line;
}

// Keeps the order of the figures, and gives an empty array, not null, when there are none.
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

namespace {

// One training's figures for the trained file and the JSON summary.
json memberJson(const train::LmResult& r,
                const train::Dataset& data,
                const train::Sets& sets,
                const train::Settings& settings,
                int64_t numParams,
                bool file) {
  json m = {{"epochs", r.epochs},
            {"bestEpoch", r.bestEpoch},
            {"stop", train::stopWord(r.stop)},
            {"mse", mseJson(r.final, sets)},
            {"sets", figuresJson(setFigures(r.final, data, sets))}};
  // These keys appear just when they depart from the usual case: three of them only as true,
  // "trained" only as false. A reader must take a missing key as the usual value.
  if (r.startKept) m["startKept"] = true;
  if (r.weightsPruned) m["weightsPruned"] = true;
  if (r.restarted) m["restarted"] = true;
  if (!r.trained) m["trained"] = false;
  // The trained file also gets the raw perfs and counts behind the errors; the JSON summary does
  // without them.
  if (file) {
    m["perfs"] = {r.final.perfs[0], r.final.perfs[1], r.final.perfs[2]};
    m["counts"] = {r.final.counts[0], r.final.counts[1], r.final.counts[2]};
  }
  // The test for an empty history guards back() below, which is undefined on an empty vector; a
  // member stopped before it started may have no epoch to show.
  if (r.regularization == train::Regularization::Bayes && !r.history.empty()) {
    // This is the state of the last recorded epoch, which can be later than bestEpoch, the epoch
    // whose parameters were kept.
    const train::BayesState& last = r.history.back().regularization;
    m["bayes"] = bayesJson(last, numParams);
    if (file) {
      m["bayes"]["biasesRegularized"] = settings.regularizeBiases;
      if (!last.alphas.empty()) m["bayes"]["alphas"] = last.alphas;
    }
  }
  return m;
}

// What every section of the report reads, computed once by reportTraining.
struct ReportContext {
  // The context holds references and a pointer to variables of reportTraining and to its
  // arguments, so it must not outlive that call.
  const TrainJob& job;
  const TrainOutcome& outcome;
  const train::Dataset& data;  // the whole file's, on the writer
  const train::Sets& sets;
  const std::vector<SetFigures>& figures;
  // Read from outcome.result, yet applied to every member in the text summary.
  bool bayes;
  bool ensemble;
  const train::BayesState* last;  // the last Bayes state of a single training; null otherwise
};

// The trained network file: the definition, the parameters, the data it was trained on and the
// training's figures.
json trainedFileJson(const ReportContext& report, const std::string& dataFingerprint) {
  const TrainJob& job = report.job;
  const TrainOutcome& outcome = report.outcome;
  const train::LmResult& r = outcome.result;
  const train::Settings& settings = job.settings;
  const train::Dataset& data = report.data;
  const train::Sets& sets = report.sets;
  const std::vector<SetFigures>& figures = report.figures;
  const int64_t numParams = job.prepared.net.numParams;
  const bool bayes = report.bayes;
  const bool ensemble = report.ensemble;
  const Prepared& p = job.prepared;
  json t;
  t["format"] = kTrainedFormat;
  // The definition arrives as JSON text and is parsed so that it nests as an object; stored
  // directly it would be one quoted string.
  t["definition"] = json::parse(p.net.explicitDefinition());
  // Taken from outcome.members however many there are, so a single training and an ensemble share
  // one path, and the parameters stand in the same order as the "members" entries below.
  std::vector<std::vector<double>> params;
  for (const train::LmResult& m : outcome.members) params.push_back(m.params);
  t["params"] = train::paramsJson(params);
  // Stays null when the sets came from a split file, as there are no fractions to record.
  json split = nullptr;
  if (job.split)
    split = {job.split->fractions[0], job.split->fractions[1], job.split->fractions[2]};
  auto orNull = [](const std::string& s) { return s.empty() ? json(nullptr) : json(s); };
  // Empty choices are stored as null. The delimiter takes one more step: "," is first turned into
  // an empty string and so becomes null like an unset one, while ";" is kept as it is. The seed is
  // written even when the split is null.
  t["data"] = {
      {"layout", layoutName(job.layout)},
      {"feedback", orNull(job.feedback)},
      {"inputs", orNull(job.inputs)},
      {"targets", orNull(job.targets)},
      {"delimiter", orNull(job.delimiter == "," ? "" : job.delimiter)},
      {"split", split},
      {"splitMode", job.split ? json(train::splitModeWord(job.split->mode)) : json(nullptr)},
      {"seed", job.settings.splitSeed},
      {"fingerprint", dataFingerprint}};
  // Written only for differenced targets, so a file without this key means a network trained on
  // the levels.
  if (p.difference > 0) t["data"]["difference"] = p.difference;
  // The two forms differ in depth. A single training has its epochs and stop directly under
  // "training"; an ensemble has the figures of the mean output there and each member's own epochs
  // and stop under "members".
  if (ensemble) {
    const train::Evaluation& e = outcome.ensemble;
    t["training"] = {{"mse", mseJson(e, sets)},
                     {"sets", figuresJson(figures)},
                     {"perfs", {e.perfs[0], e.perfs[1], e.perfs[2]}},
                     {"counts", {e.counts[0], e.counts[1], e.counts[2]}},
                     {"members", json::array()}};
    for (const train::LmResult& m : outcome.members)
      t["training"]["members"].push_back(memberJson(m, data, sets, settings, numParams, true));
  } else {
    t["training"] = memberJson(r, data, sets, settings, numParams, true);
  }
  // The regularisation in force (Bayes also where the loop fell back to it).
  t["training"]["regularization"] = bayes ? "bayes" : "none";
  return t;
}

// The warnings of a text summary: trainings that did not train, or trained otherwise than asked.
void writeWarnings(const ReportContext& report, std::ostream& out) {
  const TrainOutcome& outcome = report.outcome;
  const train::LmResult& r = outcome.result;
  const train::Settings& settings = report.job.settings;
  const int64_t numParams = report.job.prepared.net.numParams;
  const bool ensemble = report.ensemble;
  int64_t fellBack = 0, startKept = 0, untrained = 0, pruned = 0, restarted = 0;
  // The flags are booleans added as 0 or 1, so each sum is the number of members concerned; for a
  // single training it is 0 or 1.
  for (const train::LmResult& m : outcome.members)
    fellBack += m.fellBack, startKept += m.startKept, untrained += !m.trained,
        pruned += m.weightsPruned, restarted += m.restarted;
  // Makes the subject of a sentence: 2 pruned out of 5 gives "2 of 5 members", a single training
  // gives "the training".
  auto who = [&](int64_t k) {
    return ensemble
               ? std::to_string(k) + " of " + std::to_string(outcome.members.size()) + " members"
               : std::string("the training");
  };
  const std::string fewTargets = train::fewTargetsWarning(outcome, numParams);
  if (!fewTargets.empty()) out << "warning: " << fewTargets << "\n";
  if (untrained > 0)
    out << "warning: " << untrained << " of " << outcome.members.size() << " members "
        << (untrained == 1 ? "was" : "were")
        << " stopped before they started: they keep their initial parameters, "
           "and the ensemble's mean includes them\n";
  // Index 1 is the validation set. The count comes from outcome.result alone, since runTraining
  // passes one set of masks for all members.
  if (fellBack > 0)
    out << "the validation set holds "
        << counted(static_cast<int64_t>(r.final.counts[1]), "known value")
        << ", fewer than --min-validation (" << settings.minValidation
        << "): too few to stop on, so the training was regularised by Bayes instead\n";
  if (startKept > 0)
    out << "warning: "
        << (ensemble ? std::to_string(startKept) + " of " + std::to_string(outcome.members.size()) +
                           " members kept"
                     : std::string("kept"))
        << " the starting parameters (epoch 0): no epoch lowered the validation MSE, so "
           "the network is untrained; a larger validation set (--split) or "
           "--regularization bayes trains it\n";
  // Told without "warning:" because a restart alone does not mean the network is untrained; that
  // is said below, for the members that pruned every weight the second time too.
  if (restarted > 0)
    out << who(restarted)
        << " pruned every weight at first and trained again from the same start with the first "
           "steps "
           "unregularised\n";
  if (pruned > 0)
    out << "warning: " << who(pruned) << " pruned every weight (gamma within "
        << train::kPrunedGamma
        << " of the count of parameters left out of the regularisation), also when trained "
           "again with the first steps unregularised: the network is untrained, the fit that of "
           "its biases alone; --regularization bayes, which regularises the biases too, or "
           "another --init-seed may train it, unless the data hold nothing to learn\n";
}

// The summary for a reader.
void writeTextSummary(const ReportContext& report,
                      ProcessShare& ranks,
                      double seconds,
                      std::ostream& out) {
  const TrainJob& job = report.job;
  const TrainOutcome& outcome = report.outcome;
  const train::LmResult& r = outcome.result;
  const train::Dataset& data = report.data;
  const train::Sets& sets = report.sets;
  const std::vector<SetFigures>& figures = report.figures;
  const int64_t numParams = job.prepared.net.numParams;
  const bool bayes = report.bayes;
  const bool ensemble = report.ensemble;
  const train::BayesState* last = report.last;
  if (ensemble) {
    out << "trained " << outcome.members.size() << " members (" << format("%.2f", seconds)
        << " s):\n";
    // Collected over the members and told once after the table, instead of once for each member.
    bool unsettled = false;
    for (const train::LmResult& m : outcome.members) {
      // A member that never started has no epochs or stop worth printing. Skipping it here also
      // keeps it out of the unsettled test below.
      if (!m.trained) {
        out << "member " << m.member << ": not trained (stopped before it started)\n";
        continue;
      }
      out << "member " << m.member << ": " << counted(m.epochs, "epoch") << ", stop "
          << train::stopWord(m.stop) << ", kept epoch " << m.bestEpoch << ", MSE "
          << mseLine(m.final, sets);
      if (bayes && !m.history.empty())
        out << ", gamma " << format("%.1f", m.history.back().regularization.gamma)
            << ", log evidence " << evidenceText(train::logEvidenceOf(m));
      out << "\n";
      // Under Bayes, a stop at the epoch limit means that the limit came before alpha and beta had
      // settled.
      unsettled = unsettled || (bayes && m.stop == train::StopReason::Epochs);
    }
    // These are the errors of the averaged outputs, not the average of the members' errors. For a
    // target of 0 and two members giving 1 and -1, each member has an MSE of 1 but the ensemble
    // has 0.
    out << "the ensemble (the mean of " << outcome.members.size() << " members' outputs):\n"
        << figuresTable(figures);
    if (unsettled)
      out << "alpha and beta had not settled at the epoch limit in every member: a larger "
             "--epochs lets them settle\n";
  } else {
    out << "stopped after " << counted(r.epochs, "epoch") << " (" << format("%.2f", seconds)
        << " s): " << train::stopSentence(r.stop, job.settings) << "\n";
    // The table belongs to the kept epoch, not to the last one run: a training stopped after 40
    // epochs may have kept epoch 31.
    out << "kept the parameters of epoch " << r.bestEpoch << ":\n" << figuresTable(figures);
  }
  // reportTraining sets last for a Bayes ensemble too, from outcome.result, so the second test is
  // what keeps one member's state from being shown as the ensemble's.
  if (last && !ensemble) {
    char line[200];
    // snprintf cuts a line that would not fit the buffer instead of writing past it. The cast is
    // there because int64_t is not long long on every platform, and %lld requires exactly that
    // type.
    std::snprintf(line,
                  sizeof line,
                  "effective parameters gamma %.1f of %lld (alpha %.3e, beta %.3e)\n",
                  last->gamma,
                  static_cast<long long>(numParams),
                  last->alpha,
                  last->beta);
    out << line;
    // Computed from the whole result, whereas gamma, alpha and beta above are the last epoch's.
    // With no epoch run there can still be a state to show, since the history also records the
    // start as epoch 0; hence the separate wording for r.epochs == 0.
    const double evidence = train::logEvidenceOf(r);
    if (std::isfinite(evidence))
      out << "log evidence " << evidenceText(evidence)
          << " (ln p of the data given alpha, beta and the network: larger is better "
             "supported)\n";
    else
      out << "log evidence not defined: "
          << (r.epochs == 0 ? "no epoch ran"
                            : "beta jj + diag(alpha) is not positive definite at the kept "
                              "parameters")
          << "\n";
    if (r.stop == train::StopReason::Epochs)
      out << "alpha and beta had not settled at the epoch limit: a larger --epochs lets "
             "them settle\n";
  }
  writeWarnings(report, out);
  if (job.closedLoopReport) {
    // Sums of a separate run of the trained network, so this table can differ from the one above,
    // where the feedback input was read from the data.
    const train::Evaluation& c = outcome.closedLoop.sums;
    out << "closed loop (" << job.feedback << " fed from the network's own outputs):\n"
        << figuresTable(setFigures(c, data, sets));
  }
  // reportTraining has written the files before it calls this, so a write that throws ends the
  // report before any of these lines is printed.
  if (!job.savePath.empty()) out << "saved the trained network to " << job.savePath << "\n";
  if (!job.plotPath.empty()) out << "wrote the plot to " << job.plotPath << "\n";
  if (!job.outputsPath.empty()) out << "wrote the outputs to " << job.outputsPath << "\n";
  // cluster is null when one process runs alone, and there are then no times per rank to show.
  if (ranks.cluster) out << ranks.timesText() << "\n";
}

// The summary for a program, one JSON line.
void writeJsonSummary(const ReportContext& report, ProcessShare& ranks, std::ostream& out) {
  const TrainJob& job = report.job;
  const TrainOutcome& outcome = report.outcome;
  const train::LmResult& r = outcome.result;
  const train::Settings& settings = job.settings;
  const train::Dataset& data = report.data;
  const train::Sets& sets = report.sets;
  const std::vector<SetFigures>& figures = report.figures;
  const int64_t numParams = job.prepared.net.numParams;
  const bool ensemble = report.ensemble;
  const train::BayesState* last = report.last;
  bool interrupted = false;
  // One interrupted member marks the whole result as interrupted, in line with exitStatusOf; the
  // members' own "stop" entries show which one it was.
  for (const train::LmResult& m : outcome.members)
    interrupted = interrupted || m.stop == train::StopReason::Interrupted;
  // The errors come from outcome.ensemble for a single training as well. initialMse is the
  // training set's error at the first recorded epoch of outcome.result, so for an ensemble it
  // speaks of one member only.
  json s = {{"result", interrupted ? "interrupted" : "trained"},
            {"mse", mseJson(outcome.ensemble, sets)},
            {"sets", figuresJson(figures)},
            {"initialMse", r.history.empty() ? json(nullptr) : json(r.history[0].mse[0])}};
  if (ensemble) {
    s["members"] = json::array();
    for (const train::LmResult& m : outcome.members)
      s["members"].push_back(memberJson(m, data, sets, settings, numParams, false));
  } else {
    s["epochs"] = r.epochs;
    s["bestEpoch"] = r.bestEpoch;
    s["stop"] = train::stopWord(r.stop);
    // As in memberJson, these keys are present only when true.
    if (r.startKept) s["startKept"] = true;
    if (r.weightsPruned) s["weightsPruned"] = true;
    if (r.restarted) s["restarted"] = true;
    if (last) s["bayes"] = bayesJson(*last, numParams);
  }
  // Parsed so that the times nest as JSON and not as a quoted string.
  if (ranks.cluster) s["ranks"] = json::parse(ranks.timesJson());
  if (job.closedLoopReport) s["closedLoopMse"] = mseJson(outcome.closedLoop.sums, sets);
  // dump() without an indent keeps the object on one line, so a program can read the output line
  // by line; the trained file uses dump(2) for people to read.
  out << s.dump() << "\n";
}

}  // namespace

// Runs on every rank. The fingerprint, the data and the sets are obtained outside the tests of
// ranks.writer, and only the writing of files stands behind them: a call that all ranks must join
// would hang if just the writer made it.
void reportTraining(TrainJob& job,
                    ProcessShare& ranks,
                    const TrainOutcome& outcome,
                    double seconds,
                    std::ostream& out) {
  const Prepared& p = job.prepared;
  const train::LmResult& r = outcome.result;
  // Bayes in force: asked for, or fallen back to on a validation set too small to stop on.
  const bool bayes = r.regularization == train::Regularization::Bayes;
  // Points into the history held by outcome, so it stays valid only as long as outcome does.
  const train::BayesState* last =
      bayes && !r.history.empty() ? &r.history.back().regularization : nullptr;
  const bool ensemble = outcome.members.size() > 1;
  // A network of differenced targets shows its outputs, and its figures' R^2, in levels.
  const std::vector<double> outputs = inLevels(p, outcome.outputs);
  // Holds the address of outputs, which must therefore live until the plot is written. The vector
  // is empty when neither a plot, an outputs file nor the caller asked for outputs.
  std::vector<OutputSeries> series{{ensemble ? "mean output" : "output", &outputs}};
  // Replaces the single series by two, taken as the network gave them and not through inLevels.
  // For `train` this changes nothing, as TrainCommand refuses a closed-loop report on differenced
  // targets.
  if (job.closedLoopReport)
    series = {{"open loop", &outcome.outputs}, {"closed loop", &outcome.closedLoop.outputs}};
  // Taken from the prepared data and not from the levels made below, so it does not depend on that
  // conversion.
  const std::string dataFingerprint = ranks.fingerprint(p.data);
  // With ranks, the figures, the plot and the outputs file need the whole file's targets,
  // which only the writer holds.
  train::Dataset held;
  // data may refer to held, so held has to be declared first and live to the end of this function.
  const train::Dataset& data = dataInLevels(p, ranks.writerData(p.data), held);
  // Uses the same sets, split and default as the masks in runTraining; another default here would
  // put the figures on different sets from those trained on.
  const train::Sets sets = ranks.writerSets(data, job.sets, job.split.value_or(train::Split{}));
  // outcome.ensemble also serves a single training, so no case is needed here.
  const std::vector<SetFigures> figures = setFigures(outcome.ensemble, data, sets);

  // The values are matched to the fields by position. bayes and ensemble are neighbours of the
  // same type, so swapping them would compile without a word.
  const ReportContext report{job, outcome, data, sets, figures, bayes, ensemble, last};
  // Everything is computed; now the files, each whole or not at all, from one process.
  if (!job.savePath.empty() && ranks.writer)
    writeFileAtomically(job.savePath, trainedFileJson(report, dataFingerprint).dump(2) + "\n");
  // The error history and best epoch are those of outcome.result, even for an ensemble, whose
  // output series is the mean of all members.
  if (!job.plotPath.empty() && ranks.writer)
    writePlot(job.plotPath, PlotData{&r.history, r.bestEpoch, data, series, sets, job.title});
  // Without targets the sets are passed as null. The outputs written are those in levels, like the
  // data beside them.
  if (!job.outputsPath.empty() && ranks.writer)
    writeFileAtomically(job.outputsPath,
                        outputsCsv(data, outputs, data.hasTargets ? &sets : nullptr));

  // Quiet matches neither branch: it prints no summary, though the files above are written all the
  // same.
  if (job.verbosity == Verbosity::Text)
    writeTextSummary(report, ranks, seconds, out);
  else if (job.verbosity == Verbosity::Json)
    writeJsonSummary(report, ranks, out);
}

}  // namespace netjac::cli
