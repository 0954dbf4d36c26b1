// `netjac demo`: training on data made in code, needing no files.
#include <array>
#include <cmath>
#include <cstdio>

#include "commands/options.h"
#include "commands/prepare.h"
#include "commands/subcommand.h"
#include "commands/training.h"
#include "data/demo.h"
#include "distributed/distributed.h"
#include "ensemble.h"
#include "report/plot.h"

namespace netjac::cli {

namespace {

// Trains a small network on generated sequences from start to finish, so the training path can be
// tried without input files. The run checks the options, builds the problem from narx_ and seed_,
// and then prints the definition, writes the data, or fills a TrainJob that runTraining carries
// out. The first two leave before a network is prepared. After training, text output ends with a
// closing summary that compares the outcome with the same data the job was trained on.
class DemoCommand : public Subcommand {
 public:
  // CLI11 keeps references to the fields bound here and fills them during the parse, so the object
  // must stay at one address until run has read them.
  explicit DemoCommand(CLI::App& netjac) {
    app = netjac.add_subcommand("demo",
                                "train a time-delay network on data made in code; needs no files");
    app->add_flag("--narx", narx_, "train an open-loop NARX network on a system with feedback");
    app->add_option("--seed", seed_, "seed of the data, split and initial parameters (default 1)")
        ->type_name("N");
    addTrainingOptions(app, settings_);
    addOutputOptions(app, outputs_, true);
    app->add_flag("--print-network",
                  printNetwork_,
                  "print the demo's network definition (a starting point for your own) and exit");
    app->add_option("--write-data",
                    dataPath_,
                    "write the demo's data as a series-layout CSV to FILE and exit")
        ->type_name("FILE.csv");
  }

  int run(std::ostream& out) override {
    // The checks come before the data is made, so a bad option or path ends the command before
    // anything is computed or written.
    checkOutputOptions(outputs_);
    checkPlotPath(outputs_.plotPath);
    checkOutputPaths({{"--save", outputs_.savePath},
                      {"--plot", outputs_.plotPath},
                      {"--outputs", outputs_.outputsPath},
                      {"--write-data", dataPath_}},
                     {});
    checkSettings(settings_);
    const DemoProblem problem = demoProblem(narx_, seed_);
    // Tested before --write-data: with both options given, the definition is printed and no data
    // file is written.
    if (printNetwork_) {
      out << problem.definition << "\n";
      return 0;
    }
    if (!dataPath_.empty()) {
      // Every rank returns 0 from this branch, but only the writer touches the file.
      if (ranks->writer) writeFileAtomically(dataPath_, tableCsv(problem.table));
      // The suggested command adds --feedback y only for the NARX problem, whose network takes its
      // own target column as an input.
      if (outputs_.verbosity() == Verbosity::Text)
        out << "wrote the demo data to " << dataPath_
            << " (train it with: netjac train NET.json --data " << dataPath_ << " --layout series"
            << (narx_ ? " --feedback y" : "") << ")\n";
      return 0;
    }
    NetworkFile f;
    f.path = "the demo network";
    f.definition = nlohmann::json::parse(problem.definition);
    // The demo's data is made in code: under a job every rank trains all of it alone, and
    // rank 0 alone prints and writes.
    ProcessShare alone;
    alone.writer = ranks->writer;
    TrainJob job;
    // The job holds a pointer to a local, so alone has to outlive runTraining; both end with this
    // method.
    job.ranks = &alone;
    job.layout = Layout::Series;
    job.feedback = problem.feedback;
    // One seed for the data, the split and the initial parameters.
    job.settings = settings_;
    job.settings.splitSeed = job.settings.initSeed = seed_;
    job.profile = outputs_.profile;
    job.prepared = prepareTable(f, problem.table, "demo data", Layout::Series, problem.feedback);
    // The trainer's split (all training under Bayes), in the order of the data set's rows.
    job.split = train::Split{train::splitInForce(job.settings), seed_, train::SplitMode::Random};
    job.sets = train::splitSets(job.prepared.data, *job.split);
    // One start per ensemble member, each from its own seed derived from seed_ and k, so the same
    // --seed gives the same starts again.
    for (int64_t k = 0; k < settings_.ensemble; ++k)
      job.starts.push_back(job.prepared.net.initialParams(train::memberSeed(seed_, k)));
    job.verbosity = outputs_.verbosity();
    job.savePath = outputs_.savePath;
    job.plotPath = outputs_.plotPath;
    job.outputsPath = outputs_.outputsPath;
    job.title = "netjac demo: " + problem.title;
    job.closedLoopReport = narx_;  // trained in open loop, shown in closed loop too
    // This refers into job, so job must stay alive until printClosing has read the targets through
    // it.
    const train::Dataset& data = job.prepared.data;
    if (job.verbosity == Verbosity::Text) {
      out << "netjac demo: " << (narx_ ? "an open-loop NARX network" : "a time-delay network")
          << " learns " << problem.title << "\n";
      out << (narx_ ? "network: u and the fed-back y at delays 1,2" : "network: u at delays 0,1,2")
          << " -> 8 HyperbolicTangent -> 1 Linear, " << job.prepared.net.numParams
          << " parameters\n";
      const std::string note = scalingNote(job.prepared);
      if (!note.empty()) out << note << "\n";
      const std::array<double, 3>& parts = job.split->fractions;
      // Rounds instead of truncating, since a fraction times 100 can land just below the whole
      // number: 0.29 gives 28.999..., printed as 29.
      auto percent = [](double x) { return std::to_string(std::lround(100.0 * x)); };
      out << "data: " << data.numSamples << " sequences x " << data.numTimeSteps
          << " time steps, made in code; "
          << (parts[0] == 1.0 ? "every target trains (Bayes needs no validation set)"
                              : "split " + percent(parts[0]) + "/" + percent(parts[1]) + "/" +
                                    percent(parts[2]) + " % into train/val/test")
          << "\n";
    }
    const TrainOutcome t = runTraining(job, out, job.verbosity == Verbosity::Text);
    if (job.verbosity == Verbosity::Text) printClosing(t, data, out);
    return exitStatusOf(t);
  }

 private:
  // How far the error fell, and the first steps of the first sequence.
  static void printClosing(const TrainOutcome& t, const train::Dataset& data, std::ostream& out) {
    const train::LmResult& r = t.result;
    // The logarithm of the ratio needs both errors above zero, so an exact fit prints no such
    // line. The ratio is rounded to one decimal: a fall by a factor of 5000 has log10 3.699, shown
    // as 3.7.
    const double first = r.history.front().mse[0], last = r.final.mse(0);
    if (first > 0.0 && last > 0.0)
      out << "training MSE fell from " << sci(first) << " to " << sci(last) << " ("
          << std::round(std::log10(first / last) * 10.0) / 10.0 << " orders of magnitude)\n";
    // Closed-loop outputs exist only when the job made that report; without them the column is
    // left out of both the heading and the rows.
    const bool closed = !t.closedLoop.outputs.empty();
    out << "sequence 1, first time steps:\n  step    target    output"
        << (closed ? "  closed loop" : "") << "\n";
    for (int64_t s = 0; s < std::min<int64_t>(6, data.numTimeSteps); ++s) {
      char line[80];
      // Values run over outputs, then samples, then time steps, so this is the first output of the
      // first sequence at step s. With 4 sequences and 1 output, s = 2 gives index 8. The targets
      // and both output arrays share this index.
      const size_t c = static_cast<size_t>(s * data.numSamples * data.outputRows);
      std::snprintf(line,
                    sizeof line,
                    "  %4lld  %8.4f  %8.4f",
                    static_cast<long long>(s + 1),
                    data.targets[c],
                    t.outputs[c]);
      out << line;
      if (closed) {
        // The buffer is reused, which works because its first content has already gone to out.
        std::snprintf(line, sizeof line, "     %8.4f", t.closedLoop.outputs[c]);
        out << line;
      }
      out << "\n";
    }
  }

  bool narx_ = false, printNetwork_ = false;
  // The help text of --seed repeats this default by hand, so the two must change together.
  uint64_t seed_ = 1;
  std::string dataPath_;
  train::Settings settings_;
  OutputOptions outputs_;
};

}  // namespace

std::unique_ptr<Subcommand> addDemoCommand(CLI::App& netjac) {
  return std::make_unique<DemoCommand>(netjac);
}

}  // namespace netjac::cli
