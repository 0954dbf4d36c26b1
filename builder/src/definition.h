// The parsed network: what a definition says, checked field by field and with every size and
// name resolved, before it is encoded into the description blocks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "netjac/builder.hpp"
#include "read.h"
#include "transfer/transfer.h"
#include "weight/weight.h"

namespace netjac::builder::detail {

struct Input {
  std::string name;
  int64_t size = 0;                // rows in the module's inputData, after the steps
  int64_t dataSize = 0;            // rows in the data, before the steps
  std::vector<double> low, high;   // per row of the data, for the initial parameters
  std::vector<ProcessStep> steps;  // step 0 meets the data
};

struct Layer {
  std::string name;
  int64_t size = 0;  // 0 until known (an output layer may take it from its chain)
  std::string sizePath;
  int64_t netInputKind = 1;
  int64_t transferKind = Linear;
  bool hasBias = true, biasLearn = true;
  std::vector<double> biasValues;
  std::string biasPath;
};

struct Weight {
  bool fromInput = false;
  int64_t source = 0, target = 0;
  int64_t kind = DotProduct;
  std::vector<int64_t> delays;
  bool learn = true;
  std::vector<double> values;
  std::string path;
  int64_t inputCount = 0, count = 0, rows = 0, columns = 0;
  int64_t paramOffset = 0, weightedRowOffset = 0, delayListOffset = 0;
};

struct Output {
  int64_t layer = 0;
  int64_t size = 0;
  bool perElementEw = false;
  std::vector<double> errorScale;
  std::vector<ProcessStep> steps;
  int64_t targetRowOffset = 0;
};

struct Definition {
  json def;  // the definition, normalised: sizes filled in, fitted steps written out
  std::vector<Input> inputs;
  std::vector<Layer> layers;
  std::vector<Weight> weights;
  std::vector<Output> outputs;
  std::vector<int64_t> order;  // the simulation order
  bool ring = false;
  int64_t ringExtraRows = 0, delayStates = 0;
  bool hasEw = false, ewPerOutput = false;
  int64_t ewSamples = 1, ewTimes = 1;
  bool needsTargets = false;  // an output's processing step is fitted
  bool needsInputs = false;   // an input's processing step is fitted
};

// How far parsing goes: the whole network, or only what the data must look like (inputs,
// output rows, delays), which needs no target data even for fitted steps.
enum class Depth { Network, Shape };

// Parses and checks a definition. `targets` and `inputs` are needed only for fitted steps of
// outputs and inputs at Depth::Network; at Depth::Shape no step is fitted and the sizes that
// depend on fits are left unknown (0; an input keeps its data size). Throws DefinitionError.
Definition parseDefinition(json def, const Matrix* targets, const Matrix* inputs, Depth depth);

// The description blocks and the rest of the built network. Sets the parameter offsets, the
// weighted-row offsets and the delay-list offsets of the weights.
Network encode(Definition& d);

}  // namespace netjac::builder::detail
