// Derivatives with respect to the weight values: per sample, the transposed Jacobian of the
// weight function with respect to its weights times the column dWeighted, added into that
// sample's block. Every kind, the dot product included, runs its kernel column by column.
// Each element of a block is one product and one sum of its own, so the kernels walk the block
// in storage order (neurons fastest); only sums over several terms keep their stated order.
#include <cmath>
#include <cstdint>
#include <iterator>

#include "numeric/kind_slot.h"
#include "numeric/nan.h"
#include "weight/weight.h"
#include "weight/weight_element.h"

namespace netjac {
namespace {

using WeightsKernel = void (*)(double* out,
                               const double* dWeighted,
                               int64_t neuronCount,
                               int64_t inputCount,
                               const double* weights,
                               const double* input,
                               const double* weighted);

// g(k) += sum_j p(j + k) * d(j), the sum formed first in increasing j.
void convolutionDerivativeWeights(double* out,
                                  const double* dWeighted,
                                  int64_t neuronCount,
                                  int64_t inputCount,
                                  const double*,
                                  const double* input,
                                  const double*) {
  const int64_t numTaps = inputCount - neuronCount + 1;
  for (int64_t k = 0; k < numTaps; ++k) {
    double sum = 0.0;
    for (int64_t l = 0; l < neuronCount; ++l) sum += input[k + l] * dWeighted[l];
    out[k] = sum + out[k];
  }
}

// g(j, l) += p(l) * d(j)
void dotProductDerivativeWeights(double* out,
                                 const double* dWeighted,
                                 int64_t neuronCount,
                                 int64_t inputCount,
                                 const double*,
                                 const double* input,
                                 const double*) {
  for (int64_t l = 0; l < inputCount; ++l)
    for (int64_t j = 0; j < neuronCount; ++j)
      out[j + neuronCount * l] = input[l] * dWeighted[j] + out[j + neuronCount * l];
}

// g(j, l) += d(j) * (w(j, l) - p(l)) / z(j). z carries the sign of the distance, so one kernel
// serves both signs; a zero distance (0 / 0) or a NaN result contributes 0.0.
void euclideanDerivativeWeights(double* out,
                                const double* dWeighted,
                                int64_t neuronCount,
                                int64_t inputCount,
                                const double* weights,
                                const double* input,
                                const double* weighted) {
  for (int64_t l = 0; l < inputCount; ++l)
    for (int64_t j = 0; j < neuronCount; ++j) {
      double b = (weights[j + neuronCount * l] - input[l]) / weighted[j];
      if (hvIsNaN(b)) b = 0.0;
      out[j + neuronCount * l] = dWeighted[j] * b + out[j + neuronCount * l];
    }
}

// g(j, l) += (p(l) / n) * d(j), n the plain sum of |p| (the forward push of kNormalizedPush left
// out).
void normalizedDotProductDerivativeWeights(double* out,
                                           const double* dWeighted,
                                           int64_t neuronCount,
                                           int64_t inputCount,
                                           const double*,
                                           const double* input,
                                           const double*) {
  double norm = 0.0;
  for (int64_t l = 0; l < inputCount; ++l) norm += std::fabs(input[l]);
  const double r = norm == 0.0 ? 0.0 : 1.0 / norm;
  for (int64_t l = 0; l < inputCount; ++l)
    for (int64_t j = 0; j < neuronCount; ++j)
      out[j + neuronCount * l] = (input[l] * r) * dWeighted[j] + out[j + neuronCount * l];
}

// g += sum_j d(j) * p(j), the sum formed first.
void scalarScaleDerivativeWeights(double* out,
                                  const double* dWeighted,
                                  int64_t neuronCount,
                                  int64_t,
                                  const double*,
                                  const double* input,
                                  const double*) {
  double sum = 0.0;
  for (int64_t j = 0; j < neuronCount; ++j) sum += dWeighted[j] * input[j];
  out[0] = sum + out[0];
}

// g(j, l) += f(j, l) * d(j), f = +-1 for every element reaching the row's largest |w - p|.
void chebyshevDistanceDerivativeWeights(double* out,
                                        const double* dWeighted,
                                        int64_t neuronCount,
                                        int64_t inputCount,
                                        const double* weights,
                                        const double* input,
                                        const double*) {
  for (int64_t j = 0; j < neuronCount; ++j) {
    const auto difference = [&](int64_t l) { return weights[j + neuronCount * l] - input[l]; };
    const double m = weightelement::chebyshevRowMax(inputCount, difference);
    for (int64_t l = 0; l < inputCount; ++l) {
      const double f = weightelement::chebyshevFactor(difference(l), m);
      out[j + neuronCount * l] = f * dWeighted[j] + out[j + neuronCount * l];
    }
  }
}

// The derivative is zero; the block is cleared rather than added to.
void zeroDerivativeWeights(double* out,
                           const double*,
                           int64_t neuronCount,
                           int64_t inputCount,
                           const double*,
                           const double*,
                           const double*) {
  for (int64_t l = 0; l < inputCount; ++l)
    for (int64_t j = 0; j < neuronCount; ++j) out[j + neuronCount * l] = 0.0;
}

// g(j, l) += sign(w(j, l) - p(l)) * d(j), sign 0 at zero and NaN.
void manhattanDistanceDerivativeWeights(double* out,
                                        const double* dWeighted,
                                        int64_t neuronCount,
                                        int64_t inputCount,
                                        const double* weights,
                                        const double* input,
                                        const double*) {
  for (int64_t l = 0; l < inputCount; ++l)
    for (int64_t j = 0; j < neuronCount; ++j) {
      const double s = weightelement::signOf(weights[j + neuronCount * l] - input[l]);
      out[j + neuronCount * l] = s * dWeighted[j] + out[j + neuronCount * l];
    }
}

constexpr WeightsKernel kWeightsKernels[] = {
    convolutionDerivativeWeights,           // 1 Convolution
    dotProductDerivativeWeights,            // 2 DotProduct
    euclideanDerivativeWeights,             // 3 NegativeEuclideanDistance
    normalizedDotProductDerivativeWeights,  // 4 NormalizedDotProduct
    scalarScaleDerivativeWeights,           // 5 ScalarScale
    chebyshevDistanceDerivativeWeights,     // 6 ChebyshevDistance
    euclideanDerivativeWeights,             // 7 EuclideanDistance
    zeroDerivativeWeights,                  // 8 Zero
    manhattanDistanceDerivativeWeights,     // 9 ManhattanDistance
};
static_assert(std::size(kWeightsKernels) == kNumWeightKinds);

}  // namespace

void weightDerivativeWeights(double* out,
                             int64_t kind,
                             const double* dWeighted,
                             int64_t neuronCount,
                             int64_t inputCount,
                             int64_t inputStride,
                             int64_t outStride,
                             int64_t sampleCount,
                             const double* weights,
                             const double* inputs,
                             const double* weighted) {
  if (sampleCount <= 0) return;
  const int64_t slot = kindSlot(kind, kNumWeightKinds);
  if (slot == kNoSlot) return;  // unknown kind: the blocks keep their content
  const WeightsKernel kernel = kWeightsKernels[slot];
  for (int64_t i = 0; i < sampleCount; ++i)
    kernel(out + outStride * i,
           dWeighted + neuronCount * i,
           neuronCount,
           inputCount,
           weights,
           inputs + inputStride * i,
           weighted + neuronCount * i);
}

}  // namespace netjac
