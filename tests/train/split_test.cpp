// The split modes: a block split keeps time order, the random split stays what it was, an
// interleaved split spreads the sets evenly, and every mode gives each set the same count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "data.h"

namespace netjac::train {
namespace {

std::vector<int> setsOf(int64_t n, std::array<double, 3> fractions, uint64_t seed, SplitMode m) {
  const std::vector<uint8_t> s = splitSets(n, Split{fractions, seed, m});
  return {s.begin(), s.end()};
}

TEST(Split, RandomAssignmentsStayAsBefore) {
  // Pinned from the shuffle before split modes existed: trained files without a mode re-create
  // their sets from these.
  struct Case {
    int64_t n;
    std::array<double, 3> fractions;
    uint64_t seed;
    std::vector<int> sets;
  };
  const Case cases[] = {
      {10, {0.6, 0.2, 0.2}, 42, {0, 2, 1, 2, 0, 0, 0, 1, 0, 0}},
      {7, {0.7, 0.15, 0.15}, 1, {0, 1, 2, 0, 0, 0, 0}},
      {12, {0.5, 0.25, 0.25}, 7, {2, 0, 1, 2, 0, 0, 2, 0, 1, 1, 0, 0}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(setsOf(c.n, c.fractions, c.seed, SplitMode::Random), c.sets) << c.n;
  EXPECT_EQ(Split{}.mode, SplitMode::Random);
}

// A series of `steps` time steps and `sequences` sequences, every target known but those of
// the time steps in `unknown`.
Dataset series(int64_t steps, int64_t sequences, std::vector<int64_t> unknown = {}) {
  Dataset d;
  d.outputRows = 1;
  d.numSamples = sequences;
  d.numTimeSteps = steps;
  d.targets.assign(static_cast<size_t>(steps * sequences), 1.0);
  for (int64_t t : unknown)
    for (int64_t s = 0; s < sequences; ++s)
      d.targets[static_cast<size_t>(t * sequences + s)] = std::nan("");
  return d;
}

TEST(Split, BlockPutsValidationAndTestAfterTraining) {
  struct Case {
    int64_t steps, sequences;
    std::array<double, 3> fractions;
  };
  const Case cases[] = {
      {20, 1, {0.7, 0.15, 0.15}},
      {7, 1, {0.6, 0.2, 0.2}},
      {101, 1, {0.8, 0.2, 0.0}},
      {30, 3, {0.5, 0.25, 0.25}},
      {13, 2, {0.7, 0.15, 0.15}},
      {5, 1, {0.2, 0.4, 0.4}},
      {3, 1, {1.0, 0.0, 0.0}},
  };
  for (const Case& c : cases) {
    const Dataset d = series(c.steps, c.sequences, {1});
    const Sets block = splitSets(d, Split{c.fractions, 1, SplitMode::Block});
    const Sets random = splitSets(d, Split{c.fractions, 1, SplitMode::Random});
    // The last training time step comes no later than the first of validation, and validation
    // ends no later than test starts; with one sequence strictly before.
    int64_t lastOf[3] = {-1, -1, -1}, firstOf[3] = {c.steps, c.steps, c.steps};
    int64_t count[3] = {0, 0, 0}, randomCount[3] = {0, 0, 0};
    for (int64_t col = 0; col < c.steps * c.sequences; ++col) {
      const int64_t set = block.ofColumn[static_cast<size_t>(col)];
      EXPECT_EQ(set < 0, col / c.sequences == 1) << "only unknown targets are in no set";
      if (set < 0) continue;
      const int64_t t = col / c.sequences;
      lastOf[set] = std::max(lastOf[set], t);
      firstOf[set] = std::min(firstOf[set], t);
      ++count[set];
      ++randomCount[random.ofColumn[static_cast<size_t>(col)]];
    }
    const int64_t strict = c.sequences == 1 ? 1 : 0;
    EXPECT_LE(lastOf[0] + strict, std::min(firstOf[1], firstOf[2])) << c.steps;
    if (count[1] > 0) {
      EXPECT_LE(lastOf[1] + strict, firstOf[2]) << c.steps;
    }
    for (int k = 0; k < 3; ++k) EXPECT_EQ(count[k], randomCount[k]) << "set " << k;
  }
}

TEST(Split, InterleavedSpreadsTheSetsEvenly) {
  // 0.6,0.2,0.2 is 3:1:1, so every 5 columns hold three training, one validation, one test.
  EXPECT_EQ(setsOf(10, {0.6, 0.2, 0.2}, 1, SplitMode::Interleaved),
            (std::vector<int>{0, 1, 0, 2, 0, 0, 1, 0, 2, 0}));
  EXPECT_EQ(setsOf(8, {0.5, 0.5, 0.0}, 1, SplitMode::Interleaved),
            (std::vector<int>{0, 1, 0, 1, 0, 1, 0, 1}));
  // The seed plays no part, and every window of 20 holds 14, 3 and 3 (within one).
  const std::vector<int> a = setsOf(200, {0.7, 0.15, 0.15}, 1, SplitMode::Interleaved);
  EXPECT_EQ(setsOf(200, {0.7, 0.15, 0.15}, 9, SplitMode::Interleaved), a);
  for (size_t start = 0; start + 20 <= a.size(); start += 20) {
    const auto n = [&](int k) {
      return static_cast<double>(std::count(a.begin() + static_cast<std::ptrdiff_t>(start),
                                            a.begin() + static_cast<std::ptrdiff_t>(start) + 20,
                                            k));
    };
    EXPECT_NEAR(n(0), 14, 1) << start;
    EXPECT_NEAR(n(1), 3, 1) << start;
  }
}

TEST(Split, TheDefaultModeFollowsTheLayout) {
  EXPECT_EQ(splitModeFor(Settings{}.splitMode, true), SplitMode::Block);
  EXPECT_EQ(splitModeFor(Settings{}.splitMode, false), SplitMode::Random);
  EXPECT_EQ(splitModeFor(SplitMode::Interleaved, false), SplitMode::Interleaved);
  EXPECT_TRUE(isSeries(series(4, 2)));
  Dataset sample;
  sample.numTimeSteps = 1;
  sample.numSamples = 9;
  EXPECT_FALSE(isSeries(sample));
}

}  // namespace
}  // namespace netjac::train
