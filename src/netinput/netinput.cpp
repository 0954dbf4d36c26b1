// Net input of a layer: folding one weighted input into the net input block (sum or element-wise
// product), and the derivative with respect to one term. The product derivative multiplies the
// other terms together instead of dividing by the excluded one, so zeros do no harm.
#include "netinput/netinput.h"

#include <iterator>

namespace netjac {
namespace {

using CombineKernel = void (*)(double* netInput, const double* weighted, int64_t count);

void sumCombine(double* netInput, const double* weighted, int64_t count) {
  for (int64_t e = 0; e < count; ++e) netInput[e] = weighted[e] + netInput[e];
}

void productCombine(double* netInput, const double* weighted, int64_t count) {
  for (int64_t e = 0; e < count; ++e) netInput[e] = weighted[e] * netInput[e];
}

constexpr CombineKernel kCombineKernels[] = {
    sumCombine,      // Sum: kind exactly 1
    productCombine,  // Product: every other kind
};
static_assert(std::size(kCombineKernels) == 2);

// Every code is valid: exactly 1 is the sum, anything else the product.
int64_t combineSlot(int64_t kind) { return kind == kSumNetInput ? 0 : 1; }

// d <- t * d over a whole block.
void multiplyBlock(double* dst, const double* term, int64_t count) {
  for (int64_t e = 0; e < count; ++e) dst[e] = term[e] * dst[e];
}

}  // namespace

void netInputCombine(double* netInput,
                     int64_t kind,
                     const double* weighted,
                     int64_t neuronCount,
                     int64_t sampleCount) {
  // Both counts are tested: the product of two negative counts would look like a real block.
  if (neuronCount <= 0 || sampleCount <= 0) return;
  kCombineKernels[combineSlot(kind)](netInput, weighted, neuronCount * sampleCount);
}

const double* netInputDerivative(double* dst,
                                 const double* dNetInput,
                                 const double* weightedBuf,
                                 int64_t layer,
                                 int64_t sampleCount,
                                 bool excludeBias,
                                 int64_t excludedInput,
                                 int64_t excludedLayer,
                                 const Description& d,
                                 const double* params) {
  const int64_t* layerRec = layerRecord(d, layer);
  // The derivative of a sum with respect to any of its terms is the identity.
  if (layerRec[kLayerNetInputKind] == kSumNetInput) return dNetInput;

  const int64_t neuronCount = layerRec[kLayerSize];
  if (neuronCount <= 0 || sampleCount <= 0) return dst;
  const int64_t count = neuronCount * sampleCount;
  for (int64_t e = 0; e < count; ++e) dst[e] = dNetInput[e];

  // The other terms in the order of the forward combination: bias, input weights by
  // increasing input, layer weights by increasing source layer.
  const int64_t* biasRec = biasRecord(d, layer);
  if (!excludeBias && biasRec[kBiasExists] != 0) {
    const double* bias = params + biasRec[kBiasParamOffset];
    for (int64_t q = 0; q < sampleCount; ++q) {
      double* column = dst + q * neuronCount;
      for (int64_t i = 0; i < neuronCount; ++i) column[i] = bias[i] * column[i];
    }
  }
  const int64_t numInputs = networkWord(d, kNumInputs);
  for (int64_t i = 0; i < numInputs; ++i) {
    if (i == excludedInput) continue;
    const int64_t* w = inputWeight(d, layer, i);
    if (w[kWeightExists] == 0) continue;
    multiplyBlock(dst, weightedBuf + w[kWeightedRowOffset] * sampleCount, count);
  }
  const int64_t numLayers = networkWord(d, kNumLayers);
  for (int64_t j = 0; j < numLayers; ++j) {
    if (j == excludedLayer) continue;
    const int64_t* w = layerWeight(d, layer, j);
    if (w[kWeightExists] == 0) continue;
    multiplyBlock(dst, weightedBuf + w[kWeightedRowOffset] * sampleCount, count);
  }
  return dst;
}

}  // namespace netjac
