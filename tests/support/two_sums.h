// The network outputs as the command once read them from the module's sums alone, kept to
// check and to time the forward simulation against: every output value y is one term of two
// masked sums of squared errors, against targets -1 and +1, and (1 + y)^2 - (1 - y)^2 = 4 y.
// The time steps are unrolled into samples of one time step (an output depends only on the
// delayStates + 1 input slots that end at its time step), one mask per output value, in chunks
// of about a thousand values, two calls per chunk. For networks without error weights and
// error scale factors, in the normal input layout.
#pragma once

#include <cstdint>
#include <vector>

#include "netjac/evaluate.h"

namespace netjac::test {

struct TwoSumsProblem {
  std::vector<int64_t> longHints;
  std::vector<double> doubleHints, params, inputData;
  int64_t inputRows = 0, outputRows = 0, delayStates = 0;
  int64_t numSamples = 0, numTimeSteps = 1, blockSize = 1;
  nj_options options = nj_default_options();
};

// outputRows x numTimeSteps * numSamples, the targets layout; NaN where a sum was not counted.
// Empty when a call fails.
std::vector<double> twoSumsOutputs(const TwoSumsProblem& p);

}  // namespace netjac::test
