// Closed-loop runs of nj_simulate against the same network stepped by hand: one open-loop call
// of one time step each, whose fed-back input slots hold the outputs of the earlier steps. The
// ring layout against the normal one, and the links that cannot be run.
#include "netjac/simulate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "support/fixtures.h"
#include "support/network.h"

namespace netjac::test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int64_t kD = 2;  // delayStates

// Inputs u (1 row) and y (2 rows); a hidden layer reads u at delays 0 and 1 and y at 1 and 2;
// output 0 (layer 1, 2 rows, behind an affine step) is fed back to y; output 1 (layer 2)
// is not.
NetDefinition narx(bool ring) {
  NetDefinition n;
  n.inputSizes = {1, 2};
  n.delayStates = kD;
  n.inputRing = ring;
  n.ringExtraRows = ring ? 1 : 0;
  NetLayer hidden, out, side;
  hidden.size = 4, hidden.transferKind = 13;
  out.size = 2, out.transferKind = 7;
  side.size = 1, side.transferKind = 4;
  n.layers = {hidden, out, side};
  NetInputWeight fromU, fromY;
  fromU.layer = 0, fromU.input = 0, fromU.delays = {0, 1};
  fromY.layer = 0, fromY.input = 1, fromY.delays = {1, 2};
  n.inputWeights = {fromU, fromY};
  NetLayerWeight toOut, toSide;
  toOut.layer = 1, toOut.source = 0;
  toSide.layer = 2, toSide.source = 0;
  n.layerWeights = {toOut, toSide};
  NetOutput o0, o1;
  o0.layer = 1;
  o0.steps = {NetStep{2, 2, 2, {1.5, 0.5, -0.2, 0.3, 0.1}, {}}};
  o1.layer = 2;
  n.outputs = {o0, o1};
  return n;
}

struct Sizes {
  int64_t numSamples = 5, numTimeSteps = 6, blockSize = 2;
};

Call callOf(const NetDefinition& n, const Sizes& z, int64_t slots, uint32_t seed = 3) {
  const NetBlocks b = assemble(n);
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Call c;
  c.params.resize(b.numParams);
  for (double& v : c.params) v = u(rng);
  c.inputData.resize(b.inputRows * slots * z.numSamples);
  for (double& v : c.inputData) v = u(rng);
  c.targets.resize(b.outputRows * z.numTimeSteps * z.numSamples);
  for (double& v : c.targets) v = u(rng);
  c.masks.assign(c.targets.size(), 1.0);
  c.numSamples = static_cast<double>(z.numSamples);
  c.numTimeSteps = static_cast<double>(z.numTimeSteps);
  c.numMasks = 1;
  c.blockSize = static_cast<double>(z.blockSize);
  c.longHints = b.longHints, c.doubleHints = b.doubleHints;
  return c;
}

// The options of a closed loop with the evaluation options they point at, passed as the
// simulation's options.
struct ClosedLoop {
  nj_options evaluation = nj_default_options();
  nj_simulate_options options = nj_default_simulate_options();
  operator const nj_simulate_options&() {
    options.evaluation = &evaluation;
    return options;
  }
};

ClosedLoop closedLoop(const nj_feedback* links,
                      int64_t count,
                      int64_t threads,
                      const int64_t* layerValues = nullptr) {
  ClosedLoop o;
  o.evaluation.threads = threads;
  o.options.num_feedback = count;
  o.options.feedback = links;
  o.options.feedback_layer_values = layerValues;
  return o;
}

const nj_feedback kYFromOutput0{1, 1};

// Element (row r, slot, sample q) of input data with 3 rows and Q samples per slot.
double& at(std::vector<double>& x, int64_t r, int64_t slot, int64_t q, int64_t Q) {
  return x[static_cast<size_t>((slot * Q + q) * 3 + r)];
}

// With feedback_layer_values the input receives the layer's own values, which by hand are the
// outputs carried forward through output 0's affine step: x = (y - offset) * gain + targetOffset.
TEST(ClosedLoop, EqualsOneStepCallsFedByHand) {
  const NetDefinition n = narx(false);
  const NetStep& affine = n.outputs[0].steps[0];
  for (int64_t layerValues : {int64_t{0}, int64_t{1}})
    for (int64_t B : {int64_t{2}, int64_t{5}})
      for (int64_t threads : {int64_t{1}, int64_t{3}}) {
        SCOPED_TRACE("B " + std::to_string(B) + " threads " + std::to_string(threads) +
                     " layerValues " + std::to_string(layerValues));
        const nj_feedback link{1, 1};
        auto fed = [&](double y, int64_t row) {
          if (layerValues == 0) return y;
          return (y - affine.reals[static_cast<size_t>(2 + row)]) *
                     affine.reals[static_cast<size_t>(row)] +
                 affine.reals[4];
        };
        const Sizes z{5, 6, B};
        const int64_t Q = z.numSamples, T = z.numTimeSteps;
        Call full = callOf(n, z, kD + T);
        // The fed-back rows after the history are not read.
        for (int64_t slot = kD; slot < kD + T; ++slot)
          for (int64_t q = 0; q < Q; ++q) at(full.inputData, 1, slot, q, Q) = kNaN;
        for (int64_t slot = kD; slot < kD + T; ++slot)
          for (int64_t q = 0; q < Q; ++q) at(full.inputData, 2, slot, q, Q) = kNaN;
        const Result loop = simulate(full, closedLoop(&link, 1, threads, &layerValues), 3);
        ASSERT_TRUE(loop.ok) << loop.errorId << ": " << loop.errorMessage;

        // By hand: time step t is one call over slots t .. t + D of the full data, whose y rows
        // past the history hold the outputs (rows 0 and 1) of time steps slot - D.
        std::vector<double> byHand(static_cast<size_t>(3 * T * Q));
        for (int64_t t = 0; t < T; ++t) {
          Call step = full;
          step.numTimeSteps = 1;
          step.inputData.assign(static_cast<size_t>(3 * (kD + 1) * Q), 0.0);
          for (int64_t s = 0; s <= kD; ++s)
            for (int64_t q = 0; q < Q; ++q) {
              const int64_t slot = t + s;
              at(step.inputData, 0, s, q, Q) = at(full.inputData, 0, slot, q, Q);
              for (int64_t r = 1; r < 3; ++r)
                at(step.inputData, r, s, q, Q) =
                    slot < kD ? at(full.inputData, r, slot, q, Q)
                    : slot == kD + t
                        ? kNaN  // the current value, not read
                        : fed(byHand[static_cast<size_t>(((slot - kD) * Q + q) * 3 + (r - 1))],
                              r - 1);
            }
          const Result one = simulate(step, closedLoop(nullptr, 0, threads));
          ASSERT_TRUE(one.ok) << one.errorMessage;
          std::copy(one.outputs.begin(), one.outputs.end(), byHand.begin() + 3 * t * Q);
        }
        // The layer's values and their round trip through the step differ by rounding.
        EXPECT_TRUE(near(loop.outputs, byHand, layerValues ? 1e-12 : 1e-14, 1e-15));
        for (double v : loop.outputs) EXPECT_TRUE(std::isfinite(v));

        // perfs and counts are those of the closed-loop outputs.
        double sum = 0.0;
        for (size_t i = 0; i < byHand.size(); ++i)
          sum += (full.targets[i] - loop.outputs[i]) * (full.targets[i] - loop.outputs[i]);
        EXPECT_EQ(loop.counts, std::vector<double>{static_cast<double>(byHand.size())});
        EXPECT_TRUE(near(loop.perfs, {sum}, 1e-13));

        // Open loop differs: the y rows are read as data (NaN here).
        const Result open = simulate(full, closedLoop(nullptr, 0, threads));
        ASSERT_TRUE(open.ok);
        EXPECT_TRUE(std::isnan(open.outputs[3 * Q]));
      }
}

// The ring's delayStates + 1 slots, used in turn, are the normal layout's slots modulo the
// ring: both layouts run the same closed loop.
TEST(ClosedLoop, RingLayoutMatchesTheNormalLayout) {
  const Sizes z{4, 5, 4};
  const int64_t Q = z.numSamples, T = z.numTimeSteps;
  Call ring = callOf(narx(true), z, kD + 1, 9);
  Call normal = callOf(narx(false), z, kD + T, 9);
  normal.params = ring.params, normal.targets = ring.targets;
  for (int64_t slot = 0; slot < kD + T; ++slot)
    for (int64_t q = 0; q < Q; ++q)
      for (int64_t r = 0; r < 3; ++r)
        at(normal.inputData, r, slot, q, Q) = at(ring.inputData, r, slot % (kD + 1), q, Q);
  for (int64_t threads : {int64_t{1}, int64_t{4}}) {
    const Result a = simulate(ring, closedLoop(&kYFromOutput0, 1, threads), 3);
    const Result b = simulate(normal, closedLoop(&kYFromOutput0, 1, threads), 3);
    ASSERT_TRUE(a.ok && b.ok) << a.errorMessage << b.errorMessage;
    EXPECT_TRUE(near(a.outputs, b.outputs, 1e-14, 1e-15));
    EXPECT_TRUE(near(a.perfs, b.perfs, 1e-13));
  }
  // Several blocks share the ring's columns: each starts again from the given history.
  Call blocks = ring;
  blocks.blockSize = 2;
  blocks.inputData.resize(static_cast<size_t>(3 * (kD + 1) * 2));
  const Result two = simulate(blocks, closedLoop(&kYFromOutput0, 1, 3));
  ASSERT_TRUE(two.ok) << two.errorMessage;
  for (int64_t c = 0; c < T * Q; ++c) {
    if (c % Q < 2) continue;
    // Sample q + 2 reads the same ring columns as sample q.
    for (int64_t r = 0; r < 3; ++r)
      EXPECT_EQ(two.outputs[static_cast<size_t>(c * 3 + r)],
                two.outputs[static_cast<size_t>((c - 2) * 3 + r)]);
  }
}

TEST(ClosedLoop, LinksThatCannotRunFail) {
  const Call c = callOf(narx(false), Sizes{}, kD + 6);
  const int64_t before = nj_live_arrays();
  struct Case {
    const char* name;
    std::vector<nj_feedback> links;
    int64_t count;
  };
  const std::vector<Case> cases = {
      {"no such input", {{2, 1}}, 1},
      {"not an output", {{1, 0}}, 1},
      {"sizes differ", {{1, 2}}, 1},
      {"read at delay 0", {{0, 2}}, 1},
      {"input twice", {{1, 1}, {1, 1}}, 2},
      {"count without a list", {}, 1},
      {"negative count", {}, -1},
      // Counts beyond the list (one link) are refused before a link is read or a copy made.
      {"more links than inputs", {kYFromOutput0}, 3},
      {"a count of 2^40", {kYFromOutput0}, int64_t{1} << 40},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Result r =
        simulate(c, closedLoop(k.links.empty() ? nullptr : k.links.data(), k.count, 2));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.errorId, "netjac:feedback") << r.errorMessage;
    EXPECT_TRUE(r.allOutputsNull);
  }
  // An output whose layer the simulation order leaves out is never computed.
  NetDefinition unordered = narx(false);
  unordered.order = {0, 2};
  const Result outside =
      simulate(callOf(unordered, Sizes{}, kD + 6), closedLoop(&kYFromOutput0, 1, 1));
  EXPECT_EQ(outside.errorId, "netjac:feedback") << outside.errorMessage;
  EXPECT_NE(outside.errorMessage.find("simulationOrder"), std::string::npos)
      << outside.errorMessage;
  // Input data without the slots that the fed-back values go to.
  Call shortData = c;
  shortData.inputData.resize(shortData.inputData.size() - 3 * 5);
  shortData.longHints = c.longHints;
  const Result r = simulate(shortData, closedLoop(&kYFromOutput0, 1, 1));
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.allOutputsNull);
  EXPECT_EQ(nj_live_arrays(), before);
}

TEST(Simulate, FailsLikeTheCall) {
  Call c = callOf(narx(false), Sizes{}, kD + 6);
  c.params.pop_back();
  const Result r = simulate(c, nj_default_simulate_options(), 3);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.errorId, "netjac:params");
  EXPECT_TRUE(r.allOutputsNull);
  // With perfs asked for, the targets are held to the call's sizes.
  Call noTargets = callOf(narx(false), Sizes{}, kD + 6);
  noTargets.targets.clear();
  EXPECT_EQ(simulate(noTargets, nj_default_simulate_options(), 3).errorId, "netjac:arraySize");
  EXPECT_TRUE(simulate(noTargets, nj_default_simulate_options(), 1).ok);
}

}  // namespace
}  // namespace netjac::test
