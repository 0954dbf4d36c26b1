// The options that several subcommands share, declared in one place: where the data comes
// from and how it is split and evaluated, the training settings, and what is printed and
// written. Each subcommand adds the groups it takes to its own CLI11 app.
#pragma once

#include <CLI/CLI.hpp>
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "assembly.h"
#include "netjac/evaluate.h"
#include "report/report.h"
#include "settings.h"

namespace netjac::cli {

struct NetworkFile;
struct ProcessShare;

// Options of the commands that read a data file.
struct DataOptions {
  std::string dataPath;
  std::string layout;  // "static" or "series"; empty: the trained file's, series with
                       // --feedback, else static
  std::string feedback;
  std::string inputs, targets;  // column lists; empty: every column, inputs first
  std::string delimiter;        // empty: the trained file's, else a comma
  std::string split;            // --split as given; resolveDataOptions sets settings.split
  std::string splitFile;
  bool all = false;           // eval --all
  std::string splitModeText;  // --split-mode; empty: see settings.splitMode
  std::string paramsPath;
  std::string errorWeightsPath;  // the error weights of a network that weights its errors
  // --difference as given ("auto", "none" or a lag), and the lag in force after
  // resolveDataOptions: the option's, else the trained file's (0 without one), else -1, the
  // default: chosen from the data by prepare (differenceInForce).
  std::string differenceText;
  int64_t difference = -1;
  // The data and evaluation settings, in the trainer's settings: split (splitGiven with
  // --split), splitSeed (--seed), splitMode, initSeed, blockSize (0: the largest within the
  // memory budget), threads and symmetric. The train command's training settings live here
  // too. resolveDataOptions sets settings.splitMode to the mode in force: --split-mode, else
  // the trained file's when it has a split (random when it names none: files from before the
  // setting), else the layout's.
  train::Settings settings;

  // Filled by resolveDataOptions from a trained file: the split it was trained with (none when
  // it has none) and the fingerprint of its data (see dataset.h, empty when it has none).
  std::optional<std::array<double, 3>> storedSplit;
  std::string storedFingerprint;

  // The library's evaluation options from the command line.
  nj_options evaluationOptions() const { return train::evaluationOptions(settings); }
};

// Settings that do not make sense, refused as a UsageError in the command's option names.
void checkSettings(const train::Settings& s);
// The command's option of a setting of the table ("muMax" is --mu-max).
std::string optionName(std::string_view setting);

// The largest thread count and block size the command accepts: the trainer's.
using train::kMaxBlockSize;
using train::kMaxThreads;

// `evalCommand` adds --all and changes the help text of --split.
void addDataOptions(CLI::App* cmd, DataOptions& d, bool evalCommand);
// The NET.json argument of the commands that run a network file.
void addNetworkArgument(CLI::App* cmd, std::string& netPath);

// The data settings in force: the command line first, then the trained file, then defaults;
// values out of range are UsageErrors that give the range.
void resolveDataOptions(DataOptions& d, const NetworkFile& f, const CLI::App* cmd);
// The command's ranges of --threads and --block-size (a UsageError that gives the range).
void checkEvaluationOptions(const DataOptions& d, const CLI::App* cmd);

void addTrainingOptions(CLI::App* cmd, train::Settings& s);
// The series defaults of the trainer (train::applySeriesDefaults) for a training of the
// network of `f` on `d` (resolved), when `f` is a definition whose every input is fed back.
void applySeriesDefaults(DataOptions& d, const NetworkFile& f, const CLI::App* cmd);
// --difference of train and backtest: the targets' lag of differencing.
void addDifferenceOption(CLI::App* cmd, DataOptions& d);

// The check of a count option: a whole number from low to high ("2.5 is not a whole number").
CLI::Validator wholeNumber(int64_t low, int64_t high);

// A parse failure of the command line in plain words: a value that does not convert is "not a
// whole number" or "not a number", as it is.
std::string usageMessage(const CLI::ParseError& e);

struct OutputOptions {
  bool quiet = false;
  bool jsonLines = false;
  std::string plotPath, outputsPath, savePath;
  bool profile = false;  // training: where each epoch's time went
  Verbosity verbosity() const {
    return quiet ? Verbosity::Quiet : jsonLines ? Verbosity::Json : Verbosity::Text;
  }
};

// -q, --json and --outputs; with `training` also --save and --plot.
void addOutputOptions(CLI::App* cmd, OutputOptions& o, bool training);

// --spread of eval and simulate: the members' standard deviation beside each output.
void addSpreadOption(CLI::App* cmd, bool& spread);
// --spread goes into --outputs (and, for a forecast, into --json): a UsageError without them,
// so that it is never silently dropped.
void checkSpreadWritten(bool spread, const OutputOptions& o, bool forecast);
// An ensemble (more than one member) and --spread run in one process: a UsageError under ranks.
void checkMembersAlone(const ProcessShare& where,
                       const std::string& netPath,
                       size_t numMembers,
                       bool spread);
// The same for a training of `ensemble` members (train::membersAllowed).
void checkMembersAlone(const ProcessShare& where, int64_t ensemble);

// Checks that hold for every command: throws UsageError.
void checkOutputOptions(const OutputOptions& o);

// A file the command reads or writes, by the option that names it.
struct NamedPath {
  std::string what;  // "--save", "the data file", ...
  std::string path;
};

// Refuses, before any work, an output that is one of the inputs (the same file by device and
// inode, whatever the path says) or that two outputs share. Empty paths are left out. Throws
// UsageError.
void checkOutputPaths(const std::vector<NamedPath>& outputs, const std::vector<NamedPath>& inputs);
// The files a command that reads a network file and a data file reads: for checkOutputPaths.
std::vector<NamedPath> inputPaths(const std::string& netPath, const DataOptions& d);

}  // namespace netjac::cli
