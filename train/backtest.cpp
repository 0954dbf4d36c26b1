// Rolling-origin backtests: the origins, the naive forecasts and the scores.
#include "backtest.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "failure.h"
#include "numeric/counted.h"

namespace netjac::train {

// Places rolling origins in a series, builds the reference forecasts and turns forecasts into
// error and coverage figures. A history length from backtestOrigins goes into a BacktestOrigin's
// historyRows, from which naiveForecasts fills the actual, naive and seasonal values; once the
// host's forecast and bounds are added, scoreBacktest averages over the origins. No state is kept
// between calls. Forecasts, bounds and actual values are flat vectors indexed h * outputRows + k,
// so they line up element by element.
std::vector<int64_t> backtestOrigins(int64_t numRows,
                                     const BacktestSettings& settings,
                                     int64_t minRows) {
  const int64_t H = settings.horizon, N = settings.origins;
  const int64_t step = settings.step == 0 ? H : settings.step;
  // With a step of 0 a bad horizon also makes a bad step; testing the horizon first names the
  // setting that is really at fault.
  if (H < 1) throw Failure(kSettingFailure, "the horizon must be 1 or more");
  if (N < 1) throw Failure(kSettingFailure, "the origins must be 1 or more");
  if (step < 1) throw Failure(kSettingFailure, "the step between origins must be 1 or more");
  if (settings.season < 0) throw Failure(kSettingFailure, "the season must be 0 or more");
  // A history at least a season long keeps the row n - season in naiveForecasts from going below
  // 0.
  const int64_t need = std::max(minRows, settings.season);
  // With 100 rows, a horizon of 10, 5 origins and step 0 (so 10), first is 100 - 10 - 40 = 50 and
  // the histories are 50, 60, 70, 80 and 90 rows. The floor of 1 below is there because the naive
  // forecast repeats the row n - 1.
  const int64_t first = numRows - H - (N - 1) * step;
  if (first < std::max<int64_t>(need, 1))
    throw Failure(kDataFailure,
                  counted(N, "origin") + " " + counted(step, "row") + " apart with " +
                      counted(H, "step") + " after the last need " +
                      std::to_string(std::max<int64_t>(need, 1) + H + (N - 1) * step) +
                      " rows (the first origin's history at least " +
                      std::to_string(std::max<int64_t>(need, 1)) + "); the series has " +
                      std::to_string(numRows));
  std::vector<int64_t> ends;
  for (int64_t o = 0; o < N; ++o) ends.push_back(first + o * step);
  return ends;
}

void naiveForecasts(BacktestOrigin& origin,
                    const std::vector<double>& series,
                    int64_t outputRows,
                    int64_t horizon,
                    int64_t season) {
  const int64_t n = origin.historyRows, O = outputRows;
  // The index is not checked: the series must hold at least historyRows + horizon rows, which the
  // lengths from backtestOrigins ensure for the same series and horizon.
  auto at = [&](int64_t row, int64_t k) { return series[static_cast<size_t>(row * O + k)]; };
  origin.actual.clear();
  origin.naive.clear();
  origin.seasonal.clear();
  for (int64_t h = 0; h < horizon; ++h)
    for (int64_t k = 0; k < O; ++k) {
      origin.actual.push_back(at(n + h, k));
      origin.naive.push_back(at(n - 1, k));
      // With n = 20 and a season of 4, steps h = 0 to 5 read rows 16, 17, 18, 19, 16, 17, all
      // within the history. The test on season also keeps the remainder from dividing by 0.
      if (season > 0) origin.seasonal.push_back(at(n - season + h % season, k));
    }
}

namespace {

// The member pointer picks which forecast of each origin is scored, so the network, naive and
// seasonal scores share one formula and compare directly.
BacktestScores scores(const std::vector<BacktestOrigin>& origins,
                      std::vector<double> BacktestOrigin::*forecast,
                      int64_t outputRows,
                      int64_t horizon) {
  BacktestScores s;
  s.msePerStep.assign(static_cast<size_t>(horizon), 0.0);
  double absolute = 0.0;
  for (const BacktestOrigin& o : origins)
    for (int64_t h = 0; h < horizon; ++h)
      for (int64_t k = 0; k < outputRows; ++k) {
        const auto c = static_cast<size_t>(h * outputRows + k);
        const double e = o.actual[c] - (o.*forecast)[c];
        s.msePerStep[static_cast<size_t>(h)] += e * e;
        s.mse += e * e;
        absolute += std::fabs(e);
      }
  // The errors at one step: 3 origins with 2 output rows make 6. Over a horizon of 4 the totals
  // are divided by 24.
  const auto perStep = static_cast<double>(origins.size() * static_cast<size_t>(outputRows));
  for (double& v : s.msePerStep) v /= perStep;
  s.mse /= perStep * static_cast<double>(horizon);
  s.mae = absolute / (perStep * static_cast<double>(horizon));
  return s;
}

}  // namespace

BacktestSummary scoreBacktest(const std::vector<BacktestOrigin>& origins,
                              int64_t outputRows,
                              int64_t horizon,
                              int64_t numLevels) {
  BacktestSummary r;
  // Without origins the averages would divide by 0, so the summary stays at its defaults.
  if (origins.empty()) return r;
  r.network = scores(origins, &BacktestOrigin::forecast, outputRows, horizon);
  r.naive = scores(origins, &BacktestOrigin::naive, outputRows, horizon);
  // The first origin decides for all of them, so each origin must have been filled with the same
  // season.
  if (!origins[0].seasonal.empty())
    r.seasonal = scores(origins, &BacktestOrigin::seasonal, outputRows, horizon);
  for (int64_t l = 0; l < numLevels; ++l) {
    std::vector<double> perStep(static_cast<size_t>(horizon), 0.0);
    double inside = 0.0;
    for (const BacktestOrigin& o : origins)
      for (int64_t h = 0; h < horizon; ++h)
        for (int64_t k = 0; k < outputRows; ++k) {
          const auto c = static_cast<size_t>(h * outputRows + k);
          const auto level = static_cast<size_t>(l);
          // Both bounds count as inside. Each origin must hold lower and upper vectors for every
          // level, since they are indexed without a check; a NaN in a value or a bound counts as
          // outside.
          const bool in = o.actual[c] >= o.lower[level][c] && o.actual[c] <= o.upper[level][c];
          perStep[static_cast<size_t>(h)] += in ? 1.0 : 0.0;
          inside += in ? 1.0 : 0.0;
        }
    const auto count = static_cast<double>(origins.size() * static_cast<size_t>(outputRows));
    for (double& v : perStep) v /= count;
    r.coverage.push_back(inside / (count * static_cast<double>(horizon)));
    r.coveragePerStep.push_back(perStep);
  }
  return r;
}

}  // namespace netjac::train
