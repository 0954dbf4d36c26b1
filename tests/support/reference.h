// A plain evaluator written straight from the formulas of the module: one sample and one time
// step at a time, no workspace, no blocks, and the Jacobian by central differences of the
// errors. Whole-call results are checked against it.
#pragma once

#include <cstdint>
#include <vector>

#include "support/network.h"

namespace netjac::test {

struct ReferenceData {
  std::vector<double> params, inputData, targets, errorWeights, masks;
  int64_t numSamples = 0, numTimeSteps = 1, numMasks = 0;
};

struct ReferenceResult {
  std::vector<double> errors;  // every element's error, mask 0 applied
  std::vector<double> je, jj, perfs, counts;
};

// Errors of all outputs, in the order time step, sample, output, element. `outputs`, when
// given, receives the network outputs in the layout of the targets.
std::vector<double> referenceErrors(const NetDefinition& network,
                                    const ReferenceData& data,
                                    std::vector<double>* perfs = nullptr,
                                    std::vector<double>* counts = nullptr,
                                    std::vector<double>* outputs = nullptr);

ReferenceResult reference(const NetDefinition& network,
                          const ReferenceData& data,
                          double step = 1e-6);

}  // namespace netjac::test
