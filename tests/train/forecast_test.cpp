// Forecasts past the data: the members' closed loops against a hand loop of open-loop steps
// that appends each forecast to the history, every sample from its own history's end; the
// mean and spread of an ensemble against its members' own forecasts; refusals.
#include "forecast.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "difference.h"
#include "ensemble.h"
#include "failure.h"
#include "module_call.h"
#include "train.h"

namespace netjac::train {
namespace {

// y(t) from an outside input u(t) and y at delays 1 and 2, y fed back.
constexpr const char* kNarx = R"({
  "inputs": [{"name": "u", "size": 1}, {"name": "y", "size": 1}],
  "layers": [{"name": "h", "size": 3, "transfer": "HyperbolicTangent"},
             {"name": "o", "size": 1, "transfer": "Linear"}],
  "weights": [{"from": "u", "to": "h"}, {"from": "y", "to": "h", "delays": [1, 2]},
              {"from": "h", "to": "o"}],
  "outputs": [{"layer": "o"}]
})";
constexpr int64_t kFed = 1;  // the input y

// Q samples of `slots` time slots each: u and y made up, in the module's layout.
Dataset series(const builder::Network& net, int64_t Q, int64_t slots) {
  Dataset d;
  d.inputRows = net.inputRows;
  d.outputRows = net.outputRows;
  d.numSamples = Q;
  d.delayStates = net.delayStates;
  d.numTimeSteps = slots - net.delayStates;
  Random random(5);
  for (int64_t c = 0; c < slots * Q; ++c) {
    d.inputData.push_back(random.uniform(-1.0, 1.0));
    d.inputData.push_back(std::sin(0.3 * static_cast<double>(c)));
  }
  d.targets.assign(static_cast<size_t>(d.numTimeSteps * Q), 0.0);
  return d;
}

// Sample s of `d`, its first `slots` slots alone.
Dataset sampleOf(const Dataset& d, int64_t s, int64_t slots) {
  Dataset one = d;
  one.numSamples = 1;
  one.numTimeSteps = slots - d.delayStates;
  one.inputData.clear();
  for (int64_t j = 0; j < slots; ++j)
    for (int64_t r = 0; r < d.inputRows; ++r)
      one.inputData.push_back(
          d.inputData[static_cast<size_t>((j * d.numSamples + s) * d.inputRows + r)]);
  one.targets.assign(static_cast<size_t>(one.numTimeSteps), 0.0);
  return one;
}

TEST(Forecast, EqualsAppendingEachStepToTheHistoryOfItsOwnSample) {
  const builder::Network net = builder::build(kNarx);
  const std::vector<double> params = net.initialParams(3);
  const int64_t D = net.delayStates, H = 4;
  const Dataset data = series(net, 2, D + 9 + H);
  const std::vector<int64_t> history = {D + 5, D + 9};
  ForecastSettings settings;
  settings.horizon = H;
  const Forecast f =
      forecast(net, data, history, {params}, kFed, settings, 0, nj_default_options());
  ASSERT_EQ(f.mean.size(), static_cast<size_t>(H * 2));
  EXPECT_EQ(f.data.numTimeSteps, H);
  for (int64_t s = 0; s < 2; ++s) {
    // The sample's history and the forecast inputs after it, y filled in step by step.
    Dataset grown = sampleOf(data, s, history[static_cast<size_t>(s)] + H);
    for (int64_t h = 0; h < H; ++h) {
      const int64_t slot = history[static_cast<size_t>(s)] + h;
      Dataset step = sampleOf(grown, 0, slot + 1);
      const std::vector<double> y = networkOutputs(net, step, params, 0, nj_default_options());
      const double expected = y.back();
      EXPECT_NEAR(f.mean[static_cast<size_t>(h * 2 + s)], expected, 1e-13) << s << " " << h;
      grown.inputData[static_cast<size_t>(slot * grown.inputRows + kFed)] = expected;
    }
  }
  for (double v : f.spread) EXPECT_EQ(v, 0.0);
}

TEST(Forecast, AnEnsembleGivesTheMeanAndSpreadOfItsMembersForecasts) {
  const builder::Network net = builder::build(kNarx);
  const std::vector<std::vector<double>> members = {
      net.initialParams(1), net.initialParams(2), net.initialParams(3)};
  const Dataset data = series(net, 3, 20);
  ForecastSettings settings;
  settings.horizon = 5;
  const nj_options o = nj_default_options();
  std::vector<std::vector<double>> each;
  for (const std::vector<double>& p : members)
    each.push_back(forecast(net, data, {}, {p}, kFed, settings, 0, o).mean);
  // Without the forecast inputs (slots past the data): the outside input reads zeros.
  const Forecast f = forecast(net, data, {}, members, kFed, settings, 0, o);
  EXPECT_EQ(f.mean, memberMean(each));
  EXPECT_EQ(f.spread, memberSpread(each, f.mean));
}

TEST(Forecast, RefusesWhatItCannotForecast) {
  const builder::Network net = builder::build(kNarx);
  const Dataset data = series(net, 2, 10);
  const std::vector<std::vector<double>> p = {net.initialParams(1)};
  ForecastSettings settings;
  settings.horizon = 3;
  const nj_options o = nj_default_options();
  struct Case {
    const char* name;
    std::vector<int64_t> history;
    int64_t horizon;
    int64_t fed;
    const char* message;
  };
  const Case cases[] = {
      {"short history", {1, 10}, 3, kFed, "sample 1 has 1 time slot of history"},
      {"past the data", {10, 11}, 3, kFed, "sample 2 has 11 time slots"},
      {"one history for two samples", {10}, 3, kFed, "each of the 2 samples, 1 given"},
      {"no horizon", {}, 0, kFed, "the horizon is 0"},
      {"open loop", {}, 3, -1, "closed loop"},
  };
  for (const Case& c : cases) {
    settings.horizon = c.horizon;
    try {
      forecast(net, data, c.history, p, c.fed, settings, 0, o);
      ADD_FAILURE() << c.name << ": not refused";
    } catch (const Failure& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << c.name << ": " << e.what();
    }
  }
}

// A linear AR(2) network in raw units: y(t) from y at delays 1 and 2.
constexpr const char* kAr2 = R"({
  "inputs": [{"name": "y", "size": 1, "steps": []}],
  "layers": [{"name": "o", "size": 1, "transfer": "Linear"}],
  "weights": [{"from": "y", "to": "o", "delays": [1, 2]}],
  "outputs": [{"layer": "o", "steps": []}]
})";

// y(t) = 0.5 y(t - 1) - 0.3 y(t - 2) + sigma e(t), e standard normal (Box-Muller on the
// portable generator).
std::vector<double> ar2(int64_t n, double sigma, uint64_t seed) {
  Random random(seed);
  std::vector<double> y = {0.0, 0.0};
  while (static_cast<int64_t>(y.size()) < n + 50) {
    const double u = 1.0 - random.uniform(), v = random.uniform();
    const double e = std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
    y.push_back(0.5 * y[y.size() - 1] - 0.3 * y[y.size() - 2] + sigma * e);
  }
  return std::vector<double>(y.end() - n, y.end());  // the start-up left out
}

// A network trained on the first n values of y (the whole series as one sample).
struct Fitted {
  builder::Network net;
  std::vector<double> params;
};
Fitted fitted(const std::vector<double>& y, int64_t n) {
  TrainRequest r;
  r.definition = kAr2;
  r.data.numSamples = 1;
  r.data.numTimeSteps = n - 2;
  r.data.inputData.assign(y.begin(), y.begin() + n);
  r.data.targets.assign(y.begin() + 2, y.begin() + n);
  r.settings.epochs = 10;
  r.settings.split = {1.0, 0.0, 0.0};
  r.settings.splitGiven = true;
  const TrainOutcome t = trainNetwork(r);
  EXPECT_TRUE(t.ok()) << t.failure.message;
  return {t.net, t.result.params};
}

// Forecasts from `origins` origins after the first `from` values: sample s holds the `window`
// values before its origin (inputs and targets, the fed-back input holding the targets) and
// `horizon` slots after it. Returns the forecast and, in `actual`, the values that followed.
Forecast fromOrigins(const Fitted& f,
                     const std::vector<double>& y,
                     int64_t from,
                     int64_t origins,
                     int64_t window,
                     const ForecastSettings& settings,
                     std::vector<double>& actual) {
  const int64_t H = settings.horizon, D = 2;
  Dataset d;
  d.inputRows = 1;
  d.outputRows = 1;
  d.numSamples = origins;
  d.delayStates = D;
  d.numTimeSteps = window - D + H;
  d.inputData.assign(static_cast<size_t>((window + H) * origins), 0.0);
  d.targets.assign(static_cast<size_t>(d.numTimeSteps * origins),
                   std::numeric_limits<double>::quiet_NaN());
  actual.assign(static_cast<size_t>(H * origins), 0.0);
  for (int64_t s = 0; s < origins; ++s) {
    const int64_t origin = from + s * H;
    for (int64_t j = 0; j < window; ++j) {
      const double v = y[static_cast<size_t>(origin - window + j)];
      d.inputData[static_cast<size_t>(j * origins + s)] = v;
      if (j >= D) d.targets[static_cast<size_t>((j - D) * origins + s)] = v;
    }
    for (int64_t h = 0; h < H; ++h)
      actual[static_cast<size_t>(h * origins + s)] = y[static_cast<size_t>(origin + h)];
  }
  const std::vector<int64_t> history(static_cast<size_t>(origins), window);
  return forecast(f.net, d, history, {f.params}, 0, settings, 0, nj_default_options());
}

// On an AR(2) with Gaussian noise the bounds cover about their level of the values that
// follow, over 600 origins of 3 steps each (the 95 % bounds: 93 to 97 %; measured 95.4 %, and
// 94.9 to 95.1 % for three other seeds of the series).
TEST(ForecastIntervals, CoverTheirLevelOnASeriesOfKnownNoise) {
  const int64_t origins = 600, H = 3, train = 400;
  const std::vector<double> y = ar2(train + origins * H, 1.0, 17);
  const Fitted f = fitted(y, train);
  ForecastSettings settings;
  settings.horizon = H;
  settings.intervals = {80, 95};
  std::vector<double> actual;
  const Forecast r = fromOrigins(f, y, train, origins, 40, settings, actual);
  ASSERT_EQ(r.lower.size(), 2u);
  const double low[] = {0.77, 0.93}, high[] = {0.83, 0.97};
  for (size_t l = 0; l < 2; ++l) {
    int64_t inside = 0;
    for (size_t c = 0; c < actual.size(); ++c) {
      EXPECT_LT(r.lower[l][c], r.mean[c]);
      EXPECT_GT(r.upper[l][c], r.mean[c]);
      inside += actual[c] >= r.lower[l][c] && actual[c] <= r.upper[l][c];
    }
    const double coverage = static_cast<double>(inside) / static_cast<double>(actual.size());
    EXPECT_GE(coverage, low[l]) << settings.intervals[l] << " %";
    EXPECT_LE(coverage, high[l]) << settings.intervals[l] << " %";
  }
}

// The bounds' width follows the noise, down to none: a noiseless series gives bounds on the
// forecast. The same seed gives the same bounds; another seed others.
TEST(ForecastIntervals, ShrinkWithTheNoiseAndRepeatForASeed) {
  ForecastSettings settings;
  settings.horizon = 4;
  settings.intervals = {90};
  settings.intervalPaths = 400;
  std::vector<double> width;
  for (double sigma : {1.0, 0.1, 0.0}) {
    const std::vector<double> y = ar2(300, sigma, 3);
    // Without noise the series would decay to 0: a sine obeys the same kind of recursion.
    std::vector<double> series = y;
    if (sigma == 0.0)
      for (size_t t = 0; t < series.size(); ++t) series[t] = std::sin(0.3 * static_cast<double>(t));
    const Fitted f = fitted(series, 200);
    std::vector<double> actual;
    const Forecast r = fromOrigins(f, series, 200, 20, 30, settings, actual);
    double w = 0.0;
    for (size_t c = 0; c < r.mean.size(); ++c) w += r.upper[0][c] - r.lower[0][c];
    width.push_back(w / static_cast<double>(r.mean.size()));
    const Forecast again = fromOrigins(f, series, 200, 20, 30, settings, actual);
    EXPECT_EQ(again.lower, r.lower) << sigma;
    ForecastSettings other = settings;
    other.intervalSeed = 2;
    if (sigma > 0.0) {
      EXPECT_NE(fromOrigins(f, series, 200, 20, 30, other, actual).lower, r.lower) << sigma;
    }
  }
  EXPECT_NEAR(width[1] / width[0], 0.1, 0.03);
  EXPECT_LT(width[2], 1e-6 * width[0]);
}

// A random walk with drift, y(t) = y(t - 1) + 0.5 + e(t), and the AR(2) network fitted on its
// changes: the forecast of differences continues the drift from the history's last level, equals
// the forecast of the changes summed by hand onto that level, and its bounds widen like sqrt(h)
// (each path sums h drawn errors), where the bounds of the changes stay as wide.
TEST(ForecastDifferences, ContinueTheDriftAndWidenLikeTheRootOfTheHorizon) {
  const int64_t n = 400, H = 16;
  std::vector<double> y = {0.0};
  Random random(11);
  for (int64_t t = 1; t < n; ++t) {
    const double u = 1.0 - random.uniform(), v = random.uniform();
    y.push_back(y.back() + 0.5 + std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v));
  }
  std::vector<double> changes;
  for (size_t t = 1; t < y.size(); ++t) changes.push_back(y[t] - y[t - 1]);
  const Fitted f = fitted(changes, n - 1);
  ForecastSettings settings;
  settings.horizon = H;
  settings.intervals = {80};
  settings.intervalPaths = 4000;
  std::vector<double> actual;
  // One origin at the end of the changes: its history the last 60 of them.
  changes.resize(changes.size() + H, 0.0);
  const Forecast d = fromOrigins(f, changes, n - 1, 1, 60, settings, actual);
  settings.difference = 1;
  settings.levels = {y.back()};
  const Forecast r = fromOrigins(f, changes, n - 1, 1, 60, settings, actual);
  double level = y.back();
  for (size_t h = 0; h < static_cast<size_t>(H); ++h) {
    level += d.mean[h];
    const double steps = static_cast<double>(h + 1);
    EXPECT_NEAR(r.mean[h], level, 1e-9 * std::fabs(level)) << h;
    EXPECT_NEAR(r.mean[h] - y.back(), 0.5 * steps, 0.15 * steps) << h;
  }
  auto width = [](const Forecast& x, size_t h) { return x.upper[0][h] - x.lower[0][h]; };
  for (size_t h : {4, 9, 16}) {
    EXPECT_NEAR(width(r, h - 1) / width(r, 0),
                std::sqrt(static_cast<double>(h)),
                0.15 * std::sqrt(static_cast<double>(h)))
        << h;
    EXPECT_NEAR(width(d, h - 1) / width(d, 0), 1.0, 0.15) << h;
  }
  settings.levels = {};
  EXPECT_THROW(fromOrigins(f, changes, n - 1, 1, 60, settings, actual), Failure);
}

// The sum back to levels against a loop written from its definition (lag 2, two sequences
// whose columns interleave, two rows), and the trend's share of the variance against the
// formulas of a least-squares line.
TEST(ForecastDifferences, SumBackAndTrendShareMeetTheirFormulas) {
  const int64_t rows = 2, Q = 2, columns = 6, steps = 5, lag = 2;
  std::vector<double> values, levels;
  Random random(4);
  for (int64_t i = 0; i < rows * columns * steps; ++i) values.push_back(random.uniform());
  for (int64_t i = 0; i < rows * Q * lag; ++i) levels.push_back(random.uniform(10.0, 20.0));
  std::vector<double> expected = values;
  for (int64_t h = 0; h < steps; ++h)
    for (int64_t j = 0; j < columns; ++j)
      for (int64_t r = 0; r < rows; ++r) {
        const size_t c = static_cast<size_t>((h * columns + j) * rows + r);
        expected[c] += h < lag
                           ? levels[static_cast<size_t>(((j % Q) * lag + h) * rows + r)]
                           : expected[static_cast<size_t>(((h - lag) * columns + j) * rows + r)];
      }
  integrateDifferences(values, rows, columns, steps, Q, lag, levels);
  EXPECT_EQ(values, expected);

  // Two series, the second with an unknown value: sums of squares about each one's line.
  const std::vector<double> a = {1.0, 3.0, 2.0, 5.0, 4.0, 7.0};
  const std::vector<double> b = {2.0, std::nan(""), 1.0, 0.5, 0.0};
  double residual = 0.0, total = 0.0;
  for (const std::vector<double>& s : {a, b}) {
    std::vector<double> t, v;
    for (size_t k = 0; k < s.size(); ++k)
      if (!std::isnan(s[k])) t.push_back(static_cast<double>(k)), v.push_back(s[k]);
    const double m = static_cast<double>(t.size());
    double mt = 0.0, mv = 0.0;
    for (size_t k = 0; k < t.size(); ++k) mt += t[k] / m, mv += v[k] / m;
    double stt = 0.0, stv = 0.0;
    for (size_t k = 0; k < t.size(); ++k)
      stt += (t[k] - mt) * (t[k] - mt), stv += (t[k] - mt) * (v[k] - mv);
    for (size_t k = 0; k < t.size(); ++k) {
      const double line = mv + stv / stt * (t[k] - mt);
      residual += (v[k] - line) * (v[k] - line);
      total += (v[k] - mv) * (v[k] - mv);
    }
  }
  std::vector<double> both = a;
  both.insert(both.end(), b.begin(), b.end());
  EXPECT_NEAR(trendShare(both, {6, 5}), 1.0 - residual / total, 1e-12);
  EXPECT_NEAR(trendShare({1.0, 2.0, 3.0, 4.0}, {4}), 1.0, 1e-12);
  EXPECT_EQ(defaultDifference({1.0, 2.0, 3.0, 4.0}, {4}), 1);
  EXPECT_EQ(defaultDifference({1.0, -1.0, 1.0, -1.0, 1.0}, {5}), 0);
  EXPECT_EQ(trendShare({5.0, 5.0, 5.0}, {3}), 0.0);
}

}  // namespace
}  // namespace netjac::train
