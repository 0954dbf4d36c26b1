// Region sizes in the order of the layout; the Jacobian block takes the rest of the workspace
// and needs at least numParams * B elements.
#include "engine/workspace.h"

#include "numeric/checked.h"

namespace netjac {

// Computes where each region of one thread's workspace begins for a given block size, and turns
// those offsets into pointers. The plan is a running sum of region sizes in overflow-checked
// arithmetic; the size query and the block search both rest on it, so they agree with the layout
// actually used. A plan's offsets are meaningful only when its ok flag is set.
WorkspacePlan planWorkspace(const Description& d, int64_t blockSize) {
  const Checked b = blockSize;
  const bool ring = controlWord(d, kInputRing) != 0;
  const Checked ringSize =
      ring ? ((Checked(networkWord(d, kDelayStates)) + 1) * networkWord(d, kInputRows) +
              networkWord(d, kRingExtraRows)) *
                 b
           : Checked(0);
  const Checked maxRows = networkWord(d, kMaxRows);
  const Checked layerRows = networkWord(d, kLayerRows);
  const Checked maxOutputRows = networkWord(d, kMaxOutputRows);
  // The entries must follow the order of the region constants, because start is indexed by those
  // constants.
  const Checked sizes[kRegionCount] = {
      ringSize,
      Checked(networkWord(d, kDelayedRows)) * b,
      Checked(networkWord(d, kWeightedRows)) * b,
      layerRows * b,
      layerRows * b,
      Checked(2) * maxRows * b,
      Checked(networkWord(d, kProcessRows)) * b,
      maxOutputRows * b,
      maxOutputRows * b,
      maxOutputRows * b,
      Checked(networkWord(d, kProcessDerivRows)) * b,
      layerRows * b,
      Checked(networkWord(d, kNumLayers)),
      maxRows * b,
      maxRows * b,
      maxRows * b,
      Checked(networkWord(d, kNumParams)) * b,
  };
  WorkspacePlan plan{};
  Checked at = 0;
  bool ok = true;
  for (int r = 0; r < kRegionCount; ++r) {
    // Each region starts where the previous ones end: sizes 0, 12 and 8 give starts 0, 0 and 12,
    // and the next region begins at 20.
    plan.start[r] = at.value;
    // A negative region size would move later regions over earlier ones.
    if (sizes[r].value < 0) ok = false;
    at = at + sizes[r];
  }
  plan.minimumSize = at.value;
  plan.ok = ok && at.ok();
  return plan;
}

int64_t minimumWorkspaceSize(const Description& d, int64_t blockSize) {
  const WorkspacePlan plan = planWorkspace(d, blockSize);
  return plan.ok ? plan.minimumSize : -1;
}

int64_t largestBlockForWorkspace(const Description& d, int64_t budgetDoubles, int64_t cap) {
  return largestBlockSize(cap, [&](int64_t b) {
    const int64_t w = minimumWorkspaceSize(d, b);
    // The sign test matters: a failed plan reports -1, which would otherwise pass as fitting the
    // budget.
    return w >= 0 && w <= budgetDoubles;
  });
}

WorkspaceRegions layoutWorkspace(double* w, const WorkspacePlan& p) {
  // The initializers are positional, so their order must match the fields of WorkspaceRegions.
  return WorkspaceRegions{
      w + p.start[kRingArea],
      w + p.start[kDelayedBuf],
      w + p.start[kWeightedBuf],
      w + p.start[kNetBuf],
      w + p.start[kOutBuf],
      w + p.start[kErrorBuf],
      w + p.start[kProcessBuf],
      w + p.start[kDErrorBuf],
      w + p.start[kErrorVec],
      w + p.start[kSeedBuf],
      w + p.start[kProcessDerivBuf],
      w + p.start[kDOutBuf],
      w + p.start[kReached],
      w + p.start[kDInputBuf],
      w + p.start[kDNetBuf],
      w + p.start[kDWeightedBuf],
      w + p.start[kJacobianBlock],
  };
}

}  // namespace netjac
