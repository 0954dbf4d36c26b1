// Differenced targets: the trend rule and the sum back to levels.
#include "difference.h"

#include <cmath>

namespace netjac::train {

// Measures how much of a set of series a straight line explains, derives the default lag from that
// share, and turns forecast changes back into levels. trendShare makes one pass over each series
// with running means and pools the sums of squares. defaultDifference compares the share with
// kTrendShare, and integrateDifferences adds up in place.
double trendShare(const std::vector<double>& series, const std::vector<int64_t>& lengths) {
  double residual = 0.0, total = 0.0;
  size_t at = 0;
  for (int64_t n : lengths) {
    const double* y = series.data() + at;
    at += static_cast<size_t>(n);
    // Sums over the known values: count, t, y, t^2, t y, y^2, centred by the running means.
    double count = 0.0, meanT = 0.0, meanY = 0.0, stt = 0.0, sty = 0.0, syy = 0.0;
    for (int64_t t = 0; t < n; ++t) {
      // A skipped value still uses up its time step, so the known ones keep their true spacing.
      if (std::isnan(y[t])) continue;
      count += 1.0;
      const double dt = static_cast<double>(t) - meanT, dy = y[t] - meanY;
      meanT += dt / count;
      meanY += dy / count;
      stt += dt * (static_cast<double>(t) - meanT);
      sty += dt * (y[t] - meanY);
      syy += dy * (y[t] - meanY);
    }
    if (count < 3.0 || !(syy > 0.0)) continue;
    total += syy;
    residual += stt > 0.0 ? syy - sty * sty / stt : syy;
  }
  return total > 0.0 ? 1.0 - residual / total : 0.0;
}

int64_t defaultDifference(const std::vector<double>& series, const std::vector<int64_t>& lengths) {
  return trendShare(series, lengths) >= kTrendShare ? 1 : 0;
}

void integrateDifferences(std::vector<double>& values,
                          int64_t rows,
                          int64_t columns,
                          int64_t steps,
                          int64_t numSequences,
                          int64_t lag,
                          const std::vector<double>& levels) {
  // Steps must run upwards, since each reads a level finished earlier. With lag 2, step 1 starts
  // from the given level 1, and step 3 from step 1, already summed.
  for (int64_t h = 0; h < steps; ++h)
    for (int64_t j = 0; j < columns; ++j)
      for (int64_t r = 0; r < rows; ++r) {
        const double before =
            h >= lag ? values[static_cast<size_t>(((h - lag) * columns + j) * rows + r)]
                     : levels[static_cast<size_t>(((j % numSequences) * lag + h) * rows + r)];
        values[static_cast<size_t>((h * columns + j) * rows + r)] += before;
      }
}

}  // namespace netjac::train
