// The caller's workspace divided into its seventeen regions, one after the other without gaps.
// Region starts depend only on the block size B; inside a region a signal stored at row offset
// r of a block of I columns starts at element r * I.
#pragma once

#include <cstdint>

#include "description/description.h"

namespace netjac {

struct WorkspaceRegions {
  double* ringArea;  // reserved in the ring layout; never read or written
  double* delayedBuf;
  double* weightedBuf;
  double* netBuf;
  double* outBuf;
  double* errorBuf;
  double* processBuf;
  double* dErrorBuf;
  double* errorVec;
  double* seedBuf;
  double* processDerivBuf;
  double* dOutBuf;
  double* reached;
  double* dInputBuf;
  double* dNetBuf;
  double* dWeightedBuf;
  double* jacobianBlock;
};

// The regions in layout order.
enum WorkspaceRegion : int {
  kRingArea,
  kDelayedBuf,
  kWeightedBuf,
  kNetBuf,
  kOutBuf,
  kErrorBuf,
  kProcessBuf,
  kDErrorBuf,
  kErrorVec,
  kSeedBuf,
  kProcessDerivBuf,
  kDOutBuf,
  kReached,
  kDInputBuf,
  kDNetBuf,
  kDWeightedBuf,
  kJacobianBlock,
  kRegionCount
};

// Element offsets of the region starts from the first element of the workspace, indexed by
// WorkspaceRegion, and the minimum size (the end of the Jacobian block). All in checked 64-bit
// arithmetic; `ok` is false when a size overflows.
struct WorkspacePlan {
  int64_t start[kRegionCount];
  int64_t minimumSize;
  bool ok;
};

WorkspacePlan planWorkspace(const Description& d, int64_t blockSize);

// The minimum number of doubles of the workspace for block size B, or -1 when it overflows.
int64_t minimumWorkspaceSize(const Description& d, int64_t blockSize);

WorkspaceRegions layoutWorkspace(double* workspace, const WorkspacePlan& plan);

}  // namespace netjac
