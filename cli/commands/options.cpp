// The shared options of the subcommands and how their values are settled.
#include "commands/options.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "base/error.h"
#include "commands/prepare.h"
#include "difference.h"
#include "distributed/distributed.h"
#include "ensemble.h"

namespace netjac::cli {

using json = nlohmann::json;

namespace {

// The help of a setting from the trainer's table, with its default.
std::string settingHelp(const char* setting) {
  // A name missing from the trainer's table gives an empty help text instead of a null
  // dereference; the default is looked up in either case.
  const train::SettingInfo* info = train::findSetting(setting);
  return std::string(info ? info->help : "") + " (default " + train::defaultText(setting) + ")";
}

}  // namespace

// Binds each option to a field of `d`, which CLI11 writes while it parses, so `d` must outlive the
// parse. A field whose option is not typed keeps its initial value. Nothing is settled here:
// resolveDataOptions fills the gaps from the trained file afterwards.
void addDataOptions(CLI::App* cmd, DataOptions& d, bool evalCommand) {
  cmd->add_option("--data", d.dataPath, "CSV data file (see the layouts below)")
      ->required()
      ->type_name("FILE");
  // The empty description keeps CLI11's own list of allowed words out of the help, where the type
  // name already gives them.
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
  cmd->add_option("--inputs",
                  d.inputs,
                  "the input columns by name or number (1 is the first), e.g. x1,x2 or 2-4 "
                  "(default: all columns but the targets)")
      ->type_name("NAMES|INDEXES");
  cmd->add_option("--targets",
                  d.targets,
                  "the target columns by name or number (default: the columns after the inputs)")
      ->type_name("NAMES|INDEXES");
  cmd->add_option("--delimiter", d.delimiter, "the field separator (default ,)")
      ->type_name("CHAR|tab");
  // Kept as text and parsed in resolveDataOptions, so that the stored split of a trained file can
  // still be told from one typed here.
  cmd->add_option("--split",
                  d.split,
                  std::string("training,validation,test fractions of the target columns") +
                      (evalCommand ? " (default: the trained file's on its own data, else one "
                                     "set \"all\")"
                                   : " (default: the trained file's, else " +
                                         train::defaultText("split") + ")"))
      ->type_name("A,B[,C]");
  cmd->add_option("--split-file",
                  d.splitFile,
                  "the set of each target row: a CSV with a column \"set\" (train, validation, "
                  "test or all), one row per target row, as --outputs writes it")
      ->type_name("FILE.csv");
  // Registered for evaluation alone. The shared code may still ask for --all in the other
  // commands, because given() takes an unregistered option as not given.
  if (evalCommand)
    cmd->add_flag(
        "--all", d.all, "one set \"all\" of every target, whatever the trained file says");
  cmd->add_option("--split-mode",
                  d.splitModeText,
                  std::string(train::findSetting("splitMode")->help) +
                      " (default: the trained file's, else " + train::defaultText("splitMode") +
                      ")")
      ->type_name("block|interleaved|random");
  // Written straight into the settings, so the value alone does not show whether it was typed;
  // resolveDataOptions asks given() before it lets the trained file's seed replace it.
  cmd->add_option("--seed", d.settings.splitSeed, settingHelp("splitSeed"))->type_name("N");
  cmd->add_option("--init-seed", d.settings.initSeed, settingHelp("initSeed"))->type_name("N");
  cmd->add_option(
         "--params",
         d.paramsPath,
         "start from (train) or use (eval, simulate) the parameters of a trained network file")
      ->type_name("FILE");
  cmd->add_option("--error-weights",
                  d.errorWeightsPath,
                  "the error weights of a network that weights its errors: one CSV line per "
                  "column of the module's errorWeights array (sample + samples * timeStep)")
      ->type_name("FILE.csv");
  cmd->add_option("--block-size",
                  d.settings.blockSize,
                  "samples evaluated together, 1 to 2^30 (default: the largest within 256 MiB)")
      ->type_name("N");
  cmd->add_option("--threads",
                  d.settings.threads,
                  "threads of each evaluation, 0 to 1024 (default 0: chosen from the work)")
      ->type_name("N");
  // The callback runs during the parse, after this function has returned. It therefore captures a
  // pointer to the caller's settings by value.
  train::Settings* settings = &d.settings;
  cmd->add_flag_callback(
      "--no-symmetric",
      [settings] { settings->symmetric = false; },
      "form both triangles of jj by general products instead of one symmetric update");
}

// The data settings in force: the command line first, then the trained file, then defaults.
namespace {

// Both ends are accepted. `note` is appended to the message as it stands, for instance to explain
// a special value such as 0.
void checkRange(
    const std::string& option, int64_t v, int64_t low, int64_t high, const std::string& note = "") {
  if (v < low || v > high)
    throw UsageError(option + " " + std::to_string(v) + " is out of range: give " +
                     std::to_string(low) + " to " + std::to_string(high) + note);
}

// Counts occurrences on the command line, so a typed value that happens to equal the default still
// counts as given. An option that this command never registered counts as not given, which lets
// commands with different option groups share the code below.
bool given(const CLI::App* cmd, const char* option) {
  const CLI::Option* o = cmd->get_option_no_throw(option);
  return o != nullptr && o->count() > 0;
}

// Null for a null object, a value that is not an object or a key that is absent, so lookups can be
// chained without checks in between. The result points into the caller's JSON and lasts only as
// long as that is left unchanged.
const json* member(const json* object, const char* key) {
  return object && object->is_object() && object->contains(key) ? &(*object)[key] : nullptr;
}

// A value of another type is treated like an absent one: the fallback is taken and no error is
// raised.
std::string stringOr(const json* j, const std::string& fallback) {
  return j && j->is_string() ? j->get<std::string>() : fallback;
}

}  // namespace

void checkEvaluationOptions(const DataOptions& d, const CLI::App* cmd) {
  // The thread count can be checked even when it was not typed, because its default 0 is within
  // the range. The default block size 0 means an automatic choice and would fail the lower bound
  // of 1, so that check waits for a typed value.
  checkRange("--threads", d.settings.threads, 0, kMaxThreads, " (0: chosen from the work)");
  if (given(cmd, "--block-size"))
    checkRange("--block-size", d.settings.blockSize, 1, kMaxBlockSize);
}

// Settles `d` in place, and the order matters: the feedback input comes first because the default
// layout depends on it, and the layout comes before the split mode, which may depend on the
// layout. Run it after the parse and before anything that reads the layout, delimiter or lag from
// `d`.
void resolveDataOptions(DataOptions& d, const NetworkFile& f, const CLI::App* cmd) {
  checkEvaluationOptions(d, cmd);
  // Null for a plain definition. member() and stringOr() pass null through, so the lines below
  // then take their last defaults without a branch of their own.
  const json* data = f.trained ? member(&*f.trained, "data") : nullptr;
  if (!given(cmd, "--feedback")) d.feedback = stringOr(member(data, "feedback"), "");
  // The two column lists come from the trained file together or not at all. Mixing could name a
  // column twice: stored inputs "1-3" with a typed --targets 3 would claim column 3 for both.
  if (!given(cmd, "--inputs") && !given(cmd, "--targets")) {
    d.inputs = stringOr(member(data, "inputs"), "");
    d.targets = stringOr(member(data, "targets"), "");
  }
  if (d.delimiter.empty()) d.delimiter = stringOr(member(data, "delimiter"), ",");
  // Remembered before the default is filled in, since afterwards a typed layout looks like a
  // derived one.
  const bool layoutGiven = !d.layout.empty();
  if (!layoutGiven)
    d.layout = stringOr(member(data, "layout"), d.feedback.empty() ? "static" : "series");
  // A static layout can also come from the trained file while --feedback is typed. The hint to
  // leave out --layout is added only when the user actually typed it.
  if (!d.feedback.empty() && d.layout == "static")
    throw UsageError(std::string("--feedback needs the series layout") +
                     (layoutGiven ? ": leave out --layout static" : ""));
  const json* split = member(data, "split");
  // Anything but an array of three entries leaves storedSplit empty, which later code reads as a
  // file without a split.
  if (split && split->is_array() && split->size() == 3)
    d.storedSplit = {
        (*split)[0].get<double>(), (*split)[1].get<double>(), (*split)[2].get<double>()};
  d.storedFingerprint = stringOr(member(data, "fingerprint"), "");
  if (given(cmd, "--split")) {
    // Only the fractions are kept from this parse. The seed and mode passed here are placeholders;
    // the real ones are settled separately below.
    d.settings.split = parseSplit(d.split, 0, train::SplitMode::ByLayout).fractions;
    d.settings.splitGiven = true;
  }
  train::Settings& s = d.settings;
  // Three cases: a typed mode is validated by the trainer's own setter, a file with a split
  // supplies its mode, and otherwise the setting keeps its initial value for the step after this
  // one.
  if (given(cmd, "--split-mode")) {
    if (const std::optional<train::SettingFault> bad =
            train::setSetting(s, "splitMode", d.splitModeText))
      throw UsageError(bad->message(optionName));
  } else if (d.storedSplit) {
    // A mode name that is not recognised ends as random too, like a missing one.
    s.splitMode = train::splitModeOf(stringOr(member(data, "splitMode"), "random"))
                      .value_or(train::SplitMode::Random);
  }
  // Needs the final layout, and comes after both branches so that it applies to a mode from any
  // source.
  s.splitMode = train::splitModeFor(s.splitMode, d.layout == "series");
  const json* seed = member(data, "seed");
  // A stored seed that is negative or not an integer is passed over, and the setting keeps the
  // value it has.
  if (!given(cmd, "--seed") && seed && seed->is_number_unsigned())
    s.splitSeed = seed->get<uint64_t>();
  // The option exists only in commands that call addDifferenceOption. In the others given() is
  // false, so the lag comes from the trained file, or stays at -1 for a definition.
  if (given(cmd, "--difference")) {
    int64_t lag = -1;
    const std::string& t = d.differenceText;
    // from_chars stops at the first character that does not fit, so the end position must be
    // checked as well as the error code: "12x" reads 12 but stops before the x, and "2.5" reads 2
    // and stops at the point. Both are refused, as are an empty text and a number too large for
    // the type.
    const auto [end, fault] = std::from_chars(t.data(), t.data() + t.size(), lag);
    const bool whole = fault == std::errc() && end == t.data() + t.size();
    // -1 leaves the choice to differenceInForce, which needs the data. A typed 0 passes the range
    // test below and has the same effect as none.
    if (d.differenceText == "auto")
      d.difference = -1;
    else if (d.differenceText == "none")
      d.difference = 0;
    else if (whole && lag >= 0 && lag <= train::kMaxDifferenceLag)
      d.difference = lag;
    else
      throw UsageError("--difference: \"" + d.differenceText +
                       "\" is not auto, none or a lag of 1 to " +
                       std::to_string(train::kMaxDifferenceLag) + " rows");
  } else if (f.trained) {
    // A trained file never leaves the lag at -1: a missing or negative entry becomes 0. Its
    // parameters belong to one lag, so none may be chosen anew from the data being read.
    const json* lag = member(data, "difference");
    d.difference = lag && lag->is_number_integer() ? std::max<int64_t>(0, lag->get<int64_t>()) : 0;
  }
  // Only a typed lag is refused here. The automatic choice may pass without a feedback input,
  // because differenceInForce then returns 0.
  if (d.difference > 0 && d.feedback.empty() && given(cmd, "--difference"))
    throw UsageError(
        "--difference: differenced targets are for a series whose input is fed "
        "back (--feedback INPUT)");
  // Counts typed options, not values: --split with --all makes 2 and is refused, while a split
  // stored in the trained file does not count.
  int choices = 0;
  for (const char* o : {"--split", "--split-file", "--all"}) choices += given(cmd, o) ? 1 : 0;
  if (choices > 1) throw UsageError("give one of --split, --split-file and --all");
}

void addSpreadOption(CLI::App* cmd, bool& spread) {
  cmd->add_flag("--spread",
                spread,
                "add to --outputs a column outputN_sd per output N: the standard deviation of an "
                "ensemble's members' outputs about their mean (0 for one network)");
}

void checkSpreadWritten(bool spread, const OutputOptions& o, bool forecast) {
  // Passes when no spread is asked for, when there is a CSV to hold it, or when a forecast is
  // printed as JSON. JSON without a forecast is not enough.
  if (!spread || !o.outputsPath.empty() || (forecast && o.jsonLines)) return;
  throw UsageError(forecast
                       ? "--spread goes into --outputs or --json: give --outputs FILE.csv or --json"
                       : "--spread adds columns to --outputs: give --outputs FILE.csv");
}

// A non-null `cluster` is the sign of a run under ranks. This form serves before training, when
// the number of members is a setting rather than read from a file.
void checkMembersAlone(const ProcessShare& where, int64_t ensemble) {
  if (!train::membersAllowed(ensemble, where.cluster != nullptr))
    throw UsageError("--ensemble trains in one process: run it without mpirun");
}

void checkMembersAlone(const ProcessShare& where,
                       const std::string& netPath,
                       size_t numMembers,
                       bool spread) {
  if (!train::membersAllowed(static_cast<int64_t>(numMembers), where.cluster != nullptr))
    throw UsageError(netPath + " holds " + std::to_string(numMembers) +
                     " members: an ensemble runs in one process; run it without mpirun");
  // A test of its own, because the spread is refused under ranks whatever the number of members.
  if (spread && where.cluster)
    throw UsageError("--spread runs in one process; run it without mpirun");
}

// The exceptions are settings whose option has another name or is a negated flag; the rest is
// mechanical, muMax becoming --mu-max. A new option that breaks the pattern must be listed here:
// applySeriesDefaults looks options up by this name, and one it cannot find counts as not typed,
// so a default could replace the user's value.
std::string optionName(std::string_view setting) {
  if (setting == "splitSeed") return "--seed";
  if (setting == "regularizeBiases") return "--no-bias-regularization";
  if (setting == "symmetric") return "--no-symmetric";
  return "--" + train::kebabName(setting);
}

void checkSettings(const train::Settings& s) {
  // The trainer words the fault; optionName is passed as a function so that the message speaks of
  // --mu-max and not of muMax.
  if (const std::optional<train::SettingFault> bad = s.check())
    throw UsageError(bad->message(optionName));
}

// CLI11 checks here only that the text converts to the field's type. Ranges and combinations are
// left to checkSettings, which has to run after the parse. `s` must outlive the parse, as its
// fields are written then.
void addTrainingOptions(CLI::App* cmd, train::Settings& s) {
  cmd->add_option("--epochs", s.epochs, settingHelp("epochs"))->type_name("N");
  cmd->add_option("--goal", s.goal, settingHelp("goal"))->type_name("X");
  cmd->add_option("--min-gradient", s.minGradient, settingHelp("minGradient"))->type_name("X");
  cmd->add_option("--mu", s.mu, settingHelp("mu"))->type_name("X");
  cmd->add_option("--mu-decrease", s.muDecrease, settingHelp("muDecrease"))->type_name("X");
  cmd->add_option("--mu-increase", s.muIncrease, settingHelp("muIncrease"))->type_name("X");
  cmd->add_option("--mu-max", s.muMax, settingHelp("muMax"))->type_name("X");
  cmd->add_option("--max-fail", s.maxFail, settingHelp("maxFail"))->type_name("N");
  cmd->add_option("--min-validation", s.minValidation, settingHelp("minValidation"))
      ->type_name("N");
  cmd->add_option("--ensemble", s.ensemble, settingHelp("ensemble"))->type_name("K");
  // The transformer replaces the typed word by the enum value and refuses words outside the map.
  // The blank description keeps the map out of the help.
  cmd->add_option("--regularization",
                  s.regularization,
                  settingHelp("regularization") +
                      "; a definition whose every input is fed back trains by default under "
                      "bayes with --no-bias-regularization")
      ->transform(CLI::CheckedTransformer(std::map<std::string, train::Regularization>{
                                              {"none", train::Regularization::None},
                                              {"bayes", train::Regularization::Bayes}})
                      .description(""))
      ->type_name("none|bayes");
  train::Settings* settings = &s;
  // The flag can only switch the setting off. Left out, it leaves the value open to the series
  // defaults.
  cmd->add_flag_callback(
      "--no-bias-regularization",
      [settings] { settings->regularizeBiases = false; },
      "bayes: leave the biases out of the regularisation (weights only)");
  cmd->add_option("--alpha", s.alpha, settingHelp("alpha"))->type_name("X");
  cmd->add_option("--bayes-tolerance", s.bayesTolerance, settingHelp("bayesTolerance"))
      ->type_name("X");
  // The setting is a bool, so the words are mapped to it, and the default is turned back into a
  // word here to show "layers" or "single" in the help.
  cmd->add_option("--bayes-groups",
                  s.bayesGroups,
                  std::string("bayes: layers: one alpha per group of weights (each layer's "
                              "input weights, each layer's layer weights, the biases); single: "
                              "one alpha for all (default ") +
                      (train::Settings{}.bayesGroups ? "layers" : "single") + ")")
      ->transform(
          CLI::CheckedTransformer(std::map<std::string, bool>{{"layers", true}, {"single", false}})
              .description(""))
      ->type_name("layers|single");
}

// Call it after resolveDataOptions, since it tests the settled feedback input. A trained file and
// a network without feedback keep their settings as they are.
void applySeriesDefaults(DataOptions& d, const NetworkFile& f, const CLI::App* cmd) {
  if (f.trained || d.feedback.empty()) return;
  const DataShape shape = dataShape(f, d.feedback);
  // Rows from outside the feedback mean that the network does not live on its own past alone, so
  // the series defaults do not apply.
  if (shape.externalRows() > 0) return;
  // The trainer asks this predicate about a setting by its own name. Answering yes for a typed
  // option keeps the default from overriding it.
  train::applySeriesDefaults(d.settings, [cmd](std::string_view setting) {
    return given(cmd, optionName(setting).c_str());
  });
}

// Bound to text because two of the accepted forms are words; resolveDataOptions turns it into a
// lag.
void addDifferenceOption(CLI::App* cmd, DataOptions& d) {
  cmd->add_option("--difference",
                  d.differenceText,
                  "train on the targets' changes over LAG rows, y(t) - y(t-LAG), and sum "
                  "forecasts back (none: the levels; default auto: lag 1 for a network of a "
                  "series' own past alone whose trend explains half its variance, else none)")
      ->type_name("auto|none|LAG");
}

void addOutputOptions(CLI::App* cmd, OutputOptions& o, bool training) {
  cmd->add_flag("-q,--quiet", o.quiet, "print nothing but errors");
  cmd->add_flag("--json",
                o.jsonLines,
                training ? "print one JSON object per epoch and one for the result"
                         : "print the result as one JSON object");
  // In commands that do not train, these fields keep their empty or false initial values, and
  // empty paths are skipped by checkOutputPaths.
  if (training) {
    cmd->add_option(
           "-o,--save", o.savePath, "write the trained network (definition and parameters) to FILE")
        ->type_name("FILE");
    cmd->add_option(
           "--plot",
           o.plotPath,
           "write a plot of the learning curves and of outputs against targets (.svg, or .png)")
        ->type_name("FILE.svg|FILE.png");
    cmd->add_flag("--profile",
                  o.profile,
                  "print per epoch the seconds spent in evaluations, trial sums and solves");
  }
  cmd->add_option("--outputs", o.outputsPath, "write the network outputs as CSV")
      ->type_name("FILE.csv");
}

void checkOutputOptions(const OutputOptions& o) {
  // Without this check --json would be dropped without a word, because verbosity() tests `quiet`
  // first.
  if (o.quiet && o.jsonLines) throw UsageError("--quiet and --json exclude each other");
}

namespace {

// Device and inode identify the file itself, so links and different spellings of a path are
// recognised. A path that cannot be examined, such as an output not yet created, gives false;
// callers compare the path texts as well.
bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa = {}, sb = {};
  if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

void addNetworkArgument(CLI::App* cmd, std::string& netPath) {
  cmd->add_option("network", netPath, "network definition or trained network file (JSON)")
      ->required()
      ->type_name("NET.json");
}

std::vector<NamedPath> inputPaths(const std::string& netPath, const DataOptions& d) {
  // Options left out stay in the list with an empty path, which checkOutputPaths skips. The first
  // text of each pair is worded to fit its message "... is the data file ...".
  return {{"the network file", netPath},
          {"the data file", d.dataPath},
          {"the --params file", d.paramsPath},
          {"the --split-file", d.splitFile},
          {"the --error-weights file", d.errorWeightsPath}};
}

void checkOutputPaths(const std::vector<NamedPath>& outputs, const std::vector<NamedPath>& inputs) {
  std::vector<std::string> read;
  for (const NamedPath& in : inputs) read.push_back(in.path);
  // All input paths are registered before the first output is looked at.
  protectInputs(read);
  for (size_t k = 0; k < outputs.size(); ++k) {
    const NamedPath& o = outputs[k];
    if (o.path.empty()) continue;
    checkOutputTarget(o.what, o.path);
    // The text comparison comes first and also covers paths that do not exist, for which sameFile
    // says no.
    for (const NamedPath& in : inputs)
      if (!in.path.empty() && (o.path == in.path || sameFile(o.path, in.path)))
        throw UsageError(o.what + " " + o.path + " is " + in.what + " " + in.path +
                         ": netjac never overwrites a file it reads; choose another path");
    // Looking only at earlier outputs compares each pair once and never an output with itself.
    for (size_t j = 0; j < k; ++j)
      if (!outputs[j].path.empty() &&
          (o.path == outputs[j].path || sameFile(o.path, outputs[j].path)))
        throw UsageError(o.what + " and " + outputs[j].what + " name the same file " + o.path);
  }
}

// CLI11 takes an empty result as acceptance and any other text as the reason for refusal. The
// bounds are captured by value because the validator is used long after this call.
CLI::Validator wholeNumber(int64_t low, int64_t high) {
  return CLI::Validator(
      [low, high](const std::string& text) -> std::string {
        const char* begin = text.c_str();
        char* end = nullptr;
        // strtoll sets errno when a number does not fit but never clears it, so an old error would
        // otherwise refuse a good value.
        errno = 0;
        const long long whole = std::strtoll(begin, &end, 10);
        const bool integer = end != begin && *end == '\0' && errno == 0;
        if (!integer) {
          // Read again as a real number only to word the refusal: "2.5" stops strtoll at the point
          // but is read whole here, giving "is not a whole number", while "abc" gives "is not a
          // number". "inf" reads as a number too, so the finite test sends it to the second
          // wording.
          const double number = std::strtod(begin, &end);
          const bool real = end != begin && *end == '\0';
          return text +
                 (real && std::isfinite(number) ? " is not a whole number" : " is not a number") +
                 " (give " + std::to_string(low) + " to " + std::to_string(high) + ")";
        }
        // Both bounds are allowed values.
        if (whole < low || whole > high)
          return text + " is not in range " + std::to_string(low) + " to " + std::to_string(high);
        return {};
      },
      "",
      "whole number");
}

std::string usageMessage(const CLI::ParseError& e) {
  std::string message = e.what();
  // CLI11 says "Could not convert: --epochs = 2.5" for a value its type cannot hold.
  const std::string prefix = "Could not convert: ";
  const size_t equals = message.find(" = ");
  // rfind from position 0 tests whether the message starts with the prefix. Messages of any other
  // form are kept as they are, apart from their line breaks.
  if (message.rfind(prefix, 0) == 0 && equals != std::string::npos) {
    // The name lies between the prefix and " = ", and the value starts three characters after that
    // mark. "Could not convert: --epochs = 2.5" thus becomes "--epochs: 2.5 is not a whole
    // number".
    const std::string name = message.substr(prefix.size(), equals - prefix.size());
    const std::string value = message.substr(equals + 3);
    char* end = nullptr;
    const double number = std::strtod(value.c_str(), &end);
    const bool real = end != value.c_str() && *end == '\0' && std::isfinite(number);
    message = name + ": " + value + (real ? " is not a whole number" : " is not a number");
  }
  // Puts the message on one line.
  for (char& c : message)
    if (c == '\n') c = ' ';
  return message;
}

}  // namespace netjac::cli
