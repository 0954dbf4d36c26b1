// From the files on the command line to what a module call needs: the network file (a
// definition or a trained network), the parameters to start from or to use, and the data
// formed to the network's shape, with the network built once on that data.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "data/dataset.h"
#include "netjac/builder.hpp"
#include "train.h"

namespace netjac::cli {

struct DataOptions;
struct ProcessShare;

// The "format" of the files that `train --save` writes.
using train::kTrainedFormat;

// A network file: a definition, or a trained network (a definition with its parameters and
// the data settings it was trained with).
struct NetworkFile {
  std::string path;
  std::string text;  // the file as read, for the places of errors (empty: made in code)
  nlohmann::json definition;
  std::optional<nlohmann::json> trained;
};

// Reads and checks a network file. Throws CommandError naming the path.
NetworkFile readNetworkFile(const std::string& path);

// What the data must look like for the definition, read without building it; `feedback` names
// the input fed by past targets (empty: none). Throws CommandError or UsageError (for --feedback).
DataShape dataShape(const NetworkFile& f, const std::string& feedback);

// The network built for a data file, with the data formed to it.
struct Prepared {
  builder::Network net;
  train::Dataset data;
  DataShape shape;
  std::vector<int64_t> scaledOutputs;  // outputs given the default scaling (none: raw units)
  std::vector<int64_t> scaledInputs;   // inputs given the default scaling
  // The lag of the differenced targets the data holds (train/difference.h; 0: the levels), and
  // for the data of `prepare` the level before each change (differenceBase), by which
  // inLevels gives outputs and targets in levels.
  int64_t difference = 0;
  std::vector<double> levelBase;
};

// `values` in the targets' layout, changes of a network of differenced targets, as levels: each
// plus its level before (p.levelBase); `values` themselves without differencing.
std::vector<double> inLevels(const Prepared& p, const std::vector<double>& values);
// The data with its targets in levels (inLevels), for the figures, files and plots of open-loop
// outputs: `data` itself without differencing, else a copy with level targets kept in `held`.
const train::Dataset& dataInLevels(const Prepared& p,
                                   const train::Dataset& data,
                                   train::Dataset& held);

// The lag of differencing in force for a training or an evaluation of `f` on `table` (the
// columns of formDataset): d.difference when set (0 or a lag), else, by default, the one the
// trend of the table's targets calls for (train::defaultDifference) when `f` is a definition
// of a network whose every input is fed back (a model of a series by its own past alone),
// else 0.
int64_t differenceInForce(const DataOptions& d,
                          const NetworkFile& f,
                          const DataShape& shape,
                          const CsvTable& table);

// The line that says the outputs are scaled by default, empty when none is.
std::string scalingNote(const Prepared& p);

// Reads the data file of `d` (its layout, delimiter and column choice) and builds the network
// of `f` on it: input ranges that the definition leaves open are taken from the data, fitted
// steps are fitted on its targets, and the outputs of a definition that gives them no
// processing steps are scaled to [-1, 1] by a min-max map fitted on the targets. With `ranks`
// (a rank of a job) the data read is this rank's share, and the ranges and fits are those of
// the whole file; such runs take every column of the file (no --inputs or --targets). The data
// takes the error weights of d.errorWeightsPath (see attachErrorWeights).
Prepared prepare(const NetworkFile& f,
                 const DataOptions& d,
                 bool targetsOptional,
                 ProcessShare* ranks = nullptr);

// The columns of d's data file that the network reads, inputs first, as --inputs and
// --targets choose them (see prepare); with `times`, also the time of each row (RowTimes: the
// first column that is not read and holds numbers in every row, else the row numbers). Throws
// CommandError or UsageError.
CsvTable readTable(const DataOptions& d,
                   const DataShape& shape,
                   bool targetsOptional,
                   RowTimes* times = nullptr);

// The same for a table made in code (the demo).
// The lag of differencing a trained network file was trained with ("data.difference"; 0 for a
// definition or a file without one).
int64_t trainedDifference(const NetworkFile& f);

// With `difference` (a lag above 0) the network is built on the table's changes
// (differenceTable).
Prepared prepareTable(const NetworkFile& f,
                      const CsvTable& table,
                      const std::string& tableName,
                      Layout layout,
                      const std::string& feedback,
                      int64_t difference = 0);

// The sets of a run: --split-file, else (training) trainingSplit, or (evaluating) --split, else
// the trained file's split when the data is the data it was trained on, else one set "all".
// For training the sets are always train, validation and test in masks 0, 1 and 2.
// `dataFingerprint` is the fingerprint of all the data (ProcessShare::fingerprint).
train::Sets chooseSets(const DataOptions& d,
                       const train::Dataset& data,
                       bool training,
                       const std::string& dataFingerprint);
// The split of a training without a split file: --split, else the trained file's, else the
// trainer's default; under Bayes all training unless --split was given (train::splitInForce,
// with d.settings.regularization).
train::Split trainingSplit(const DataOptions& d);
// The split by fractions that gives the evaluating sets of chooseSets (from --split or the
// trained file), for a job of several ranks, which splits the same way on every rank; "all" is
// the split that puts every target into the first set.
train::Split evaluationSplit(const train::Sets& sets, const DataOptions& d);

// The starting or evaluated parameters of every member: --params, else the trained file's (one
// vector per member of an ensemble), else initial ones of the seeds of `members` members
// (train::memberSeed of --init-seed). A file's members are refused when `members` is above 1
// and another count. Throws CommandError or UsageError.
std::vector<std::vector<double>> chooseMembers(const DataOptions& d,
                                               const NetworkFile& f,
                                               const builder::Network& net,
                                               int64_t members = 1);

Layout layoutOf(const std::string& name);
std::string layoutName(Layout l);

}  // namespace netjac::cli
