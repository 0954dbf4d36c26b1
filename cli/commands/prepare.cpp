// Network files, parameters, and the one build of a network on its data.
#include "commands/prepare.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <numeric>
#include <sstream>

#include "base/error.h"
#include "commands/error_weights.h"
#include "commands/options.h"
#include "data/csv.h"
#include "data/json_file.h"
#include "data/source.h"
#include "data/trained_file.h"
#include "difference.h"
#include "distributed/distributed.h"
#include "failure.h"
#include "network_setup.h"
#include "numeric/counted.h"

namespace netjac::cli {

namespace {

using json = nlohmann::json;

// Gives one parameter vector per member. The object is const, so the lookup cannot create a
// missing entry: "params" must be present. The trainer's failure does not name a file, so the path
// is put in front here.
std::vector<std::vector<double>> paramsOf(const json& trained,
                                          const std::string& path,
                                          int64_t numParams) {
  try {
    return train::paramsOfJson(trained["params"], numParams);
  } catch (const train::Failure& f) {
    throw CommandError(path + ": " + f.message);
  }
}

// A definition's error, placed at its field in the file when it names one.
std::string definitionMessage(const NetworkFile& f,
                              const std::string& field,
                              const std::string& reason,
                              const std::string& whole) {
  // Without a field name, or without the file's text to search, the whole message follows the
  // path. In a trained file the definition is nested one level down, so the field's path gets the
  // prefix "definition.".
  if (field.empty() || f.text.empty()) return f.path + ": " + whole;
  return fieldMessage(
      JsonFileView{f.path, f.text}, (f.trained ? "definition." : "") + field, reason);
}

builder::Network buildNetwork(const NetworkFile& f,
                              const json& def,
                              const builder::Matrix* targets,
                              const builder::Matrix* inputs) {
  // Null targets or inputs tell the builder that no step has to be fitted to them. The network is
  // moved out of the result, and only after success has been checked.
  builder::BuildResult r = builder::tryBuild(def.dump(), targets, inputs);
  if (!r.ok) throw CommandError(definitionMessage(f, r.errorField, r.errorReason, r.error));
  return std::move(r.network);
}

// With ranks the data is this rank's share: the ranges and the fitted steps still come from
// all of it. The error weights of `errorWeightsPath` (none when empty) go with the data.
Prepared build(const NetworkFile& f,
               train::Dataset data,
               const DataShape& shape,
               ProcessShare* ranks,
               const std::string& errorWeightsPath = {}) {
  // The steps below build on each other: the data's ranges go into the definition, then the
  // default steps, then whatever those steps must be fitted to is collected, and only then is the
  // network built and the data passed through its input steps.
  Prepared p;
  p.data = std::move(data);
  p.shape = shape;
  // Stays empty in a single process. With ranks it merges the lows and highs of all of them, so
  // that every rank writes the same ranges into its definition.
  std::function<void(std::vector<double>&, std::vector<double>&)> reduce;
  if (ranks)
    reduce = [ranks](std::vector<double>& low, std::vector<double>& high) {
      ranks->reduceRanges(low, high);
    };
  // Works on a copy; the definition held by `f` stays as it was read.
  json definition = train::withDataRanges(f.definition, p.data, shape.inputSizes, reduce);
  // A definition (never a trained network's, which is complete as saved) takes the default
  // steps: inputs and outputs scaled to [-1, 1], so that training does not start in raw units,
  // where bounded transfer functions saturate.
  try {
    // The two lists at the end receive what was scaled by default. They are used again below to
    // decide whether targets are needed, and later by scalingNote.
    if (!f.trained)
      definition = train::withDefaultSteps(
          std::move(definition),
          shape.feedbackInput >= 0 ? shape.inputNames[static_cast<size_t>(shape.feedbackInput)]
                                   : std::string(),
          p.scaledOutputs,
          p.scaledInputs);
  } catch (const train::Failure& e) {
    throw CommandError(f.path + ": " + e.what());
  }
  bool fitsInputs = false;
  builder::Matrix inputs;
  try {
    // Asked of the extended definition and not of `shape`, which describes the file as written and
    // knows nothing of default steps added since.
    fitsInputs = builder::readShape(definition.dump()).needsInputs;
    if (fitsInputs) inputs = train::inputFitData(definition, p.data, reduce);
  } catch (const builder::DefinitionError& e) {
    // A fault in the definition is a CommandError, while data that the input steps cannot be
    // fitted to is reported as a UsageError.
    throw CommandError(f.path + ": " + e.what());
  } catch (const train::Failure& e) {
    throw UsageError(f.path + ": " + e.what());
  }
  // `shape` was read before the default steps were added, so a default output scaling must be
  // tested for separately.
  const bool fitted = shape.needsTargets || !p.scaledOutputs.empty();
  // Data without targets is fine as long as nothing has to be fitted to them, which is how a
  // complete trained network can run on inputs alone.
  if (!p.data.hasTargets && fitted)
    throw CommandError(f.path +
                       ": its fitted processing steps (the default output scaling among them) "
                       "need the targets, which the data file does not have; evaluate the trained "
                       "network file instead");
  builder::Matrix targets;
  targets.rows = p.data.outputRows;
  // With ranks the fit uses the targets of all of them. Fitting to the local share would give each
  // rank a different network.
  if (fitted) targets.values = ranks ? ranks->allTargets(p.data) : p.data.targets;
  // The values are stored as one flat array, so 6 values in 2 rows make 3 columns. Zero rows give
  // zero columns instead of a division by zero.
  targets.columns =
      targets.rows > 0 ? static_cast<int64_t>(targets.values.size()) / targets.rows : 0;
  p.net = buildNetwork(f, definition, fitted ? &targets : nullptr, fitsInputs ? &inputs : nullptr);
  // `dataInputRows` counts rows as they are read and `inputRows` those after the input steps. This
  // check therefore has to come before processInputs and the next one after it.
  if (p.net.dataInputRows != p.data.inputRows)
    throw CommandError(f.path + ": the built network does not have the rows its definition states");
  train::processInputs(p.net, p.data);
  if (p.net.inputRows != p.data.inputRows || p.net.outputRows != p.data.outputRows ||
      p.net.delayStates != p.data.delayStates)
    throw CommandError(f.path + ": the built network does not have the rows its definition states");
  // Comes last because it works on `p` with its network and processed data in place.
  attachErrorWeights(p, errorWeightsPath, ranks != nullptr);
  return p;
}

}  // namespace

// The presence of "format" decides what the file is: with it the file must be a trained network,
// without it the whole object is taken as a definition.
NetworkFile readNetworkFile(const std::string& path) {
  JsonFile file = readJsonFile(path);
  if (!file.value.is_object())
    throw CommandError(path +
                       ": expected a JSON object (a network definition or a trained network)");
  // An unknown format is refused here; otherwise it would go on as if it were a trained file.
  if (file.value.contains("format") && file.value["format"] != kTrainedFormat)
    throw CommandError(fieldMessage(file,
                                    "format",
                                    std::string("must be \"") + kTrainedFormat +
                                        "\" (a file written by train --save), or left out in a "
                                        "network definition"));
  NetworkFile f;
  f.path = path;
  if (file.value.contains("format")) {
    // Must come before the entries are read, since the code from here on relies on their being
    // there.
    checkTrainedFile(file);
    // Copied before the next line moves the whole object away. The definition is thus held twice,
    // on its own and inside `trained`.
    f.definition = file.value["definition"];
    f.trained = std::move(file.value);
  } else {
    f.definition = std::move(file.value);
  }
  // Kept so that definitionMessage can later point at the faulty field in the file.
  f.text = std::move(file.text);
  return f;
}

// Reads only the sizes and names from the definition and builds nothing, so it can run before
// there is any data.
DataShape dataShape(const NetworkFile& f, const std::string& feedback) {
  builder::Shape s;
  try {
    s = builder::readShape(f.definition.dump());
  } catch (const builder::DefinitionError& e) {
    throw CommandError(definitionMessage(f, e.field(), e.reason(), e.what()));
  }
  DataShape shape;
  shape.inputNames = s.inputNames;
  shape.inputSizes = s.inputSizes;
  shape.outputRows = s.outputRows;
  shape.delayStates = s.delayStates;
  shape.needsTargets = s.needsTargets;
  // Without feedback the index keeps its initial value; users of the shape take a negative one to
  // mean that no input is fed back.
  if (feedback.empty()) return shape;
  const auto found = std::find(s.inputNames.begin(), s.inputNames.end(), feedback);
  if (found == s.inputNames.end())
    throw UsageError("--feedback: the network has no input \"" + feedback + "\"");
  // An index into inputNames. The check below takes the smallest delay of each weight from this
  // input: delays 1,2 pass, while 0,1 are refused because of the 0.
  shape.feedbackInput = found - s.inputNames.begin();
  // A feedback input at delay 0 would show the network the very target it is to predict.
  for (const builder::InputWeightDelays& w : s.inputWeights)
    if (w.input == feedback && *std::min_element(w.delays.begin(), w.delays.end()) < 1)
      throw UsageError("--feedback: input \"" + feedback + "\" receives past targets, so its " +
                       "weight into layer \"" + w.layer + "\" needs delays of at least 1");
  return shape;
}

namespace {

// The time of each row: the first column outside `used` whose every field is a time of one
// kind (times.h), else the row numbers from 1.
RowTimes rowTimes(const TextTable& text, const std::vector<int64_t>& used) {
  // An empty name means that no time column has been found yet, and it ends the column loop as
  // soon as one is.
  RowTimes t;
  for (int64_t c = 0; c < text.columns && t.name.empty(); ++c) {
    if (std::find(used.begin(), used.end(), c) != used.end()) continue;
    std::vector<double> counts(static_cast<size_t>(text.rows));
    std::optional<TimeKind> kind;
    // A table without rows has no time column and ends in the row numbering below, with empty
    // lists.
    bool times = text.rows > 0;
    for (int64_t r = 0; r < text.rows && times; ++r) {
      const std::optional<TimePoint> p = parseTime(text.at(r, c));
      // The first row sets the kind and each later row must match it. One field that is not a
      // time, or is of another kind, rules the whole column out.
      times = p && (!kind || *kind == p->kind);
      if (!times) break;
      kind = p->kind;
      counts[static_cast<size_t>(r)] = p->count;
    }
    if (!times) continue;
    // Columns are named from 1, so index 2 without a header becomes "column 3".
    t.name = c < static_cast<int64_t>(text.header.size()) ? text.header[static_cast<size_t>(c)]
                                                          : "column " + std::to_string(c + 1);
    t.kind = *kind;
    // `values` holds the times converted for an axis, while `counts` keeps the parsed numbers in
    // the unit of their kind.
    for (double n : counts) t.values.push_back(timeAxisValue(t.kind, n));
    t.counts = std::move(counts);
  }
  if (t.name.empty()) {
    t.name = "row";
    // Numbered from 1; here the counts and the axis values are the same numbers.
    for (int64_t r = 0; r < text.rows; ++r) t.values.push_back(static_cast<double>(r + 1));
    t.counts = t.values;
  }
  return t;
}

}  // namespace

// Returns the chosen columns with the inputs first and the targets after them, whatever their
// order in the file. `times` may be null when the rows' times are not wanted.
CsvTable readTable(const DataOptions& d,
                   const DataShape& shape,
                   bool targetsOptional,
                   RowTimes* times) {
  const TextTable text = readDataFile(d.dataPath, delimiterOf(d.delimiter));
  CsvTable table;
  // With neither list given, the columns are taken as they stand in the file, and the counts
  // checked further down are not checked here.
  if (d.inputs.empty() && d.targets.empty()) {
    table = numericColumns(text);
    if (times) {  // every column is read: the rows' numbers
      // Marking every column as used leaves rowTimes no candidate, so it falls back to row
      // numbers.
      std::vector<int64_t> every(static_cast<size_t>(text.columns));
      std::iota(every.begin(), every.end(), int64_t{0});
      *times = rowTimes(text, every);
    }
  } else {
    std::vector<int64_t> inputs, targets;
    if (!d.inputs.empty()) inputs = selectColumns(d.inputs, text, "--inputs");
    if (!d.targets.empty()) targets = selectColumns(d.targets, text, "--targets");
    // The option not given takes every other column, in file order; a network without input
    // columns (a pure NARX) takes none, so that --targets alone skips a date column.
    std::vector<int64_t>& rest = d.inputs.empty() ? inputs : targets;
    // `rest` is the list to be filled and `given` the one that was typed. When both were typed,
    // `rest` names the targets, but the next condition fails and nothing is added.
    const std::vector<int64_t>& given = d.inputs.empty() ? targets : inputs;
    // With 5 columns, --targets 5 and a network with external inputs, the inputs become columns 1
    // to 4. For a network whose input is only fed back they stay empty, and the other columns are
    // ignored.
    if ((d.inputs.empty() || d.targets.empty()) && !(d.inputs.empty() && shape.externalRows() == 0))
      for (int64_t c = 0; c < text.columns; ++c)
        if (std::find(given.begin(), given.end(), c) == given.end()) rest.push_back(c);
    // Can only happen when both lists were typed, as a filled-in list leaves out the columns of
    // the other. The message counts columns from 1.
    for (int64_t c : targets)
      if (std::find(inputs.begin(), inputs.end(), c) != inputs.end())
        throw UsageError("--inputs and --targets both name column " + std::to_string(c + 1));
    const int64_t externalRows = shape.externalRows();
    // The feedback input is not counted, since it is filled from the targets and takes no column
    // of its own.
    if (static_cast<int64_t>(inputs.size()) != externalRows)
      throw UsageError("--inputs: " + counted(static_cast<int64_t>(inputs.size()), "column") +
                       " chosen, but the network's inputs (" + shape.externalNames() + ") take " +
                       counted(externalRows, "row"));
    // Having no targets is accepted only where the caller allows it. A list with some targets must
    // match the network's outputs in number even then.
    if (!(targets.empty() && targetsOptional) &&
        static_cast<int64_t>(targets.size()) != shape.outputRows)
      throw UsageError("--targets: " + counted(static_cast<int64_t>(targets.size()), "column") +
                       " chosen, but the network's outputs have " +
                       counted(shape.outputRows, "row"));
    // From here on `inputs` holds all the columns in use, in the order of the table. rowTimes
    // skips these, so a date column in neither list can supply the times.
    inputs.insert(inputs.end(), targets.begin(), targets.end());
    table = numericColumns(text, inputs);
    if (times) *times = rowTimes(text, inputs);
  }
  return table;
}

// Expects `d` after resolveDataOptions. A run of several ranks reads its share of the file
// directly; a single process goes through the table, where columns can be chosen and targets
// differenced.
Prepared prepare(const NetworkFile& f,
                 const DataOptions& d,
                 bool targetsOptional,
                 ProcessShare* ranks) {
  const DataShape shape = dataShape(f, d.feedback);
  if (ranks && ranks->cluster) {
    // Only a settled positive lag is refused. The automatic choice, -1, passes, and the ranks then
    // train on the levels.
    if (d.difference > 0)
      throw UsageError(
          "--difference: a network of differenced targets runs in one process; run "
          "it without mpirun");
    // An empty delimiter would be refused here as well; resolveDataOptions has replaced it by a
    // comma or the chosen one before this point.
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
  const CsvTable table = readTable(d, shape, targetsOptional);
  // Chosen from the table of levels, before any differencing.
  const int64_t lag = differenceInForce(d, f, shape, table);
  Prepared p = build(
      f,
      formDataset(lag > 0 ? differenceTable(table, shape.externalRows(), lag, d.dataPath) : table,
                  layoutOf(d.layout),
                  shape,
                  targetsOptional,
                  d.dataPath),
      shape,
      nullptr,
      d.errorWeightsPath);
  // The base is taken from the original table, but its extent from the finished dataset, so it can
  // only be computed after the build.
  p.difference = lag;
  if (lag > 0)
    p.levelBase =
        differenceBase(table, shape.externalRows(), lag, shape.delayStates, p.data.numTimeSteps);
  return p;
}

// Undoes the differencing by adding to each value the target one lag earlier: a change of 2 over a
// base of 10 gives 12. Values that do not match the base in number are returned unchanged, as are
// all values when no lag is in force.
std::vector<double> inLevels(const Prepared& p, const std::vector<double>& values) {
  if (p.difference == 0 || values.size() != p.levelBase.size()) return values;
  std::vector<double> levels = values;
  for (size_t i = 0; i < levels.size(); ++i) levels[i] += p.levelBase[i];
  return levels;
}

// Returns a reference either to `data` or to `held`, so both must outlive its use. The copy is
// made only when there is something to add back.
const train::Dataset& dataInLevels(const Prepared& p,
                                   const train::Dataset& data,
                                   train::Dataset& held) {
  if (p.difference == 0 || data.targets.size() != p.levelBase.size()) return data;
  held = data;
  held.targets = inLevels(p, data.targets);
  return held;
}

// Reads the lag straight from the file, without any command-line options. A plain definition, or a
// file without an integer entry, gives 0.
int64_t trainedDifference(const NetworkFile& f) {
  if (!f.trained || !f.trained->contains("data")) return 0;
  const json& data = (*f.trained)["data"];
  return data.is_object() && data.contains("difference") && data["difference"].is_number_integer()
             ? data["difference"].get<int64_t>()
             : 0;
}

int64_t differenceInForce(const DataOptions& d,
                          const NetworkFile& f,
                          const DataShape& shape,
                          const CsvTable& table) {
  // A settled lag, 0 included, is final. Only -1 goes on to the automatic choice.
  if (d.difference >= 0) return d.difference;
  // The automatic choice is for a new network of a series' own past alone; any other network
  // trains on the levels.
  if (f.trained || shape.feedbackInput < 0 || shape.externalRows() > 0) return 0;
  std::vector<double> series;
  std::vector<int64_t> lengths;
  targetSeries(table, shape.externalRows(), series, lengths);
  return train::defaultDifference(series, lengths);
}

// The counterpart of prepare for a table already in memory: one process, no error weights, and
// targets required. `difference` must be a settled lag, as anything not above 0 leaves the table
// as it is.
Prepared prepareTable(const NetworkFile& f,
                      const CsvTable& table,
                      const std::string& tableName,
                      Layout layout,
                      const std::string& feedback,
                      int64_t difference) {
  const DataShape shape = dataShape(f, feedback);
  Prepared p =
      build(f,
            formDataset(difference > 0
                            ? differenceTable(table, shape.externalRows(), difference, tableName)
                            : table,
                        layout,
                        shape,
                        false,
                        tableName),
            shape,
            nullptr);
  // No level base is stored, so inLevels returns this result's values as differences; getting back
  // to levels is left to the caller.
  p.difference = difference;
  return p;
}

// Parameters come from --params first, then from the trained file itself, and otherwise are drawn
// anew. In the first two cases the file decides how many members there are, and `members` is only
// compared with it.
std::vector<std::vector<double>> chooseMembers(const DataOptions& d,
                                               const NetworkFile& f,
                                               const builder::Network& net,
                                               int64_t members) {
  std::vector<std::vector<double>> params;
  std::string path = d.paramsPath.empty() ? f.path : d.paramsPath;
  if (!d.paramsPath.empty()) {
    // Only the parameters are taken from this file. They are read against the parameter count of
    // `net`, not that of the file's own definition.
    NetworkFile p = readNetworkFile(d.paramsPath);
    if (!p.trained) throw CommandError(d.paramsPath + ": not a trained network file");
    params = paramsOf(*p.trained, d.paramsPath, net.numParams);
  } else if (f.trained) {
    params = paramsOf(*f.trained, f.path, net.numParams);
  } else {
    // Each member gets a seed derived from the initial seed and its number, so a run can be
    // repeated. The count is right by construction, which is why this branch returns before the
    // check below.
    for (int64_t k = 0; k < members; ++k)
      params.push_back(net.initialParams(train::memberSeed(d.settings.initSeed, k)));
    return params;
  }
  const auto held = static_cast<int64_t>(params.size());
  if (!train::continuesMembers(held, members))
    throw UsageError("--ensemble " + std::to_string(members) + ": " + path + " holds " +
                     counted(held, "member") + "; give --ensemble " + std::to_string(held) +
                     " or leave it out");
  return params;
}

std::string scalingNote(const Prepared& p) {
  if (p.scaledOutputs.empty() && p.scaledInputs.empty()) return {};
  // Gives an empty text for none, "the inputs" when all are scaled, and the names otherwise: the
  // first adds " x1" and the second ", x2", making "inputs x1, x2".
  auto names = [](const std::vector<int64_t>& scaled, size_t count, const char* what, auto name) {
    if (scaled.empty()) return std::string();
    if (scaled.size() == count) return std::string("the ") + what + "s";
    std::string which;
    for (int64_t k : scaled) which += (which.empty() ? " " : ", ") + name(k);
    return std::string(what) + "s" + which;
  };
  const std::string inputs =
      names(p.scaledInputs, p.net.inputNames.size(), "input", [&](int64_t k) {
        return p.net.inputNames[static_cast<size_t>(k)];
      });
  const std::string outputs =
      names(p.scaledOutputs, p.net.outputs.size(), "output", [&](int64_t k) {
        // Outputs are named by the layer they come from.
        return p.net.outputs[static_cast<size_t>(k)].layer;
      });
  // At least one of the two texts is not empty, thanks to the return at the top. When both are
  // there they are joined by "and".
  return (inputs.empty()    ? outputs
          : outputs.empty() ? inputs
                            : inputs + " and " + outputs) +
         " are scaled to [-1, 1] by min-max maps fitted to the data (\"steps\": [] keeps raw "
         "units)";
}

train::Sets chooseSets(const DataOptions& d,
                       const train::Dataset& data,
                       bool training,
                       const std::string& dataFingerprint) {
  // A split file takes precedence over every other source, for training and evaluation alike.
  if (!d.splitFile.empty()) {
    train::Sets sets = setsFromFile(readText(d.splitFile, delimiterOf(d.delimiter)), data);
    if (!training) return sets;
    // Training reads mask 0 as the training set, 1 as validation and 2 as test.
    train::Sets fixed;
    // The file's sets may be numbered in another order, so each is looked up again by name: a
    // column in "test" gets 2 here, whatever its number was there.
    fixed.names = {"train", "validation", "test"};
    for (int64_t s : sets.ofColumn) {
      // A negative number marks a target in no set, and it stays in none.
      if (s < 0) {
        fixed.ofColumn.push_back(-1);
        continue;
      }
      const std::string& name = sets.names[static_cast<size_t>(s)];
      // Has to be caught before the lookup, which would not find "all" and would produce index 3.
      if (name == "all")
        throw CommandError(d.splitFile +
                           ": training needs the sets train, validation and test, "
                           "not \"all\"");
      fixed.ofColumn.push_back(std::find(fixed.names.begin(), fixed.names.end(), name) -
                               fixed.names.begin());
    }
    // Validation and test may be empty, but training needs at least one target of its own.
    if (std::find(fixed.ofColumn.begin(), fixed.ofColumn.end(), 0) == fixed.ofColumn.end())
      throw CommandError(d.splitFile + ": no target is in the set train");
    return fixed;
  }
  if (training) return train::splitSets(data, trainingSplit(d));
  const train::Settings& s = d.settings;
  if (s.splitGiven) return train::splitSets(data, {s.split, s.splitSeed, s.splitMode});
  // The stored split describes the data the network was trained on, so it is applied only when the
  // fingerprints agree. On other data, or with --all, every target falls into one set.
  if (!d.all && d.storedSplit && d.storedFingerprint == dataFingerprint)
    return train::splitSets(data, {*d.storedSplit, s.splitSeed, s.splitMode});
  return train::allSets(data);
}

train::Split trainingSplit(const DataOptions& d) {
  train::Settings s = d.settings;
  // Changed in a copy, so `d` keeps the settings as resolved. A typed split wins over the stored
  // one, and that over the default.
  if (!s.splitGiven && d.storedSplit) s.split = *d.storedSplit;
  return {train::splitInForce(s), s.splitSeed, s.splitMode};
}

train::Split evaluationSplit(const train::Sets& sets, const DataOptions& d) {
  const train::Settings& s = d.settings;
  std::array<double, 3> fractions = {1.0, 0.0, 0.0};
  // A single set is described as 1, 0, 0. With several, the fractions are the typed ones, else the
  // stored ones, else the setting's default.
  if (sets.names.size() != 1) fractions = s.splitGiven ? s.split : d.storedSplit.value_or(s.split);
  return {fractions, s.splitSeed, s.splitMode};
}

// Every name but "series" gives the static layout, an empty one included, so the name should be
// settled by resolveDataOptions first.
Layout layoutOf(const std::string& name) {
  return name == "series" ? Layout::Series : Layout::Static;
}

std::string layoutName(Layout l) { return l == Layout::Series ? "series" : "static"; }

}  // namespace netjac::cli
