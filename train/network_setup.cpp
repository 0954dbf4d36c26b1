// The definition completed from the data: input ranges and the default output scaling.
#include "network_setup.h"

#include <algorithm>
#include <limits>

#include "failure.h"

namespace netjac::train {

using json = nlohmann::json;

// The ranges of the input rows in the data, for inputs whose definition gives none, so that
// the initial parameters suit the data's scale. Only the rows of the file count: the zero
// inputs that pad shorter sequences do not.
json withDataRanges(json def,
                    const Dataset& data,
                    const std::vector<int64_t>& inputSizes,
                    const RangeReduction& reduce) {
  if (!def.contains("inputs") || !def["inputs"].is_array()) return def;
  const int64_t S = data.numSamples;
  const int64_t slots = data.delayStates + data.numTimeSteps;
  std::vector<double> low(static_cast<size_t>(data.inputRows),
                          std::numeric_limits<double>::infinity());
  std::vector<double> high(low.size(), -std::numeric_limits<double>::infinity());
  for (int64_t s = 0; s < S; ++s) {
    const int64_t length =
        data.sequenceLengths.empty() ? slots : data.sequenceLengths[static_cast<size_t>(s)];
    for (int64_t slot = 0; slot < length; ++slot)
      for (int64_t r = 0; r < data.inputRows; ++r) {
        const double v = data.inputData[static_cast<size_t>((slot * S + s) * data.inputRows + r)];
        low[static_cast<size_t>(r)] = std::min(low[static_cast<size_t>(r)], v);
        high[static_cast<size_t>(r)] = std::max(high[static_cast<size_t>(r)], v);
      }
  }
  if (reduce) reduce(low, high);
  int64_t rowOffset = 0;
  for (size_t i = 0; i < def["inputs"].size() && i < inputSizes.size(); ++i) {
    json& in = def["inputs"][i];
    const int64_t size = inputSizes[i];
    if (!in.contains("range")) {
      json ranges = json::array();
      for (int64_t r = rowOffset; r < rowOffset + size; ++r) {
        double lo = low[static_cast<size_t>(r)], hi = high[static_cast<size_t>(r)];
        if (!(lo <= hi)) lo = -1.0, hi = 1.0;
        ranges.push_back(json::array({lo, hi}));
      }
      in["range"] = ranges;
    }
    rowOffset += size;
  }
  return def;
}

// A definition's outputs that give no processing steps at all get a min-max map to [-1, 1]
// fitted to the targets, so that training does not start in raw target units, where bounded
// transfer functions saturate. An explicit empty list of steps keeps the raw units. A trained
// network's definition is complete as saved and is never changed.
json withOutputScaling(json def, std::vector<int64_t>& scaled) {
  if (!def.contains("outputs") || !def["outputs"].is_array()) return def;
  for (size_t k = 0; k < def["outputs"].size(); ++k) {
    json& o = def["outputs"][k];
    if (!o.is_object() || o.contains("steps")) continue;
    o["steps"] = json::array({{{"kind", "AffineRescaleA"}, {"fit", {{"min", -1}, {"max", 1}}}}});
    scaled.push_back(static_cast<int64_t>(k));
  }
  return def;
}

NetworkOnData buildOnData(const json& def,
                          const Dataset& data,
                          bool trained,
                          const RangeReduction& reduce,
                          const std::vector<double>* allTargets) {
  builder::Shape shape;
  try {
    shape = builder::readShape(def.dump());
  } catch (const builder::DefinitionError& e) {
    throw Failure(kDefinitionFailure, e.what());
  }
  NetworkOnData r;
  json definition = withDataRanges(def, data, shape.inputSizes, reduce);
  if (!trained) definition = withOutputScaling(std::move(definition), r.scaledOutputs);
  const bool fitted = shape.needsTargets || !r.scaledOutputs.empty();
  if (!data.hasTargets && fitted)
    throw Failure(kDataFailure,
                  "the fitted processing steps (the default output scaling among them) need the "
                  "targets, which the data do not have");
  builder::Matrix targets;
  targets.rows = data.outputRows;
  if (fitted) targets.values = allTargets ? *allTargets : data.targets;
  targets.columns =
      targets.rows > 0 ? static_cast<int64_t>(targets.values.size()) / targets.rows : 0;
  builder::BuildResult b = builder::tryBuild(definition.dump(), fitted ? &targets : nullptr);
  if (!b.ok) throw Failure(kDefinitionFailure, b.error);
  r.net = std::move(b.network);
  if (r.net.inputRows != data.inputRows || r.net.outputRows != data.outputRows ||
      r.net.delayStates != data.delayStates)
    throw Failure(kDataFailure,
                  "the data have " + std::to_string(data.inputRows) + " input rows, " +
                      std::to_string(data.outputRows) + " target rows and " +
                      std::to_string(data.delayStates) + " history steps; the network takes " +
                      std::to_string(r.net.inputRows) + ", " + std::to_string(r.net.outputRows) +
                      " and " + std::to_string(r.net.delayStates));
  return r;
}

}  // namespace netjac::train
