// Whole calls of the module against the plain reference evaluator: je and jj against central
// differences of the reference errors, perfs and counts against the formulas, and every block
// size against every other.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "description/description.h"
#include "support/faults.h"
#include "support/fixtures.h"
#include "support/network.h"
#include "support/reference.h"
#include "weight/weight.h"

namespace netjac::test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Scenario {
  const char* name;
  NetDefinition network;
  int64_t numSamples = 5, numTimeSteps = 1, numMasks = 1;
  double nanTargetRate = 0.0, nanMaskRate = 0.0;
};

// Data of a scenario drawn from a fixed seed: inputs, targets and masks (with NaNs at the
// given rates), positive error weights and parameters.
struct ScenarioData {
  NetBlocks blocks;
  ReferenceData ref;
};

ScenarioData drawData(const Scenario& sc, uint32_t seed = 7) {
  ScenarioData out;
  out.blocks = assemble(sc.network);
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0), pos(0.25, 2.0), coin(0.0, 1.0);
  ReferenceData& r = out.ref;
  r.numSamples = sc.numSamples, r.numTimeSteps = sc.numTimeSteps, r.numMasks = sc.numMasks;
  const NetDefinition& s = sc.network;
  const int64_t slots = s.inputRing ? s.delayStates + 1 : s.delayStates + sc.numTimeSteps;
  r.inputData.resize(slots * sc.numSamples * out.blocks.inputRows);
  for (double& v : r.inputData) v = u(rng);
  const int64_t targetCount = out.blocks.outputRows * sc.numTimeSteps * sc.numSamples;
  r.targets.resize(targetCount);
  for (double& v : r.targets) v = coin(rng) < sc.nanTargetRate ? kNaN : u(rng);
  r.masks.resize(targetCount * sc.numMasks);
  for (double& v : r.masks) v = coin(rng) < sc.nanMaskRate ? kNaN : (coin(rng) < 0.2 ? 0.0 : 1.0);
  if (!s.ewGroupRows.empty()) {
    const int64_t rows = s.ewGroupRows.size() == 1 ? s.ewGroupRows[0] : out.blocks.outputRows;
    r.errorWeights.resize(rows * s.ewSampleCount * s.ewTimeCount);
    for (double& v : r.errorWeights) v = pos(rng);
  }
  r.params.resize(out.blocks.numParams);
  for (double& v : r.params) v = u(rng);
  return out;
}

Call callOf(const ScenarioData& sd, int64_t blockSize) {
  Call c;
  c.params = sd.ref.params, c.inputData = sd.ref.inputData, c.targets = sd.ref.targets;
  c.errorWeights = sd.ref.errorWeights, c.masks = sd.ref.masks;
  c.numSamples = static_cast<double>(sd.ref.numSamples);
  c.numTimeSteps = static_cast<double>(sd.ref.numTimeSteps);
  c.numMasks = static_cast<double>(sd.ref.numMasks);
  c.blockSize = static_cast<double>(blockSize);
  c.longHints = sd.blocks.longHints, c.doubleHints = sd.blocks.doubleHints;
  return c;
}

std::vector<Scenario> scenarios() {
  std::vector<Scenario> v;
  {
    Scenario s{"linear_neuron", {}, 6};
    s.network.inputSizes = {1};
    s.network.layers = {layer(1, kLinear)};
    s.network.inputWeights = {inputWeight(0, 0, {0})};
    s.network.outputs = {output(0)};
    v.push_back(s);
  }
  {
    // Time-delay network: a copy-form weight over three delays and an in-place weight, several
    // time steps, three masks with NaNs, per-sample and per-time-step error weights, scale.
    Scenario s{"time_delay_mlp", {}, 5, 3, 3, 0.1, 0.1};
    s.network.inputSizes = {2, 1};
    s.network.delayStates = 2;
    s.network.layers = {layer(3, kTanh), layer(2, kLinear)};
    s.network.inputWeights = {inputWeight(0, 0, {0, 1, 2}), inputWeight(0, 1, {1}, 2, true)};
    s.network.layerWeights = {layerWeight(1, 0)};
    s.network.outputs = {output(1, {}, {0.5, 2.0})};
    s.network.ewGroupRows = {2};
    s.network.ewSampleCount = 5, s.network.ewTimeCount = 3;
    v.push_back(s);
  }
  {
    // Product net input with a bias, a frozen layer weight that still passes derivatives, a
    // frozen bias, a layer that feeds nothing and a layer listed after the output.
    Scenario s{"product_and_frozen", {}, 4, 2, 2, 0.0, 0.1};
    s.network.inputSizes = {2};
    s.network.layers = {layer(2, kLogistic),
                        layer(2, kTanh, 2),
                        layer(1, kLinear),
                        layer(2, kTanh),
                        layer(1, kLinear)};
    s.network.layers[2].learnBias = false;
    s.network.inputWeights = {inputWeight(0, 0, {0}),
                              inputWeight(1, 0, {0}),
                              inputWeight(3, 0, {0}),
                              inputWeight(4, 0, {0})};
    s.network.layerWeights = {
        layerWeight(1, 0, 2, false), layerWeight(2, 1), layerWeight(2, 0), layerWeight(4, 2)};
    s.network.order = {3, 0, 1, 2, 4};
    s.network.outputs = {output(2)};
    v.push_back(s);
  }
  {
    // Two outputs, one behind a chain of processing steps, error weights per element in two
    // groups, and a softmax output.
    Scenario s{"two_outputs_processing", {}, 4, 2, 2, 0.15, 0.0};
    s.network.inputSizes = {3};
    s.network.layers = {layer(4, kTanh), layer(2, kLinear), layer(3, kSoftmax)};
    s.network.inputWeights = {inputWeight(0, 0, {0})};
    s.network.layerWeights = {layerWeight(1, 0), layerWeight(2, 0)};
    NetStep affine{2, 2, 2, {2.0, 0.5, -1.0, 0.25, 0.1}, {}};
    NetStep removed{5, 3, 2, {0.75}, {0, 2, 1}};
    NetStep linear{4, 2, 2, {0, 0, 0, 0, 1.0, 0.5, -0.25, 2.0}, {}};
    s.network.outputs = {output(1, {removed, affine, linear}), output(2)};
    s.network.outputs[0].ewGroup = 0, s.network.outputs[1].ewGroup = 1;
    s.network.ewGroupRows = {3, 1};
    s.network.ewSampleCount = 4;
    v.push_back(s);
  }
  {
    // Radial basis network: a distance weight into a Gaussian layer.
    Scenario s{"radial_basis", {}, 6};
    s.network.inputSizes = {2};
    s.network.layers = {layer(3, kGaussian, 2), layer(1, kLinear)};
    s.network.inputWeights = {inputWeight(0, 0, {0}, 7)};
    s.network.layerWeights = {layerWeight(1, 0)};
    s.network.outputs = {output(1)};
    v.push_back(s);
  }
  {
    // Every weight kind and the smooth transfer kinds, mixed over sum and product layers.
    Scenario s{"kind_mix", {}, 5, 2, 1};
    s.network.inputSizes = {4, 2};
    s.network.delayStates = 1;
    s.network.layers = {
        layer(2, 15), layer(2, 16, 2), layer(3, 9), layer(2, kLogistic, 2), layer(2, kLinear)};
    s.network.inputWeights = {inputWeight(0, 0, {0}, 1),
                              inputWeight(0, 1, {0, 1}, 4),
                              inputWeight(1, 1, {1}, 5, true),
                              inputWeight(2, 0, {0}, 9),
                              inputWeight(3, 1, {0}, 3)};
    s.network.layerWeights = {layerWeight(1, 0, 6),
                              layerWeight(3, 2, 2),
                              layerWeight(3, 1, 8),
                              layerWeight(4, 3, 2),
                              layerWeight(4, 2, 7),
                              layerWeight(4, 0, 5)};
    s.network.outputs = {output(4)};
    v.push_back(s);
  }
  {
    // The piecewise kinds at random points (away from their kinks), the remaining processing
    // kinds, and one error weight per column shared by the elements of an output.
    Scenario s{"piecewise_kinds", {}, 5, 2, 1};
    s.network.inputSizes = {3};
    s.network.layers = {layer(3, 6),
                        layer(3, 10),
                        layer(3, 11),
                        layer(3, 14),
                        layer(2, 5),
                        layer(2, 2),
                        layer(2, 3),
                        layer(3, 1),
                        layer(3, kLinear)};
    for (int64_t l = 0; l < 8; ++l) s.network.inputWeights.push_back(inputWeight(l, 0, {0}));
    for (int64_t j = 0; j < 8; ++j) s.network.layerWeights.push_back(layerWeight(8, j));
    // Rows 0 and 2 of the network output; row 1 comes back through an indicator in x row 2.
    NetStep indicator{1, 2, 3, {}, {0, 1, 0}};
    NetStep unknown{6, 3, 3, {}, {0, 1, 2}};
    NetStep affineB{3, 3, 3, {0.5, 2.0, 1.0, 0.1, -0.2, 0.3, 0.05}, {}};
    NetStep identity{7, 3, 3, {}, {}};
    s.network.outputs = {output(8, {indicator, unknown, affineB, identity})};
    s.network.ewGroupRows = {1};
    s.network.ewSampleCount = 5, s.network.ewTimeCount = 2;
    v.push_back(s);
  }
  return v;
}

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class EngineAgainstReference : public ::testing::TestWithParam<Scenario> {};

TEST_P(EngineAgainstReference, MatchesFiniteDifferencesOfThePlainEvaluator) {
  const Scenario& sc = GetParam();
  const ScenarioData sd = drawData(sc);
  const ReferenceResult want = reference(sc.network, sd.ref);
  for (int64_t B : {int64_t{1}, int64_t{2}, int64_t{3}, sc.numSamples, sc.numSamples + 4}) {
    SCOPED_TRACE("blockSize " + std::to_string(B));
    const Result got = run(callOf(sd, B));
    ASSERT_TRUE(got.ok) << got.errorId << ": " << got.errorMessage;
    EXPECT_TRUE(near(got.perfs, want.perfs, 1e-12));
    EXPECT_EQ(got.counts, want.counts);
    EXPECT_TRUE(near(got.je, want.je, 1e-6, 1e-8));
    EXPECT_TRUE(near(got.jj, want.jj, 1e-6, 1e-8));
  }
}

TEST_P(EngineAgainstReference, BlockSizesAgreeToRounding) {
  const Scenario& sc = GetParam();
  const ScenarioData sd = drawData(sc, 11);
  const Result whole = run(callOf(sd, sc.numSamples));
  ASSERT_TRUE(whole.ok) << whole.errorMessage;
  for (int64_t B = 1; B < sc.numSamples; ++B) {
    const Result part = run(callOf(sd, B));
    ASSERT_TRUE(part.ok);
    EXPECT_TRUE(near(part.je, whole.je, 1e-12, 1e-14)) << "blockSize " << B;
    EXPECT_TRUE(near(part.jj, whole.jj, 1e-12, 1e-14)) << "blockSize " << B;
    EXPECT_TRUE(near(part.perfs, whole.perfs, 1e-13)) << "blockSize " << B;
  }
}

// A sums-only call gives the full call's perfs and counts bit for bit, for every thread count,
// product, budget and sharing of jj, and returns je and jj empty.
void expectSumsOnlyEqualTheFullCall(const ScenarioData& sd, std::vector<int64_t> blockSizes) {
  for (int64_t B : blockSizes)
    for (int64_t threads : {int64_t{1}, int64_t{2}, int64_t{3}})
      for (int32_t symmetric : {0, 1})
        for (int64_t budget : {int64_t{0}, int64_t{1} << 24})
          for (int32_t regime : {NJ_REGIME_PRIVATE, NJ_REGIME_SHARED}) {
            nj_options o = nj_default_options();
            o.threads = threads, o.symmetric = symmetric, o.memory_budget = budget;
            o.regime = threads == 1 ? NJ_REGIME_SINGLE : regime;
            SCOPED_TRACE("B " + std::to_string(B) + " threads " + std::to_string(threads) +
                         " symmetric " + std::to_string(symmetric) + " budget " +
                         std::to_string(budget) + " regime " + std::to_string(o.regime));
            const Call c = callOf(sd, B);
            const Result full = run(c, &o);
            o.sums_only = 1;
            const Result sums = run(c, &o);
            ASSERT_TRUE(full.ok && sums.ok) << full.errorMessage << sums.errorMessage;
            EXPECT_TRUE(identical(sums.perfs, full.perfs));
            EXPECT_TRUE(identical(sums.counts, full.counts));
            EXPECT_EQ(sums.perfsColumns, full.perfsColumns);
            EXPECT_EQ(sums.jeRows + sums.jeColumns + sums.jjRows + sums.jjColumns, 0);
          }
}

TEST_P(EngineAgainstReference, SumsOnlyEqualTheFullCallBitForBit) {
  expectSumsOnlyEqualTheFullCall(drawData(GetParam(), 3), {1, 2});
}

// The network outputs of nj_simulate are the reference evaluator's, in the targets layout, for
// every block size and thread count; with perfs and counts asked for, those are the full
// call's bit for bit.
void expectSimulatedOutputsOfTheReference(const Scenario& sc,
                                          const ScenarioData& sd,
                                          std::vector<int64_t> blockSizes) {
  std::vector<double> want;
  referenceErrors(sc.network, sd.ref, nullptr, nullptr, &want);
  for (int64_t B : blockSizes)
    for (int64_t threads : {int64_t{1}, int64_t{3}}) {
      SCOPED_TRACE("B " + std::to_string(B) + " threads " + std::to_string(threads));
      nj_options evaluation = nj_default_options();
      evaluation.threads = threads;
      nj_simulate_options o = nj_default_simulate_options();
      o.evaluation = &evaluation;
      Call c = callOf(sd, B);
      const Result full = run(c, &evaluation);
      const Result both = simulate(c, o, 3);
      ASSERT_TRUE(full.ok && both.ok) << both.errorId << ": " << both.errorMessage;
      EXPECT_TRUE(identical(both.perfs, full.perfs));
      EXPECT_TRUE(identical(both.counts, full.counts));
      // The outputs alone read no targets, masks or error weights.
      c.targets.clear(), c.masks.clear(), c.errorWeights.clear();
      c.numMasks = 0;
      const Result got = simulate(c, o);
      ASSERT_TRUE(got.ok) << got.errorId << ": " << got.errorMessage;
      EXPECT_EQ(got.outputsRows, sd.blocks.outputRows);
      EXPECT_EQ(got.outputsColumns, sd.ref.numSamples * sd.ref.numTimeSteps);
      EXPECT_TRUE(near(got.outputs, want, 1e-14, 1e-15));
      EXPECT_TRUE(identical(got.outputs, both.outputs));
    }
}

TEST_P(EngineAgainstReference, SimulatedOutputsAreTheReferenceOutputs) {
  const Scenario& sc = GetParam();
  expectSimulatedOutputsOfTheReference(sc, drawData(sc, 5), {1, 2, sc.numSamples});
}

INSTANTIATE_TEST_SUITE_P(Networks,
                         EngineAgainstReference,
                         ::testing::ValuesIn(scenarios()),
                         [](const auto& param) { return std::string(param.param.name); });

// The ring layout reads delayStates + 1 slots of one block's columns in turn.
TEST(Engine, RingLayoutMatchesItsSlotFormula) {
  Scenario sc{"ring", {}, 4, 3, 1};
  sc.network.inputSizes = {2};
  sc.network.delayStates = 2;
  sc.network.inputRing = true;
  sc.network.ringExtraRows = 3;
  sc.network.layers = {layer(2, kTanh), layer(1, kLinear)};
  sc.network.inputWeights = {inputWeight(0, 0, {0, 2}), inputWeight(1, 0, {1}, 2, true)};
  sc.network.layerWeights = {layerWeight(1, 0)};
  sc.network.outputs = {output(1)};
  const ScenarioData sd = drawData(sc);
  const ReferenceResult want = reference(sc.network, sd.ref);
  const Result got = run(callOf(sd, 4));
  ASSERT_TRUE(got.ok) << got.errorMessage;
  EXPECT_TRUE(near(got.je, want.je, 1e-6, 1e-8));
  EXPECT_TRUE(near(got.jj, want.jj, 1e-6, 1e-8));
  EXPECT_TRUE(near(got.perfs, want.perfs, 1e-12));
  expectSumsOnlyEqualTheFullCall(sd, {4});  // the ring holds one block
  expectSimulatedOutputsOfTheReference(sc, sd, {4});
}

// Mask 0 alone governs the Jacobian; other masks only skip their own sums.
TEST(Engine, NaNsUnderEachMask) {
  Scenario sc{"masks", {}, 3, 1, 2};
  sc.network.inputSizes = {1};
  sc.network.layers = {layer(1, kLinear)};
  sc.network.inputWeights = {inputWeight(0, 0, {0})};
  sc.network.outputs = {output(0)};
  ScenarioData sd = drawData(sc);
  sd.ref.masks = {1, kNaN, 1, /*mask 1*/ 1, 1, kNaN};
  sd.ref.targets[0] = kNaN;
  const ReferenceResult want = reference(sc.network, sd.ref);
  const Result got = run(callOf(sd, 2));
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.counts, (std::vector<double>{1.0, 1.0}));
  EXPECT_TRUE(near(got.perfs, want.perfs, 1e-14));
  EXPECT_TRUE(near(got.je, want.je, 1e-6, 1e-9));

  // Without masks nothing is excluded: the NaN target reaches je and jj.
  sd.ref.numMasks = 0;
  sd.ref.masks.clear();
  const Result unmasked = run(callOf(sd, 2));
  ASSERT_TRUE(unmasked.ok);
  EXPECT_TRUE(std::isnan(unmasked.je[0]));
  for (double v : unmasked.jj) EXPECT_TRUE(std::isfinite(v));
}

// Black box, through the entry alone: with mask 0 NaN everywhere but one term, je and jj are
// those of that single error, and perfs[0] = err^2 has the gradient 2 je.
TEST(Engine, SingleTermThroughTheEntryAlone) {
  Scenario sc = scenarios()[1];  // the time-delay network
  sc.numMasks = 1, sc.nanTargetRate = 0.0, sc.nanMaskRate = 0.0;
  ScenarioData sd = drawData(sc, 5);
  std::fill(sd.ref.masks.begin(), sd.ref.masks.end(), kNaN);
  sd.ref.masks[7] = 1.0;
  const Call base = callOf(sd, 2);
  const Result at = run(base);
  ASSERT_TRUE(at.ok) << at.errorMessage;
  ASSERT_EQ(at.counts, std::vector<double>{1.0});
  const std::vector<double> gradient = centralJacobian(
      [&](const std::vector<double>& p) {
        Call c = base;
        c.params = p;
        return run(c).perfs;
      },
      base.params);
  std::vector<double> twiceJe(at.je.size()), rankOne(at.jj.size());
  const auto N = static_cast<int64_t>(at.je.size());
  for (int64_t a = 0; a < N; ++a) {
    twiceJe[a] = 2.0 * at.je[a];
    for (int64_t b = 0; b < N; ++b) rankOne[a + N * b] = at.je[a] * at.je[b] / at.perfs[0];
  }
  EXPECT_TRUE(near(gradient, twiceJe, 1e-6, 1e-8));
  EXPECT_TRUE(near(at.jj, rankOne, 1e-10, 1e-14));
}

// Error weight 4 with scale 0.5 gives err = t - y and derivative -1: the Jacobian of a linear
// neuron y = w x + b is then exactly -[x 1] per sample.
TEST(Engine, ErrorWeightAndScaleCancel) {
  Scenario sc{"cancel", {}, 3};
  sc.network.inputSizes = {1};
  sc.network.layers = {layer(1, kLinear)};
  sc.network.inputWeights = {inputWeight(0, 0, {0})};
  sc.network.outputs = {output(0, {}, {0.5})};
  sc.network.ewGroupRows = {1};
  ScenarioData sd = drawData(sc);
  sd.ref.errorWeights = {4.0};
  sd.ref.inputData = {1.0, 2.0, 3.0};
  sd.ref.targets = {0.0, 0.0, 0.0};
  sd.ref.params = {0.0, 0.0};  // bias, weight
  sd.ref.masks = {1.0, 1.0, 1.0};
  Call c = callOf(sd, 3);
  c.targets = {1.0, 1.0, 1.0};
  const Result got = run(c);
  ASSERT_TRUE(got.ok);
  // je = sum over samples of -[1 x] * (t - y) = -[3, 6]; jj = sum of [1 x]^T [1 x].
  EXPECT_TRUE(identical(got.je, {-3.0, -6.0}));
  EXPECT_TRUE(identical(got.jj, {3.0, 6.0, 6.0, 14.0}));
  EXPECT_TRUE(identical(got.perfs, {3.0}));
}

TEST(Engine, EmptyOrderLeavesOutputsZero) {
  Scenario sc{"empty_order", {}, 3};
  sc.network.inputSizes = {1};
  sc.network.layers = {layer(1, kLinear)};
  sc.network.inputWeights = {inputWeight(0, 0, {0})};
  sc.network.outputs = {output(0)};
  ScenarioData sd = drawData(sc);
  Call c = callOf(sd, 2);
  // orderLength is word 19 of the NetworkHeader, which follows the control header directly
  // here (no error-weight groups); dropping the one entry of simulationOrder keeps the rest.
  c.longHints[6 + 19] = 0;
  c.longHints.erase(c.longHints.begin() + 36);
  const Result got = run(c);
  ASSERT_TRUE(got.ok) << got.errorMessage;
  EXPECT_TRUE(identical(got.je, {0.0, 0.0}));
  EXPECT_TRUE(identical(got.perfs, {0.0}));
  EXPECT_TRUE(identical(got.counts, {0.0}));
}

}  // namespace
}  // namespace netjac::test

namespace netjac::test {
namespace {

// A bias or input weight marked learned but absent has no values in the network: its rows of
// je and jj stay zero instead of collecting the derivative of a term that is not there.
TEST(Engine, AbsentTermsStayOutOfTheJacobian) {
  NetDefinition network;
  network.inputSizes = {1};
  network.layers = {layer(1, kLinear)};
  network.inputWeights = {inputWeight(0, 0, {0})};
  network.outputs = {output(0)};
  Scenario sc{"absent", network, 3};
  const ScenarioData sd = drawData(sc);
  Description d;
  ASSERT_TRUE(locateSections(sd.blocks.longHints.data(), nullptr, d));
  for (int64_t word : {d.biasRecordsStart + kBiasExists, d.inputWeightsStart + kWeightExists}) {
    Call c = callOf(sd, 2);
    c.longHints[word] = 0;
    const int64_t row = word == d.biasRecordsStart ? 0 : 1;
    const Result got = run(c);
    ASSERT_TRUE(got.ok) << got.errorMessage;
    EXPECT_EQ(got.je[row], 0.0);
    EXPECT_EQ(got.jj[row * 3], 0.0);
    EXPECT_NE(got.je[1 - row], 0.0);
  }
}

// A failed scratch allocation ends the call with an out-of-memory failure and no outputs.
TEST(Engine, ScratchFailureIsOutOfMemory) {
  Scenario sc{"scratch", {}, 3};
  sc.network.inputSizes = {2};
  sc.network.layers = {layer(2, kTanh), layer(1, kLinear)};
  sc.network.inputWeights = {inputWeight(0, 0, {0})};
  sc.network.layerWeights = {layerWeight(1, 0, 6)};
  sc.network.outputs = {output(1)};
  const ScenarioData sd = drawData(sc);
  failScratchAllocations(true);
  const Result failed = run(callOf(sd, 2));
  failScratchAllocations(false);
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.errorId, "netjac:outOfMemory");
  EXPECT_TRUE(failed.allOutputsNull);
  EXPECT_EQ(nj_live_arrays(), 0);
  EXPECT_TRUE(run(callOf(sd, 2)).ok);
}

}  // namespace
}  // namespace netjac::test
