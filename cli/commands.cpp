// The netjac command: argument parsing, reading the network and data files, training and
// evaluating through the module, and writing results. Every failure becomes one line on the
// error stream and a non-zero exit status; result files are written only once all is done.
#include "commands.h"

#include <CLI/CLI.hpp>
#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "csv.h"
#include "dataset.h"
#include "demo.h"
#include "error.h"
#include "lm.h"
#include "network.h"
#include "report.h"

namespace netjac::cli {

namespace {

using json = nlohmann::json;

// runTraining writes this text into saved files and readNetworkFile compares it. If it changes,
// files saved earlier are taken for plain definitions and their parameters are no longer found.
constexpr const char* kTrainedFormat = "netjac trained network";

// Options shared by the commands that read data.
struct DataOptions {
  std::string dataPath;
  std::string layout;  // "static" or "series"; empty: from the trained file, else static
  std::string feedback;
  bool feedbackGiven = false;
  std::string split;  // empty: from the trained file, else the command's default
  uint64_t seed = 1;
  bool seedGiven = false;
  // 0 leaves the choice of the block size to the evaluation; runNetjac refuses negative values.
  int64_t blockSize = 0;
  // The thread count is bound straight to this struct, while the symmetric setting is filled in by
  // evaluationOf.
  nj_options evaluation = nj_default_options();
  bool plainProducts = false;
  uint64_t initSeed = 1;
  std::string paramsPath;
};

// A network file: a definition, or a trained network (a definition with its parameters and
// the data settings it was trained with).
struct NetworkFile {
  // This is set for both sorts of file, so callers can build from it without asking which one they
  // got.
  json definition;
  // Holds the whole trained file, with params and data settings; empty for a plain definition.
  std::optional<json> trained;
};

// An empty file gives an empty string and no error here; parseJson then rejects it as invalid
// JSON.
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
  // With exceptions turned off, the parser returns a discarded value on bad input, which becomes a
  // one-line error naming the file.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) throw ToolError(path + ": not valid JSON");
  if (!j.is_object()) throw ToolError(path + ": expected a JSON object");
  return j;
}

NetworkFile readNetworkFile(const std::string& path) {
  NetworkFile f;
  json j = parseJson(path);
  // A file with no format, or with another one, is taken as a plain definition and left for the
  // builder to judge.
  if (j.contains("format") && j["format"] == kTrainedFormat) {
    if (!j.contains("definition") || !j["definition"].is_object() || !j.contains("params") ||
        !j["params"].is_array())
      throw ToolError(path + ": a trained network needs \"definition\" and \"params\"");
    // The definition is copied out before j is moved; in the reverse order it would be read from
    // an emptied object.
    f.definition = j["definition"];
    f.trained = std::move(j);
  } else {
    f.definition = std::move(j);
  }
  return f;
}

// Returns the parameters in file order. The count has to equal that of the built network, so
// parameters saved from a network of another size are refused.
std::vector<double> paramsOf(const json& trained, const std::string& path, int64_t numParams) {
  const json& p = trained["params"];
  std::vector<double> params;
  for (const json& v : p) {
    // JSON output turns a NaN into null, so a file saved with non-finite parameters is refused
    // here.
    if (!v.is_number()) throw ToolError(path + ": params must be numbers");
    params.push_back(v.get<double>());
  }
  if (static_cast<int64_t>(params.size()) != numParams)
    throw ToolError(path + ": holds " + std::to_string(params.size()) +
                    " parameters, the network has " + std::to_string(numParams));
  return params;
}

// Looks for the mere presence of "fit", whatever its value. Malformed parts are skipped, not
// reported, because the build that follows reads the same definition.
bool hasFittedStep(const json& def) {
  if (!def.contains("outputs") || !def["outputs"].is_array()) return false;
  for (const json& o : def["outputs"])
    if (o.is_object() && o.contains("steps") && o["steps"].is_array())
      for (const json& s : o["steps"])
        if (s.is_object() && s.contains("fit")) return true;
  return false;
}

// The network's rows read from the definition itself, for definitions whose fitted steps
// cannot be built before the data is read.
DataShape shapeFromDefinition(const json& def, const std::string& path) {
  DataShape shape;
  // The lambda builds the error without throwing it, so each use needs its own throw.
  auto fail = [&](const std::string& why) -> ToolError { return ToolError(path + ": " + why); };
  // A layer without an integer size is entered as 0, which later leads to the request for an
  // explicit output size.
  std::vector<std::pair<std::string, int64_t>> layerSizes;
  if (def.contains("layers") && def["layers"].is_array())
    for (const json& l : def["layers"])
      if (l.is_object() && l.contains("name") && l["name"].is_string())
        layerSizes.emplace_back(
            l["name"].get<std::string>(),
            l.contains("size") && l["size"].is_number_integer() ? l["size"].get<int64_t>() : 0);
  if (def.contains("inputs") && def["inputs"].is_array())
    for (const json& in : def["inputs"]) {
      if (!in.is_object() || !in.contains("name") || !in.contains("size") ||
          !in["name"].is_string() || !in["size"].is_number_integer())
        throw fail("every input needs a name and a size");
      shape.inputNames.push_back(in["name"].get<std::string>());
      shape.inputSizes.push_back(in["size"].get<int64_t>());
    }
  // The history needed is the largest delay of any weight: delays 0,1 on one and 2,4 on another
  // give 4.
  if (def.contains("weights") && def["weights"].is_array())
    for (const json& w : def["weights"])
      if (w.is_object() && w.contains("delays") && w["delays"].is_array())
        for (const json& d : w["delays"])
          if (d.is_number_integer())
            shape.delayStates = std::max(shape.delayStates, d.get<int64_t>());
  // A stated delayStates can raise the value found from the weights but not lower it.
  if (def.contains("delayStates") && def["delayStates"].is_number_integer())
    shape.delayStates = std::max(shape.delayStates, def["delayStates"].get<int64_t>());
  if (!def.contains("outputs") || !def["outputs"].is_array()) throw fail("outputs: missing");
  for (const json& o : def["outputs"]) {
    int64_t size = 0;
    // The output's own size comes first. The layer's size is used if there is none and takes no
    // account of steps that change the row count; prepare compares the built network with the data
    // later.
    if (o.contains("size") && o["size"].is_number_integer()) {
      size = o["size"].get<int64_t>();
    } else if (o.contains("layer") && o["layer"].is_string()) {
      for (const auto& [name, s] : layerSizes)
        if (name == o["layer"].get<std::string>()) size = s;
    }
    // Also reached when the named layer does not exist, since size is then still 0.
    if (size <= 0) throw fail("an output with a fitted processing step needs its \"size\"");
    shape.outputRows += size;
  }
  return shape;
}

// Pass null for targets when no step is fitted. A failed build becomes a ToolError that starts
// with the file path.
builder::Network buildNetwork(const json& def,
                              const std::string& path,
                              const builder::Matrix* targets) {
  builder::BuildResult r = builder::tryBuild(def.dump(), targets);
  if (!r.ok) throw ToolError(path + ": " + r.error);
  return std::move(r.network);
}

// The ranges of the input rows in the data, for inputs whose definition gives none, so that
// the initial parameters suit the data's scale.
json withDataRanges(json def, const Dataset& data, const DataShape& shape) {
  // def came in by value, so the ranges are added to a copy and the caller's definition stays as
  // it was.
  if (!def.contains("inputs") || !def["inputs"].is_array()) return def;
  // The history columns count too, because the network reads them as delayed inputs.
  const int64_t slots = data.delayStates + data.numTimeSteps;
  const int64_t columns = slots * data.numSamples;
  int64_t rowOffset = 0;
  // rowOffset is the row where this input starts in the stacked input data. Inputs of sizes 2 and
  // 3 start at rows 0 and 2.
  for (size_t i = 0; i < def["inputs"].size() && i < shape.inputSizes.size(); ++i) {
    json& in = def["inputs"][i];
    const int64_t size = shape.inputSizes[i];
    if (!in.contains("range")) {
      json ranges = json::array();
      for (int64_t r = 0; r < size; ++r) {
        // The range starts inverted, so the first known value sets both ends. A NaN compares false
        // in min and max and leaves them unchanged.
        double low = std::numeric_limits<double>::infinity(), high = -low;
        for (int64_t c = 0; c < columns; ++c) {
          // Each column holds the rows of all inputs. With inputRows = 5, rowOffset = 2, r = 1 and
          // c = 3 the index is 18.
          const double v = data.inputData[static_cast<size_t>(c * data.inputRows + rowOffset + r)];
          low = std::min(low, v), high = std::max(high, v);
        }
        // A row without a single known value still has low = infinity and high = -infinity; it
        // gets the range -1 to 1.
        if (!(low <= high)) low = -1.0, high = 1.0;
        ranges.push_back(json::array({low, high}));
      }
      in["range"] = ranges;
    }
    // The offset advances for inputs with their own range as well; otherwise the inputs after them
    // would read the wrong rows.
    rowOffset += size;
  }
  return def;
}

// The network built for the data file: the shape comes from a first build (or from the
// definition when fitted steps need the targets), the data is formed to it, and the final build
// fits its steps on the data's targets.
struct Prepared {
  builder::Network net;
  Dataset data;
  DataShape shape;
};

// Used by train and eval, which differ in targetsOptional: eval passes true, train false. An
// unknown feedback input is a usage error and is found before the data file is read.
Prepared prepare(const json& definition,
                 const std::string& netPath,
                 const std::string& dataPath,
                 Layout layout,
                 const std::string& feedback,
                 bool targetsOptional) {
  Prepared p;
  const bool fitted = hasFittedStep(definition);
  DataShape shape;
  // A fitted step cannot be built without targets, and the targets cannot be laid out without a
  // shape. Reading the shape from the definition breaks this circle.
  if (fitted) {
    shape = shapeFromDefinition(definition, netPath);
  } else {
    shape = shapeOf(buildNetwork(definition, netPath, nullptr), "");
  }
  if (!feedback.empty()) {
    const auto found = std::find(shape.inputNames.begin(), shape.inputNames.end(), feedback);
    if (found == shape.inputNames.end())
      throw UsageError("--feedback: the network has no input \"" + feedback + "\"");
    // The position in inputNames is the input's number, and formDataset receives it as part of the
    // shape.
    shape.feedbackInput = found - shape.inputNames.begin();
  }
  // The result is dropped. What counts is that shapeOf can refuse the feedback input before the
  // data file is read.
  if (!fitted && !feedback.empty()) shapeOf(buildNetwork(definition, netPath, nullptr), feedback);
  p.data = formDataset(readCsv(dataPath), layout, shape, targetsOptional, dataPath);
  // One column per target column, so the history steps are not counted here, unlike in
  // withDataRanges.
  builder::Matrix targets{
      p.data.outputRows, p.data.numTimeSteps * p.data.numSamples, p.data.targets};
  p.net =
      buildNetwork(withDataRanges(definition, p.data, shape), netPath, fitted ? &targets : nullptr);
  // From here on the shape of the built network replaces the provisional one.
  p.shape = shapeOf(p.net, feedback);
  // Later calls take the network and the data together, so their row counts and history must
  // agree. This catches a provisional shape that the final build does not confirm.
  if (p.net.inputRows != p.data.inputRows || p.net.outputRows != p.data.outputRows ||
      p.net.delayStates != p.data.delayStates)
    throw ToolError(netPath + ": the built network does not have the rows its definition states");
  return p;
}

// Any name other than "series" means static. Names from the command line have been checked by the
// option parser.
Layout layoutOf(const std::string& name) {
  return name == "series" ? Layout::Series : Layout::Static;
}

std::string layoutName(Layout l) { return l == Layout::Series ? "series" : "static"; }

// The last line serves every stop reason not tested above it.
std::string stopText(const LmResult& r, const LmSettings& s) {
  if (r.stop == "goal") return "reached the performance goal";
  if (r.stop == "epochs") return "reached the epoch limit (" + std::to_string(s.epochs) + ")";
  if (r.stop == "gradient") return "the gradient fell below its minimum";
  if (r.stop == "mu") return "mu reached its ceiling";
  return "validation performance did not improve for " + std::to_string(s.maxFail) + " epochs";
}

// Four significant digits, so 0.00123456 prints as 1.235e-03. NaN becomes a dash.
std::string sci(double v) {
  if (std::isnan(v)) return "-";
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.3e", v);
  return buffer;
}

// Index 0 is training, 1 validation and 2 test, the same order as perfs and counts. A NaN is
// written as null.
json mseJson(const Evaluation& e) {
  json m;
  const char* names[3] = {"train", "validation", "test"};
  for (int g = 0; g < 3; ++g) m[names[g]] = std::isnan(e.mse(g)) ? json(nullptr) : json(e.mse(g));
  return m;
}

// What `train` and `demo` share: the training run, its progress and its results.
struct TrainJob {
  std::string netPath;
  Prepared prepared;
  Layout layout = Layout::Static;
  std::string feedback;
  Split split;
  LmSettings settings;
  std::vector<double> start;
  Verbosity verbosity = Verbosity::Text;
  std::string savePath, plotPath, outputsPath, title;
  int64_t blockSize = 0;
  nj_options evaluation = nj_default_options();
};

struct TrainOutcome {
  LmResult result;
  std::vector<double> outputs;  // filled when a plot, an outputs file or the demo asks
};

// Trains first, then computes the outputs, then writes files, then prints. Keep this order: a
// failure during the computation must not leave some of the result files behind. job.prepared must
// be complete and job.start must hold one value per network parameter.
TrainOutcome runTraining(TrainJob& job, std::ostream& out, bool wantOutputs) {
  Prepared& p = job.prepared;
  const std::vector<double> masks = splitMasks(p.data, job.split);
  ModuleCall call = prepareCall(p.net, p.data, masks, 3, job.blockSize, job.evaluation);
  TrainOutcome outcome;
  outcome.result = trainLevenbergMarquardt(
      [&](const std::vector<double>& params) { return evaluateCall(call, params); },
      job.start,
      job.settings,
      [&](const EpochRecord& r) {
        // The flush makes each epoch appear at once, also when the stream is a pipe. Quiet mode
        // matches neither line.
        if (job.verbosity == Verbosity::Text) out << progressLine(r) << "\n" << std::flush;
        if (job.verbosity == Verbosity::Json) out << progressJson(r) << "\n" << std::flush;
      });
  const LmResult& r = outcome.result;
  // Uses the parameters the training kept. This extra evaluation is skipped when nobody needs the
  // outputs.
  if (wantOutputs || !job.plotPath.empty() || !job.outputsPath.empty())
    outcome.outputs = networkOutputs(p.net, p.data, r.params, job.blockSize, job.evaluation);

  // Everything is computed; now the files, each whole or not at all.
  if (!job.savePath.empty()) {
    json t;
    t["format"] = kTrainedFormat;
    // The explicit definition holds fitted steps with their results, so the saved file can be
    // built again without the training targets.
    t["definition"] = json::parse(p.net.explicitDefinition());
    t["params"] = r.params;
    // resolveDataOptions reads these back. With the fractions and the seed, a later eval can ask
    // for the same split without options.
    t["data"] = {
        {"layout", layoutName(job.layout)},
        {"feedback", job.feedback.empty() ? json(nullptr) : json(job.feedback)},
        {"split", {job.split.fractions[0], job.split.fractions[1], job.split.fractions[2]}},
        {"seed", job.split.seed}};
    // A record for the reader of the file; loading a trained network takes nothing from it.
    t["training"] = {{"epochs", r.epochs},
                     {"bestEpoch", r.bestEpoch},
                     {"stop", r.stop},
                     {"mse", mseJson(r.final)},
                     {"perfs", {r.final.perfs[0], r.final.perfs[1], r.final.perfs[2]}},
                     {"counts", {r.final.counts[0], r.final.counts[1], r.final.counts[2]}}};
    writeFileAtomically(job.savePath, t.dump(2) + "\n");
  }
  if (!job.plotPath.empty())
    writeFileAtomically(job.plotPath, svgPlot(r.history, p.data, outcome.outputs, job.title));
  if (!job.outputsPath.empty())
    writeFileAtomically(job.outputsPath, outputsCsv(p.data, outcome.outputs));

  const Evaluation& f = r.final;
  if (job.verbosity == Verbosity::Text) {
    out << "stopped after " << r.epochs << " epochs: " << stopText(r, job.settings) << "\n";
    out << "kept the parameters of epoch " << r.bestEpoch << ": MSE train " << sci(f.mse(0))
        << "  val " << sci(f.mse(1)) << "  test " << sci(f.mse(2)) << "\n";
    if (!job.savePath.empty()) out << "saved the trained network to " << job.savePath << "\n";
    if (!job.plotPath.empty()) out << "wrote the plot to " << job.plotPath << "\n";
    if (!job.outputsPath.empty()) out << "wrote the outputs to " << job.outputsPath << "\n";
  } else if (job.verbosity == Verbosity::Json) {
    // The "result" field sets this last object apart from the epoch lines before it. initialMse is
    // the training error of the first epoch record.
    json s = {{"result", "trained"},
              {"epochs", r.epochs},
              {"bestEpoch", r.bestEpoch},
              {"stop", r.stop},
              {"mse", mseJson(f)},
              {"initialMse", r.history.empty() ? json(nullptr) : json(r.history[0].mse[0])}};
    out << s.dump() << "\n";
  }
  return outcome;
}

// evalCommand changes nothing but the help text of --split. The real default is the string that
// each command passes to resolveDataOptions, so the two must be kept in step.
void addDataOptions(CLI::App* cmd, DataOptions& d, bool evalCommand) {
  cmd->add_option("--data", d.dataPath, "CSV data file (see the layouts below)")
      ->required()
      ->type_name("FILE");
  cmd->add_option("--layout",
                  d.layout,
                  "static: one row per sample; series: one row per time step, sequences "
                  "separated by blank lines (default static, or the trained file's)")
      ->check(CLI::IsMember({"static", "series"}).description(""))
      ->type_name("static|series");
  cmd->add_option("--feedback",
                  d.feedback,
                  "name of the network input that receives the past targets (open-loop NARX)")
      ->type_name("INPUT");
  // Bound as plain text and left empty if not given, which lets a trained file supply it.
  // parseSplit reads it later.
  cmd->add_option("--split",
                  d.split,
                  std::string("training,validation,test fractions of the target columns") +
                      (evalCommand ? " (default: the trained file's, else 1,0,0)"
                                   : " (default 0.7,0.15,0.15)"))
      ->type_name("A,B[,C]");
  cmd->add_option("--seed", d.seed, "seed of the split (default 1)")->type_name("N");
  cmd->add_option(
         "--init-seed", d.initSeed, "seed of the initial parameters of a definition (default 1)")
      ->type_name("N");
  cmd->add_option("--params",
                  d.paramsPath,
                  "start from (train) or use (eval) the parameters of a trained network file")
      ->type_name("FILE");
  cmd->add_option("--block-size",
                  d.blockSize,
                  "samples evaluated together (default: the largest within 256 MiB)")
      ->type_name("N");
  cmd->add_option(
         "--threads", d.evaluation.threads, "threads of each evaluation (default 0: every core)")
      ->type_name("N");
  cmd->add_flag("--no-symmetric",
                d.plainProducts,
                "form both triangles of jj by general products instead of one symmetric update");
}

// The library's evaluation options from the command line.
nj_options evaluationOf(const DataOptions& d) {
  // Works on a copy, so d stays as parsed. The flag is negative and the library option positive,
  // hence the inversion.
  nj_options o = d.evaluation;
  o.symmetric = d.plainProducts ? 0 : 1;
  return o;
}

// The data settings in force: the command line first, then the trained file, then defaults.
void resolveDataOptions(DataOptions& d,
                        const NetworkFile& f,
                        const CLI::App* cmd,
                        const std::string& defaultSplit) {
  // Null for a plain definition or a trained file without data settings. Otherwise it points into
  // f, so nothing is copied.
  const json* data = f.trained && f.trained->contains("data") ? &(*f.trained)["data"] : nullptr;
  if (d.layout.empty())
    d.layout = data && data->contains("layout") && (*data)["layout"].is_string()
                   ? (*data)["layout"].get<std::string>()
                   : "static";
  // Tested by count because an empty name is also a valid state: no feedback input. A saved null
  // is not a string and leaves it that way.
  if (cmd->count("--feedback") == 0 && data && data->contains("feedback") &&
      (*data)["feedback"].is_string())
    d.feedback = (*data)["feedback"].get<std::string>();
  if (d.split.empty()) {
    if (data && data->contains("split") && (*data)["split"].is_array() &&
        (*data)["split"].size() == 3) {
      std::ostringstream s;
      // 17 significant digits bring a double back unchanged. 0.15 is written as
      // 0.14999999999999999 and parses to the same value, so the saved split is reproduced.
      s.precision(17);
      for (size_t k = 0; k < 3; ++k) s << (k ? "," : "") << (*data)["split"][k].get<double>();
      d.split = s.str();
    } else {
      // Reached as well when the trained file has a split of another form than three entries.
      d.split = defaultSplit;
    }
  }
  // The seed's default of 1 looks the same as a given 1, so the count decides whether the saved
  // seed may replace it.
  if (cmd->count("--seed") == 0 && data && data->contains("seed") &&
      (*data)["seed"].is_number_unsigned())
    d.seed = (*data)["seed"].get<uint64_t>();
}

// The starting or evaluated parameters: --params, else the trained file's, else initial ones.
std::vector<double> chooseParams(const DataOptions& d,
                                 const NetworkFile& f,
                                 const std::string& netPath,
                                 const builder::Network& net) {
  // Takes the parameters alone from this file; its definition and data settings are ignored. This
  // choice also wins over the parameters of a trained network file given as the network.
  if (!d.paramsPath.empty()) {
    NetworkFile p = readNetworkFile(d.paramsPath);
    if (!p.trained) throw ToolError(d.paramsPath + ": not a trained network file");
    return paramsOf(*p.trained, d.paramsPath, net.numParams);
  }
  if (f.trained) return paramsOf(*f.trained, netPath, net.numParams);
  // --init-seed matters in this last case alone, when no file supplies parameters.
  return net.initialParams(d.initSeed);
}

// Train and demo bind the same settings object, which works because one command runs per call. The
// defaults in the help are plain text and have to be kept equal to those of LmSettings. Values are
// tested later by checkSettings.
void addTrainingOptions(CLI::App* cmd, LmSettings& s) {
  cmd->add_option("--epochs", s.epochs, "epoch limit (default 100)")->type_name("N");
  cmd->add_option("--goal", s.goal, "stop at this training MSE (default 0)")->type_name("X");
  cmd->add_option("--min-gradient",
                  s.minGradient,
                  "stop when the gradient of the training MSE is below this (default 1e-10)")
      ->type_name("X");
  cmd->add_option("--mu", s.mu, "initial mu (default 1e-3)")->type_name("X");
  cmd->add_option("--mu-decrease", s.muDecrease, "mu factor after a better step (default 0.1)")
      ->type_name("X");
  cmd->add_option("--mu-increase", s.muIncrease, "mu factor after a worse step (default 10)")
      ->type_name("X");
  cmd->add_option("--mu-max", s.muMax, "stop when mu would exceed this (default 1e10)")
      ->type_name("X");
  cmd->add_option("--max-fail",
                  s.maxFail,
                  "stop after this many epochs without a better validation MSE (default 6)")
      ->type_name("N");
}

struct OutputOptions {
  bool quiet = false;
  bool jsonLines = false;
  std::string plotPath, outputsPath, savePath;
  // Quiet would win over JSON here, but runNetjac refuses the two together before a command
  // starts.
  Verbosity verbosity() const {
    return quiet ? Verbosity::Quiet : jsonLines ? Verbosity::Json : Verbosity::Text;
  }
};

// Without `training` the save and plot options do not exist, and their paths stay empty.
void addOutputOptions(CLI::App* cmd, OutputOptions& o, bool training) {
  cmd->add_flag("-q,--quiet", o.quiet, "print nothing but errors");
  cmd->add_flag("--json",
                o.jsonLines,
                training ? "print one JSON object per epoch and one for the result"
                         : "print the result as one JSON object");
  if (training) {
    cmd->add_option(
           "-o,--save", o.savePath, "write the trained network (definition and parameters) to FILE")
        ->type_name("FILE");
    cmd->add_option("--plot",
                    o.plotPath,
                    "write an SVG plot of the learning curves and of outputs against targets")
        ->type_name("FILE.svg");
  }
  cmd->add_option("--outputs", o.outputsPath, "write the network outputs as CSV")
      ->type_name("FILE.csv");
}

int trainCommand(const std::string& netPath,
                 DataOptions& d,
                 const LmSettings& settings,
                 const OutputOptions& o,
                 const CLI::App* cmd,
                 std::ostream& out) {
  NetworkFile f = readNetworkFile(netPath);
  // Has to run before the layout, feedback, split and seed are used, because it fills in what the
  // command line left open.
  resolveDataOptions(d, f, cmd, "0.7,0.15,0.15");
  TrainJob job;
  job.netPath = netPath;
  job.layout = layoutOf(d.layout);
  job.feedback = d.feedback;
  // The split and the settings are checked before prepare reads the data, so a mistake in them
  // shows up without that wait.
  job.split = parseSplit(d.split, d.seed);
  checkSettings(settings);
  job.settings = settings;
  job.prepared = prepare(f.definition, netPath, d.dataPath, job.layout, d.feedback, false);
  // Needs the built network, for its parameter count and for its initial parameters.
  job.start = chooseParams(d, f, netPath, job.prepared.net);
  job.verbosity = o.verbosity();
  job.savePath = o.savePath;
  job.plotPath = o.plotPath;
  job.outputsPath = o.outputsPath;
  job.blockSize = d.blockSize;
  job.evaluation = evaluationOf(d);
  job.title = "netjac train " + netPath;
  if (job.verbosity == Verbosity::Text)
    out << "training " << netPath << " (" << job.prepared.net.numParams << " parameters) on "
        << d.dataPath << ": " << job.prepared.data.numSamples << " samples x "
        << job.prepared.data.numTimeSteps << " time steps\n";
  // Nothing here prints the outputs, so they are computed only if a plot or an outputs file was
  // asked for.
  runTraining(job, out, false);
  return kExitOk;
}

int evalCommand(const std::string& netPath,
                DataOptions& d,
                bool all,
                const std::string& resultPath,
                const OutputOptions& o,
                const CLI::App* cmd,
                std::ostream& out) {
  NetworkFile f = readNetworkFile(netPath);
  resolveDataOptions(d, f, cmd, "1,0,0");
  // Placed after resolveDataOptions so that --all overrides a split from the command line or the
  // trained file.
  if (all) d.split = "1,0,0";
  const Split split = parseSplit(d.split, d.seed);
  // The true lets the data file come without targets, unlike in training.
  Prepared p = prepare(f.definition, netPath, d.dataPath, layoutOf(d.layout), d.feedback, true);
  const std::vector<double> params = chooseParams(d, f, netPath, p.net);
  const std::vector<double> masks = splitMasks(p.data, split);
  ModuleCall call = prepareCall(p.net, p.data, masks, 3, d.blockSize, evaluationOf(d));
  // A single evaluation; the parameters are used as they are.
  const Evaluation e = evaluateCall(call, params);
  std::vector<double> outputs;
  // Done before the first write, so a failure here leaves no result file behind.
  if (!o.outputsPath.empty())
    outputs = networkOutputs(p.net, p.data, params, d.blockSize, evaluationOf(d));

  json r;
  // The same object goes to the --result file, indented, and to the JSON output, on one line. jj
  // has numParams squared entries, so 100 parameters give 10000 numbers.
  r["numParams"] = p.net.numParams;
  r["je"] = e.je;
  r["jj"] = e.jj;  // column-major numParams x numParams
  r["perfs"] = {e.perfs[0], e.perfs[1], e.perfs[2]};
  r["counts"] = {e.counts[0], e.counts[1], e.counts[2]};
  r["mse"] = mseJson(e);
  if (!resultPath.empty()) writeFileAtomically(resultPath, r.dump(2) + "\n");
  if (!o.outputsPath.empty()) writeFileAtomically(o.outputsPath, outputsCsv(p.data, outputs));

  if (o.verbosity() == Verbosity::Json) {
    out << r.dump() << "\n";
  } else if (o.verbosity() == Verbosity::Text) {
    // The Euclidean length of je: the entries 3 and 4 would print as 5.000e+00.
    double norm = 0.0;
    for (double v : e.je) norm += v * v;
    out << "evaluated " << netPath << " (" << p.net.numParams << " parameters) on " << d.dataPath
        << ": " << p.data.numSamples << " samples x " << p.data.numTimeSteps << " time steps\n";
    const char* names[3] = {"train", "val", "test"};
    for (int g = 0; g < 3; ++g)
      out << names[g] << ": perfs " << sci(e.perfs[g]) << "  counts " << e.counts[g] << "  MSE "
          << sci(e.mse(g)) << "\n";
    out << "|je| " << sci(std::sqrt(norm)) << "\n";
    if (!resultPath.empty()) out << "wrote je, jj, perfs and counts to " << resultPath << "\n";
    if (!o.outputsPath.empty()) out << "wrote the outputs to " << o.outputsPath << "\n";
  }
  return kExitOk;
}

// One seed drives the generated data, the split and the initial parameters, so equal seeds and
// settings start from the same problem. Printing the network comes first and writing the data
// second; both return before any training.
int demoCommand(bool narx,
                uint64_t seed,
                const LmSettings& settings,
                const OutputOptions& o,
                bool printNetwork,
                const std::string& dataPath,
                std::ostream& out) {
  const DemoProblem problem = demoProblem(narx, seed);
  if (printNetwork) {
    out << problem.definition << "\n";
    return kExitOk;
  }
  if (!dataPath.empty()) {
    writeFileAtomically(dataPath, tableCsv(problem.table));
    if (o.verbosity() == Verbosity::Text)
      out << "wrote the demo data to " << dataPath
          << " (train it with: netjac train NET.json --data " << dataPath << " --layout series"
          << (narx ? " --feedback y" : "") << ")\n";
    return kExitOk;
  }
  TrainJob job;
  job.netPath = "the demo network";
  job.layout = Layout::Series;
  job.feedback = problem.feedback;
  // The default fractions are used, and the text printed below states them as 70/15/15, so a new
  // default needs a new text.
  job.split = Split{};
  job.split.seed = seed;
  checkSettings(settings);
  job.settings = settings;
  const json def = json::parse(problem.definition);
  // The definition is built without targets, so the demo network cannot contain a fitted step.
  DataShape shape = shapeOf(buildNetwork(def, "demo", nullptr), problem.feedback);
  job.prepared.data = formDataset(problem.table, Layout::Series, shape, false, "demo data");
  // The definition goes in unchanged: unlike prepare, this path does not add input ranges taken
  // from the data.
  job.prepared.net = buildNetwork(def, "demo", nullptr);
  job.prepared.shape = shape;
  job.start = job.prepared.net.initialParams(seed);
  job.verbosity = o.verbosity();
  job.savePath = o.savePath;
  job.plotPath = o.plotPath;
  job.outputsPath = o.outputsPath;
  job.title = "netjac demo: " + problem.title;
  const Dataset& data = job.prepared.data;
  if (job.verbosity == Verbosity::Text) {
    out << "netjac demo: " << (narx ? "an open-loop NARX network" : "a time-delay network")
        << " learns " << problem.title << "\n";
    out << (narx ? "network: u and the fed-back y at delays 1,2" : "network: u at delays 0,1,2")
        << " -> 8 HyperbolicTangent -> 1 Linear, " << job.prepared.net.numParams << " parameters\n";
    out << "data: " << data.numSamples << " sequences x " << data.numTimeSteps
        << " time steps, made in code; split 70/15/15 % into train/val/test\n";
  }
  // The outputs are needed for the table below, which appears in text mode only.
  const TrainOutcome t = runTraining(job, out, job.verbosity == Verbosity::Text);
  if (job.verbosity == Verbosity::Text) {
    const LmResult& r = t.result;
    const double first = r.history.front().mse[0], last = r.final.mse(0);
    // Both errors must be positive for the logarithm to be finite. A fall by a factor of 500 has
    // log10 2.699 and prints as 2.7.
    if (first > 0.0 && last > 0.0)
      out << "training MSE fell from " << sci(first) << " to " << sci(last) << " ("
          << std::round(std::log10(first / last) * 10.0) / 10.0 << " orders of magnitude)\n";
    out << "sequence 1, first time steps:\n  step    target    output\n";
    // At most six steps are shown, fewer if the sequences are shorter.
    for (int64_t s = 0; s < std::min<int64_t>(6, data.numTimeSteps); ++s) {
      char line[80];
      // Within a time step the samples lie side by side, so this is the first output row of the
      // first sequence. With 10 sequences and one output row, the third step (s = 2) is at index
      // 20.
      const size_t c = static_cast<size_t>(s * data.numSamples * data.outputRows);
      std::snprintf(line,
                    sizeof line,
                    "  %4lld  %8.4f  %8.4f\n",
                    static_cast<long long>(s + 1),
                    data.targets[c],
                    t.outputs[c]);
      out << line;
    }
  }
  return kExitOk;
}

constexpr const char* kLayoutsHelp = R"(
Data layouts (CSV, comma-separated; an optional first line of column names; lines starting
with # are comments; an empty field, NaN or NA is an unknown value):
  columns: the rows of each network input in input order (except a --feedback input), then
  one column per target row. Inputs must be known; unknown targets are left out of every sum.
  static  one row per sample.
  series  one row per time step; a blank line (or a line of only commas) starts the next
          sequence, and each sequence is one sample. The first D rows of every sequence,
          D the network's largest input delay, are history only: their targets are not used.
          Shorter sequences are padded at the end with unknown targets.
  --feedback INPUT  the input INPUT receives the target columns of earlier time steps
          (open-loop NARX); its weights need delays of 1 or more.
Exit status: 0 done, 1 a bad file, network or data, 2 a bad command line.)";

}  // namespace

// args starts with the command, without the program name. Parsing and running have separate try
// blocks: parse errors give the usage status, while errors from a command are sorted by type.
int runNetjac(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  CLI::App app{
      "netjac: evaluate static layered neural networks and train them by "
      "Levenberg-Marquardt.\nStart with `netjac demo`; `netjac COMMAND --help` "
      "explains each command.",
      "netjac"};
  app.require_subcommand(1);
  app.footer(
      "Network files are JSON definitions (docs/network-format.md) or trained networks "
      "written by `netjac train --save`.\nExit status: 0 done, 1 a bad file, network or data, "
      "2 a bad command line.");

  // The options are bound to these variables by reference and write to them during parse, so they
  // must live until the command has run.
  std::string netPath, resultPath;
  // Eval and train share this object and the others below. As one command is parsed, their options
  // do not mix.
  DataOptions data;
  LmSettings settings;
  OutputOptions outputs;
  bool all = false, narx = false, printNetwork = false;
  uint64_t demoSeed = 1;
  std::string demoData;

  CLI::App* eval = app.add_subcommand(
      "eval", "evaluate a network once on a data file: je, jj, perfs and counts");
  eval->add_option("network", netPath, "network definition or trained network file (JSON)")
      ->required()
      ->type_name("NET.json");
  addDataOptions(eval, data, true);
  eval->add_flag("--all", all, "one set of all targets (the same as --split 1,0,0)");
  eval->add_option("--result", resultPath, "write je, jj, perfs and counts as JSON to FILE")
      ->type_name("FILE.json");
  addOutputOptions(eval, outputs, false);
  eval->footer(kLayoutsHelp);

  CLI::App* train =
      app.add_subcommand("train", "train a network by Levenberg-Marquardt on a data file");
  train->add_option("network", netPath, "network definition or trained network file (JSON)")
      ->required()
      ->type_name("NET.json");
  addDataOptions(train, data, false);
  addTrainingOptions(train, settings);
  addOutputOptions(train, outputs, true);
  train->footer(kLayoutsHelp);

  CLI::App* demo =
      app.add_subcommand("demo", "train a time-delay network on data made in code; needs no files");
  demo->add_flag("--narx", narx, "train an open-loop NARX network on a system with feedback");
  demo->add_option("--seed", demoSeed, "seed of the data, split and initial parameters (default 1)")
      ->type_name("N");
  addTrainingOptions(demo, settings);
  addOutputOptions(demo, outputs, true);
  demo->add_flag("--print-network",
                 printNetwork,
                 "print the demo's network definition (a starting point for your own) and exit");
  demo->add_option(
          "--write-data", demoData, "write the demo's data as a series-layout CSV to FILE and exit")
      ->type_name("FILE.csv");

  // Catches a mistyped command before the parser does, to name the valid ones. Anything starting
  // with a dash goes on to the parser.
  if (!args.empty() && !args[0].empty() && args[0][0] != '-' && args[0] != "eval" &&
      args[0] != "train" && args[0] != "demo") {
    err << "netjac: unknown command \"" << args[0] << "\"; the commands are eval, train and demo"
        << " (see netjac --help)\n";
    return kExitUsage;
  }
  // The parser takes arguments from the back of the vector, so "train net.json" has to be passed
  // as "net.json", "train".
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return kExitOk;
  } catch (const CLI::CallForAllHelp&) {
    out << app.help("", CLI::AppFormatMode::All);
    return kExitOk;
  } catch (const CLI::ParseError& e) {
    // A parse exception with exit code 0 is a request for information, not an error.
    if (e.get_exit_code() == 0) {
      out << app.help();
      return kExitOk;
    }
    std::string message = e.what();
    // Parser messages may span lines; joining them keeps the failure on one line.
    for (char& c : message)
      if (c == '\n') c = ' ';
    err << "netjac: " << message << " (see netjac --help)\n";
    return kExitUsage;
  }

  try {
    if (outputs.quiet && outputs.jsonLines)
      throw UsageError("--quiet and --json exclude each other");
    // 0 passes, as it stands for the automatic choice.
    if (data.blockSize < 0) throw UsageError("--block-size must be 1 or more");
    if (eval->parsed()) return evalCommand(netPath, data, all, resultPath, outputs, eval, out);
    if (train->parsed()) return trainCommand(netPath, data, settings, outputs, train, out);
    // One command is required, so if it was neither eval nor train, it is demo.
    return demoCommand(narx, demoSeed, settings, outputs, printNetwork, demoData, out);
  } catch (const UsageError& e) {
    err << "netjac: " << e.what() << "\n";
    // Usage errors return at once with their own status; the handlers below print and fall through
    // to the failure status at the end. bad_alloc is itself a std::exception, so its handler must
    // stay ahead of the general one.
    return kExitUsage;
  } catch (const ToolError& e) {
    err << "netjac: " << e.what() << "\n";
  } catch (const std::bad_alloc&) {
    err << "netjac: out of memory\n";
  } catch (const std::exception& e) {
    err << "netjac: " << e.what() << "\n";
  }
  return kExitFailure;
}

}  // namespace netjac::cli
