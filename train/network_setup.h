// A network definition completed from the data it is trained on, as every host does it before
// building: inputs whose definition gives no range take the range of their rows in the data
// (so that the initial parameters suit the data's scale), and inputs and outputs that give no
// processing steps at all are scaled to [-1, 1] by min-max maps fitted to the data (an explicit
// empty list of steps keeps raw units); the data then go through the inputs' steps.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "data.h"
#include "netjac/builder.hpp"

namespace netjac::train {

// Per input row, the lowest and highest value over all the data (element-wise), for data held
// in shares; empty: the data at hand is all of it.
using RangeReduction = std::function<void(std::vector<double>& low, std::vector<double>& high)>;

// The range an input row takes from its values in the data, lowest `low` and highest `high`:
// [low, high]; a row of one value v takes [v - 1, v + 1] (a unit half-width, as the builder
// gives a row whose carried ends meet: a zero width would scale its initial weights by
// 1e12); a row without values (low > high) takes [-1, 1].
std::array<double, 2> inputRange(double low, double high);

// `def` with a "range" for every input that has none (inputRange of its rows in the data);
// `inputSizes` are the rows of each input.
nlohmann::json withDataRanges(nlohmann::json def,
                              const Dataset& data,
                              const std::vector<int64_t>& inputSizes,
                              const RangeReduction& reduce = {});

// `def` with the default steps (builder::withDefaultSteps): `feedbackInput` names the input
// fed by past targets (empty: none); `scaledOutputs` and `scaledInputs` receive those that got
// the default scaling.
nlohmann::json withDefaultSteps(nlohmann::json def,
                                const std::string& feedbackInput,
                                std::vector<int64_t>& scaledOutputs,
                                std::vector<int64_t>& scaledInputs);

// The input data that the fitted input steps of `def` are fitted on: every column of inputData
// that the data fill (the inputs as the data give them). Data held in shares (`reduce` given)
// fit on the ranges of all of it, as two columns (low, high), which is exact for the fits that
// read only the ranges (min-max and constant rows); any other fitted input step is refused
// (Failure kDataFailure).
builder::Matrix inputFitData(const nlohmann::json& def,
                             const Dataset& data,
                             const RangeReduction& reduce = {});

// The data's inputData, as the data give it, carried through the network's input steps to the
// rows the module reads (nothing to do for a network without input steps).
void processInputs(const builder::Network& net, Dataset& data);

// A definition built for its data: completed as above (a `trained` network's definition is
// complete as saved and only takes ranges it lacks), with its fitted steps fitted on the
// targets (`allTargets`, or the data's own when null) and on the inputs; `data` then holds
// the inputs as the module reads them (processInputs).
struct NetworkOnData {
  builder::Network net;
  std::vector<int64_t> scaledOutputs;  // the outputs given the default scaling
  std::vector<int64_t> scaledInputs;   // the inputs given the default scaling
};
// Throws Failure: kDefinitionFailure for a definition the builder refuses, kDataFailure for data
// that do not fit it (no targets for its fitted steps, other row counts).
NetworkOnData buildOnData(const nlohmann::json& def,
                          Dataset& data,
                          bool trained = false,
                          const RangeReduction& reduce = {},
                          const std::vector<double>* allTargets = nullptr,
                          const std::string& feedbackInput = {});

}  // namespace netjac::train
