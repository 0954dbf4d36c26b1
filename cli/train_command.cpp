// `netjac train NET.json --data DATA.csv`: Levenberg-Marquardt training on a data file.
#include "distributed.h"
#include "error.h"
#include "error_weights.h"
#include "lm.h"
#include "options.h"
#include "prepare.h"
#include "subcommand.h"
#include "training.h"

namespace netjac::cli {

namespace {

// Connects the `train` subcommand to the training run. The constructor binds the options to the
// member fields, which CLI11 fills while parsing, so the object must stay alive until then. run
// completes those fields from the network file and the defaults, copies them into a TrainJob with
// the prepared data and starting parameters, and hands the job to runTraining.
class TrainCommand : public Subcommand {
 public:
  explicit TrainCommand(CLI::App& netjac) {
    app = netjac.add_subcommand("train", "train a network by Levenberg-Marquardt on a data file");
    app->add_option("network", netPath_, "network definition or trained network file (JSON)")
        ->required()
        ->type_name("NET.json");
    addDataOptions(app, data_, false);
    addTrainingOptions(app, settings_);
    addOutputOptions(app, outputs_, true);
    app->add_flag("--closed-loop-report",
                  closedLoopReport_,
                  "after open-loop training of a --feedback network, report its MSE per set in "
                  "closed loop (the input fed from the network's own outputs)");
    app->footer(kLayoutsHelp);
  }

  int run(std::ostream& out) override {
    checkOutputOptions(outputs_);
    const NetworkFile f = readNetworkFile(netPath_);
    // Bayesian regularisation needs no validation set: all known targets train unless --split
    // asks for sets.
    const bool bayes = settings_.regularization == Regularization::Bayes;
    // The count tells an explicit --split from an unset one. This must come before
    // resolveDataOptions, which is given the usual 0.7,0.15,0.15.
    if (bayes && app->count("--split") == 0) data_.split = "1,0,0";
    resolveDataOptions(data_, f, app, "0.7,0.15,0.15");
    TrainJob job;
    job.layout = layoutOf(data_.layout);
    job.feedback = data_.feedback;
    job.split = parseSplit(data_.split, data_.seed);
    // Settings are checked before prepare gets the data file, so a bad option is refused early.
    checkSettings(settings_);
    job.settings = settings_;
    job.ranks = ranks;
    job.prepared = prepare(f, data_.dataPath, job.layout, data_.feedback, false, ranks);
    attachErrorWeights(job.prepared, data_.errorWeightsPath, ranks && ranks->cluster != nullptr);
    // Needs the network that prepare has just built.
    job.start = chooseParams(data_, f, job.prepared.net);
    job.verbosity = outputs_.verbosity();
    job.savePath = outputs_.savePath;
    job.plotPath = outputs_.plotPath;
    job.outputsPath = outputs_.outputsPath;
    job.profile = outputs_.profile;
    job.blockSize = data_.blockSize;
    job.evaluation = data_.evaluationOptions();
    job.title = "netjac train " + netPath_;
    // Closed loop feeds outputs into the feedback input, so without one there is no loop to close.
    // Throwing here comes before any training time is spent.
    if (closedLoopReport_ && data_.feedback.empty())
      throw UsageError("--closed-loop-report needs a network trained with --feedback INPUT");
    job.closedLoopReport = closedLoopReport_;
    // Printed for text alone, so that JSON output holds nothing but objects.
    if (job.verbosity == Verbosity::Text)
      out << "training " << netPath_ << " (" << job.prepared.net.numParams << " parameters) on "
          << data_.dataPath << ": " << ranks->numSamples(job.prepared.data) << " samples x "
          << ranks->numTimeSteps(job.prepared.data) << " time steps" << ranks->overText() << "\n";
    // With false, runTraining computes the outputs only if a plot or an outputs file was asked
    // for.
    runTraining(job, out, false);
    return 0;
  }

 private:
  std::string netPath_;
  DataOptions data_;
  LmSettings settings_;
  OutputOptions outputs_;
  bool closedLoopReport_ = false;
};

}  // namespace

std::unique_ptr<Subcommand> addTrainCommand(CLI::App& netjac) {
  return std::make_unique<TrainCommand>(netjac);
}

}  // namespace netjac::cli
