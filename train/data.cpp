// The sets of a training's target columns and the seeded split.
#include "data.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "failure.h"

namespace netjac::train {

namespace {

// Checks data values and assigns target columns to sets, as a set index per column or as masks.
// Column c is time step t of sample s with c = t * numSamples + s. The split works on positions
// among the columns with a known target: knownColumns lists those columns, splitSets gives each
// position a set, and setMasks or Sets::ofColumn carries the result back to real columns. Masks
// start as NaN, and only members of a set are written as 1.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

bool isSeries(const Dataset& data) { return data.numTimeSteps > 1 || data.delayStates > 0; }

void checkDataValues(const char* what,
                     const std::vector<double>& values,
                     int64_t rows,
                     bool nanAllowed) {
  for (size_t k = 0; k < values.size(); ++k) {
    const double v = values[k];
    if (std::isfinite(v) || (nanAllowed && std::isnan(v))) continue;
    // Values lie column by column: with 3 rows, k = 7 is row 1, column 2 from zero, reported as
    // row 2, column 3. With rows at 0 the division is avoided and k itself serves as the column.
    const int64_t r = rows > 0 ? static_cast<int64_t>(k) % rows : 0;
    const int64_t c = rows > 0 ? static_cast<int64_t>(k) / rows : static_cast<int64_t>(k);
    throw Failure(kDataFailure,
                  std::string(what) + ": the value in row " + std::to_string(r + 1) + ", column " +
                      std::to_string(c + 1) + " is " +
                      (std::isnan(v) ? "NaN"
                       : v > 0       ? "Inf"
                                     : "-Inf") +
                      (nanAllowed ? "; the values must be finite numbers, or NaN where unknown"
                                  : "; the values must be finite numbers (known, no NaN)"));
  }
}

std::vector<int64_t> fileOrder(const Dataset& data) {
  std::vector<int64_t> order;
  if (data.sequenceLengths.empty()) {
    for (int64_t col = 0; col < data.numTimeSteps * data.numSamples; ++col) order.push_back(col);
    return order;
  }
  for (int64_t s = 0; s < data.numSamples; ++s) {
    // The length counts the history rows, which have no target column. With 4 samples and 2 delay
    // states, sequence 1 of length 5 has 3 steps and gives columns 1, 5 and 9. A sequence no
    // longer than its history gives none.
    const int64_t steps = data.sequenceLengths[static_cast<size_t>(s)] - data.delayStates;
    for (int64_t t = 0; t < steps; ++t) order.push_back(t * data.numSamples + s);
  }
  return order;
}

namespace {

bool knownTarget(const Dataset& data, int64_t c) {
  // One known row is enough for the column to take part; its unknown rows stay NaN in the targets.
  for (int64_t k = 0; k < data.outputRows; ++k)
    if (!std::isnan(data.targets[static_cast<size_t>(c * data.outputRows + k)])) return true;
  return false;
}

}  // namespace

Sets allSets(const Dataset& data) {
  Sets sets;
  sets.names = {"all"};
  const int64_t columns = data.numTimeSteps * data.numSamples;
  for (int64_t c = 0; c < columns; ++c) sets.ofColumn.push_back(knownTarget(data, c) ? 0 : -1);
  return sets;
}

std::vector<double> setMasks(const Dataset& data, const Sets& sets) {
  const int64_t columns = data.numTimeSteps * data.numSamples;
  const int64_t P = data.outputRows * columns;
  std::vector<double> masks(static_cast<size_t>(3 * P), kNaN);
  for (int64_t c = 0; c < columns; ++c) {
    const int64_t set = sets.ofColumn[static_cast<size_t>(c)];
    if (set < 0) continue;
    for (int64_t k = 0; k < data.outputRows; ++k)
      masks[static_cast<size_t>(set * P + c * data.outputRows + k)] = 1.0;
  }
  return masks;
}

std::vector<int64_t> knownColumns(const Dataset& data) {
  const int64_t columns = data.numTimeSteps * data.numSamples;
  std::vector<int64_t> known;
  for (int64_t c = 0; c < columns; ++c)
    if (knownTarget(data, c)) known.push_back(c);
  return known;
}

std::vector<uint8_t> splitSets(int64_t numKnown, const Split& split) {
  const int64_t n = numKnown;
  // The counts are fixed before the mode is looked at, so all modes give sets of the same size.
  // With 11 known columns and fractions 0.7 and 0.2, 7.7 rounds to 8 and 2.2 to 2, which leaves 1
  // for test.
  int64_t numTrain =
      static_cast<int64_t>(std::llround(split.fractions[0] * static_cast<double>(n)));
  // Training gets at least one column whenever there is any, even if its fraction rounds to 0, and
  // never more than n.
  numTrain = std::min(n, std::max<int64_t>(numTrain, n > 0 ? 1 : 0));
  // Capped at what training left, so the test count, which is the remainder, cannot go below 0.
  const int64_t numValidation =
      std::min<int64_t>(n - numTrain, std::llround(split.fractions[1] * static_cast<double>(n)));
  const std::array<int64_t, 3> count = {numTrain, numValidation, n - numTrain - numValidation};
  // The set of the i-th place of a block.
  const auto blockSet = [&](int64_t i) -> uint8_t {
    return i < numTrain ? 0 : i < numTrain + numValidation ? 1 : 2;
  };
  std::vector<uint8_t> sets(static_cast<size_t>(n));
  if (split.mode == SplitMode::Block) {
    for (int64_t i = 0; i < n; ++i) sets[static_cast<size_t>(i)] = blockSet(i);
  } else if (split.mode == SplitMode::Interleaved) {
    // Each column goes to the set furthest behind its share of the columns so far.
    std::array<int64_t, 3> given = {0, 0, 0};
    for (int64_t i = 0; i < n; ++i) {
      int best = -1;
      double bestLag = 0.0;
      for (int k = 0; k < 3; ++k) {
        // A full set is passed over. The counts add up to n, so before each of the n places some
        // set still has room and best is found.
        if (given[static_cast<size_t>(k)] == count[static_cast<size_t>(k)]) continue;
        const double lag = static_cast<double>(count[static_cast<size_t>(k)]) *
                               static_cast<double>(i + 1) / static_cast<double>(n) -
                           static_cast<double>(given[static_cast<size_t>(k)]);
        // The strict comparison gives a tie to the lower set. Counts of 2, 1 and 1 come out as 0,
        // 1, 2, 0: at the second place validation and test both lag by 0.5, and validation wins.
        if (best < 0 || lag > bestLag) {
          best = k;
          bestLag = lag;
        }
      }
      ++given[static_cast<size_t>(best)];
      sets[static_cast<size_t>(i)] = static_cast<uint8_t>(best);
    }
  } else {
    std::vector<int64_t> order(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) order[static_cast<size_t>(i)] = i;
    Random random(split.seed);
    // A Fisher-Yates shuffle from the end, with j in 0 to i. The number and order of the draws
    // decide the split, so changing either gives another split for the same seed.
    for (int64_t i = n - 1; i > 0; --i) {
      const auto j = static_cast<int64_t>(random.next() % static_cast<uint64_t>(i + 1));
      std::swap(order[static_cast<size_t>(i)], order[static_cast<size_t>(j)]);
    }
    // The first numTrain entries of the shuffled order become training, the next validation, the
    // rest test.
    for (int64_t i = 0; i < n; ++i)
      sets[static_cast<size_t>(order[static_cast<size_t>(i)])] = blockSet(i);
  }
  return sets;
}

std::vector<double> setMasks(const Dataset& data,
                             const std::vector<int64_t>& columns,
                             const std::vector<uint8_t>& sets) {
  const int64_t P = data.outputRows * data.numTimeSteps * data.numSamples;
  std::vector<double> masks(static_cast<size_t>(3 * P), kNaN);
  for (size_t i = 0; i < columns.size(); ++i)
    for (int64_t k = 0; k < data.outputRows; ++k)
      masks[static_cast<size_t>(sets[i] * P + columns[i] * data.outputRows + k)] = 1.0;
  return masks;
}

std::vector<double> splitMasks(const Dataset& data, const Split& split) {
  const std::vector<int64_t> known = knownColumns(data);
  return setMasks(data, known, splitSets(static_cast<int64_t>(known.size()), split));
}

Sets splitSets(const Dataset& data, const Split& split) {
  Sets sets;
  sets.names = {"train", "validation", "test"};
  // Columns without a known target keep -1, which setMasks skips.
  sets.ofColumn.assign(static_cast<size_t>(data.numTimeSteps * data.numSamples), -1);
  const std::vector<int64_t> known = knownColumns(data);
  const std::vector<uint8_t> set = splitSets(static_cast<int64_t>(known.size()), split);
  for (size_t i = 0; i < known.size(); ++i) sets.ofColumn[static_cast<size_t>(known[i])] = set[i];
  return sets;
}

uint64_t Random::next() {
  // The state moves on before it is mixed, and the unsigned arithmetic wraps modulo 2^64 by design
  // of the generator.
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// The top 53 bits fill a double's precision exactly, so the largest result is 1 - 2^-53 and 1 is
// not reached.
double Random::uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

}  // namespace netjac::train
