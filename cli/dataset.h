// Forming the module's inputData and targets from a CSV table, in the two layouts the command
// reads: static samples (one row per sample) and time series (one row per time step, sequences
// separated by blank lines, each sequence one sample). Also the seeded split of the target
// columns into training, validation and test sets, as the module's masks 0, 1 and 2.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "csv.h"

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

struct Dataset {
  int64_t inputRows = 0;
  int64_t outputRows = 0;
  int64_t numSamples = 0;
  int64_t numTimeSteps = 0;
  int64_t delayStates = 0;
  bool hasTargets = true;
  std::vector<double> inputData;  // inputRows x (delayStates + numTimeSteps) * numSamples
  std::vector<double> targets;    // outputRows x numTimeSteps * numSamples, NaN where unknown
  std::vector<int64_t> sequenceLengths;  // rows of each sequence in the file (series layout)
  // The module's errorWeights array (the network's errorWeightRows x errorWeightColumns,
  // column-major), empty when the network weights no errors.
  std::vector<double> errorWeights;
};

// The CSV columns: the rows of every input except the feedback one, in input order, then the
// target rows. A table without the target columns is accepted when `targetsOptional` is set
// and there is no feedback input (its targets are all unknown). Throws ToolError naming `name`.
Dataset formDataset(const CsvTable& table,
                    Layout layout,
                    const DataShape& shape,
                    bool targetsOptional,
                    const std::string& name);

// The target columns (t * numSamples + s) in the order of the data file's rows, history rows
// and padding left out: the rows of an outputs file or a split file.
std::vector<int64_t> fileOrder(const Dataset& data);

// A digest of the data's sizes, inputs and targets, by which a trained network recognises the
// data it was trained on. It is formed from one digest per sample (its own rows of inputs and
// targets, padding left out), so that the ranks of a job, each holding a share of the samples,
// form the fingerprint of the whole file from their samples' digests.
std::string fingerprint(const Dataset& data);
uint64_t sampleDigest(const Dataset& data, int64_t sample);
// The fingerprint of data of `shape`'s row counts and delay states, `numSamples` samples of at
// most `numTimeSteps` steps, whose samples have the digests `samples` in sample order.
std::string fingerprintOf(const Dataset& shape,
                          int64_t numSamples,
                          int64_t numTimeSteps,
                          const std::vector<uint64_t>& samples);

// Which set each target column belongs to. Mask k of the module call is set names[k]; at most
// three sets.
struct Sets {
  std::vector<std::string> names;
  std::vector<int64_t> ofColumn;  // one per target column: the set, or -1 for none
};

// The names a set may have; "val" and "training" are read as "validation" and "train".
inline const char* const kSetNames[] = {"train", "validation", "test", "all"};

// One set, "all", of every target column with a known target.
Sets allSets(const Dataset& data);
// A split file: one set name per target column, one row each in the order of the data file
// (as --outputs writes them, blank lines between sequences allowed), in the column "set" or in
// the only column; an empty name puts the column in no set. Throws ToolError naming the file.
Sets setsFromFile(const TextTable& file, const Dataset& data);
// Three masks of the module's layout (unused ones all NaN) for the sets.
std::vector<double> setMasks(const Dataset& data, const Sets& sets);

// A CSV of network outputs in the layout of the data file: one row per sample or time step
// (history rows are left out), one column per output row, and with `sets` a last column "set".
std::string outputsCsv(const Dataset& data,
                       const std::vector<double>& outputs,
                       const Sets* sets = nullptr);

struct Split {
  double fractions[3] = {0.7, 0.15, 0.15};  // training, validation, test
  uint64_t seed = 1;
};

// Parses "0.7,0.15,0.15" (two or three fractions; a missing third is the rest). Throws.
Split parseSplit(const std::string& text, uint64_t seed);

// Three masks in the module's layout, each outputRows x numTimeSteps * numSamples: 1 in the
// target columns of its set, NaN elsewhere. Columns without any known target take part in no
// set. The assignment depends only on the seed and the number of such columns.
std::vector<double> splitMasks(const Dataset& data, const Split& split);
// The same split as sets "train", "validation" and "test".
Sets splitSets(const Dataset& data, const Split& split);

// The pieces of splitMasks, for data held in shares: the target columns of `data` with at least
// one known target, in column order; the set (0 training, 1 validation, 2 test) of each of
// `numKnown` such columns, numbered in column order over the whole data; and the masks that put
// columns[i] into set sets[i].
std::vector<int64_t> knownColumns(const Dataset& data);
std::vector<uint8_t> splitSets(int64_t numKnown, const Split& split);
std::vector<double> setMasks(const Dataset& data,
                             const std::vector<int64_t>& columns,
                             const std::vector<uint8_t>& sets);

// A portable seeded generator (splitmix64), so that splits and demo data are the same on
// every platform and standard library.
struct Random {
  uint64_t state;
  explicit Random(uint64_t seed) : state(seed) {}
  uint64_t next();
  double uniform();  // in [0, 1)
  double uniform(double low, double high) { return low + (high - low) * uniform(); }
};

}  // namespace netjac::cli
