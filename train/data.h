// The data of a training in the module's layouts, and the sets of its target columns: the
// seeded split into training, validation and test as the module's masks 0, 1 and 2, sets
// given column by column, and the generator that makes splits the same on every platform.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "settings.h"

namespace netjac::train {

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

// The values of a data array (`rows` per column) as the training takes them: finite numbers,
// and with `nanAllowed` (targets) NaN for unknown ones. Otherwise a Failure ("netjac:data")
// naming the array (`what`, in the caller's words), the value's row and column and the value.
void checkDataValues(const char* what,
                     const std::vector<double>& values,
                     int64_t rows,
                     bool nanAllowed);

// The target columns (t * numSamples + s) in the order of the data file's rows, history rows
// and padding left out: the rows of an outputs file or a split file.
std::vector<int64_t> fileOrder(const Dataset& data);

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
// Three masks of the module's layout (unused ones all NaN) for the sets.
std::vector<double> setMasks(const Dataset& data, const Sets& sets);

// A split by fractions (training, validation, test), its mode and the seed of a random one;
// the defaults are the settings' (the mode is one in force, never ByLayout: Random unless set).
struct Split {
  std::array<double, 3> fractions = Settings{}.split;
  uint64_t seed = Settings{}.splitSeed;
  SplitMode mode = SplitMode::Random;
};
// Whether the data is a series (time steps with an order), whose split is Block by default.
bool isSeries(const Dataset& data);

// Three masks in the module's layout, each outputRows x numTimeSteps * numSamples: 1 in the
// target columns of its set, NaN elsewhere. Columns without any known target take part in no
// set. The assignment depends only on the mode, the seed and the number of such columns: a
// block split gives the first of them in column order (time step by time step) to training,
// the next to validation and the last to test; an interleaved one spreads the three sets
// evenly in that order; a random one shuffles them by the seed. All three give each set the
// same number of columns.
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

}  // namespace netjac::train
