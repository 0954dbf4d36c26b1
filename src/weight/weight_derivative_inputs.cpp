// Derivatives with respect to the inputs: per sample, the transposed Jacobian of the weight
// function with respect to its input column times the column dWeighted, overwriting the output
// column. The dot product runs as one transposed matrix product for the block. The Chebyshev
// kernel is the only one that allocates: its factor matrix, once for the block.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <new>

#include "numeric/blas.h"
#include "numeric/nan.h"
#include "weight/weight.h"
#include "weight/weight_kinds.h"

namespace netjac {
namespace {

std::atomic<bool> scratchAllocationFails{false};

// One sample column; the kernels of the table need no scratch memory.
using InputsKernel = void (*)(double* out,
                              const double* dWeighted,
                              int64_t neuronCount,
                              int64_t inputCount,
                              const double* weights,
                              const double* input,
                              const double* weighted);

// e(l) = sum over c (0 <= l - c < S, c < K) of d(l - c) * weights[c]: the full convolution of
// dWeighted with the weight vector.
void convolutionDerivativeInputs(double* out,
                                 const double* dWeighted,
                                 int64_t neuronCount,
                                 int64_t inputCount,
                                 const double* weights,
                                 const double*,
                                 const double*) {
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
                               const double* weighted) {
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
                                          const double* weighted) {
  double norm = 0.0;
  for (int64_t l = 0; l < inputCount; ++l) norm += std::fabs(input[l]);
  const double r = norm == 0.0 ? 0.0 : 1.0 / norm;
  for (int64_t l = 0; l < inputCount; ++l) {
    const double s = weightkinds::signOf(input[l]);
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
                                 const double*) {
  for (int64_t k = 0; k < neuronCount; ++k) out[k] = dWeighted[k] * weights[0];
}

// e(l) = sum_k F(k, l) * d(k), F(k, l) = +-1 where p(l) - w(k, l) reaches the row's largest
// magnitude. Per sample column, F is gathered row by row into the scratch matrix first, then
// summed column by column; one scratch matrix serves every column of the block.
bool chebyshevDistanceDerivativeInputs(double* out,
                                       const double* dWeighted,
                                       int64_t neuronCount,
                                       int64_t inputCount,
                                       int64_t sampleCount,
                                       const double* weights,
                                       const double* inputs) {
  if (inputCount <= 0) return true;
  if (neuronCount <= 0) {
    for (int64_t l = 0; l < inputCount * sampleCount; ++l) out[l] = 0.0;
    return true;
  }
  double* factors = scratchAllocationFails.load(std::memory_order_relaxed)
                        ? nullptr
                        : new (std::nothrow) double[static_cast<size_t>(neuronCount * inputCount)];
  if (factors == nullptr) return false;
  for (int64_t i = 0; i < sampleCount; ++i) {
    const double* input = inputs + inputCount * i;
    const double* d = dWeighted + neuronCount * i;
    for (int64_t k = 0; k < neuronCount; ++k) {
      const auto difference = [&](int64_t l) { return input[l] - weights[k + neuronCount * l]; };
      const double m = weightkinds::chebyshevRowMax(inputCount, difference);
      for (int64_t l = 0; l < inputCount; ++l)
        factors[k + neuronCount * l] = weightkinds::chebyshevFactor(difference(l), m);
    }
    double* column = out + inputCount * i;
    for (int64_t l = 0; l < inputCount; ++l) {
      double sum = 0.0;
      for (int64_t k = 0; k < neuronCount; ++k) sum += factors[k + neuronCount * l] * d[k];
      column[l] = sum;
    }
  }
  delete[] factors;
  return true;
}

void zeroDerivativeInputs(double* out,
                          const double*,
                          int64_t,
                          int64_t inputCount,
                          const double*,
                          const double*,
                          const double*) {
  for (int64_t l = 0; l < inputCount; ++l) out[l] = 0.0;
}

// e(l) = sum_k sign(p(l) - w(k, l)) * d(k), sign 0 at zero and NaN.
void manhattanDistanceDerivativeInputs(double* out,
                                       const double* dWeighted,
                                       int64_t neuronCount,
                                       int64_t inputCount,
                                       const double* weights,
                                       const double* input,
                                       const double*) {
  for (int64_t l = 0; l < inputCount; ++l) {
    double sum = 0.0;
    for (int64_t k = 0; k < neuronCount; ++k)
      sum += weightkinds::signOf(input[l] - weights[k + neuronCount * l]) * dWeighted[k];
    out[l] = sum;
  }
}

constexpr InputsKernel kInputsKernels[] = {
    convolutionDerivativeInputs,           // 1 Convolution
    nullptr,                               // 2 DotProduct: the block product in the dispatcher
    euclideanDerivativeInputs,             // 3 NegativeEuclideanDistance
    normalizedDotProductDerivativeInputs,  // 4 NormalizedDotProduct
    scalarScaleDerivativeInputs,           // 5 ScalarScale
    nullptr,                               // 6 ChebyshevDistance: one scratch for the block
    euclideanDerivativeInputs,             // 7 EuclideanDistance
    zeroDerivativeInputs,                  // 8 Zero
    manhattanDistanceDerivativeInputs,     // 9 ManhattanDistance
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
  if (kind == ChebyshevDistance)
    return chebyshevDistanceDerivativeInputs(
        out, dWeighted, neuronCount, inputCount, sampleCount, weights, inputs);
  // One unsigned comparison sends 0, negative and too-large codes out of range.
  const uint64_t slot = static_cast<uint64_t>(kind) - 1;
  if (slot >= kNumWeightKinds) return true;  // unknown kind: the columns keep their content
  const InputsKernel kernel = kInputsKernels[slot];
  for (int64_t i = 0; i < sampleCount; ++i)
    kernel(out + inputCount * i,
           dWeighted + neuronCount * i,
           neuronCount,
           inputCount,
           weights,
           inputs + inputCount * i,
           weighted + neuronCount * i);
  return true;
}

void setScratchAllocationFailsForTesting(bool fails) {
  scratchAllocationFails.store(fails, std::memory_order_relaxed);
}

}  // namespace netjac
