// Region sizes in the order of the layout; the Jacobian block takes the rest of the workspace
// and needs at least numParams * B elements.
#include "engine/workspace.h"

#include "description/checked.h"

namespace netjac {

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
  const Checked sizes[17] = {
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
  for (int r = 0; r < 17; ++r) {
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

WorkspaceRegions layoutWorkspace(double* w, const WorkspacePlan& p) {
  return WorkspaceRegions{
      w + p.start[0],
      w + p.start[1],
      w + p.start[2],
      w + p.start[3],
      w + p.start[4],
      w + p.start[5],
      w + p.start[6],
      w + p.start[7],
      w + p.start[8],
      w + p.start[9],
      w + p.start[10],
      w + p.start[11],
      w + p.start[12],
      w + p.start[13],
      w + p.start[14],
      w + p.start[15],
      w + p.start[16],
  };
}

}  // namespace netjac
