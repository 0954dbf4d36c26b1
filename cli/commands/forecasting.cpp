// The command's forecast on a table: the forecast's rows, the trainer's forecast, the times
// and names of the rows it writes.
#include "commands/forecasting.h"

#include <algorithm>
#include <limits>
#include <sstream>

#include "base/error.h"
#include "data/csv.h"
#include "data/times.h"
#include "numeric/counted.h"

namespace netjac::cli {

// Turns a table with known history into forecasts for the rows that follow it, and parses the
// percent levels given on the command line. The forecast extends the table by the horizon,
// prepares it like training data, blanks the targets that are not known, and runs the chosen
// members. For a network of differenced targets it first saves the last known levels, from which
// the changes are summed back. Row times and column names are taken from the table as given, not
// from the extended one.
TableForecast forecastOnTable(const NetworkFile& f,
                              const CsvTable& given,
                              const RowTimes& times,
                              const DataShape& shape,
                              const DataOptions& d,
                              const train::ForecastSettings& settings) {
  const int64_t horizon = settings.horizon;
  std::vector<int64_t> historyRows;
  const CsvTable table = forecastTable(given, shape, horizon, d.dataPath, &historyRows);
  // A network of differenced targets forecasts the changes from the history's changes and sums
  // them onto the history's last levels.
  train::ForecastSettings in = settings;
  in.difference = trainedDifference(f);
  const int64_t lag = in.difference, O = shape.outputRows, D = shape.delayStates;
  in.levels.clear();
  // With no differencing lag is 0, so the loop is skipped and levels stays empty.
  for (size_t q = 0; lag > 0 && q < historyRows.size(); ++q) {
    const int64_t start = table.blockStarts[q];
    // Differencing uses up lag rows, and the network needs D more for its delays. With D = 2 and
    // lag = 1, a history of 2 rows leaves 1 change and is refused; 3 rows are enough.
    if (historyRows[q] - lag < D)
      throw CommandError(d.dataPath + ": sequence " + std::to_string(q + 1) + " has " +
                         counted(historyRows[q], "row") +
                         " of history (rows with known targets); the forecast of changes over " +
                         counted(lag, "row") + " needs the last " + std::to_string(D + lag));
    // Saves the last lag rows of known targets, oldest first, with O values per row. A history of
    // 20 rows starting at row 10 with lag 1 saves row 29.
    for (int64_t row = start + historyRows[q] - lag; row < start + historyRows[q]; ++row)
      for (int64_t k = 0; k < O; ++k)
        in.levels.push_back(
            table.values[static_cast<size_t>(row * table.columns + shape.externalRows() + k)]);
    // From here on the count is of changes, not levels: 20 rows with lag 1 leave 19. It must
    // follow the loop above, which needs the count of levels.
    historyRows[q] -= lag;
  }
  Prepared p = prepareTable(f, table, d.dataPath, Layout::Series, d.feedback, lag);
  // The forecast rows' targets are placeholders: only the history's are known.
  const int64_t S = p.data.numSamples;
  // Target steps start after the D delay rows, so history row D is step 0. With 20 history rows
  // and D = 2, steps 0 to 17 keep their targets and step 18 onwards becomes NaN, which counts as
  // unknown.
  for (int64_t s = 0; s < S; ++s)
    for (int64_t t = historyRows[static_cast<size_t>(s)] - D; t < p.data.numTimeSteps; ++t)
      std::fill_n(p.data.targets.begin() + (t * S + s) * p.data.outputRows,
                  p.data.outputRows,
                  std::numeric_limits<double>::quiet_NaN());
  const std::vector<std::vector<double>> members = chooseMembers(d, f, p.net);
  TableForecast r;
  r.forecast = train::forecast(p.net,
                               p.data,
                               historyRows,
                               members,
                               p.shape.feedbackInput,
                               in,
                               d.settings.blockSize,
                               d.evaluationOptions());
  r.numMembers = static_cast<int64_t>(members.size());
  // The rows' times go on from each sequence's history; the columns take the targets' names.
  r.numSequences = static_cast<int64_t>(given.blockStarts.size());
  for (int64_t q = 0; q < r.numSequences; ++q) {
    const int64_t start = given.blockStarts[static_cast<size_t>(q)];
    // A sequence ends where the next one starts, and the last one at the end of the table.
    const int64_t end =
        q + 1 < r.numSequences ? given.blockStarts[static_cast<size_t>(q + 1)] : given.rows;
    const int64_t history = historyEnd(given, shape, start, end);
    std::vector<std::string> next;
    // Without a time column the rows are numbered from 1 again in each sequence: horizon 3 gives
    // 1, 2, 3.
    if (times.kind == TimeKind::Row)
      for (int64_t h = 1; h <= horizon; ++h) next.push_back(std::to_string(h));
    else
      next = followingTimes(times, start, end, history - 1, horizon);
    r.times.insert(r.times.end(), next.begin(), next.end());
  }
  r.timeName = times.kind == TimeKind::Row ? "step" : times.name;
  for (int64_t k = 0; k < shape.outputRows; ++k) {
    // Target columns follow the external inputs. With 2 input columns the first target is column
    // 2; if the header does not reach it, the name is output1.
    const auto column = static_cast<size_t>(shape.externalRows() + k);
    r.targetNames.push_back(column < given.header.size() ? given.header[column]
                                                         : "output" + std::to_string(k + 1));
  }
  return r;
}

// Empty text gives an empty list. Levels keep their order and duplicates: "80,95" gives 80 and 95.
std::vector<double> parseLevels(const std::string& text, const std::string& option) {
  std::vector<double> levels;
  std::stringstream in(text);
  std::string field;
  while (std::getline(in, field, ',')) {
    double v = 0.0;
    // Written as a negated range so that NaN, which fails every comparison, is refused too; 0 and
    // 100 themselves are also out.
    if (!parseNumber(field, &v) || !(v > 0.0 && v < 100.0))
      throw UsageError(option + ": \"" + field +
                       "\" is not a level in percent above 0 and below 100 (e.g. 80,95)");
    levels.push_back(v);
  }
  if (!text.empty() && levels.empty())
    throw UsageError(option + ": give levels in percent, e.g. 80,95");
  return levels;
}

}  // namespace netjac::cli
