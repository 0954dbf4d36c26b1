// The trainer's one-call API: failures as values that name the setting, results that repeat
// bit for bit for a fixed thread count, and the solve's thread choice from the size.
#include "train.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "failure.h"
#include "module_call.h"
#include "network_setup.h"
#include "solver.h"

namespace netjac::train {
namespace {

// 2 inputs, 10 tanh neurons, 1 linear output (41 parameters) on 300 samples of a smooth map.
constexpr const char* kNet = R"({
  "inputs": [{"name": "x", "size": 2}],
  "layers": [{"name": "h", "size": 10, "transfer": "HyperbolicTangent"},
             {"name": "o", "size": 1, "transfer": "Linear"}],
  "weights": [{"from": "x", "to": "h"}, {"from": "h", "to": "o"}],
  "outputs": [{"layer": "o"}]
})";

TrainRequest smallRequest() {
  TrainRequest r;
  r.definition = kNet;
  r.data.numSamples = 300;
  Random random(5);
  for (int q = 0; q < 300; ++q) {
    const double a = random.uniform(-1.0, 1.0), b = random.uniform(-1.0, 1.0);
    r.data.inputData.push_back(a);
    r.data.inputData.push_back(b);
    r.data.targets.push_back(std::sin(2.0 * a) * b + 0.3 * a);
  }
  r.settings.epochs = 20;
  return r;
}

TEST(TrainJob, FailuresComeBackAsValuesNamingTheSetting) {
  struct Case {
    const char* name;
    std::function<void(TrainRequest&)> spoil;
    const char* id;
    const char* message;
    const char* setting;
  };
  const Case cases[] = {
      {"mu above its ceiling",
       [](TrainRequest& r) { r.settings.mu = 1e11; },
       kSettingFailure,
       "muMax must be at least mu",
       "muMax"},
      {"threads",
       [](TrainRequest& r) { r.settings.threads = -2; },
       kSettingFailure,
       "threads is out of range: give 0 to 1024 (0: chosen from the work)",
       "threads"},
      {"not JSON",
       [](TrainRequest& r) { r.definition = std::string(1, '{'); },  // whole: GCC 12 -Wrestrict
       kDefinitionFailure,
       "the definition is not a JSON object",
       ""},
      {"short inputs",
       [](TrainRequest& r) { r.data.inputData.pop_back(); },
       kDataFailure,
       "inputData: expected 2 x 300 values, got 599",
       ""},
      {"no known target",
       [](TrainRequest& r) { r.data.targets.assign(300, std::nan("")); },
       kDataFailure,
       "the training set is empty: no known target falls into it",
       ""},
  };
  for (const Case& c : cases) {
    TrainRequest r = smallRequest();
    c.spoil(r);
    const TrainOutcome t = trainNetwork(r);
    EXPECT_FALSE(t.ok()) << c.name;
    EXPECT_EQ(t.failure.id, c.id) << c.name;
    EXPECT_EQ(t.failure.setting, c.setting) << c.name;
    EXPECT_EQ(t.failure.message, c.message) << c.name;
  }
}

TEST(TrainJob, ResultsRepeatBitForBitForAFixedThreadCount) {
  for (const int64_t threads : {1, 3}) {
    TrainRequest r = smallRequest();
    r.settings.threads = threads;
    r.settings.regularization = Regularization::Bayes;
    const TrainOutcome a = trainNetwork(r), b = trainNetwork(r);
    ASSERT_TRUE(a.ok() && b.ok()) << a.failure.message;
    EXPECT_EQ(a.result.params, b.result.params) << threads;
    ASSERT_EQ(a.result.history.size(), b.result.history.size());
    for (size_t e = 0; e < a.result.history.size(); ++e)
      EXPECT_EQ(a.result.history[e].mse[0], b.result.history[e].mse[0]) << threads << " " << e;
  }
}

// A small training takes the one-thread solve whatever the cores: its steps are those of the
// solver on one thread, bit for bit, and only large systems get more threads.
TEST(TrainJob, SmallTrainingsSolveOnOneThread) {
  EXPECT_EQ(solveThreads(41, 0), 1);
  EXPECT_EQ(solveThreads(kThreadedSolveFrom - 1, 0), 1);
  EXPECT_GE(solveThreads(5205, 0), 1);
  EXPECT_EQ(solveThreads(41, 4), 1);  // threads allowed are not threads forced
  EXPECT_LE(solveThreads(5205, 2), 2);
  std::vector<double> jj(41 * 41, 0.0), shift(41, 1e-3), b(41), x0, x1;
  Random random(2);
  for (int64_t k = 0; k < 41; ++k) {
    b[static_cast<size_t>(k)] = random.uniform(-1.0, 1.0);
    for (int64_t j = 0; j <= k; ++j) {
      const double v = random.uniform(-0.1, 0.1) + (j == k ? 2.0 : 0.0);
      jj[static_cast<size_t>(k * 41 + j)] = jj[static_cast<size_t>(j * 41 + k)] = v;
    }
  }
  // The evaluations of a small training run on one thread too, a large one's on the library's
  // choice; a count asked for is used.
  const TrainOutcome t = trainNetwork(smallRequest());
  ASSERT_TRUE(t.ok());
  Dataset data;
  data.outputRows = 1;
  data.numTimeSteps = 1;
  data.numSamples = 300;
  EXPECT_EQ(evaluationThreads(t.net, data, 0), 1);
  EXPECT_EQ(evaluationThreads(t.net, data, 3), 3);
  data.numSamples = 1000000;
  EXPECT_EQ(evaluationThreads(t.net, data, 0), 0);
  ThreadedSolver chosen(0), one(1);
  ASSERT_TRUE(chosen.solve(jj, 1.0, shift, b, x0));
  ASSERT_TRUE(one.solve(jj, 1.0, shift, b, x1));
  EXPECT_EQ(x0, x1);
}

// The input ranges taken from the data: a constant row gets a unit half-width (a zero width
// would scale its initial weights by 1e12), a row without values [-1, 1], a declared range is
// kept; a network in raw units built on such data starts from weights of ordinary size.
TEST(InputRanges, AConstantRowGetsAUnitHalfWidth) {
  struct Case {
    double low, high, wantLow, wantHigh;
  };
  const double inf = std::numeric_limits<double>::infinity();
  for (const Case& c : {Case{1.0, 3.0, 1.0, 3.0},
                        Case{5.0, 5.0, 4.0, 6.0},
                        Case{-0.5, -0.5, -1.5, 0.5},
                        Case{inf, -inf, -1.0, 1.0}}) {
    const std::array<double, 2> r = inputRange(c.low, c.high);
    EXPECT_EQ(r[0], c.wantLow) << c.low << " " << c.high;
    EXPECT_EQ(r[1], c.wantHigh) << c.low << " " << c.high;
  }
  const char* raw = R"({
    "inputs": [{"name": "x", "size": 2, "steps": []}, {"name": "z", "size": 1, "range": [0, 2]}],
    "layers": [{"name": "h", "size": 3, "transfer": "HyperbolicTangent"},
               {"name": "o", "size": 1, "transfer": "Linear"}],
    "weights": [{"from": "x", "to": "h"}, {"from": "z", "to": "h"}, {"from": "h", "to": "o"}],
    "outputs": [{"layer": "o", "steps": []}]
  })";
  Dataset data;
  data.inputRows = 3;
  data.outputRows = 1;
  data.numSamples = 4;
  data.numTimeSteps = 1;
  data.inputData = {5, 0, 7, 5, 1, 7, 5, 2, 7, 5, 3, 7};  // x: 5 and 0 .. 3; z: 7
  data.targets = {0, 1, 2, 3};
  const nlohmann::json ranged = withDataRanges(nlohmann::json::parse(raw), data, {2, 1});
  EXPECT_EQ(ranged["inputs"][0]["range"], nlohmann::json::parse("[[4, 6], [0, 3]]"));
  EXPECT_EQ(ranged["inputs"][1]["range"], nlohmann::json::parse("[0, 2]"));
  const NetworkOnData built = buildOnData(nlohmann::json::parse(raw), data);
  const nlohmann::json explicitDef = nlohmann::json::parse(built.net.explicitDefinition());
  EXPECT_EQ(explicitDef["inputs"][0]["range"], ranged["inputs"][0]["range"]);
  for (double p : built.net.initialParams(1)) EXPECT_LT(std::fabs(p), 100.0);
}

}  // namespace
}  // namespace netjac::train
