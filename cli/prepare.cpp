// Network files, parameters, and the one build of a network on its data.
#include "prepare.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

#include "csv.h"
#include "distributed.h"
#include "error.h"
#include "error_weights.h"
#include "network_setup.h"
#include "options.h"

namespace netjac::cli {

namespace {

using json = nlohmann::json;

// Binary mode keeps the bytes unchanged. An empty file gives an empty string here, not an error;
// parseJson then rejects it as invalid JSON.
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
  // With exceptions switched off, a syntax error comes back as a discarded value, so the user gets
  // a ToolError with the path instead of a library exception.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) throw ToolError(path + ": not valid JSON");
  if (!j.is_object()) throw ToolError(path + ": expected a JSON object");
  return j;
}

// `trained` must already hold "params": the const operator[] does not insert a missing key, and
// readNetworkFile has checked that the array is there. That check stops at the array itself, so
// its elements are checked here.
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

builder::Network buildNetwork(const NetworkFile& f,
                              const json& def,
                              const builder::Matrix* targets) {
  builder::BuildResult r = builder::tryBuild(def.dump(), targets);
  if (!r.ok) throw ToolError(f.path + ": " + r.error);
  return std::move(r.network);
}

// With ranks the data is this rank's share: the ranges and the fitted steps still come from
// all of it. The error weights of `errorWeightsPath` (none when empty) go with the data.
Prepared build(const NetworkFile& f,
               Dataset data,
               const DataShape& shape,
               Ranks* ranks,
               const std::string& errorWeightsPath = {}) {
  // The order below matters: the ranges are filled in from the data, then the output scaling is
  // added, and only then is it known whether the build needs targets.
  Prepared p;
  p.data = std::move(data);
  p.shape = shape;
  // Stays empty without ranks. With ranks it combines the low and high bounds over them, so that
  // they all build on the same ranges.
  std::function<void(std::vector<double>&, std::vector<double>&)> reduce;
  if (ranks)
    reduce = [ranks](std::vector<double>& low, std::vector<double>& high) {
      ranks->reduceRanges(low, high);
    };
  json definition = train::withDataRanges(f.definition, p.data, shape.inputSizes, reduce);
  // Only a plain definition gets the output scaling; the definition of a trained network keeps the
  // steps it was read with. The scaled outputs are collected in p.scaledOutputs, which the next
  // line and scalingNote read.
  if (!f.trained) definition = train::withOutputScaling(std::move(definition), p.scaledOutputs);
  const bool fitted = shape.needsTargets || !p.scaledOutputs.empty();
  if (!p.data.hasTargets && fitted)
    throw ToolError(f.path +
                    ": its fitted processing steps (the default output scaling among them) "
                    "need the targets, which the data file does not have; evaluate the trained "
                    "network file instead");
  // Fitting takes the targets of all ranks, not just this rank's share. The column count follows
  // from the length: 6 values in 2 rows make 3 columns, and 0 rows give 0 columns instead of a
  // division by zero.
  builder::Matrix targets;
  targets.rows = p.data.outputRows;
  if (fitted) targets.values = ranks ? ranks->allTargets(p.data) : p.data.targets;
  targets.columns =
      targets.rows > 0 ? static_cast<int64_t>(targets.values.size()) / targets.rows : 0;
  p.net = buildNetwork(f, definition, fitted ? &targets : nullptr);
  // The data was formed to a shape read without building the network, so the two are compared
  // before they are used together.
  if (p.net.inputRows != p.data.inputRows || p.net.outputRows != p.data.outputRows ||
      p.net.delayStates != p.data.delayStates)
    throw ToolError(f.path + ": the built network does not have the rows its definition states");
  attachErrorWeights(p, errorWeightsPath, ranks != nullptr);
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
    // The definition is copied out before `j` is moved; the reverse order would read a moved-from
    // object. `trained` keeps the whole object because chooseParams later needs its "params".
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
  // The position counts from 0: with inputs x and y, the feedback "y" gives 1.
  shape.feedbackInput = found - s.inputNames.begin();
  // A feedback input at delay 0 would show the network the very target it is to predict.
  for (const builder::InputWeightDelays& w : s.inputWeights)
    if (w.input == feedback && *std::min_element(w.delays.begin(), w.delays.end()) < 1)
      throw UsageError("--feedback: input \"" + feedback + "\" receives past targets, so its " +
                       "weight into layer \"" + w.layer + "\" needs delays of at least 1");
  return shape;
}

// Two routes end in build(). A rank of a cluster reads its own share directly; otherwise the whole
// file is read as text, its columns are chosen and ordered, and formDataset forms them to the
// shape.
Prepared prepare(const NetworkFile& f, const DataOptions& d, bool targetsOptional, Ranks* ranks) {
  const DataShape shape = dataShape(f, d.feedback);
  if (ranks && ranks->cluster) {
    if (!d.inputs.empty() || !d.targets.empty() || d.delimiter != ",")
      throw UsageError(
          "--inputs, --targets and --delimiter are not available in a run of "
          "several ranks; give a comma-separated file of the columns in order");
    return build(f,
                 ranks->readData(d.dataPath, layoutOf(d.layout), shape, targetsOptional),
                 shape,
                 ranks,
                 d.errorWeightsPath);
  }
  const TextTable text = readText(d.dataPath, delimiterOf(d.delimiter));
  CsvTable table;
  if (d.inputs.empty() && d.targets.empty()) {
    table = numericColumns(text);
  } else {
    std::vector<int64_t> inputs, targets;
    if (!d.inputs.empty()) inputs = selectColumns(d.inputs, text, "--inputs");
    if (!d.targets.empty()) targets = selectColumns(d.targets, text, "--targets");
    // The option not given takes every other column, in file order.
    std::vector<int64_t>& rest = d.inputs.empty() ? inputs : targets;
    // With 5 columns and --inputs choosing 0 and 1, `rest` is the target list and gets 2, 3 and 4.
    // With both options given neither list is extended, and columns that no option names are left
    // out.
    const std::vector<int64_t>& given = d.inputs.empty() ? targets : inputs;
    if (d.inputs.empty() || d.targets.empty())
      for (int64_t c = 0; c < text.columns; ++c)
        if (std::find(given.begin(), given.end(), c) == given.end()) rest.push_back(c);
    // A column in both lists would feed the network its own target. Indices count from 0, the
    // message from 1.
    for (int64_t c : targets)
      if (std::find(inputs.begin(), inputs.end(), c) != inputs.end())
        throw UsageError("--inputs and --targets both name column " + std::to_string(c + 1));
    const int64_t externalRows = shape.externalRows();
    if (static_cast<int64_t>(inputs.size()) != externalRows)
      throw UsageError("--inputs: " + counted(static_cast<int64_t>(inputs.size()), "column") +
                       " chosen, but the network's inputs (" + shape.externalNames() + ") take " +
                       counted(externalRows, "row"));
    // Optional targets may be missing altogether, but a partial choice is still refused.
    if (!(targets.empty() && targetsOptional) &&
        static_cast<int64_t>(targets.size()) != shape.outputRows)
      throw UsageError("--targets: " + counted(static_cast<int64_t>(targets.size()), "column") +
                       " chosen, but the network's outputs have " +
                       counted(shape.outputRows, "row"));
    // The inputs go first and the targets after them: inputs 3 and 1 with target 0 give the order
    // 3, 1, 0.
    inputs.insert(inputs.end(), targets.begin(), targets.end());
    table = numericColumns(text, inputs);
  }
  // `ranks` can be set without a cluster. This process then holds the whole file, so build() gets
  // a null pointer and combines nothing.
  return build(f,
               formDataset(table, layoutOf(d.layout), shape, targetsOptional, d.dataPath),
               shape,
               nullptr,
               d.errorWeightsPath);
}

Prepared prepareTable(const NetworkFile& f,
                      const CsvTable& table,
                      const std::string& tableName,
                      Layout layout,
                      const std::string& feedback) {
  const DataShape shape = dataShape(f, feedback);
  return build(f, formDataset(table, layout, shape, false, tableName), shape, nullptr);
}

// The network must be built first: parameters from a file are checked against its numParams, and
// the initial ones are made by the network itself from the seed. A --params file has to be a
// trained one.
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

std::string scalingNote(const Prepared& p) {
  if (p.scaledOutputs.empty()) return {};
  const bool all = p.scaledOutputs.size() == p.net.outputs.size();
  std::string which;
  // The layers are named only when some outputs stay unscaled: outputs 0 and 2 of three, in layers
  // a and c, read "outputs a, c are scaled".
  if (!all)
    for (int64_t k : p.scaledOutputs)
      which += (which.empty() ? " " : ", ") + p.net.outputs[static_cast<size_t>(k)].layer;
  return std::string(all ? "the outputs are" : "outputs" + which + " are") +
         " scaled to [-1, 1] by a min-max map fitted to the targets (\"steps\": [] keeps raw "
         "units)";
}

// The first source that applies decides: the split file, then --split, then for training the
// stored split or 0.7,0.15,0.15. An evaluation takes the stored split only without `all` and on
// data with the same fingerprint, since on other data it would not give back the training's sets;
// otherwise it falls back to allSets.
Sets chooseSets(const DataOptions& d,
                const Dataset& data,
                bool training,
                const std::string& dataFingerprint) {
  if (!d.splitFile.empty()) {
    Sets sets = setsFromFile(readText(d.splitFile, delimiterOf(d.delimiter)), data);
    if (!training) return sets;
    // Training reads mask 0 as the training set, 1 as validation and 2 as test.
    Sets fixed;
    fixed.names = {"train", "validation", "test"};
    // Renumbers the file's sets to the fixed order: if the file lists test as set 0, its targets
    // get 2 here. A negative entry belongs to no set and stays -1.
    for (int64_t s : sets.ofColumn) {
      if (s < 0) {
        fixed.ofColumn.push_back(-1);
        continue;
      }
      const std::string& name = sets.names[static_cast<size_t>(s)];
      if (name == "all")
        throw ToolError(d.splitFile +
                        ": training needs the sets train, validation and test, "
                        "not \"all\"");
      fixed.ofColumn.push_back(std::find(fixed.names.begin(), fixed.names.end(), name) -
                               fixed.names.begin());
    }
    // Training needs at least one target to fit, whereas empty validation and test sets are
    // accepted.
    if (std::find(fixed.ofColumn.begin(), fixed.ofColumn.end(), 0) == fixed.ofColumn.end())
      throw ToolError(d.splitFile + ": no target is in the set train");
    return fixed;
  }
  if (!d.split.empty()) return splitSets(data, parseSplit(d.split, d.seed));
  if (training)
    return splitSets(data,
                     parseSplit(d.storedSplit.empty() ? "0.7,0.15,0.15" : d.storedSplit, d.seed));
  if (!d.all && !d.storedSplit.empty() && d.storedFingerprint == dataFingerprint)
    return splitSets(data, parseSplit(d.storedSplit, d.seed));
  return allSets(data);
}

std::string evaluationSplit(const Sets& sets, const DataOptions& d) {
  return sets.names.size() == 1 ? "1,0,0" : d.split.empty() ? d.storedSplit : d.split;
}

// Rejects nothing: a name other than "series", the empty one included, means static.
Layout layoutOf(const std::string& name) {
  return name == "series" ? Layout::Series : Layout::Static;
}

std::string layoutName(Layout l) { return l == Layout::Series ? "series" : "static"; }

}  // namespace netjac::cli
