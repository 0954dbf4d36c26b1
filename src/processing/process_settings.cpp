// What each processing step kind reads besides its input column: its integer and real
// settings, and the relation between its outer and inner row counts.
#include "processing/processing.h"

namespace netjac {

StepSettingsSize stepSettingsSize(int64_t kind, int64_t ny, int64_t nx) {
  switch (kind) {
    case IndicatorRows:
      return {nx, 0};  // positionOffsets (ny words), then flaggedRows (nx - ny words)
    case AffineRescaleA:
    case AffineRescaleB:
      return {0, Checked(2) * ny + 1};  // gains, offsets, targetOffset
    case LinearTransform:
      return {0, Checked(2) * nx * ny};  // the unread forward matrix, then reverseMatrix
    case RemovedRowsConstant:
      return {ny, Checked(ny) - nx};  // keptRows then removedRows; removedValues
    case RemovedRowsUnknown:
      return {ny, 0};
    default:
      return {0, 0};  // Identity and unknown kinds read no settings
  }
}

const char* stepSizeRule(int64_t kind, int64_t ny, int64_t nx) {
  switch (kind) {
    case IndicatorRows:
      return nx < ny ? "IndicatorRows needs innerRows >= outerRows" : nullptr;
    case AffineRescaleA:
    case AffineRescaleB:
      return nx != ny ? "an affine rescale needs innerRows == outerRows" : nullptr;
    case RemovedRowsConstant:
    case RemovedRowsUnknown:
      return nx > ny ? "removed rows need innerRows <= outerRows" : nullptr;
    case Identity:
      return nx != ny ? "Identity needs innerRows == outerRows" : nullptr;
    default:
      return nullptr;
  }
}

}  // namespace netjac
