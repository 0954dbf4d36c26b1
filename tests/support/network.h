// A small, independent assembler of description blocks for tests: layers, input weights with
// delays, layer weights, outputs with processing steps, error weights and scale factors, laid
// out word by word as the module reads them. It knows nothing of the builder, so the builder
// and the engine can both be checked against it.
#pragma once

#include <cstdint>
#include <vector>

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

// Number of parameters of a weight of a kind for S neurons and R inputs: the values it reads,
// and for Zero the S x R rows that its weight derivative clears.
int64_t weightValueCount(int64_t kind, int64_t S, int64_t R);

}  // namespace netjac::test
