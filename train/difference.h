// Differenced targets, for every host: a network of a series that trends learns the change
// y(t) - y(t - L) over a lag L instead of y(t), and its forecasts are summed back into levels.
// A tanh network whose targets are mapped to [-1, 1] by the training rows cannot give values
// beyond them; the changes of a trending series stay within their range where its levels do
// not.
#pragma once

#include <cstdint>
#include <vector>

namespace netjac::train {

// The share of a series' variance about its mean that a straight line in time explains (R^2 of
// the least-squares line), at or above which the default differences the series.
inline constexpr double kTrendShare = 0.5;

// The largest lag a host accepts.
inline constexpr int64_t kMaxDifferenceLag = int64_t{1} << 20;

// The share of the variance that straight lines in time explain, pooled over the series given:
// each series' residual and total sums of squares about its own line and mean are added up,
// 1 - residual / total (0 when the total is 0). A series of fewer than 3 values adds nothing.
// `series` holds numSeries series of `lengths` values each, one after the other; NaN values
// (unknown) are left out.
double trendShare(const std::vector<double>& series, const std::vector<int64_t>& lengths);

// The default lag: 1 when the trend explains at least kTrendShare of the variance, else 0
// (no differencing).
int64_t defaultDifference(const std::vector<double>& series, const std::vector<int64_t>& lengths);

// Sums differences back to levels in place. `values` holds `steps` steps of `columns` columns
// of `rows` values each (step h, column j, row r at (h * columns + j) * rows + r), the changes
// over `lag` steps; column j belongs to sequence j mod numSequences. `levels` holds for each
// sequence the last `lag` levels before step 0, oldest first (sequence q, level k, row r at
// (q * lag + k) * rows + r). After the call value (h, j, r) is the level: the level `lag` steps
// before plus the change.
void integrateDifferences(std::vector<double>& values,
                          int64_t rows,
                          int64_t columns,
                          int64_t steps,
                          int64_t numSequences,
                          int64_t lag,
                          const std::vector<double>& levels);

}  // namespace netjac::train
