// The options that several subcommands share, declared in one place: where the data comes
// from and how it is split and evaluated, the training settings, and what is printed and
// written. Each subcommand adds the groups it takes to its own CLI11 app.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>

#include "lm.h"
#include "netjac/evaluate.h"
#include "report.h"

namespace netjac::cli {

struct NetworkFile;

// Options of the commands that read a data file.
struct DataOptions {
  std::string dataPath;
  std::string layout;  // "static" or "series"; empty: from the trained file, else static
  std::string feedback;
  std::string split;  // empty: from the trained file, else the command's default
  uint64_t seed = 1;
  int64_t blockSize = 0;
  nj_options evaluation = nj_default_options();
  bool plainProducts = false;
  uint64_t initSeed = 1;
  std::string paramsPath;
  std::string errorWeightsPath;  // the error weights of a network that weights its errors

  // The library's evaluation options from the command line.
  nj_options evaluationOptions() const;
};

// `evalCommand` changes the help text of --split.
void addDataOptions(CLI::App* cmd, DataOptions& d, bool evalCommand);

// The data settings in force: the command line first, then the trained file, then defaults.
void resolveDataOptions(DataOptions& d,
                        const NetworkFile& f,
                        const CLI::App* cmd,
                        const std::string& defaultSplit);

void addTrainingOptions(CLI::App* cmd, LmSettings& s);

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

// Checks that hold for every command: throws UsageError.
void checkOutputOptions(const OutputOptions& o);

}  // namespace netjac::cli
