// One subcommand of `netjac`: it declares its options on its own CLI11 app and runs once they
// are parsed. runNetjac (commands.cpp) lists the subcommands, parses the command line and runs
// the one given; a new subcommand is one more file with an add...Command function and one more
// line in that list.
#pragma once

#include <CLI/CLI.hpp>
#include <memory>
#include <ostream>

namespace netjac::cli {

struct ProcessShare;

class Subcommand {
 public:
  virtual ~Subcommand() = default;
  // Runs after a successful parse; returns the exit status. Throws CommandError or UsageError.
  virtual int run(std::ostream& out) = 0;

  CLI::App* app = nullptr;  // the subcommand's app inside the top-level one
  // Set before run: where the command runs (one process, or a rank of a job whose data
  // commands read their share of); never null during run.
  ProcessShare* ranks = nullptr;
};

std::unique_ptr<Subcommand> addEvalCommand(CLI::App& netjac);
std::unique_ptr<Subcommand> addTrainCommand(CLI::App& netjac);
std::unique_ptr<Subcommand> addDemoCommand(CLI::App& netjac);
std::unique_ptr<Subcommand> addSimulateCommand(CLI::App& netjac);
std::unique_ptr<Subcommand> addBacktestCommand(CLI::App& netjac);

// The data layouts, for the footer of every subcommand that reads a data file.
extern const char* const kLayoutsHelp;

}  // namespace netjac::cli
