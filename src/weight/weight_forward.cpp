// Forward weight functions: one kernel per kind over one sample column, walked by the
// dispatcher. The dot product skips the table and runs as one matrix product for the block.
#include <cmath>
#include <cstdint>
#include <iterator>

#include "numeric/blas.h"
#include "numeric/kind_slot.h"
#include "numeric/nan.h"
#include "weight/weight.h"
#include "weight/weight_element.h"

namespace netjac {
namespace {

using ForwardKernel = void (*)(double* out,
                               int64_t neuronCount,
                               int64_t inputCount,
                               const double* weights,
                               const double* input);

// Only the part where the weight vector lies fully inside the input; no reversal.
void convolutionForward(double* out,
                        int64_t neuronCount,
                        int64_t inputCount,
                        const double* weights,
                        const double* input) {
  const int64_t numTaps = inputCount - neuronCount + 1;
  for (int64_t j = 0; j < neuronCount; ++j) {
    double z = 0.0;
    for (int64_t l = 0; l < numTaps; ++l) z += input[j + l] * weights[l];
    out[j] = z;
  }
}

double squaredDistance(int64_t neuronCount,
                       int64_t inputCount,
                       const double* weights,
                       const double* input,
                       int64_t j) {
  double sum = 0.0;
  for (int64_t l = 0; l < inputCount; ++l) {
    const double diff = weights[j + neuronCount * l] - input[l];
    sum += diff * diff;
  }
  return sum;
}

// The sign is flipped rather than subtracted from zero, so a zero distance gives -0.0.
void negativeEuclideanDistanceForward(double* out,
                                      int64_t neuronCount,
                                      int64_t inputCount,
                                      const double* weights,
                                      const double* input) {
  for (int64_t j = 0; j < neuronCount; ++j)
    out[j] = -std::sqrt(squaredDistance(neuronCount, inputCount, weights, input, j));
}

// Each non-zero input is pushed kNormalizedPush further from zero before normalizing, so tiny
// columns normalize to their sign pattern instead of overflowing.
void normalizedDotProductForward(double* out,
                                 int64_t neuronCount,
                                 int64_t inputCount,
                                 const double* weights,
                                 const double* input) {
  double norm = 0.0;
  for (int64_t l = 0; l < inputCount; ++l) {
    norm += std::fabs(weightelement::signOf(input[l]) * weightelement::kNormalizedPush + input[l]);
  }
  if (hvIsNaN(norm) || norm == 0.0) {
    // An empty column lands here too, with norm 0.0.
    for (int64_t j = 0; j < neuronCount; ++j) out[j] = norm;
    return;
  }
  const double r = 1.0 / norm;
  for (int64_t j = 0; j < neuronCount; ++j) {
    double z = 0.0;
    for (int64_t l = 0; l < inputCount; ++l) {
      const double q = weightelement::signOf(input[l]) * weightelement::kNormalizedPush + input[l];
      z += (q * r) * weights[j + neuronCount * l];
    }
    out[j] = z;
  }
}

void scalarScaleForward(
    double* out, int64_t neuronCount, int64_t, const double* weights, const double* input) {
  for (int64_t j = 0; j < neuronCount; ++j) out[j] = input[j] * weights[0];
}

// A NaN input makes the whole column NaN; a NaN weight never wins the comparison.
void chebyshevDistanceForward(double* out,
                              int64_t neuronCount,
                              int64_t inputCount,
                              const double* weights,
                              const double* input) {
  for (int64_t j = 0; j < neuronCount; ++j) {
    double m = 0.0;
    for (int64_t l = 0; l < inputCount; ++l) {
      if (hvIsNaN(input[l])) {
        m = input[l];
        break;
      }
      const double d = std::fabs(weights[j + neuronCount * l] - input[l]);
      if (d > m) m = d;
    }
    out[j] = m;
  }
}

void euclideanDistanceForward(double* out,
                              int64_t neuronCount,
                              int64_t inputCount,
                              const double* weights,
                              const double* input) {
  for (int64_t j = 0; j < neuronCount; ++j)
    out[j] = std::sqrt(squaredDistance(neuronCount, inputCount, weights, input, j));
}

void zeroForward(double* out, int64_t neuronCount, int64_t, const double*, const double*) {
  for (int64_t j = 0; j < neuronCount; ++j) out[j] = 0.0;
}

void manhattanDistanceForward(double* out,
                              int64_t neuronCount,
                              int64_t inputCount,
                              const double* weights,
                              const double* input) {
  for (int64_t j = 0; j < neuronCount; ++j) {
    double sum = 0.0;
    for (int64_t l = 0; l < inputCount; ++l)
      sum += std::fabs(weights[j + neuronCount * l] - input[l]);
    out[j] = sum;
  }
}

constexpr ForwardKernel kForwardKernels[] = {
    convolutionForward,                // 1 Convolution
    nullptr,                           // 2 DotProduct: the block product in weightForward
    negativeEuclideanDistanceForward,  // 3 NegativeEuclideanDistance
    normalizedDotProductForward,       // 4 NormalizedDotProduct
    scalarScaleForward,                // 5 ScalarScale
    chebyshevDistanceForward,          // 6 ChebyshevDistance
    euclideanDistanceForward,          // 7 EuclideanDistance
    zeroForward,                       // 8 Zero
    manhattanDistanceForward,          // 9 ManhattanDistance
};
static_assert(std::size(kForwardKernels) == kNumWeightKinds);

}  // namespace

void weightForward(double* out,
                   int64_t kind,
                   const double* weights,
                   const double* inputs,
                   int64_t neuronCount,
                   int64_t inputCount,
                   int64_t sampleCount,
                   int64_t inputStride) {
  if (kind == DotProduct) {
    // One product for the whole block: out = weights * inputs, overwriting (beta 0).
    dgemm('N',
          'N',
          neuronCount,
          sampleCount,
          inputCount,
          1.0,
          weights,
          neuronCount,
          inputs,
          inputStride,
          0.0,
          out,
          neuronCount);
    return;
  }
  if (sampleCount <= 0) return;
  const int64_t slot = kindSlot(kind, kNumWeightKinds);
  if (slot == kNoSlot) return;  // unknown kind: the block keeps its content
  const ForwardKernel kernel = kForwardKernels[slot];
  for (int64_t i = 0; i < sampleCount; ++i)
    kernel(out + neuronCount * i, neuronCount, inputCount, weights, inputs + inputStride * i);
}

}  // namespace netjac
