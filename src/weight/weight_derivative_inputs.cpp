// Derivatives with respect to the inputs: per sample, the transposed Jacobian of the weight
// function with respect to its input column times the column dWeighted, overwriting the output
// column. The dot product runs as one transposed matrix product for the block. The Chebyshev
// kernel is the only one that needs scratch memory: its factor matrix, allocated once for the
// block by the dispatcher.
#include <cmath>
#include <cstdint>
#include <iterator>
#include <new>

#include "numeric/blas.h"
#include "numeric/fault_seams.h"
#include "numeric/kind_slot.h"
#include "numeric/nan.h"
#include "weight/weight.h"
#include "weight/weight_element.h"

namespace netjac {
namespace {

// One sample column. factors: neuronCount x inputCount scratch for the kinds that ask for it
// (null for the others).
using InputsKernel = void (*)(double* out,
                              const double* dWeighted,
                              int64_t neuronCount,
                              int64_t inputCount,
                              const double* weights,
                              const double* input,
                              const double* weighted,
                              double* factors);

// e(l) = sum over c (0 <= l - c < S, c < K) of d(l - c) * weights[c]: the full convolution of
// dWeighted with the weight vector.
void convolutionDerivativeInputs(double* out,
                                 const double* dWeighted,
                                 int64_t neuronCount,
                                 int64_t inputCount,
                                 const double* weights,
                                 const double*,
                                 const double*,
                                 double*) {
  const int64_t numTaps = inputCount - neuronCount + 1;
  for (int64_t l = 0; l < inputCount; ++l) {
    // c runs over max(0, l - S + 1) .. min(K - 1, l), increasing.
    const int64_t first = l - neuronCount + 1 > 0 ? l - neuronCount + 1 : 0;
    const int64_t last = numTaps - 1 < l ? numTaps - 1 : l;
    double sum = 0.0;
    for (int64_t c = first; c <= last; ++c) sum += dWeighted[l - c] * weights[c];
    out[l] = sum;
  }
}

// e(l) = sum_k d(k) * (p(l) - w(k, l)) / z(k); z carries the sign of the distance, so one
// kernel serves both signs. A zero distance (0 / 0) or a NaN result contributes 0.0.
void euclideanDerivativeInputs(double* out,
                               const double* dWeighted,
                               int64_t neuronCount,
                               int64_t inputCount,
                               const double* weights,
                               const double* input,
                               const double* weighted,
                               double*) {
  for (int64_t l = 0; l < inputCount; ++l) {
    double sum = 0.0;
    for (int64_t k = 0; k < neuronCount; ++k) {
      double b = (input[l] - weights[k + neuronCount * l]) / weighted[k];
      if (hvIsNaN(b)) b = 0.0;
      sum += dWeighted[k] * b;
    }
    out[l] = sum;
  }
}

// e(l) = (sum_k (w(k, l) - z(k) * sign(p(l))) * d(k)) / n, n the plain sum of |p| (the forward
// push of kNormalizedPush left out); an all-zero column gives zeros, a NaN input a NaN column.
void normalizedDotProductDerivativeInputs(double* out,
                                          const double* dWeighted,
                                          int64_t neuronCount,
                                          int64_t inputCount,
                                          const double* weights,
                                          const double* input,
                                          const double* weighted,
                                          double*) {
  double norm = 0.0;
  for (int64_t l = 0; l < inputCount; ++l) norm += std::fabs(input[l]);
  const double r = norm == 0.0 ? 0.0 : 1.0 / norm;
  for (int64_t l = 0; l < inputCount; ++l) {
    const double s = weightelement::signOf(input[l]);
    double t = 0.0;
    for (int64_t k = 0; k < neuronCount; ++k)
      t += (weights[k + neuronCount * l] - weighted[k] * s) * dWeighted[k];
    out[l] = t * r;
  }
}

// e(k) = d(k) * weights[0]; exactly S elements (the input has as many).
void scalarScaleDerivativeInputs(double* out,
                                 const double* dWeighted,
                                 int64_t neuronCount,
                                 int64_t,
                                 const double* weights,
                                 const double*,
                                 const double*,
                                 double*) {
  for (int64_t k = 0; k < neuronCount; ++k) out[k] = dWeighted[k] * weights[0];
}

// e(l) = sum_k F(k, l) * d(k), F(k, l) = +-1 where p(l) - w(k, l) reaches the row's largest
// magnitude. F is gathered row by row into the factors first, then summed column by column.
void chebyshevDistanceDerivativeInputs(double* out,
                                       const double* dWeighted,
                                       int64_t neuronCount,
                                       int64_t inputCount,
                                       const double* weights,
                                       const double* input,
                                       const double*,
                                       double* factors) {
  if (inputCount <= 0) return;
  if (neuronCount <= 0) {
    for (int64_t l = 0; l < inputCount; ++l) out[l] = 0.0;
    return;
  }
  for (int64_t k = 0; k < neuronCount; ++k) {
    const auto difference = [&](int64_t l) { return input[l] - weights[k + neuronCount * l]; };
    const double m = weightelement::chebyshevRowMax(inputCount, difference);
    for (int64_t l = 0; l < inputCount; ++l)
      factors[k + neuronCount * l] = weightelement::chebyshevFactor(difference(l), m);
  }
  for (int64_t l = 0; l < inputCount; ++l) {
    double sum = 0.0;
    for (int64_t k = 0; k < neuronCount; ++k) sum += factors[k + neuronCount * l] * dWeighted[k];
    out[l] = sum;
  }
}

void zeroDerivativeInputs(double* out,
                          const double*,
                          int64_t,
                          int64_t inputCount,
                          const double*,
                          const double*,
                          const double*,
                          double*) {
  for (int64_t l = 0; l < inputCount; ++l) out[l] = 0.0;
}

// e(l) = sum_k sign(p(l) - w(k, l)) * d(k), sign 0 at zero and NaN.
void manhattanDistanceDerivativeInputs(double* out,
                                       const double* dWeighted,
                                       int64_t neuronCount,
                                       int64_t inputCount,
                                       const double* weights,
                                       const double* input,
                                       const double*,
                                       double*) {
  for (int64_t l = 0; l < inputCount; ++l) {
    double sum = 0.0;
    for (int64_t k = 0; k < neuronCount; ++k)
      sum += weightelement::signOf(input[l] - weights[k + neuronCount * l]) * dWeighted[k];
    out[l] = sum;
  }
}

struct InputsEntry {
  InputsKernel kernel;
  bool needsFactors;  // a neuronCount x inputCount scratch matrix, shared by the block's columns
};

constexpr InputsEntry kInputsKernels[] = {
    {convolutionDerivativeInputs, false},  // 1 Convolution
    {nullptr, false},                      // 2 DotProduct: the block product in the dispatcher
    {euclideanDerivativeInputs, false},    // 3 NegativeEuclideanDistance
    {normalizedDotProductDerivativeInputs, false},  // 4 NormalizedDotProduct
    {scalarScaleDerivativeInputs, false},           // 5 ScalarScale
    {chebyshevDistanceDerivativeInputs, true},      // 6 ChebyshevDistance
    {euclideanDerivativeInputs, false},             // 7 EuclideanDistance
    {zeroDerivativeInputs, false},                  // 8 Zero
    {manhattanDistanceDerivativeInputs, false},     // 9 ManhattanDistance
};
static_assert(std::size(kInputsKernels) == kNumWeightKinds);

}  // namespace

bool weightDerivativeInputs(double* out,
                            int64_t kind,
                            const double* dWeighted,
                            int64_t neuronCount,
                            int64_t inputCount,
                            int64_t sampleCount,
                            const double* weights,
                            const double* inputs,
                            const double* weighted) {
  if (kind == DotProduct) {
    // One product for the whole block: out = weights^T * dWeighted, overwriting (beta 0).
    dgemm('T',
          'N',
          inputCount,
          sampleCount,
          neuronCount,
          1.0,
          weights,
          neuronCount,
          dWeighted,
          neuronCount,
          0.0,
          out,
          inputCount);
    return true;
  }
  if (sampleCount <= 0) return true;
  const int64_t slot = kindSlot(kind, kNumWeightKinds);
  if (slot == kNoSlot) return true;  // unknown kind: the columns keep their content
  const InputsEntry& entry = kInputsKernels[slot];
  // Empty sizes allocate nothing: a null result of an empty allocation would read as a failure.
  double* factors = nullptr;
  if (entry.needsFactors && neuronCount > 0 && inputCount > 0) {
    if (!scratchAllocationRefused())
      factors = new (std::nothrow) double[static_cast<size_t>(neuronCount * inputCount)];
    if (factors == nullptr) return false;
  }
  for (int64_t i = 0; i < sampleCount; ++i)
    entry.kernel(out + inputCount * i,
                 dWeighted + neuronCount * i,
                 neuronCount,
                 inputCount,
                 weights,
                 inputs + inputCount * i,
                 weighted + neuronCount * i,
                 factors);
  delete[] factors;
  return true;
}

// Weak: the tests' fault library may define the seam to refuse.
__attribute__((weak)) bool scratchAllocationRefused() { return false; }

}  // namespace netjac
