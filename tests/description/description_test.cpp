// Section starts of LongHints and record access in place.
#include "description/description.h"

#include <gtest/gtest.h>

#include <vector>

namespace netjac {
namespace {

// Builds a zeroed word array with just the counts that decide where sections start; everything
// else stays 0. The network header follows the control words and one word per group.
std::vector<int64_t> blocks(
    int64_t groups, int64_t inputs, int64_t layers, int64_t order, int64_t stepWords) {
  std::vector<int64_t> w(400, 0);
  w[kEwGroupCount] = groups;
  const int64_t h = kControlWords + groups;
  w[h + kNumInputs] = inputs;
  w[h + kNumLayers] = layers;
  w[h + kOrderLength] = order;
  w[h + kStepAreaWords] = stepWords;
  return w;
}

// The starts add up from record sizes: two layers take 2 * 5 words from 45 to 55, outputs 2 * 10,
// biases 2 * 5, input weights 2 * 14, and layer weights 2 * 2 * 14, from 113 to 169.
TEST(Description, SectionStartsOfTwoLayersOneInput) {
  const std::vector<int64_t> w = blocks(1, 1, 2, 2, 0);
  Description d;
  ASSERT_TRUE(locateSections(w.data(), nullptr, d));
  EXPECT_EQ(d.networkHeaderStart, 7);
  EXPECT_EQ(d.simulationOrderStart, 37);
  EXPECT_EQ(d.inputRecordsStart, 39);
  EXPECT_EQ(d.layerRecordsStart, 45);
  EXPECT_EQ(d.outputRecordsStart, 55);
  EXPECT_EQ(d.biasRecordsStart, 75);
  EXPECT_EQ(d.inputWeightsStart, 85);
  EXPECT_EQ(inputWeight(d, 1, 0) - w.data(), 99);
  EXPECT_EQ(d.layerWeightsStart, 113);
  // 113 + 14: the first index runs fastest, otherwise this record would start at 141.
  EXPECT_EQ(layerWeight(d, 1, 0) - w.data(), 127);
  EXPECT_EQ(d.stepAreaStart, 169);
  EXPECT_EQ(d.intSettingsStart, 169);
}

TEST(Description, NoGroupsAndNoInputs) {
  const std::vector<int64_t> w = blocks(0, 0, 1, 1, 7);
  Description d;
  ASSERT_TRUE(locateSections(w.data(), nullptr, d));
  EXPECT_EQ(d.networkHeaderStart, 6);
  EXPECT_EQ(d.simulationOrderStart, 36);
  EXPECT_EQ(d.inputRecordsStart, 37);
  // Without inputs the layer records follow simulationOrder directly.
  EXPECT_EQ(d.layerRecordsStart, 37);
  EXPECT_EQ(d.inputWeightsStart, d.layerRecordsStart + 5 + 10 + 5);
  // No inputs means no input weight records, so the section is empty.
  EXPECT_EQ(d.layerWeightsStart, d.inputWeightsStart);
  EXPECT_EQ(d.stepAreaStart, d.layerWeightsStart + 14);
  EXPECT_EQ(d.intSettingsStart, d.stepAreaStart + 7);
}

// The words are changed after the sections are located, so the accessors must read the caller's
// array and not a copy.
TEST(Description, RecordsAreReadInPlace) {
  std::vector<int64_t> w = blocks(1, 1, 2, 2, 7);
  Description d;
  ASSERT_TRUE(locateSections(w.data(), nullptr, d));
  w[d.layerRecordsStart + kLayerRecordWords * 1 + kLayerTransferKind] = 13;
  w[d.outputRecordsStart + kOutputRecordWords * 1 + kFirstStep] = 0;
  w[d.stepAreaStart + kOuterRows] = 4;
  EXPECT_EQ(layerRecord(d, 1)[kLayerTransferKind], 13);
  EXPECT_EQ(stepRecord(d, outputRecord(d, 1), 0)[kOuterRows], 4);
}

TEST(Description, RefusesNegativeGroupCountAndOverflow) {
  std::vector<int64_t> w = blocks(1, 1, 1, 1, 0);
  Description d;
  w[kEwGroupCount] = -1;
  EXPECT_FALSE(locateSections(w.data(), nullptr, d));
  w = blocks(1, 1, 1, 1, 0);
  // Word 7 starts the header when there is one group. At 5 words per layer record, 2^62 layers
  // exceed the int64 range.
  w[7 + kNumLayers] = int64_t{1} << 62;
  EXPECT_FALSE(locateSections(w.data(), nullptr, d));
}

}  // namespace
}  // namespace netjac
