// The command's network outputs come from the forward simulation: they equal, to rounding, what
// the former route through two masked sums of squared errors per value gave, for networks with
// delays, processing steps, several outputs and many values (several chunks of that route).
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "module_call.h"
#include "netjac/builder.hpp"
#include "support/numeric.h"
#include "support/two_sums.h"

namespace netjac::cli {
namespace {

// Each case pairs a network definition with the size of the data made up for it. The test builds
// the network, draws random inputs, computes the outputs once by the two-sums route, and holds the
// direct simulation to that reference at two thread counts.
struct Case {
  const char* name;
  const char* definition;
  int64_t numSamples, numTimeSteps, blockSize;
};

// Neither sample count is a multiple of its block size, so a remainder is left over: 37 = 4 * 8 +
// 5 and 700 = 10 * 64 + 60.
const Case kCases[] = {
    {"time_delay_two_outputs",
     R"({"inputs": [{"name": "u", "size": 2}],
         "layers": [{"name": "h", "size": 5, "transfer": "HyperbolicTangent"},
                    {"name": "a", "size": 2}, {"name": "b", "size": 1, "transfer": "Logistic"}],
         "weights": [{"from": "u", "to": "h", "delays": [0, 1, 3]}, {"from": "h", "to": "a"},
                     {"from": "h", "to": "b"}, {"from": "u", "to": "b", "delays": [2]}],
         "outputs": [{"layer": "a", "steps": [{"kind": "AffineRescaleA", "gains": [2, 0.5],
                                               "offsets": [1, -1], "targetOffset": -1}]},
                     {"layer": "b"}]})",
     37,
     23,
     8},
    {"static_processing",
     R"({"inputs": [{"name": "x", "size": 3}],
         "layers": [{"name": "h", "size": 4, "transfer": "Logistic"}, {"name": "o"}],
         "weights": [{"from": "x", "to": "h"}, {"from": "h", "to": "o"}],
         "outputs": [{"layer": "o", "size": 3, "steps": [
             {"kind": "RemovedRowsConstant", "removedRows": [1], "removedValues": [0.25]},
             {"kind": "LinearTransform", "reverse": [[1, 0], [0.5, 0.5]]}]}]})",
     700,
     1,
     64},
};

TEST(CommandOutputs, EqualTheTwoSumsRoute) {
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    const builder::Network net = builder::build(k.definition);
    train::Dataset data;
    data.inputRows = net.inputRows, data.outputRows = net.outputRows;
    data.numSamples = k.numSamples, data.numTimeSteps = k.numTimeSteps;
    data.delayStates = net.delayStates;
    // Seeded afresh inside the loop, so a case's inputs don't change when cases are added or
    // reordered.
    std::mt19937_64 rng(4);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    // Each sample carries delayStates extra columns besides its time steps, to fill the delays.
    // With 3 such states the first case needs 2 * (3 + 23) * 37 = 1924 values.
    data.inputData.resize(
        static_cast<size_t>(net.inputRows * (net.delayStates + k.numTimeSteps) * k.numSamples));
    for (double& v : data.inputData) v = u(rng);
    // Every target is NaN, that is unknown: outputs must depend on the inputs and parameters
    // alone.
    data.targets.assign(static_cast<size_t>(net.outputRows * k.numTimeSteps * k.numSamples),
                        std::nan(""));
    std::vector<double> params = net.initialParams(3);

    // Both routes must get the same hints, parameters, inputs and sizes, or the comparison means
    // nothing.
    test::TwoSumsProblem p;
    p.longHints = net.longHints, p.doubleHints = net.doubleHints, p.params = params;
    p.inputData = data.inputData;
    p.inputRows = net.inputRows, p.outputRows = net.outputRows, p.delayStates = net.delayStates;
    p.numSamples = k.numSamples, p.numTimeSteps = k.numTimeSteps, p.blockSize = k.blockSize;
    const std::vector<double> before = test::twoSumsOutputs(p);
    // An empty result means the reference call failed, so stop with the module's message.
    ASSERT_FALSE(before.empty()) << nj_last_error_message();
    for (double v : before) ASSERT_TRUE(std::isfinite(v));
    // The reference is computed once, outside this loop, so both thread counts are held to the
    // same values.
    for (int64_t threads : {int64_t{1}, int64_t{4}}) {
      nj_options o = nj_default_options();
      o.threads = threads;
      const std::vector<double> now = train::networkOutputs(net, data, params, k.blockSize, o);
      EXPECT_TRUE(test::near(now, before, 1e-12, 1e-14));
    }
  }
}

}  // namespace
}  // namespace netjac::cli
