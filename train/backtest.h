// Rolling-origin backtests of forecasts, for every host: where the origins lie in a series, the
// naive and seasonal-naive forecasts from each, and the scores of a host's forecasts against
// what followed (the error at each step ahead and over all, the intervals' coverage). A host
// trains and forecasts at each origin its own way (its training options, its files) and
// scores through here.
#pragma once

#include <cstdint>
#include <vector>

namespace netjac::train {

// Where to forecast from, with the defaults every host shares.
struct BacktestSettings {
  int64_t origins = 5;  // rolling origins, the last `horizon` rows before the series' end
  int64_t horizon = 0;  // steps forecast from each origin, 1 or more
  int64_t step = 0;     // rows between consecutive origins; 0: the horizon (no overlap)
  int64_t season = 0;   // the seasonal-naive forecast's period in rows; 0: none
};

// The history of each origin, in rows from the series' start, first to last: the last origin
// keeps numRows - horizon rows, each one before it `step` rows fewer. Throws Failure
// (kSettingFailure) for settings out of range, or when the first origin would keep fewer than
// minRows rows (or fewer than a season).
std::vector<int64_t> backtestOrigins(int64_t numRows,
                                     const BacktestSettings& settings,
                                     int64_t minRows);

// One origin's forecasts and what followed, each outputRows x horizon (column h the step h + 1
// ahead, column-major): the host's forecast with the bounds of each level, and the naive and
// seasonal-naive forecasts (naiveForecasts).
struct BacktestOrigin {
  int64_t historyRows = 0;
  std::vector<double> actual, forecast, naive, seasonal;
  std::vector<std::vector<double>> lower, upper;
};

// The naive forecast from a history of `historyRows` rows of `series` (outputRows x numRows,
// column-major): its last row at every step; and the seasonal-naive one: at step h (from 1) the
// row historyRows - season + ((h - 1) mod season), the same season's last value (empty without
// a season). Also the actual rows that followed.
void naiveForecasts(BacktestOrigin& origin,
                    const std::vector<double>& series,
                    int64_t outputRows,
                    int64_t horizon,
                    int64_t season);

// Errors over every origin and output row: the mean squared error at each step ahead and over
// all steps, and the mean absolute error over all.
struct BacktestScores {
  std::vector<double> msePerStep;
  double mse = 0.0;
  double mae = 0.0;
};

struct BacktestSummary {
  BacktestScores network, naive, seasonal;  // seasonal: empty without a season
  // Per level: the share of the actual values within the bounds, over all steps and per step.
  std::vector<double> coverage;
  std::vector<std::vector<double>> coveragePerStep;
};

BacktestSummary scoreBacktest(const std::vector<BacktestOrigin>& origins,
                              int64_t outputRows,
                              int64_t horizon,
                              int64_t numLevels);

}  // namespace netjac::train
