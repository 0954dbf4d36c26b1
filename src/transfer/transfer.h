// Transfer functions of a layer: thirteen element-wise kinds and three that couple the
// elements of one sample column, with their derivatives. Blocks are neuronCount x sampleCount,
// column-major; a kind outside 1..16 leaves the destination untouched.
#pragma once

#include <cstdint>

namespace netjac {

enum TransferKind : int64_t {
  OneHotMax = 1,
  UnitStep = 2,
  SignStep = 3,
  Logistic = 4,
  Reciprocal = 5,
  RectifiedLinear = 6,
  Linear = 7,
  Gaussian = 8,
  NormalizedGaussian = 9,
  ClippedLinear = 10,
  SymmetricClippedLinear = 11,
  Softmax = 12,
  HyperbolicTangent = 13,
  TriangularPulse = 14,
  RationalSigmoid = 15,
  SquaredRationalSigmoid = 16,
  kNumTransferKinds = SquaredRationalSigmoid,  // the count: codes run 1..count
};

// out = f(netInput), column by column. `out` and `netInput` are distinct buffers.
void transferForward(
    double* out, int64_t kind, const double* netInput, int64_t sampleCount, int64_t neuronCount);

// out = (df/dn)^T * dOutput per column, with `output` the forward result for `netInput`.
// `out` overlaps none of the inputs.
void transferDerivative(double* out,
                        int64_t kind,
                        const double* dOutput,
                        const double* netInput,
                        const double* output,
                        int64_t sampleCount,
                        int64_t neuronCount);

}  // namespace netjac
