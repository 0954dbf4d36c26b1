// Test support: owned host arrays, a call of the module through the built-in host, and a
// closeness check whose failure prints every differing element.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "netjac/evaluate.h"
#include "netjac/host.h"
#include "netjac/simulate.h"
#include "support/numeric.h"

namespace netjac::test {

struct ArrayDeleter {
  void operator()(nj_array* a) const { nj_free(a); }
};
using Array = std::unique_ptr<nj_array, ArrayDeleter>;

Array doubles(int64_t rows, int64_t columns, const std::vector<double>& values = {});
Array scalar(double value);
Array description(const std::vector<int64_t>& longHints, const std::vector<double>& doubleHints);
std::vector<double> values(const nj_array* a);

// The fifteen inputs of one call, by name; inputs 1, 2, 4 and 5 are empty unless set.
struct Call {
  std::vector<double> params, inputData, targets, errorWeights, masks;
  double numSamples = 0, numTimeSteps = 1, numMasks = 0, blockSize = 1;
  std::vector<int64_t> longHints;
  std::vector<double> doubleHints;
  int64_t workspaceSize = -1;  // -1: the minimum for blockSize
  double workspaceFill = 0.0;  // what the workspace holds on entry
};

struct Result {
  bool ok = false;
  std::string errorId, errorMessage;
  std::vector<double> je, jj, perfs, counts;
  int64_t jeRows = 0, jeColumns = 0, jjRows = 0, jjColumns = 0;
  int64_t perfsRows = 0, perfsColumns = 0, countsRows = 0, countsColumns = 0;
  bool allOutputsNull = false;
  // nj_simulate: the network outputs (slot 0); perfs and counts then come from slots 1 and 2.
  std::vector<double> outputs;
  int64_t outputsRows = 0, outputsColumns = 0;
};

// The fifteen inputs of a call as owned host arrays, and the pointers the entry points take.
struct CallInputs {
  Array in[15];
  nj_array* raw[15];
};
void buildInputs(const Call& call, CallInputs& inputs);

// The outputs of nj_call on the inputs, or of nj_evaluate with `options` when given.
Result runInputs(nj_array* const* raw, const nj_options* options = nullptr);

// The call's inputs through runInputs.
Result run(const Call& call, const nj_options* options = nullptr);

// Through nj_simulate, with outputCount 1 (the outputs) or 3 (with perfs and counts).
Result simulate(const Call& call, const nj_simulate_options& options, int32_t outputCount = 1);

// A refused call: failed with `identifier` and a message, every output slot null and no more
// arrays alive than the `live` counted before it. `what` names the case in a failure.
void expectRefused(const Result& r,
                   const std::string& identifier,
                   int64_t live,
                   const std::string& what);

}  // namespace netjac::test

namespace netjac::test {
// One linear neuron with a learned bias and a learned dot-product weight from one input of
// one row (no delays, no processing): the smallest complete description, 93 words.
std::vector<int64_t> linearNeuronHints();
}  // namespace netjac::test
