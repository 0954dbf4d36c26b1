// `netjac backtest NET.json --data SERIES.csv --horizon H`: rolling-origin evaluation of a
// network on a series. At each origin the network is trained on the rows before it, as `train`
// trains on them, and forecasts the next H rows, as `simulate --closed-loop --horizon` does;
// the errors per step ahead and over all stand beside the naive and seasonal-naive forecasts
// from the same origins, with the intervals' coverage.
#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>

#include "backtest.h"
#include "base/error.h"
#include "commands/forecasting.h"
#include "commands/options.h"
#include "commands/prepare.h"
#include "commands/subcommand.h"
#include "commands/training.h"
#include "distributed/distributed.h"
#include "failure.h"
#include "numeric/counted.h"
#include "report/plot.h"

namespace netjac::cli {

namespace {

using json = nlohmann::json;

// Rows [0, rows) of a one-sequence table; with `cleared`, the targets of rows from `cleared` on
// made unknown (the rows a forecast continues into).
CsvTable firstRows(const CsvTable& t, int64_t rows, int64_t targetColumn, int64_t cleared) {
  // The copy brings the header and column count along; only the row-dependent parts are then cut.
  // `rows` must not exceed t.rows, as the resizes would otherwise append zero-filled rows.
  CsvTable r = t;
  r.rows = rows;
  r.values.resize(static_cast<size_t>(rows * t.columns));
  r.lineOfRow.resize(static_cast<size_t>(rows));
  r.blockStarts = {0};
  // Starts at `cleared`, so equal `cleared` and `rows` clear nothing. With rows = 120 and cleared
  // = 108, the targets of rows 108 to 119 become NaN while their external inputs stay.
  for (int64_t row = cleared; row < rows; ++row)
    for (int64_t c = targetColumn; c < t.columns; ++c)
      r.values[static_cast<size_t>(row * t.columns + c)] = std::numeric_limits<double>::quiet_NaN();
  return r;
}

// Four significant digits for the text output, so 0.0123456 prints as 0.01235. The JSON and CSV
// outputs do not go through here and keep full precision.
std::string figure(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.4g", v);
  return text;
}

// The constructor ties the options to the members, parsing fills those, and run does the work: it
// checks the settings, reads the table, trains and forecasts once per origin, scores all origins
// together and writes the results. The option bindings refer to the members, so the object has to
// stay in place until parsing and run are over.
class BacktestCommand : public Subcommand {
 public:
  explicit BacktestCommand(CLI::App& netjac) {
    app = netjac.add_subcommand(
        "backtest",
        "rolling-origin evaluation on a series: train before each origin, forecast after it, "
        "and score against naive forecasts");
    addNetworkArgument(app, netPath_);
    addDataOptions(app, data_, false);
    addTrainingOptions(app, data_.settings);
    addDifferenceOption(app, data_);
    app->add_option("--horizon", backtest_.horizon, "time steps forecast from each origin")
        ->type_name("H")
        ->required()
        ->check(wholeNumber(int64_t{1}, train::kMaxHorizon));
    app->add_option("--origins",
                    backtest_.origins,
                    "rolling origins, the last H rows before the series' end (default 5)")
        ->type_name("N")
        ->check(wholeNumber(int64_t{1}, int64_t{1} << 20));
    app->add_option("--step",
                    backtest_.step,
                    "rows between consecutive origins (default: the horizon, forecasts that do "
                    "not overlap)")
        ->type_name("ROWS")
        ->check(wholeNumber(int64_t{1}, int64_t{1} << 30));
    app->add_option("--season",
                    backtest_.season,
                    "the period in rows of a seasonal-naive forecast to compare with (12 for "
                    "monthly data); none by default")
        ->type_name("ROWS")
        ->check(wholeNumber(int64_t{1}, int64_t{1} << 30));
    app->add_option("--interval",
                    interval_,
                    "prediction intervals at these levels in percent (e.g. 80,95), and their "
                    "coverage over every origin")
        ->type_name("LEVELS");
    addOutputOptions(app, outputs_, false);
    app->add_option("--plot",
                    plotPath_,
                    "write a plot (.svg, or .png) of the mean squared error at each step ahead, "
                    "the network's beside the naive forecasts'")
        ->type_name("FILE.svg|FILE.png");
    app->footer(kLayoutsHelp);
  }

  // Checks that need no file come first, then those that need the network file, then the table, so
  // that a bad setting is reported before the first training. The result files are written after
  // the last origin; a failure at any origin therefore leaves none behind. Failures leave as
  // exceptions, and a return is a success.
  int run(std::ostream& out) override {
    checkOutputOptions(outputs_);
    checkPlotPath(plotPath_);
    checkOutputPaths({{"--outputs", outputs_.outputsPath}, {"--plot", plotPath_}},
                     inputPaths(netPath_, data_));
    // The command's own ranges of --threads and --block-size first, in its words.
    checkEvaluationOptions(data_, app);
    checkSettings(data_.settings);
    if (ranks->cluster) throw UsageError("backtest runs in one process: run it without mpirun");
    const NetworkFile f = readNetworkFile(netPath_);
    // Each origin has a history of another length and chooses its sets anew in trainBefore, so one
    // fixed split of the whole table does not apply.
    if (!data_.splitFile.empty())
      throw UsageError("--split-file: each origin splits its own rows (--split, --split-mode)");
    if (!data_.errorWeightsPath.empty())
      throw UsageError("--error-weights: a backtest takes no error weights");
    resolveDataOptions(data_, f, app);
    applySeriesDefaults(data_, f, app);
    // Tested only after the two calls above have worked on data_ with the network file, so that
    // the resolved settings count and not just what the command line gave.
    if (data_.feedback.empty())
      throw UsageError(
          "backtest forecasts in closed loop: give the input that is fed back, --feedback INPUT");
    if (layoutOf(data_.layout) != Layout::Series)
      throw UsageError("backtest needs the series layout (--layout series)");
    train::ForecastSettings forecast;
    forecast.horizon = backtest_.horizon;
    forecast.intervals = parseLevels(interval_, "--interval");

    const DataShape shape = dataShape(f, data_.feedback);
    RowTimes times;
    const CsvTable given = readTable(data_, shape, false, &times);
    // firstRows marks its result as a single sequence starting at row 0. A table of several
    // sequences would be joined there, and a history could run across their borders.
    if (given.blockStarts.size() != 1)
      throw CommandError(data_.dataPath + ": a backtest runs on one series; the file has " +
                         counted(static_cast<int64_t>(given.blockStarts.size()), "sequence"));
    // The external inputs fill the first columns of a row and the O targets follow them.
    const int64_t targetColumn = shape.externalRows(), O = shape.outputRows;
    // Origins are laid over these `known` rows rather than over the whole table, and the rows
    // after them do not enter `series`.
    const int64_t known = historyEnd(given, shape, 0, given.rows);
    // Holds O values per row, row after row: with O = 2, the second target of row 3 is entry 7.
    std::vector<double> series;
    for (int64_t r = 0; r < known; ++r)
      for (int64_t k = 0; k < O; ++k)
        series.push_back(given.values[static_cast<size_t>(r * given.columns + targetColumn + k)]);
    std::vector<int64_t> ends;
    // Origins that do not fit the series are a matter of the options, so the failure is turned
    // into a UsageError, which gives exit status 2 and names the data file.
    try {
      ends = train::backtestOrigins(known, backtest_, shape.delayStates + 2);
    } catch (const train::Failure& e) {
      throw UsageError(data_.dataPath + ": " + e.message);
    }
    // The forecast reads the trained parameters, never --params (a start of the trainings).
    DataOptions forecastData = data_;
    forecastData.paramsPath.clear();
    std::vector<train::BacktestOrigin> origins;
    std::vector<std::string> originTimes;
    // Each pass runs a complete training, so the running time grows with the number of origins and
    // with the longer histories of the later ones.
    for (size_t o = 0; o < ends.size(); ++o) {
      const int64_t end = ends[o];
      const NetworkFile trained = trainBefore(f, given, end);
      // Reaches at most H rows past the origin and stops at the table's end. The targets from
      // `end` on are cleared so that the forecast cannot read the values it is scored against,
      // while the external inputs of those rows remain available to it.
      const CsvTable future =
          firstRows(given, std::min(given.rows, end + backtest_.horizon), targetColumn, end);
      const TableForecast t =
          forecastOnTable(trained, future, times, shape, forecastData, forecast);
      train::BacktestOrigin origin;
      origin.historyRows = end;
      origin.forecast = t.forecast.mean;
      origin.lower = t.forecast.lower;
      origin.upper = t.forecast.upper;
      // Called once historyRows is set, because the naive forecasts start from the same origin; it
      // takes the uncleared `series`, not `future`.
      train::naiveForecasts(origin, series, O, backtest_.horizon, backtest_.season);
      // The label names the last row of the history, which is row end - 1 counted from zero: an
      // origin after 108 rows takes the time of row 107. Without a time column the label is the
      // row count itself.
      originTimes.push_back(
          times.kind == TimeKind::Row
              ? std::to_string(end)
              : timeLabel(times.kind, times.counts[static_cast<size_t>(end - 1)]));
      if (outputs_.verbosity() == Verbosity::Text) {
        // Scores this origin alone for the progress line. Zero levels are passed because the line
        // shows no coverage.
        const train::BacktestSummary one = train::scoreBacktest({origin}, O, backtest_.horizon, 0);
        out << "origin " << o + 1 << " of " << ends.size() << " (after " << originTimes.back()
            << ", " << counted(end, "row") << "): MSE " << figure(one.network.mse) << ", naive "
            << figure(one.naive.mse) << "\n";
      }
      // The move empties `origin`, so it has to come after the progress line has scored it.
      origins.push_back(std::move(origin));
    }
    // The final figures are computed from all origins in one call, not averaged from the progress
    // lines.
    const train::BacktestSummary s = train::scoreBacktest(
        origins, O, backtest_.horizon, static_cast<int64_t>(forecast.intervals.size()));
    if (!outputs_.outputsPath.empty())
      writeFileAtomically(outputs_.outputsPath,
                          originsCsv(origins, originTimes, times, given, forecast.intervals, O));
    if (!plotPath_.empty()) {
      BacktestCurves curves;
      curves.curves.emplace_back("network", s.network.msePerStep);
      curves.curves.emplace_back("naive", s.naive.msePerStep);
      // The seasonal scores are empty when there is no seasonal forecast. The summary, the JSON
      // and the plot all test this before they show them.
      if (!s.seasonal.msePerStep.empty())
        curves.curves.emplace_back("seasonal naive", s.seasonal.msePerStep);
      // A backtest plot draws from `curves`, so the data set and the sets that PlotData asks for
      // are empty. `plot.backtest` points at the local `curves`, which is why the plot is written
      // inside this block.
      static const train::Dataset kNoData;
      static const train::Sets kNoSets;
      PlotData plot{nullptr, 0, kNoData, {}, kNoSets, "netjac backtest " + netPath_};
      plot.backtest = &curves;
      writePlot(plotPath_, plot);
    }
    // Progress lines appear only in text mode, so in JSON mode this command writes a single line
    // holding one object. The quiet mode reaches neither branch.
    if (outputs_.verbosity() == Verbosity::Json) {
      out << summaryJson(s, origins, originTimes, forecast.intervals).dump() << "\n";
    } else if (outputs_.verbosity() == Verbosity::Text) {
      out << summaryText(s, forecast.intervals);
      if (!outputs_.outputsPath.empty())
        out << "wrote the forecasts to " << outputs_.outputsPath << "\n";
      if (!plotPath_.empty()) out << "wrote the plot to " << plotPath_ << "\n";
    }
    return 0;
  }

 private:
  // The network trained on rows [0, end) of `given` as `train` trains it, as a trained network
  // file held in memory.
  NetworkFile trainBefore(const NetworkFile& f, const CsvTable& given, int64_t end) {
    // Passing the column count as target column and `end` as the first cleared row leaves both
    // loops of firstRows empty: the training sees all targets of its history and no later row.
    const CsvTable history = firstRows(given, end, given.columns, end);
    TrainJob job;
    job.layout = Layout::Series;
    job.feedback = data_.feedback;
    job.ranks = ranks;
    // The lag is settled on the history alone, so rows after the origin have no influence on it.
    // It has to be known before prepareTable, which takes it.
    const int64_t lag = differenceInForce(data_, f, dataShape(f, data_.feedback), history);
    job.prepared = prepareTable(f, history, data_.dataPath, Layout::Series, data_.feedback, lag);
    // The sets are chosen on the prepared data and the starts on the prepared net, so both wait
    // for prepareTable.
    job.sets = chooseSets(data_, job.prepared.data, true, {});
    job.split = trainingSplit(data_);
    job.starts = chooseMembers(data_, f, job.prepared.net, data_.settings.ensemble);
    job.settings = data_.settings;
    // Set to the number of starts actually chosen, so that the settings and the list of starts
    // agree.
    job.settings.ensemble = static_cast<int64_t>(job.starts.size());
    job.verbosity = Verbosity::Quiet;
    // Takes whatever the training prints and is dropped, which keeps the command's own output free
    // of it.
    std::ostringstream quiet;
    const TrainOutcome t = runTraining(job, quiet, false);
    // An interrupted training ends the whole backtest, including the origins already finished,
    // since scores over fewer origins than asked for would mislead.
    if (exitStatusOf(t) != 0)
      throw CommandError("interrupted: the backtest stopped before its last origin");
    NetworkFile trained;
    trained.path = f.path;
    // The definition comes from the built network and not from f: its processing steps are in
    // explicit form, with the values fitted on this history, so nothing is fitted again when
    // forecasting.
    trained.definition = json::parse(job.prepared.net.explicitDefinition());
    trained.trained = json{{"format", kTrainedFormat},
                           {"definition", trained.definition},
                           {"params", train::paramsJson(train::memberParams(t))}};
    // Recorded only when differencing was used. It has to follow the assignment above, which
    // creates the object it is added to.
    if (lag > 0) trained.trained->operator[]("data") = json{{"difference", lag}};
    return trained;
  }

  // Prints a line per step ahead, then the totals, then a coverage line per level. The column
  // widths in the header text and in the two formats below belong together.
  static std::string summaryText(const train::BacktestSummary& s,
                                 const std::vector<double>& levels) {
    std::ostringstream out;
    const bool seasonal = !s.seasonal.msePerStep.empty();
    out << "  step         MSE   naive MSE" << (seasonal ? "  seasonal MSE" : "") << "\n";
    for (size_t h = 0; h < s.network.msePerStep.size(); ++h) {
      char row[96];
      std::snprintf(row,
                    sizeof row,
                    "  %4zu  %10.4g  %10.4g",
                    h + 1,
                    s.network.msePerStep[h],
                    s.naive.msePerStep[h]);
      out << row;
      if (seasonal) {
        std::snprintf(row, sizeof row, "  %12.4g", s.seasonal.msePerStep[h]);
        out << row;
      }
      out << "\n";
    }
    out << "  all   " << figure(s.network.mse) << " (MAE " << figure(s.network.mae) << "); naive "
        << figure(s.naive.mse) << " (MAE " << figure(s.naive.mae) << ")";
    if (seasonal)
      out << "; seasonal naive " << figure(s.seasonal.mse) << " (MAE " << figure(s.seasonal.mae)
          << ")";
    out << "\n";
    // Coverage is kept as a fraction and shown in percent: 0.8125 prints as 81.25.
    for (size_t l = 0; l < levels.size(); ++l)
      out << "  the " << levelName(levels[l]) << " % intervals covered "
          << figure(100.0 * s.coverage[l]) << " % of the values\n";
    return out.str();
  }

  // The JSON writer turns a score that is not finite into null, because JSON has no number for it.
  static json scoresJson(const train::BacktestScores& s) {
    return {{"msePerStep", s.msePerStep}, {"mse", s.mse}, {"mae", s.mae}};
  }

  // "seasonal" and "coverage" are present only when there is something to report, so a reader has
  // to test for them.
  static json summaryJson(const train::BacktestSummary& s,
                          const std::vector<train::BacktestOrigin>& origins,
                          const std::vector<std::string>& times,
                          const std::vector<double>& levels) {
    json r;
    r["network"] = scoresJson(s.network);
    r["naive"] = scoresJson(s.naive);
    if (!s.seasonal.msePerStep.empty()) r["seasonal"] = scoresJson(s.seasonal);
    json coverage = json::object();
    for (size_t l = 0; l < levels.size(); ++l)
      coverage[levelName(levels[l])] = {{"all", s.coverage[l]}, {"perStep", s.coveragePerStep[l]}};
    if (!levels.empty()) r["coverage"] = coverage;
    json each = json::array();
    for (size_t o = 0; o < origins.size(); ++o) {
      const train::BacktestOrigin& x = origins[o];
      json one = {{"after", times[o]},
                  {"historyRows", x.historyRows},
                  {"forecast", x.forecast},
                  {"actual", x.actual},
                  {"naive", x.naive}};
      if (!x.seasonal.empty()) one["seasonal"] = x.seasonal;
      // The first assignment creates "intervals"; without levels the key stays absent.
      for (size_t l = 0; l < levels.size(); ++l)
        one["intervals"][levelName(levels[l])] = {{"lower", x.lower[l]}, {"upper", x.upper[l]}};
      each.push_back(one);
    }
    r["origins"] = each;
    return r;
  }

  // One row per origin and step: the origin's time, the step, then per target its actual value,
  // the forecast, the naive and seasonal-naive forecasts and the bounds.
  static std::string originsCsv(const std::vector<train::BacktestOrigin>& origins,
                                const std::vector<std::string>& times,
                                const RowTimes& rowTimes,
                                const CsvTable& given,
                                const std::vector<double>& levels,
                                int64_t outputRows) {
    std::ostringstream out;
    const std::string timeName = rowTimes.kind == TimeKind::Row ? "rows" : rowTimes.name;
    out << "after_" << timeName << ",step";
    // The targets are the last columns: with 5 columns and 2 outputs they start at column 3.
    const int64_t first = given.columns - outputRows;
    // The header and the rows below share this one flag, which keeps their column counts equal. It
    // is read from the first origin, as all origins are built with the same season.
    const bool seasonal = !origins.empty() && !origins[0].seasonal.empty();
    for (int64_t k = 0; k < outputRows; ++k) {
      const auto c = static_cast<size_t>(first + k);
      // A table whose header does not reach this column gets the names output1, output2 and so on.
      const std::string n =
          c < given.header.size() ? given.header[c] : "output" + std::to_string(k + 1);
      out << "," << n << "," << n << "_forecast," << n << "_naive";
      if (seasonal) out << "," << n << "_seasonal";
      for (double level : levels)
        out << "," << n << "_lower_" << levelName(level) << "," << n << "_upper_"
            << levelName(level);
    }
    out << "\n";
    // std::to_chars writes the shortest text that reads back as the same double, with a decimal
    // point in any locale. At most 24 characters are needed, so the 32 are enough.
    auto number = [](double v) {
      char text[32];
      const auto r = std::to_chars(text, text + sizeof text, v);
      return std::string(text, r.ptr);
    };
    for (size_t o = 0; o < origins.size(); ++o) {
      const train::BacktestOrigin& x = origins[o];
      // The step count is recovered from the stored values, which hold outputRows entries per
      // step.
      const auto H = static_cast<int64_t>(x.actual.size()) / outputRows;
      for (int64_t h = 0; h < H; ++h) {
        out << times[o] << "," << h + 1;
        for (int64_t k = 0; k < outputRows; ++k) {
          // Values lie step by step: with two outputs, the first output of the third step is entry
          // 4. The bounds use the same index within each level.
          const auto c = static_cast<size_t>(h * outputRows + k);
          out << "," << number(x.actual[c]) << "," << number(x.forecast[c]) << ","
              << number(x.naive[c]);
          if (seasonal) out << "," << number(x.seasonal[c]);
          for (size_t l = 0; l < levels.size(); ++l)
            out << "," << number(x.lower[l][c]) << "," << number(x.upper[l][c]);
        }
        out << "\n";
      }
    }
    return out.str();
  }

  std::string netPath_, interval_, plotPath_;
  DataOptions data_;
  train::BacktestSettings backtest_;
  OutputOptions outputs_;
};

}  // namespace

// The caller owns the command and has to keep it for as long as the app may parse, because the
// options write into its members.
std::unique_ptr<Subcommand> addBacktestCommand(CLI::App& netjac) {
  return std::make_unique<BacktestCommand>(netjac);
}

}  // namespace netjac::cli
