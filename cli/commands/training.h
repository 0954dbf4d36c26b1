// What `train` and `demo` share: a training run on a prepared network and data, its progress
// lines, its summary and the files it writes.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "assembly.h"
#include "commands/prepare.h"
#include "data/dataset.h"
#include "netjac/evaluate.h"
#include "report/report.h"

namespace netjac::cli {

struct ProcessShare;

struct TrainJob {
  Prepared prepared;
  Layout layout = Layout::Static;
  std::string feedback;
  train::Sets sets;  // train, validation and test
  // The split that made them (fractions, seed and mode); none for sets from a file.
  std::optional<train::Split> split;
  std::string inputs, targets, delimiter;  // the column choice, saved for eval
  // The training, data and evaluation settings (threads, blockSize, symmetric); its splitSeed
  // is saved with the file whatever made the sets.
  train::Settings settings;
  // Where each member starts: one vector, or settings.ensemble of them (chooseMembers).
  std::vector<std::vector<double>> starts;
  Verbosity verbosity = Verbosity::Text;
  std::string savePath, plotPath, outputsPath, title;
  bool profile = false;
  ProcessShare* ranks = nullptr;  // a rank of a job, the data its share; null: one process
  // After open-loop training, run the trained network in closed loop (the feedback input fed
  // from its own outputs) and report its MSE per set.
  bool closedLoopReport = false;
};

// The members' results (train::TrainedMembers) and what the command shows of them.
struct TrainOutcome : train::TrainedMembers {
  // The (mean) outputs, filled when a plot, an outputs file or `wantOutputs` asks.
  std::vector<double> outputs;
  train::Simulation closedLoop;  // with closedLoopReport: the closed-loop (mean) outputs and sums
};

// Trains, prints progress and the summary at the job's verbosity, then writes the files. A
// first interrupt (Ctrl-C) stops the training after its epoch with the best parameters so
// far; the summary and the files follow as after any other stop, and result.stop is
// StopReason::Interrupted. An ensemble (settings.ensemble K > 1, one process) trains its K
// members as the trainer does (train/ensemble.h: side by side when small), each progress line
// marked with its member; the outputs are the members' mean.
TrainOutcome runTraining(TrainJob& job, std::ostream& out, bool wantOutputs);

// The exit status after a training: 0, or kExitInterrupted.
int exitStatusOf(const TrainOutcome& t);

}  // namespace netjac::cli
