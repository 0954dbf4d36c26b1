// `netjac train NET.json --data DATA.csv`: Levenberg-Marquardt training on a data file.
#include "base/error.h"
#include "commands/options.h"
#include "commands/prepare.h"
#include "commands/subcommand.h"
#include "commands/training.h"
#include "distributed/distributed.h"
#include "numeric/counted.h"
#include "report/plot.h"

namespace netjac::cli {

namespace {

// Gathers the options of one training into a TrainJob, lets runTraining do the work and turns its
// outcome into the exit status. The constructor ties the command-line options to the object's
// fields, and run reads them once the parse has filled them. run checks the output paths and
// settings before it opens the network file, settles the data options against that file, and then
// prepares the data. The sets and the members' starts come after that, because they are chosen
// from the prepared data and network.
class TrainCommand : public Subcommand {
 public:
  explicit TrainCommand(CLI::App& netjac) {
    app = netjac.add_subcommand("train", "train a network by Levenberg-Marquardt on a data file");
    addNetworkArgument(app, netPath_);
    addDataOptions(app, data_, false);
    addTrainingOptions(app, data_.settings);
    addDifferenceOption(app, data_);
    addOutputOptions(app, outputs_, true);
    // CLI11 keeps a reference to closedLoopReport_ and writes to it during the parse, so the
    // object must stay at its address until then.
    app->add_flag("--closed-loop-report",
                  closedLoopReport_,
                  "after open-loop training of a --feedback network, report its MSE per set in "
                  "closed loop (the input fed from the network's own outputs)");
    app->footer(kLayoutsHelp);
  }

  int run(std::ostream& out) override {
    checkOutputOptions(outputs_);
    checkPlotPath(outputs_.plotPath);
    checkOutputPaths({{"--save", outputs_.savePath},
                      {"--plot", outputs_.plotPath},
                      {"--outputs", outputs_.outputsPath}},
                     inputPaths(netPath_, data_));
    // A reference, not a copy: the member count stored further down also changes data_.settings.
    train::Settings& settings = data_.settings;
    // The command's own ranges of --threads and --block-size first, in its words.
    checkEvaluationOptions(data_, app);
    checkSettings(settings);
    const NetworkFile f = readNetworkFile(netPath_);
    resolveDataOptions(data_, f, app);
    applySeriesDefaults(data_, f, app);
    TrainJob job;
    job.layout = layoutOf(data_.layout);
    job.feedback = data_.feedback;
    job.ranks = ranks;
    // Tests the member count as asked for, before the data is prepared; runTraining repeats the
    // test with the number of starts actually chosen.
    checkMembersAlone(*ranks, settings.ensemble);
    job.prepared = prepare(f, data_, false, ranks);
    ranks->checkSplitFile(data_.splitFile);
    job.sets = chooseSets(data_, job.prepared.data, true, {});
    // With a split file job.split stays empty, and the trained file then records null for both the
    // split and its mode.
    if (data_.splitFile.empty()) job.split = trainingSplit(data_);
    job.inputs = data_.inputs;
    job.targets = data_.targets;
    job.delimiter = data_.delimiter;
    job.starts = chooseMembers(data_, f, job.prepared.net, settings.ensemble);
    // The number of starts chosen replaces the count asked for. This must come before the copy
    // into job.settings, or the job would carry the old count, which the opening line prints.
    settings.ensemble = static_cast<int64_t>(job.starts.size());
    job.settings = settings;
    job.verbosity = outputs_.verbosity();
    job.savePath = outputs_.savePath;
    job.plotPath = outputs_.plotPath;
    job.outputsPath = outputs_.outputsPath;
    job.profile = outputs_.profile;
    job.title = "netjac train " + netPath_;
    if (closedLoopReport_ && data_.feedback.empty())
      throw UsageError("--closed-loop-report needs a network trained with --feedback INPUT");
    // The differencing in force is known only from the prepared data, so this test cannot move up
    // to the option checks; it still comes before any training.
    if (closedLoopReport_ && job.prepared.difference > 0)
      throw UsageError(
          "--closed-loop-report: a network of differenced targets (--difference) runs in closed "
          "loop as a forecast (simulate --closed-loop --horizon H, or backtest); give "
          "--difference none");
    job.closedLoopReport = closedLoopReport_;
    if (job.verbosity == Verbosity::Text) {
      out << "training " << netPath_ << " (" << counted(job.prepared.net.numParams, "parameter")
          << (job.starts.size() > 1 ? ", " + counted(job.settings.ensemble, "member") : "")
          << ") on " << data_.dataPath << ": "
          << counted(ranks->numSamples(job.prepared.data), "sample") << " x "
          << counted(ranks->numTimeSteps(job.prepared.data), "time step") << ranks->overText()
          << "\n";
      const std::string note = scalingNote(job.prepared);
      if (!note.empty()) out << note << "\n";
      // With a difference of 12 the line speaks of changes over 12 rows, y(t) - y(t-12).
      if (job.prepared.difference > 0)
        out << "the targets are differenced: the network learns their changes over "
            << counted(job.prepared.difference, "row") << ", y(t) - y(t-" << job.prepared.difference
            << "), and forecasts sum them back (--difference none "
            << "keeps the levels)\n";
    }
    // The false asks for no outputs on the command's own account: they are computed only when a
    // plot or an outputs file needs them. An interrupted training has written its files by now and
    // differs in its exit status.
    return exitStatusOf(runTraining(job, out, false));
  }

 private:
  std::string netPath_;
  DataOptions data_;  // with the training settings
  OutputOptions outputs_;
  bool closedLoopReport_ = false;
};

}  // namespace

// The caller owns the command, while the CLI11 app it points to belongs to the parent app. Keeping
// the command on the heap leaves the fields bound to options at a fixed address when the pointer
// is moved.
std::unique_ptr<Subcommand> addTrainCommand(CLI::App& netjac) {
  return std::make_unique<TrainCommand>(netjac);
}

}  // namespace netjac::cli
