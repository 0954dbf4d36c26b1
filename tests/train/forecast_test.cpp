// Forecasts past the data: the members' closed loops against a hand loop of open-loop steps
// that appends each forecast to the history, every sample from its own history's end; the
// mean and spread of an ensemble against its members' own forecasts; refusals.
#include "forecast.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ensemble.h"
#include "failure.h"
#include "module_call.h"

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
      {"short history", {1, 10}, 3, kFed, "sample 1 has 1 time slots of history"},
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

}  // namespace
}  // namespace netjac::train
