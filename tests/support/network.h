// A small assembler of description blocks for tests: layers, input weights with delays, layer
// weights, outputs with processing steps, error weights and scale factors, laid out word by
// word as the module reads them. It is independent of the builder on purpose: it knows nothing
// of the builder's parsing, layout choices or fitted steps, so the builder and the engine can
// both be checked against it. The sizes of each kind come from the families' own size
// functions, the one statement of those rules.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "transfer/transfer.h"

namespace netjac::test {

struct NetLayer {
  int64_t size = 1;
  int64_t netInputKind = 1;  // 1 sum, otherwise product
  int64_t transferKind = 7;  // Linear
  bool bias = true;
  bool learnBias = true;
};

struct NetInputWeight {
  int64_t layer = 0, input = 0;
  int64_t kind = 2;  // DotProduct
  std::vector<int64_t> delays = {0};
  bool learn = true;
  bool inPlace = false;  // honoured only for a single delay
};

struct NetLayerWeight {
  int64_t layer = 0, source = 0;
  int64_t kind = 2;
  bool learn = true;
};

struct NetStep {
  int64_t kind = 7;  // Identity
  int64_t outerRows = 1, innerRows = 1;
  std::vector<double> reals;
  std::vector<int64_t> ints;
};

struct NetOutput {
  int64_t layer = 0;
  std::vector<NetStep> steps;      // step 0 nearest the network output
  std::vector<double> errorScale;  // empty: no scale factors
  int64_t ewGroup = 0;
};

struct NetDefinition {
  std::vector<int64_t> inputSizes;
  std::vector<NetLayer> layers;
  std::vector<NetInputWeight> inputWeights;
  std::vector<NetLayerWeight> layerWeights;
  std::vector<NetOutput> outputs;
  std::vector<int64_t> order;  // empty: 0, 1, ..., numLayers - 1
  int64_t delayStates = 0;
  bool inputRing = false;
  int64_t ringExtraRows = 0;
  // Error weights: none when ewGroupRows is empty; otherwise G = its size.
  std::vector<int64_t> ewGroupRows;
  int64_t ewSampleCount = 1, ewTimeCount = 1;
};

struct NetBlocks {
  std::vector<int64_t> longHints;
  std::vector<double> doubleHints;
  int64_t numParams = 0;
  int64_t inputRows = 0;
  int64_t outputRows = 0;
};

NetBlocks assemble(const NetDefinition& network);

// Shorthands for the records of a definition, as the test networks build them.
inline NetLayer layer(int64_t size, int64_t transfer, int64_t netInput = 1, bool bias = true) {
  NetLayer l;
  l.size = size, l.transferKind = transfer, l.netInputKind = netInput, l.bias = bias;
  return l;
}

inline NetInputWeight inputWeight(int64_t to,
                                  int64_t input,
                                  std::vector<int64_t> delays,
                                  int64_t kind = 2,
                                  bool inPlace = false,
                                  bool learn = true) {
  NetInputWeight w;
  w.layer = to, w.input = input, w.delays = std::move(delays), w.kind = kind;
  w.inPlace = inPlace, w.learn = learn;
  return w;
}

inline NetLayerWeight layerWeight(int64_t to, int64_t source, int64_t kind = 2, bool learn = true) {
  NetLayerWeight w;
  w.layer = to, w.source = source, w.kind = kind, w.learn = learn;
  return w;
}

inline NetOutput output(int64_t l,
                        std::vector<NetStep> steps = {},
                        std::vector<double> scale = {}) {
  NetOutput o;
  o.layer = l, o.steps = std::move(steps), o.errorScale = std::move(scale);
  return o;
}

// Kind codes by name, taken from the families' own lists.
inline constexpr int64_t kLogistic = Logistic, kLinear = Linear, kGaussian = Gaussian,
                         kTanh = HyperbolicTangent, kSoftmax = Softmax;

// Number of parameters of a weight of a kind for S neurons and R inputs: the Jacobian rows that
// its derivative writes (the values it reads, and for Zero the S x R rows it clears).
int64_t weightValueCount(int64_t kind, int64_t S, int64_t R);

}  // namespace netjac::test
