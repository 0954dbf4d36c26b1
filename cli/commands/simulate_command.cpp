// `netjac simulate NET.json --data DATA.csv`: the network's outputs from one forward run, in
// open loop (the data as given) or with --closed-loop (a --feedback input fed from the
// network's own outputs), with their MSE against the known targets.
#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "commands/forecasting.h"
#include "commands/options.h"
#include "commands/prepare.h"
#include "commands/subcommand.h"
#include "commands/training.h"
#include "commands/training_report.h"
#include "distributed/distributed.h"
#include "ensemble.h"
#include "numeric/counted.h"
#include "report/plot.h"
#include "report/report.h"

namespace netjac::cli {

namespace {

using json = nlohmann::json;

// Registers the `simulate` subcommand and carries it out. The constructor binds the command line
// to the fields; `run` tests the options, completes them from the network file and then takes one
// of two routes. With a horizon, `forecast` works on the table as read and leaves the forward run
// to forecastOnTable. Without one, the network is built on the data, its members are run once, and
// the outputs are brought to levels before they are written. The object holds the parsed options
// as state, so parsing has to come before `run`.
class SimulateCommand : public Subcommand {
 public:
  explicit SimulateCommand(CLI::App& netjac) {
    app = netjac.add_subcommand(
        "simulate",
        "run a network forward on a data file: its outputs, open or closed loop, and their MSE");
    addNetworkArgument(app, netPath_);
    addDataOptions(app, data_, true);
    app->add_flag("--closed-loop",
                  closedLoop_,
                  "feed the --feedback input from the network's own outputs of earlier time "
                  "steps instead of the targets (multi-step prediction); the history rows of "
                  "each sequence still come from the data");
    // The range starts at 1, so a `horizon_` of 0 can only mean that the option was not given;
    // `run` and the checks on --interval rely on that.
    app->add_option("--horizon",
                    horizon_,
                    "with --closed-loop and a trained network: forecast H time steps past the "
                    "last row of each sequence whose targets are known; the inputs that are not "
                    "fed back come from the rows after it (targets empty); --outputs gets the "
                    "H forecast rows (1 to 2^24)")
        ->type_name("H")
        ->check(wholeNumber(int64_t{1}, int64_t{1} << 24));
    // Kept as text here: the levels are parsed in `forecast`, after the table has been read.
    app->add_option("--interval",
                    interval_,
                    "with --horizon: prediction intervals at these levels in percent, e.g. "
                    "80,95: per target columns <target>_lower_80, <target>_upper_80, ... in "
                    "--outputs, \"intervals\" in --json, bands in --plot (quantiles of "
                    "closed-loop paths driven by the history's resampled one-step errors, over "
                    "the members)")
        ->type_name("LEVELS");
    addOutputOptions(app, outputs_, false);
    addSpreadOption(app, spread_);
    app->add_option(
           "--plot",
           plotPath_,
           "write a plot (.svg, or .png) of the outputs against the targets; with --horizon, of "
           "the history and the forecast over the file's time (a date column of numbers that "
           "is not read, else the row numbers)")
        ->type_name("FILE.svg|FILE.png");
    app->footer(kLayoutsHelp);
  }

  // Options are tested first, then the network file is read, then the data. Refusals are thrown as
  // errors, and 0 is returned on each route that finishes, also on ranks that write nothing.
  int run(std::ostream& out) override {
    checkOutputOptions(outputs_);
    checkSpreadWritten(spread_, outputs_, horizon_ > 0);
    checkPlotPath(plotPath_);
    checkOutputPaths({{"--plot", plotPath_}, {"--outputs", outputs_.outputsPath}},
                     inputPaths(netPath_, data_));
    const NetworkFile f = readNetworkFile(netPath_);
    // Has to come before the tests below: a trained network can supply the feedback input and the
    // lag of differencing, so `data_.feedback` and `data_.difference` are not settled until this
    // call returns.
    resolveDataOptions(data_, f, app);
    if (closedLoop_ && data_.feedback.empty())
      throw UsageError(
          "--closed-loop needs the input that is fed back: --feedback INPUT (or a network "
          "trained with it)");
    if (!interval_.empty() && horizon_ == 0)
      throw UsageError("--interval gives a forecast's intervals: add --closed-loop --horizon H");
    // Leaves before the test on differencing, because the forecast is the one closed loop open to
    // a network trained on changes.
    if (horizon_ > 0) return forecast(f, out);
    // inLevels adds each change to the level before it that the data holds. In a closed loop the
    // level before would have to be the loop's own, so this route takes such networks in open loop
    // only.
    if (closedLoop_ && data_.difference > 0)
      throw UsageError(netPath_ +
                       " was trained on the changes of its targets (--difference): its closed "
                       "loop is a forecast, --closed-loop --horizon H");
    ProcessShare& where = *ranks;
    where.checkSplitFile(data_.splitFile);
    // Targets are optional (`true`), since outputs can be computed without them. Passing the ranks
    // makes `p.data` this rank's share of the file, while ranges and fits are those of the whole
    // file.
    Prepared p = prepare(f, data_, true, &where);
    // No member count is passed, so it stays at 1: a trained ensemble of whatever size is
    // accepted, and a bare definition without --params runs with one vector of initial parameters.
    const std::vector<std::vector<double>> members = chooseMembers(data_, f, p.net);
    // Needed before the run below: simulateMembers is not given the ranks, so an ensemble or a
    // spread takes a path that does not go through `where`.
    checkMembersAlone(where, netPath_, members.size(), spread_);
    // The sets as for eval: the trained file's split on its own data, else one set "all"; a
    // job of several ranks splits by fractions, the same way on every rank.
    train::Sets sets = chooseSets(data_, p.data, false, where.fingerprint(p.data));
    const train::Split split = evaluationSplit(sets, data_);
    const std::vector<double> masks = where.masks(p.data, sets, split);
    // -1 stands for open loop; otherwise this is the index of the input that is fed from the
    // outputs.
    const int64_t loopInput = closedLoop_ ? p.shape.feedbackInput : -1;
    // An ensemble's outputs are its members' mean, each member running its own loop.
    std::vector<double> spread;
    // Asking for the spread sends even a single member through simulateMembers, because
    // where.simulate has no place to return it. Without either, `spread` stays empty and is not
    // read later.
    const train::Simulation s = members.size() > 1 || spread_
                                    ? train::simulateMembers(p.net,
                                                             p.data,
                                                             members,
                                                             data_.settings.blockSize,
                                                             data_.evaluationOptions(),
                                                             loopInput,
                                                             masks,
                                                             &spread)
                                    : where.simulate(p.net,
                                                     p.data,
                                                     members[0],
                                                     data_.settings.blockSize,
                                                     data_.evaluationOptions(),
                                                     loopInput,
                                                     masks);
    // Under ranks the whole file's targets and layout, on rank 0, for the figures and files; a
    // network of differenced targets in levels.
    train::Dataset held;
    // `data` may refer to `held`, so `held` is declared first and must live as long as `data` is
    // used.
    const train::Dataset& data = dataInLevels(p, where.writerData(p.data), held);
    // Only the outputs need converting, not the error sums in `s`. With a level before of 12, an
    // output change of 0.5 and a target change of 0.7 become 12.5 and 12.7, and the error is -0.2
    // either way.
    const std::vector<double> levels = inLevels(p, s.outputs);
    // Other ranks stop only here, after taking part in the simulation and the call for the
    // writer's data; an earlier return would leave those steps without them.
    if (!where.writer) return 0;
    // The sets made above belong to this rank's share; from here on they must fit the data that
    // the writer holds.
    sets = where.writerSets(data, sets, split);
    const char* loop = closedLoop_ ? "closed loop" : "open loop";
    if (!outputs_.outputsPath.empty())
      writeFileAtomically(
          outputs_.outputsPath,
          outputsCsv(data, levels, data.hasTargets ? &sets : nullptr, spread_ ? &spread : nullptr));
    // The plot takes the address of `levels`, which therefore has to stay alive until writePlot
    // returns.
    if (!plotPath_.empty())
      writePlot(plotPath_,
                PlotData{nullptr,
                         0,
                         data,
                         {{closedLoop_ ? "closed loop" : "output", &levels}},
                         sets,
                         "netjac simulate " + netPath_ + " (" + loop + ")"});

    const train::Evaluation& e = s.sums;
    if (outputs_.verbosity() == Verbosity::Json) {
      json r;
      r["closedLoop"] = closedLoop_;
      r["numOutputs"] = s.outputs.size();
      r["sets"] = sets.names;
      // Three entries are written whatever the number of names in "sets"; they are matched by
      // position. With the single set "all", every target falls into the first entry.
      r["perfs"] = {e.perfs[0], e.perfs[1], e.perfs[2]};
      r["counts"] = {e.counts[0], e.counts[1], e.counts[2]};
      r["mse"] = mseJson(e, sets);
      r["figures"] = figuresJson(setFigures(e, data, sets));
      out << r.dump() << "\n";
    } else if (outputs_.verbosity() == Verbosity::Text) {
      // The sizes are asked of `where` and not read from `p.data`, which under several ranks holds
      // only a share of the samples.
      out << "simulated " << netPath_ << " (" << counted(p.net.numParams, "parameter")
          << (members.size() > 1 ? ", the mean of " + std::to_string(members.size()) + " members"
                                 : "")
          << ") on " << data_.dataPath << ": " << counted(where.numSamples(p.data), "sample")
          << " x " << counted(where.numTimeSteps(p.data), "time step") << where.overText() << ", "
          << loop;
      if (closedLoop_) out << " (" << data_.feedback << " fed from the network's own outputs)";
      out << "\n" << counted(static_cast<int64_t>(s.outputs.size()), "output value") << "\n";
      out << figuresTable(setFigures(e, data, sets));
      if (!outputs_.outputsPath.empty())
        out << "wrote the outputs to " << outputs_.outputsPath << "\n";
      if (!plotPath_.empty()) out << "wrote the plot to " << plotPath_ << "\n";
    }
    return 0;
  }

 private:
  // --horizon: the closed loop run past the history of each sequence, one sample per sequence.
  int forecast(const NetworkFile& f, std::ostream& out) {
    // Reached only with a horizon above 0. The refusals here come before the data file is read.
    if (!closedLoop_) throw UsageError("--horizon forecasts in closed loop: add --closed-loop");
    if (!f.trained)
      throw UsageError(
          "--horizon needs a trained network file (train --save), whose steps are "
          "fitted already");
    if (ranks->cluster) throw UsageError("--horizon runs in one process");
    if (layoutOf(data_.layout) != Layout::Series)
      throw UsageError("--horizon needs the series layout (--layout series)");
    // The shape is read from the definition without building the network, and it tells readTable
    // which columns to take.
    const DataShape shape = dataShape(f, data_.feedback);
    RowTimes times;
    // Unlike in `run`, targets are not optional here: the last row with known targets marks where
    // the history ends and the forecast starts.
    const CsvTable given = readTable(data_, shape, false, &times);
    train::ForecastSettings settings;
    settings.horizon = horizon_;
    settings.intervals = parseLevels(interval_, "--interval");
    // The references below point into `t`, so it has to outlive the writing of the files and the
    // report.
    const TableForecast t = forecastOnTable(f, given, times, shape, data_, settings);
    const train::Forecast& s = t.forecast;
    const std::vector<std::string>& labels = t.times;
    const std::vector<std::string>& targetNames = t.targetNames;
    const std::string& timeName = t.timeName;
    const int64_t numSequences = t.numSequences;
    // An ensemble's plot shows the members' spread about the forecast.
    const bool plotSpread = !plotPath_.empty() && t.numMembers > 1;
    if (!outputs_.outputsPath.empty())
      writeFileAtomically(outputs_.outputsPath,
                          forecastCsv(timeName,
                                      labels,
                                      targetNames,
                                      numSequences,
                                      s.mean,
                                      spread_ ? &s.spread : nullptr,
                                      settings.intervals,
                                      s.lower,
                                      s.upper));
    // The plot's spread depends on the number of members, not on --spread, which governs only the
    // file and the JSON.
    if (!plotPath_.empty()) {
      const ForecastSeries series = forecastSeries(given,
                                                   times,
                                                   shape,
                                                   horizon_,
                                                   s.mean,
                                                   plotSpread ? &s.spread : nullptr,
                                                   settings.intervals,
                                                   s.lower,
                                                   s.upper);
      // The list of curves and the sets stay empty, as the drawing comes from `series`. It is
      // attached by address and must live until writePlot returns.
      PlotData plot{nullptr,
                    0,
                    s.data,
                    {},
                    train::Sets{},
                    "netjac simulate " + netPath_ + " (forecast, closed loop)"};
      plot.forecast = &series;
      writePlot(plotPath_, plot);
    }
    if (outputs_.verbosity() == Verbosity::Json) {
      json r;
      r["horizon"] = horizon_;
      r["sequences"] = numSequences;
      r["forecast"] = s.mean;
      if (spread_) r["spread"] = s.spread;
      r["time"] = timeName;
      r["targets"] = targetNames;
      // The times in the layout of "forecast": step h of sequence q at h * sequences + q.
      json at = json::array();
      // `labels` runs sequence by sequence, the forecast step by step, so the times are reordered.
      // With a horizon of 3 and 2 sequences, the labels are taken in the order 0, 3, 1, 4, 2, 5:
      // step 0 of both sequences, then step 1, then step 2.
      for (int64_t h = 0; h < horizon_; ++h)
        for (int64_t q = 0; q < numSequences; ++q)
          at.push_back(labels[static_cast<size_t>(q * horizon_ + h)]);
      r["times"] = at;
      if (!settings.intervals.empty()) {
        json intervals = json::object();
        // `lower` and `upper` have one entry per level, in the order of `settings.intervals`, so a
        // single index serves all three.
        for (size_t l = 0; l < settings.intervals.size(); ++l)
          intervals[levelName(settings.intervals[l])] = {{"lower", s.lower[l]},
                                                         {"upper", s.upper[l]}};
        r["intervals"] = intervals;
      }
      // A verbosity that is neither Json nor Text prints nothing, but the files above have been
      // written by then.
      out << r.dump() << "\n";
    } else if (outputs_.verbosity() == Verbosity::Text) {
      out << "forecast " << counted(horizon_, "time step") << " past the history of "
          << counted(numSequences, "sequence") << " in " << data_.dataPath << ", closed loop ("
          << data_.feedback << " fed from the network's own outputs)\n";
      if (!outputs_.outputsPath.empty())
        out << "wrote the forecast to " << outputs_.outputsPath << "\n";
      if (!plotPath_.empty()) out << "wrote the plot to " << plotPath_ << "\n";
    }
    return 0;
  }

  int64_t horizon_ = 0;
  std::string interval_;
  std::string netPath_, plotPath_;
  // Filled by the command line and then completed in place by resolveDataOptions, so after `run`
  // it no longer shows just what the user typed.
  DataOptions data_;
  OutputOptions outputs_;
  bool closedLoop_ = false;
  bool spread_ = false;
};

}  // namespace

// The parser keeps references to the object's fields, so the caller must hold the returned pointer
// until parsing and `run` are done.
std::unique_ptr<Subcommand> addSimulateCommand(CLI::App& netjac) {
  return std::make_unique<SimulateCommand>(netjac);
}

}  // namespace netjac::cli
