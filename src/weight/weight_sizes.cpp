// The sizes of each weight kind: values read from params, Jacobian rows written, and the one
// relation between S and R that a kind needs. The kernels of the family read and write exactly
// these extents.
#include "weight/weight.h"

namespace netjac {
namespace {

Checked atLeastZero(Checked c) { return c.value < 0 ? Checked(0, c.overflow) : c; }

}  // namespace

WeightValueShape weightValueShape(int64_t kind, int64_t S, int64_t R) {
  switch (kind) {
    case Convolution:
      return {atLeastZero(Checked(R) - S + 1), 1};
    case ScalarScale:
      return {1, 1};
    case DotProduct:
    case NegativeEuclideanDistance:
    case NormalizedDotProduct:
    case ChebyshevDistance:
    case EuclideanDistance:
    case ManhattanDistance:
      return {S, R};
    default:
      return {0, 0};  // Zero and unknown kinds have no values
  }
}

Checked weightValueCount(int64_t kind, int64_t S, int64_t R) {
  if (S <= 0) return 0;  // every kernel reads its values neuron by neuron
  const WeightValueShape shape = weightValueShape(kind, S, R);
  return shape.rows * shape.columns;
}

Checked weightJacobianRows(int64_t kind, int64_t S, int64_t R) {
  switch (kind) {
    case Convolution:
      // One row per tap, written even without neurons (each tap's sum is then 0.0).
      return atLeastZero(Checked(R) - S + 1);
    case ScalarScale:
      return 1;
    case DotProduct:
    case NegativeEuclideanDistance:
    case NormalizedDotProduct:
    case ChebyshevDistance:
    case EuclideanDistance:
    case Zero:
    case ManhattanDistance:
      return Checked(S) * R;
    default:
      return 0;
  }
}

const char* weightSizeRule(int64_t kind, int64_t S, int64_t R) {
  // The gain multiplies input j into neuron j, forward and back.
  if (kind == ScalarScale && R != S) return "ScalarScale needs as many inputs as neurons";
  return nullptr;
}

}  // namespace netjac
