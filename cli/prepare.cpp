// Network files, parameters, and the one build of a network on its data.
#include "prepare.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>

#include "distributed.h"
#include "error.h"
#include "options.h"

namespace netjac::cli {

namespace {

using json = nlohmann::json;

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ToolError(path + ": cannot open the file");
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) throw ToolError(path + ": read error");
  return s.str();
}

json parseJson(const std::string& path) {
  const std::string text = readText(path);
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) throw ToolError(path + ": not valid JSON");
  if (!j.is_object()) throw ToolError(path + ": expected a JSON object");
  return j;
}

std::vector<double> paramsOf(const json& trained, const std::string& path, int64_t numParams) {
  const json& p = trained["params"];
  std::vector<double> params;
  for (const json& v : p) {
    if (!v.is_number()) throw ToolError(path + ": params must be numbers");
    params.push_back(v.get<double>());
  }
  if (static_cast<int64_t>(params.size()) != numParams)
    throw ToolError(path + ": holds " + std::to_string(params.size()) +
                    " parameters, the network has " + std::to_string(numParams));
  return params;
}

// The ranges of the input rows in the data, for inputs whose definition gives none, so that
// the initial parameters suit the data's scale. Only the rows of the file count: the zero
// inputs that pad shorter sequences do not.
json withDataRanges(json def, const Dataset& data, const DataShape& shape, Ranks* ranks) {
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
  if (ranks) ranks->reduceRanges(low, high);
  int64_t rowOffset = 0;
  for (size_t i = 0; i < def["inputs"].size() && i < shape.inputSizes.size(); ++i) {
    json& in = def["inputs"][i];
    const int64_t size = shape.inputSizes[i];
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

builder::Network buildNetwork(const NetworkFile& f,
                              const json& def,
                              const builder::Matrix* targets) {
  builder::BuildResult r = builder::tryBuild(def.dump(), targets);
  if (!r.ok) throw ToolError(f.path + ": " + r.error);
  return std::move(r.network);
}

// With ranks the data is this rank's share: the ranges and the fitted steps still come from
// all of it.
Prepared build(const NetworkFile& f, Dataset data, const DataShape& shape, Ranks* ranks) {
  Prepared p;
  p.data = std::move(data);
  p.shape = shape;
  const json definition = withDataRanges(f.definition, p.data, shape, ranks);
  builder::Matrix targets;
  targets.rows = p.data.outputRows;
  if (shape.needsTargets) targets.values = ranks ? ranks->allTargets(p.data) : p.data.targets;
  targets.columns =
      targets.rows > 0 ? static_cast<int64_t>(targets.values.size()) / targets.rows : 0;
  p.net = buildNetwork(f, definition, shape.needsTargets ? &targets : nullptr);
  if (p.net.inputRows != p.data.inputRows || p.net.outputRows != p.data.outputRows ||
      p.net.delayStates != p.data.delayStates)
    throw ToolError(f.path + ": the built network does not have the rows its definition states");
  return p;
}

}  // namespace

NetworkFile readNetworkFile(const std::string& path) {
  NetworkFile f;
  f.path = path;
  json j = parseJson(path);
  if (j.contains("format") && j["format"] == kTrainedFormat) {
    if (!j.contains("definition") || !j["definition"].is_object() || !j.contains("params") ||
        !j["params"].is_array())
      throw ToolError(path + ": a trained network needs \"definition\" and \"params\"");
    f.definition = j["definition"];
    f.trained = std::move(j);
  } else {
    f.definition = std::move(j);
  }
  return f;
}

DataShape dataShape(const NetworkFile& f, const std::string& feedback) {
  builder::Shape s;
  try {
    s = builder::readShape(f.definition.dump());
  } catch (const builder::DefinitionError& e) {
    throw ToolError(f.path + ": " + e.what());
  }
  DataShape shape;
  shape.inputNames = s.inputNames;
  shape.inputSizes = s.inputSizes;
  shape.outputRows = s.outputRows;
  shape.delayStates = s.delayStates;
  shape.needsTargets = s.needsTargets;
  if (feedback.empty()) return shape;
  const auto found = std::find(s.inputNames.begin(), s.inputNames.end(), feedback);
  if (found == s.inputNames.end())
    throw UsageError("--feedback: the network has no input \"" + feedback + "\"");
  shape.feedbackInput = found - s.inputNames.begin();
  // A feedback input at delay 0 would show the network the very target it is to predict.
  for (const builder::InputWeightDelays& w : s.inputWeights)
    if (w.input == feedback && *std::min_element(w.delays.begin(), w.delays.end()) < 1)
      throw UsageError("--feedback: input \"" + feedback + "\" receives past targets, so its " +
                       "weight into layer \"" + w.layer + "\" needs delays of at least 1");
  return shape;
}

Prepared prepare(const NetworkFile& f,
                 const std::string& dataPath,
                 Layout layout,
                 const std::string& feedback,
                 bool targetsOptional,
                 Ranks* ranks) {
  const DataShape shape = dataShape(f, feedback);
  if (ranks)
    return build(f, ranks->readData(dataPath, layout, shape, targetsOptional), shape, ranks);
  return build(
      f, formDataset(readCsv(dataPath), layout, shape, targetsOptional, dataPath), shape, nullptr);
}

Prepared prepareTable(const NetworkFile& f,
                      const CsvTable& table,
                      const std::string& tableName,
                      Layout layout,
                      const std::string& feedback) {
  const DataShape shape = dataShape(f, feedback);
  return build(f, formDataset(table, layout, shape, false, tableName), shape, nullptr);
}

std::vector<double> chooseParams(const DataOptions& d,
                                 const NetworkFile& f,
                                 const builder::Network& net) {
  if (!d.paramsPath.empty()) {
    NetworkFile p = readNetworkFile(d.paramsPath);
    if (!p.trained) throw ToolError(d.paramsPath + ": not a trained network file");
    return paramsOf(*p.trained, d.paramsPath, net.numParams);
  }
  if (f.trained) return paramsOf(*f.trained, f.path, net.numParams);
  return net.initialParams(d.initSeed);
}

Layout layoutOf(const std::string& name) {
  return name == "series" ? Layout::Series : Layout::Static;
}

std::string layoutName(Layout l) { return l == Layout::Series ? "series" : "static"; }

}  // namespace netjac::cli
