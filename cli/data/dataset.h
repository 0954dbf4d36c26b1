// Forming the module's inputData and targets from a CSV table, in the two layouts the command
// reads: static samples (one row per sample) and time series (one row per time step, sequences
// separated by blank lines, each sequence one sample). Also the seeded split of the target
// columns into training, validation and test sets, as the module's masks 0, 1 and 2.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "data.h"
#include "data/csv.h"
#include "data/times.h"

namespace netjac::cli {

enum class Layout { Static, Series };

// What the network expects of the data.
struct DataShape {
  std::vector<std::string> inputNames;
  std::vector<int64_t> inputSizes;  // rows of each network input, in input order
  int64_t feedbackInput = -1;       // the input that receives past targets (open loop), or -1
  int64_t outputRows = 0;
  int64_t delayStates = 0;
  bool needsTargets = false;  // a processing step is fitted on the targets

  // The inputs that the data file's columns give, all but the feedback input: their rows and
  // their names, joined by ", ".
  int64_t externalRows() const;
  std::string externalNames() const;
};

// The CSV columns: the rows of every input except the feedback one, in input order, then the
// target rows. A table without the target columns is accepted when `targetsOptional` is set
// and there is no feedback input (its targets are all unknown). Throws CommandError naming `name`.
train::Dataset formDataset(const CsvTable& table,
                           Layout layout,
                           const DataShape& shape,
                           bool targetsOptional,
                           const std::string& name);

// One past the last row of `table` in rows [start, end) whose targets (the columns after the
// shape's input columns) are all known: the end of a sequence's history; `start` when none is.
int64_t historyEnd(const CsvTable& table, const DataShape& shape, int64_t start, int64_t end);

// The table of a forecast `horizon` time steps past the history of each sequence of `table`
// (series layout, the columns of formDataset): the history is a sequence's rows up to its last
// row whose targets are all known, and the forecast table holds its last run of rows whose
// targets are all known (at least delayStates), then `horizon` rows whose inputs come from the
// rows after the history (those rows' targets are empty; a network without input columns needs
// none) and whose targets are placeholders (0) that a closed loop does not read. With
// `historyRows`, the number of history rows the table holds, one per sequence. Throws
// CommandError naming `name` for too short a history or too few rows after it.
CsvTable forecastTable(const CsvTable& table,
                       const DataShape& shape,
                       int64_t horizon,
                       const std::string& name,
                       std::vector<int64_t>* historyRows = nullptr);

// The table of a network trained on differenced targets (train/difference.h): each sequence
// without its first `lag` rows, the target columns (from `targetColumn` on) holding each row's
// change over `lag` rows, y(t) - y(t - lag) (unknown where either is); the other columns as
// they are. Throws CommandError naming `name` for a sequence of `lag` rows or fewer.
CsvTable differenceTable(const CsvTable& table,
                         int64_t targetColumn,
                         int64_t lag,
                         const std::string& name);

// For a table differenced by differenceTable: the level `lag` rows before each time step of
// its dataset (formDataset's targets layout, outputRows x numTimeSteps * numSamples, NaN for
// padding), which the step's change is added to: row D + t of sequence q of the differenced
// table is row D + t + lag of `table`'s sequence q, its level before row D + t.
std::vector<double> differenceBase(const CsvTable& table,
                                   int64_t targetColumn,
                                   int64_t lag,
                                   int64_t delayStates,
                                   int64_t numTimeSteps);

// The targets of each sequence of `table` (the columns from `targetColumn` on), target row
// after target row and sequence after sequence, with their lengths: the series whose trend
// train::defaultDifference weighs.
void targetSeries(const CsvTable& table,
                  int64_t targetColumn,
                  std::vector<double>& series,
                  std::vector<int64_t>& lengths);

// A digest of the data's sizes, inputs and targets, by which a trained network recognises the
// data it was trained on. It is formed from one digest per sample (its own rows of inputs and
// targets, padding left out), so that the ranks of a job, each holding a share of the samples,
// form the fingerprint of the whole file from their samples' digests.
std::string fingerprint(const train::Dataset& data);
uint64_t sampleDigest(const train::Dataset& data, int64_t sample);
// The fingerprint of data of `shape`'s row counts and delay states, `numSamples` samples of at
// most `numTimeSteps` steps, whose samples have the digests `samples` in sample order.
std::string fingerprintOf(const train::Dataset& shape,
                          int64_t numSamples,
                          int64_t numTimeSteps,
                          const std::vector<uint64_t>& samples);

// A split file: one set name per target column, one row each in the order of the data file
// (as --outputs writes them, blank lines between sequences allowed), in the column "set" or in
// the only column; an empty name puts the column in no set. Throws CommandError naming the file.
train::Sets setsFromFile(const TextTable& file, const train::Dataset& data);
// A CSV of network outputs in the layout of the data file: one row per sample or time step
// (history rows are left out), one column per output row ("output1", ...), with `spread` (an
// ensemble's, in the outputs' layout) a column "output1_sd" per output row after them, and
// with `sets` a last column "set".
std::string outputsCsv(const train::Dataset& data,
                       const std::vector<double>& outputs,
                       const train::Sets* sets = nullptr,
                       const std::vector<double>* spread = nullptr);

// The CSV of a forecast: a first column of times (`timeName`, with `times` holding each
// sequence's horizon of labels, sequence after sequence), then per output row its column
// `targetNames[k]` (the forecast, `mean`), with `spread` its column `<name>_sd`, and per level
// (percent) of `levels` its bounds `<name>_lower_<level>` and `<name>_upper_<level>`; the
// sequences apart by blank lines. The values lie in the targets layout of the forecast's data
// (step h of sequence s in column h * numSequences + s).
std::string forecastCsv(const std::string& timeName,
                        const std::vector<std::string>& times,
                        const std::vector<std::string>& targetNames,
                        int64_t numSequences,
                        const std::vector<double>& mean,
                        const std::vector<double>* spread,
                        const std::vector<double>& levels,
                        const std::vector<std::vector<double>>& lower,
                        const std::vector<std::vector<double>>& upper);
// The name of a level's columns: 80 for 80 %, 97.5 for 97.5 %.
std::string levelName(double level);

// Parses "0.7,0.15,0.15" (two or three fractions; a missing third is the rest). Throws
// UsageError naming --split.
train::Split parseSplit(const std::string& text, uint64_t seed, train::SplitMode mode);

}  // namespace netjac::cli
