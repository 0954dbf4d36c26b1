// Region starts of the workspace in the normal and the ring layout.
#include "engine/workspace.h"

#include <gtest/gtest.h>

#include <vector>

namespace netjac {
namespace {

// The last group of these counts is used apart from the block size: layers is added once per
// workspace, while inputRows, delayStates and ringExtra enter only the ring's size.
struct Sizes {
  int64_t delayed = 3, weighted = 5, layer = 7, maxRows = 4, process = 6, processDeriv = 2,
          maxOutput = 3, params = 11, layers = 2, inputRows = 2, delayStates = 2, ringExtra = 1;
};

// Builds just the words that the planner needs, with the remaining ones zero. The returned vector
// owns the words, so it has to outlive each Description whose longHints points into it.
std::vector<int64_t> header(bool ring, const Sizes& s) {
  std::vector<int64_t> w(kControlWords + 1 + kNetworkHeaderWords, 0);
  w[kInputRing] = ring ? 1 : 0;
  w[kEwGroupCount] = 1;
  // The network header starts at word 7 here, and the tests set networkHeaderStart to the same 7.
  // If one changes without the other, the sizes are read from the wrong words.
  int64_t* h = w.data() + 7;
  h[kNumParams] = s.params;
  h[kNumLayers] = s.layers;
  h[kInputRows] = s.inputRows;
  h[kMaxRows] = s.maxRows;
  h[kLayerRows] = s.layer;
  h[kWeightedRows] = s.weighted;
  h[kDelayedRows] = s.delayed;
  h[kDelayStates] = s.delayStates;
  h[kRingExtraRows] = s.ringExtra;
  h[kProcessRows] = s.process;
  h[kProcessDerivRows] = s.processDeriv;
  h[kMaxOutputRows] = s.maxOutput;
  return w;
}

TEST(Workspace, RegionStartsFollowEachOther) {
  const Sizes s;
  for (bool ring : {false, true}) {
    std::vector<int64_t> w = header(ring, s);
    Description d;
    d.longHints = w.data();
    d.networkHeaderStart = 7;
    const int64_t b = 4;
    const WorkspacePlan p = planWorkspace(d, b);
    ASSERT_TRUE(p.ok);
    // With a ring this is ((2 + 1) * 2 + 1) * 4 = 28 elements. In the normal layout it is 0, so
    // regions 0 and 1 both start at 0.
    const int64_t ringSize = ring ? ((s.delayStates + 1) * s.inputRows + s.ringExtra) * b : 0;
    // Each start is the previous one plus the previous region's size. Region 12 is the exception
    // to the factor b: it takes one element per layer, so the later starts add s.layers outside
    // the product. The last start is 66 * 4 + 2 = 266, or 294 with the ring.
    const int64_t expected[17] = {
        0,
        ringSize,
        ringSize + s.delayed * b,
        ringSize + (s.delayed + s.weighted) * b,
        ringSize + (s.delayed + s.weighted + s.layer) * b,
        ringSize + (s.delayed + s.weighted + 2 * s.layer) * b,
        ringSize + (s.delayed + s.weighted + 2 * s.layer + 2 * s.maxRows) * b,
        ringSize + (s.delayed + s.weighted + 2 * s.layer + 2 * s.maxRows + s.process) * b,
        ringSize +
            (s.delayed + s.weighted + 2 * s.layer + 2 * s.maxRows + s.process + s.maxOutput) * b,
        ringSize +
            (s.delayed + s.weighted + 2 * s.layer + 2 * s.maxRows + s.process + 2 * s.maxOutput) *
                b,
        ringSize +
            (s.delayed + s.weighted + 2 * s.layer + 2 * s.maxRows + s.process + 3 * s.maxOutput) *
                b,
        ringSize + (s.delayed + s.weighted + 2 * s.layer + 2 * s.maxRows + s.process +
                    3 * s.maxOutput + s.processDeriv) *
                       b,
        ringSize + (s.delayed + s.weighted + 3 * s.layer + 2 * s.maxRows + s.process +
                    3 * s.maxOutput + s.processDeriv) *
                       b,
        ringSize +
            (s.delayed + s.weighted + 3 * s.layer + 2 * s.maxRows + s.process + 3 * s.maxOutput +
             s.processDeriv) *
                b +
            s.layers,
        ringSize +
            (s.delayed + s.weighted + 3 * s.layer + 3 * s.maxRows + s.process + 3 * s.maxOutput +
             s.processDeriv) *
                b +
            s.layers,
        ringSize +
            (s.delayed + s.weighted + 3 * s.layer + 4 * s.maxRows + s.process + 3 * s.maxOutput +
             s.processDeriv) *
                b +
            s.layers,
        ringSize +
            (s.delayed + s.weighted + 3 * s.layer + 5 * s.maxRows + s.process + 3 * s.maxOutput +
             s.processDeriv) *
                b +
            s.layers,
    };
    for (int r = 0; r < kRegionCount; ++r) EXPECT_EQ(p.start[r], expected[r]) << "region " << r;
    // The documented minimum size formula.
    EXPECT_EQ(p.minimumSize,
              (s.delayed + s.weighted + 3 * s.layer + 5 * s.maxRows + s.process + s.processDeriv +
               3 * s.maxOutput + s.params) *
                      b +
                  s.layers + ringSize);
    EXPECT_EQ(minimumWorkspaceSize(d, b), p.minimumSize);
    double buffer[1];
    const WorkspaceRegions ws = layoutWorkspace(buffer, p);
    EXPECT_EQ(ws.jacobianBlock - buffer, p.start[kJacobianBlock]);
    EXPECT_EQ(ws.reached - buffer, p.start[kReached]);
  }
}

TEST(Workspace, OverflowAndNegativeSizesAreRefused) {
  Sizes s;
  s.params = int64_t{1} << 40;
  std::vector<int64_t> w = header(false, s);
  Description d;
  d.longHints = w.data();
  d.networkHeaderStart = 7;
  // 2^40 parameters times 2^30 columns is 2^70, beyond int64_t, and must give -1 instead of a
  // wrapped size.
  EXPECT_EQ(minimumWorkspaceSize(d, int64_t{1} << 30), -1);
  w[7 + kLayerRows] = -1;
  // With b = 1 nothing overflows, and the 2^40 parameters keep the total positive despite the
  // negative layer rows. The -1 therefore depends on the single size being checked, not only the
  // sum.
  EXPECT_EQ(minimumWorkspaceSize(d, 1), -1);
}

}  // namespace
}  // namespace netjac
