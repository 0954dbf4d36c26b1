// Processing steps on inputs: fitted on the input data (or taken from an output), carried
// into the module's inputData by processInputs, written out explicitly, refused with a message
// naming the field, and the default steps that the hosts give a definition.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "netjac/builder.hpp"

namespace netjac::builder {
namespace {

using nlohmann::json;

// Inputs u (3 rows, the middle one constant) and y (1 row, fed by the output's past values);
// one output layer o of 1 row.
std::string narx(const std::string& uSteps, const std::string& ySteps) {
  return R"({
    "inputs": [{"name": "u", "size": 3)" +
         uSteps + R"(}, {"name": "y", "size": 1)" + ySteps + R"(}],
    "layers": [{"name": "h", "size": 2, "transfer": "HyperbolicTangent"}, {"name": "o", "size": 1}],
    "weights": [{"from": "u", "to": "h"}, {"from": "y", "to": "h", "delays": [1, 2]},
                {"from": "h", "to": "o"}],
    "outputs": [{"layer": "o", "steps": [{"kind": "AffineRescaleA", "fit": true}]}]
  })";
}

// Input data (u rows 0-2, y row 3) and targets of 5 columns.
const Matrix kInputs{4, 5, {1, 4, -2, 10, 3, 4, 0, 20, -1, 4, 6, 15, 5, 4, 2, -5, 0, 4, 4, 40}};
const Matrix kTargets{1, 5, {20, 15, -5, 40, 35}};

// The module's rows of an input's row r at column c by the plain formulas: u's constant row
// is removed and the others standardised (mean, sample deviation); y takes the output's
// min-max map of the targets to [-1, 1].
double byHand(int64_t row, int64_t c) {
  auto at = [](int64_t r, int64_t k) { return kInputs.values[static_cast<size_t>(k * 4 + r)]; };
  if (row < 2) {
    const int64_t r = row == 0 ? 0 : 2;
    double mean = 0, squares = 0;
    for (int64_t k = 0; k < 5; ++k) mean += at(r, k) / 5;
    for (int64_t k = 0; k < 5; ++k) squares += (at(r, k) - mean) * (at(r, k) - mean);
    return (at(r, c) - mean) / std::sqrt(squares / 4);
  }
  return (at(3, c) - (-5.0)) * (2.0 / 45.0) - 1.0;
}

TEST(InputSteps, FittedOnTheDataAndAppliedBeforeTheModule) {
  const std::string def = narx(R"(, "steps": [{"kind": "RemovedRowsConstant", "fit": true},
                                              {"kind": "AffineRescaleB", "fit": true}])",
                               R"(, "stepsOf": "o")");
  const Shape shape = readShape(def);
  EXPECT_EQ(shape.inputSizes, (std::vector<int64_t>{3, 1}));
  EXPECT_TRUE(shape.needsInputs);
  const Network n = build(def, &kTargets, &kInputs);
  EXPECT_EQ(n.dataInputSizes, (std::vector<int64_t>{3, 1}));
  EXPECT_EQ(n.inputSizes, (std::vector<int64_t>{2, 1}));
  EXPECT_EQ(n.dataInputRows, 4);
  EXPECT_EQ(n.inputRows, 3);
  const Matrix x = n.processInputs(kInputs);
  ASSERT_EQ(x.rows, 3);
  ASSERT_EQ(x.columns, 5);
  for (int64_t c = 0; c < 5; ++c)
    for (int64_t r = 0; r < 3; ++r) EXPECT_NEAR(x.at(r, c), byHand(r, c), 1e-14) << r << c;
  // The initial parameters see the ranges after the steps: y's declared default [-1, 1]
  // through its map, u's data range (none declared) through the fitted standardisation.
  EXPECT_NEAR(n.inputLow[1][0], 4.0 * 2 / 45 - 1, 1e-15);
  EXPECT_NEAR(n.inputHigh[1][0], 6.0 * 2 / 45 - 1, 1e-15);
  EXPECT_NEAR(n.inputLow[0][0], byHand(0, 2), 1e-14);
  EXPECT_NEAR(n.inputHigh[0][0], byHand(0, 3), 1e-14);
  // y takes the output's steps, so a closed loop feeds the layer's own values; u does not.
  EXPECT_EQ(n.feedbackValues(1, 0), FeedbackValues::LayerOutput);
  EXPECT_THROW(n.feedbackValues(0, 0), DefinitionError);
  // The explicit definition builds the same network without any data.
  const Network again = build(n.explicitDefinition());
  EXPECT_EQ(again.longHints, n.longHints);
  EXPECT_EQ(again.doubleHints, n.doubleHints);
  EXPECT_EQ(again.processInputs(kInputs).values, x.values);
  EXPECT_EQ(again.feedbackValues(1, 0), FeedbackValues::LayerOutput);
  EXPECT_THROW(n.processInputs(Matrix{3, 1, {1, 2, 3}}), DefinitionError);
  // Without steps on either side the loop feeds the network output.
  const Network raw = build(R"({
    "inputs": [{"name": "y", "size": 1}], "layers": [{"name": "o", "size": 1}],
    "weights": [{"from": "y", "to": "o", "delays": [1]}], "outputs": [{"layer": "o"}]})");
  EXPECT_EQ(raw.feedbackValues(0, 0), FeedbackValues::NetworkOutput);
  EXPECT_EQ(raw.processInputs(Matrix{1, 2, {3, 4}}).values, (std::vector<double>{3, 4}));
}

TEST(InputSteps, RefusedWithTheFieldNamed) {
  const std::string fit = R"(, "steps": [{"kind": "AffineRescaleA", "fit": true}])";
  const Matrix allConstant{4, 2, {1, 2, 3, 4, 1, 2, 3, 4}};
  struct Case {
    const char* name;
    std::string def;
    const Matrix* inputs;
    const char* message;
  } cases[] = {
      {"no input data", narx(fit, ""), nullptr, "inputs: a fitted processing step needs"},
      {"data rows", narx(fit, ""), &kTargets, "inputs: has 1 row but the inputs have 4"},
      {"steps and stepsOf",
       narx(fit + R"(, "stepsOf": "o")", ""),
       &kInputs,
       "inputs[0].stepsOf: an input takes"},
      {"stepsOf a layer that is no output",
       narx("", R"(, "stepsOf": "h")"),
       &kInputs,
       "inputs[1].stepsOf: layer \"h\" is not an output"},
      {"stepsOf an output of other rows",
       narx(R"(, "stepsOf": "o")", ""),
       &kInputs,
       "inputs[0].stepsOf: the output of layer \"o\" has 1 row, the input 3"},
      {"transform without its forward map",
       narx(R"(, "steps": [{"kind": "LinearTransform", "reverse": [[1, 0, 0]]}])", ""),
       &kInputs,
       "inputs[0].steps[0]: an input's LinearTransform needs \"forward\""},
      {"every row removed",
       narx(R"(, "steps": [{"kind": "RemovedRowsConstant", "fit": true}])", ""),
       &allConstant,
       "inputs[0].steps: leave no rows"},
  };
  for (const Case& c : cases) {
    const BuildResult r = tryBuild(c.def, &kTargets, c.inputs);
    ASSERT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.error.substr(0, std::string(c.message).size()), c.message) << c.name;
  }
}

TEST(InputSteps, DefaultsScaleWhatGivesNoStepsAndFeedBackTheOutputsMap) {
  const std::string def = R"({
    "inputs": [{"name": "u", "size": 1}, {"name": "y", "size": 1}, {"name": "v", "size": 1, "steps": []}],
    "layers": [{"name": "o", "size": 1}],
    "weights": [{"from": "u", "to": "o"}, {"from": "y", "to": "o", "delays": [1]}],
    "outputs": [{"layer": "o"OUT}]})";
  const std::string minMax = R"([{"fit":{"max":1,"min":-1},"kind":"AffineRescaleA"}])";
  struct Case {
    const char* name;
    std::string out;
    std::string feedback;
    std::vector<int64_t> outputs, inputs;
    std::string ySteps;  // y's steps or stepsOf after the defaults
  } cases[] = {
      {"open loop", "", "", {0}, {0, 1}, minMax},
      {"fed back", "", "y", {0}, {0, 1}, R"("o")"},
      {"fed back in raw units", R"(, "steps": [])", "y", {}, {0}, R"("o")"},
  };
  for (const Case& c : cases) {
    std::string text = def;
    text.replace(text.find("OUT"), 3, c.out);
    std::vector<int64_t> outputs, inputs;
    const json d = json::parse(withDefaultSteps(text, c.feedback, &outputs, &inputs));
    EXPECT_EQ(outputs, c.outputs) << c.name;
    EXPECT_EQ(inputs, c.inputs) << c.name;
    EXPECT_EQ(d["inputs"][0]["steps"].dump(), minMax) << c.name;
    const json& y = d["inputs"][1];
    EXPECT_EQ((c.feedback.empty() ? y["steps"] : y["stepsOf"]).dump(), c.ySteps) << c.name;
    EXPECT_EQ(d["inputs"][2]["steps"], json::array()) << c.name;
  }
  EXPECT_THROW(withDefaultSteps("[1]", ""), DefinitionError);
}

}  // namespace
}  // namespace netjac::builder
