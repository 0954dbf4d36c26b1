// A network definition completed from the data it is trained on, as every host does it before
// building: inputs whose definition gives no range take the range of their rows in the data
// (so that the initial parameters suit the data's scale), and outputs that give no processing
// steps at all are scaled to [-1, 1] by a min-max map fitted to the targets (an explicit empty
// list of steps keeps raw units).
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <vector>

#include "data.h"
#include "netjac/builder.hpp"

namespace netjac::train {

// Per input row, the lowest and highest value over all the data (element-wise), for data held
// in shares; empty: the data at hand is all of it.
using RangeReduction = std::function<void(std::vector<double>& low, std::vector<double>& high)>;

// `def` with a "range" for every input that has none; `inputSizes` are the rows of each input.
nlohmann::json withDataRanges(nlohmann::json def,
                              const Dataset& data,
                              const std::vector<int64_t>& inputSizes,
                              const RangeReduction& reduce = {});

// `def` with the default output scaling; `scaled` receives the outputs that got it.
nlohmann::json withOutputScaling(nlohmann::json def, std::vector<int64_t>& scaled);

// A definition built for its data: completed as above (a `trained` network's definition is
// complete as saved and only takes ranges it lacks), with its fitted steps fitted on the
// targets (`allTargets`, or the data's own when null).
struct NetworkOnData {
  builder::Network net;
  std::vector<int64_t> scaledOutputs;  // the outputs given the default scaling
};
// Throws Failure: kDefinitionFailure for a definition the builder refuses, kDataFailure for data
// that do not fit it (no targets for its fitted steps, other row counts).
NetworkOnData buildOnData(const nlohmann::json& def,
                          const Dataset& data,
                          bool trained = false,
                          const RangeReduction& reduce = {},
                          const std::vector<double>* allTargets = nullptr);

}  // namespace netjac::train
