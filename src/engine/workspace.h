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

// The largest block size in 1 .. cap for which fits(B) holds, or 0 when not even B = 1 fits.
// fits must hold up to some size and not beyond, as every footprint here grows with B.
template <class Fits>
int64_t largestBlockSize(int64_t cap, Fits fits) {
  if (cap < 1 || !fits(int64_t{1})) return 0;
  int64_t lo = 1, hi = cap;
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo + 1) / 2;
    if (fits(mid))
      lo = mid;
    else
      hi = mid - 1;
  }
  return lo;
}

// The largest block size in 1 .. cap whose workspace takes at most budget doubles; 0 when
// none does.
int64_t largestBlockForWorkspace(const Description& d, int64_t budgetDoubles, int64_t cap);

}  // namespace netjac
