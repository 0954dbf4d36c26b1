// Output processing: each step kind against values worked out by hand, every step derivative
// against central differences of its own forward step, and whole chains whose step sizes
// differ (strides per sample column follow each step's own row counts).
#include "processing/processing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "description/description.h"
#include "support/numeric.h"

namespace netjac {
namespace {

using test::centralJacobian;
using test::identical;
using test::near;
using test::transposeTimes;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kSentinel = -777.0;

struct Step {
  int64_t kind;
  int64_t ny;  // outerRows
  int64_t nx;  // innerRows
  std::vector<double> real;
  std::vector<int64_t> ints;
};

// NaN marks unknown results, whose derivative is taken as 0: the same as a constant 0.
std::vector<double> nanToZero(std::vector<double> v) {
  for (double& x : v)
    if (std::isnan(x)) x = 0.0;
  return v;
}

std::vector<double> applyStep(const Step& s, const std::vector<double>& x, int64_t samples) {
  std::vector<double> y(static_cast<size_t>(s.ny * samples), kSentinel);
  reverseProcessStep(y.data(), s.kind, x.data(), s.ny, s.nx, samples, s.real.data(), s.ints.data());
  return y;
}

struct ForwardCase {
  const char* name;
  Step step;
  std::vector<double> x;  // one or more columns of nx values
  std::vector<double> y;  // expected columns of ny values
};
// Cases print as their names, not as bytes.
void PrintTo(const ForwardCase& c, std::ostream* os) { *os << c.name; }

const ForwardCase kForwardCases[] = {
    {"IndicatorRowsCopy", {1, 3, 3, {}, {0, 0, 0}}, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}},
    // Row r's value at x[2r], its indicator at x[2r + 1]: 0.0 and 0.49 mark unknown values;
    // exactly 0.5, 1.0 and a NaN indicator keep them.
    {"IndicatorRowsThresholds",
     {1, 5, 10, {}, {0, 1, 2, 3, 4, 0, 1, 2, 3, 4}},
     {10, 0.0, 11, 0.49, 12, 0.5, 13, 1.0, 14, kNaN},
     {kNaN, kNaN, 12, 13, 14}},
    {"IndicatorRowsNaNValueStaysNaN", {1, 2, 3, {}, {0, 0, 1}}, {1.5, kNaN, 1.0}, {1.5, kNaN}},
    // Row 1 flagged: its indicator sits right after its value and shifts row 2 by one.
    {"IndicatorRowsShift",
     {1, 3, 4, {}, {0, 0, 1, 1}},
     {7, 8, 0.2, 9, 7, 8, 0.8, 9},
     {7, kNaN, 9, 7, 8, 9}},
    {"AffineRescaleA", {2, 2, 2, {2, 4, -1, 0.5, 1}, {}}, {3, 5, 1, 1}, {0, 1.5, -1, 0.5}},
    {"AffineRescaleB", {3, 2, 2, {2, 4, -1, 0.5, 1}, {}}, {3, 5, 1, 1}, {0, 1.5, -1, 0.5}},
    // B = [1 2; 3 4; 5 6] stored after the unread forward matrix.
    {"LinearTransform",
     {4, 3, 2, {9, 9, 9, 9, 9, 9, 1, 3, 5, 2, 4, 6}, {}},
     {1, -1, 0.5, 2},
     {-1, -1, -1, 4.5, 9.5, 14.5}},
    {"LinearTransformNoInputs", {4, 3, 0, {}, {}}, {}, {0, 0, 0}},
    {"RemovedRowsConstant",
     {5, 4, 2, {-3, -4}, {3, 0, 1, 2}},
     {10, 20, 30, 40},
     {20, -3, -4, 10, 40, -3, -4, 30}},
    {"RemovedRowsConstantNoInputs", {5, 2, 0, {8, 9}, {1, 0}}, {}, {9, 8}},
    {"RemovedRowsUnknown", {6, 3, 1, {}, {1, 2, 0}}, {5, 6}, {kNaN, 5, kNaN, kNaN, 6, kNaN}},
    {"RemovedRowsUnknownNoInputs", {6, 2, 0, {}, {0, 1}}, {}, {kNaN, kNaN}},
    {"Identity", {7, 2, 2, {}, {}}, {1, -0.0, 3, 4}, {1, -0.0, 3, 4}},
};

class ProcessForward : public ::testing::TestWithParam<ForwardCase> {};

TEST_P(ProcessForward, GivesTheHandWorkedValues) {
  const ForwardCase& c = GetParam();
  const int64_t samples = static_cast<int64_t>(c.y.size()) / c.step.ny;
  EXPECT_TRUE(identical(applyStep(c.step, c.x, samples), c.y));
}

std::string forwardName(const ::testing::TestParamInfo<ForwardCase>& p) { return p.param.name; }
INSTANTIATE_TEST_SUITE_P(Processing,
                         ProcessForward,
                         ::testing::ValuesIn(kForwardCases),
                         forwardName);

TEST(ProcessStep, UnknownKindsAndEmptyBlocksWriteNothing) {
  const std::vector<double> x = {1, 2, 3, 4};
  const std::vector<double> r = {2, 2, 0, 0, 0};
  const std::vector<int64_t> ints = {0, 1};
  const std::vector<double> untouched(4, kSentinel);
  for (int64_t kind : {int64_t{0},
                       int64_t{8},
                       int64_t{-1},
                       std::numeric_limits<int64_t>::min(),
                       std::numeric_limits<int64_t>::max()}) {
    SCOPED_TRACE("kind " + std::to_string(kind));
    std::vector<double> out(4, kSentinel);
    reverseProcessStep(out.data(), kind, x.data(), 2, 2, 2, r.data(), ints.data());
    EXPECT_TRUE(identical(out, untouched));
    reverseStepDerivative(out.data(), kind, x.data(), x.data(), 2, 2, 2, r.data(), ints.data());
    EXPECT_TRUE(identical(out, untouched));
  }
  for (int64_t kind = 1; kind <= kNumProcessKinds; ++kind) {
    for (int64_t samples : {int64_t{0}, int64_t{-2}}) {
      std::vector<double> out(4, kSentinel);
      reverseProcessStep(out.data(), kind, x.data(), 2, 2, samples, r.data(), ints.data());
      reverseStepDerivative(
          out.data(), kind, x.data(), x.data(), 2, 2, samples, r.data(), ints.data());
      EXPECT_TRUE(identical(out, untouched)) << "kind " << kind;
    }
  }
}

// Random settings of each kind, with indicators kept away from 0.5 and gains away from 0.
Step randomStep(int64_t kind, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> dist(-2.0, 2.0);
  auto reals = [&](int64_t n) {
    std::vector<double> v(static_cast<size_t>(n));
    for (double& x : v) x = dist(rng);
    return v;
  };
  switch (kind) {
    case IndicatorRows:  // rows 0 and 2 of four are flagged
      return {kind, 4, 6, {}, {0, 1, 1, 2, 0, 2}};
    case AffineRescaleA:
    case AffineRescaleB:
      return {kind, 3, 3, {0.5, -1.5, 2.5, 0.3, -0.2, 1.1, 0.7}, {}};
    case LinearTransform:
      return {kind, 2, 4, reals(16), {}};
    case RemovedRowsConstant:
      return {kind, 5, 3, reals(2), {4, 0, 2, 3, 1}};
    case RemovedRowsUnknown:
      return {kind, 4, 2, {}, {2, 0, 3, 1}};
    default:
      return {kind, 3, 3, {}, {}};
  }
}

// The derivative of every kind applied to a random u equals the transposed Jacobian of the
// forward step formed by central differences, over several sample columns.
TEST(ProcessStepDerivative, MatchesCentralDifferencesForEveryKind) {
  constexpr int64_t kSamples = 3;
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> dist(-2.0, 2.0);
  for (int64_t kind = 1; kind <= kNumProcessKinds; ++kind) {
    SCOPED_TRACE("kind " + std::to_string(kind));
    const Step s = randomStep(kind, rng);
    std::vector<double> x(static_cast<size_t>(s.nx * kSamples));
    for (double& v : x) v = dist(rng);
    if (kind == IndicatorRows) {
      // Indicators of rows 0 and 2 at x[1] and x[4]; sample 1 loses row 0, sample 2 row 2.
      const double ind[kSamples][2] = {{0.9, 0.8}, {0.1, 1.2}, {0.7, -0.3}};
      for (int64_t q = 0; q < kSamples; ++q) {
        x[static_cast<size_t>(q * s.nx + 1)] = ind[q][0];
        x[static_cast<size_t>(q * s.nx + 4)] = ind[q][1];
      }
    }
    const std::vector<double> y = applyStep(s, x, kSamples);
    std::vector<double> u(y.size());
    for (double& v : u) v = dist(rng);

    std::vector<double> expected;
    const auto f = [&](const std::vector<double>& xx) {
      return nanToZero(applyStep(s, xx, kSamples));
    };
    expected = transposeTimes(centralJacobian(f, x), s.ny * kSamples, u);
    std::vector<double> v(x.size(), kSentinel);
    reverseStepDerivative(
        v.data(), kind, u.data(), y.data(), s.ny, s.nx, kSamples, s.real.data(), s.ints.data());
    EXPECT_TRUE(near(v, expected, 1e-8, 1e-10));
  }
}

struct DerivativeCase {
  const char* name;
  Step step;
  std::vector<double> u;
  std::vector<double> y;  // forward result
  std::vector<double> v;  // expected
};
// Cases print as their names, not as bytes.
void PrintTo(const DerivativeCase& c, std::ostream* os) { *os << c.name; }

const DerivativeCase kDerivativeCases[] = {
    // The value row of a NaN result gets 0 whatever u is; indicator rows always get 0.
    {"IndicatorRowsUnknownRow", {1, 2, 3, {}, {0, 1, 0}}, {5, 6}, {kNaN, 2}, {0, 0, 6}},
    {"AffineRescaleHalf", {2, 1, 1, {2, 0, 0}, {}}, {1}, {0}, {0.5}},
    {"LinearTransformNoOutputs", {4, 0, 3, {}, {}}, {}, {}, {0, 0, 0}},
    {"RemovedRowsPermutation", {5, 3, 3, {}, {2, 0, 1}}, {1, 2, 3}, {0, 0, 0}, {3, 1, 2}},
    {"RemovedRowsUnknownPermutation", {6, 3, 3, {}, {1, 2, 0}}, {1, 2, 3}, {0, 0, 0}, {2, 3, 1}},
};

class ProcessDerivative : public ::testing::TestWithParam<DerivativeCase> {};

TEST_P(ProcessDerivative, GivesTheHandWorkedValues) {
  const DerivativeCase& c = GetParam();
  std::vector<double> v(c.v.size(), kSentinel);
  reverseStepDerivative(v.data(),
                        c.step.kind,
                        c.u.data(),
                        c.y.data(),
                        c.step.ny,
                        c.step.nx,
                        1,
                        c.step.real.data(),
                        c.step.ints.data());
  EXPECT_TRUE(identical(v, c.v));
}

std::string derivativeName(const ::testing::TestParamInfo<DerivativeCase>& p) {
  return p.param.name;
}
INSTANTIATE_TEST_SUITE_P(Processing,
                         ProcessDerivative,
                         ::testing::ValuesIn(kDerivativeCases),
                         derivativeName);

TEST(ProcessStepDerivative, RemovedRowsWithoutInputsWriteNothing) {
  for (int64_t kind : {int64_t{RemovedRowsConstant}, int64_t{RemovedRowsUnknown}}) {
    const std::vector<double> u = {1, 2}, r = {0, 0};
    const std::vector<int64_t> ints = {0, 1};
    std::vector<double> v(2, kSentinel);
    reverseStepDerivative(v.data(), kind, u.data(), u.data(), 2, 0, 1, r.data(), ints.data());
    EXPECT_TRUE(identical(v, {kSentinel, kSentinel}));
  }
}

// A chain laid out as the description holds it: OutputRecord, stepArea (step 0 first),
// DoubleHints and intSettings, and processBuf / processDerivBuf regions with leading rows that
// no step owns.
struct Chain {
  std::vector<Step> steps;
  int64_t samples;
  std::vector<int64_t> output = std::vector<int64_t>(kOutputRecordWords, 0);
  std::vector<int64_t> stepArea;
  std::vector<double> doubleHints = {kSentinel};  // settings start after one unrelated value
  std::vector<int64_t> ints = {-5};
  std::vector<double> processBuf;
  std::vector<double> processDerivBuf;

  Chain(std::vector<Step> s, int64_t sampleCount) : steps(std::move(s)), samples(sampleCount) {
    stepArea.assign(3, -9);  // the output's steps start at word 3 of stepArea
    output[kIsOutput] = 1;
    output[kStepCount] = static_cast<int64_t>(steps.size());
    output[kFirstStep] = 3;
    int64_t valueRows = 2, derivRows = 1;
    for (const Step& st : steps) {
      const int64_t record[kStepRecordWords] = {st.kind,
                                                valueRows,
                                                derivRows,
                                                st.ny,
                                                st.nx,
                                                static_cast<int64_t>(doubleHints.size()),
                                                static_cast<int64_t>(ints.size())};
      stepArea.insert(stepArea.end(), record, record + kStepRecordWords);
      doubleHints.insert(doubleHints.end(), st.real.begin(), st.real.end());
      ints.insert(ints.end(), st.ints.begin(), st.ints.end());
      valueRows += st.ny;
      derivRows += st.nx;
    }
    processBuf.assign(static_cast<size_t>((valueRows + 1) * samples), kSentinel);
    processDerivBuf.assign(static_cast<size_t>((derivRows + 1) * samples), kSentinel);
  }

  int64_t layerSize() const { return steps.empty() ? 0 : steps.back().nx; }
  const double* valueRegion(size_t i) const {
    return processBuf.data() + stepArea[3 + kStepRecordWords * i + kValueRowOffset] * samples;
  }

  const double* forward(const std::vector<double>& layerOutput) {
    return reverseProcessOutput(processBuf.data(),
                                output.data(),
                                layerOutput.data(),
                                samples,
                                stepArea.data(),
                                doubleHints.data(),
                                ints.data());
  }
  std::vector<double> networkOutput(const std::vector<double>& layerOutput) {
    const double* r = forward(layerOutput);
    return std::vector<double>(r, r + steps.front().ny * samples);
  }
  std::vector<double> derivative(const std::vector<double>& dNetworkOutput, int64_t size) {
    std::vector<double> dst(static_cast<size_t>(size * samples), kSentinel);
    reverseProcessDerivative(dst.data(),
                             processDerivBuf.data(),
                             output.data(),
                             dNetworkOutput.data(),
                             processBuf.data(),
                             size,
                             samples,
                             stepArea.data(),
                             doubleHints.data(),
                             ints.data());
    return dst;
  }
};

// Layer (2 rows) -> RemovedRowsConstant (3) -> LinearTransform (5) -> AffineRescaleB (5) ->
// IndicatorRows (4, row 1 flagged): every step changes the column stride but the affine one.
// The indicator is layer row 0 carried through unchanged, so each sample chooses its own.
std::vector<Step> mixedChain() {
  // B (5 x 3): row 2 copies input row 0, so after the affine step row 2 equals layer row 0.
  std::vector<double> linear(15, 0.0);
  const double b[5][3] = {{0.5, -1, 2}, {1.5, 0.25, -0.75}, {1, 0, 0}, {-2, 1, 0.5}, {0, 3, 1}};
  for (int64_t k = 0; k < 3; ++k)
    for (int64_t i = 0; i < 5; ++i) linear.push_back(b[i][k]);
  return {
      {IndicatorRows, 4, 5, {}, {0, 0, 1, 1, 1}},
      {AffineRescaleB, 5, 5, {2, -0.5, 1, 4, 1.25, 0.1, 0.2, 0.25, -0.3, 0.4, 0.25}, {}},
      {LinearTransform, 5, 3, linear, {}},
      {RemovedRowsConstant, 3, 2, {-1.5}, {0, 2, 1}},
  };
}

TEST(ProcessChain, StepsApplyFromTheLayerSideAndStayInProcessBuf) {
  Chain chain(mixedChain(), 3);
  const std::vector<double> layer = {0.9, -0.4, 0.1, 1.7, 1.3, 0.6};
  const double* r = chain.forward(layer);
  EXPECT_EQ(r, chain.valueRegion(0));

  std::vector<double> x = layer;
  for (size_t i = chain.steps.size(); i-- > 0;) {
    x = applyStep(chain.steps[i], x, chain.samples);
    const double* region = chain.valueRegion(i);
    EXPECT_TRUE(identical(std::vector<double>(region, region + x.size()), x)) << "step " << i;
  }
  // Sample 1's indicator is 0.1: its row 1 is unknown, the other samples keep theirs.
  EXPECT_FALSE(std::isnan(x[1]));
  EXPECT_TRUE(std::isnan(x[5]));
  EXPECT_FALSE(std::isnan(x[9]));
  // The rows that no step owns keep their content.
  for (int64_t e = 0; e < 2 * chain.samples; ++e)
    EXPECT_EQ(chain.processBuf[static_cast<size_t>(e)], kSentinel);
}

TEST(ProcessChain, DerivativeMatchesCentralDifferencesThroughTheChain) {
  Chain chain(mixedChain(), 3);
  const std::vector<double> layer = {0.9, -0.4, 0.1, 1.7, 1.3, 0.6};
  std::mt19937_64 rng(9);
  std::uniform_real_distribution<double> dist(-2.0, 2.0);
  std::vector<double> dOut(static_cast<size_t>(4 * chain.samples));
  for (double& v : dOut) v = dist(rng);

  const auto f = [&](const std::vector<double>& x) { return nanToZero(chain.networkOutput(x)); };
  const std::vector<double> expected =
      transposeTimes(centralJacobian(f, layer), 4 * chain.samples, dOut);
  chain.forward(layer);  // the derivative reads the forward values of this very point
  EXPECT_TRUE(near(chain.derivative(dOut, 2), expected, 1e-8, 1e-10));
}

TEST(ProcessChain, WithoutStepsTheLayerOutputIsTheNetworkOutput) {
  Chain chain({}, 2);
  chain.processBuf.assign(8, kSentinel);
  const std::vector<double> layer = {1, 2, 3, -0.0, kNaN, 6};
  EXPECT_EQ(chain.forward(layer), layer.data());
  EXPECT_TRUE(identical(chain.processBuf, std::vector<double>(8, kSentinel)));
  EXPECT_TRUE(identical(chain.derivative(layer, 3), layer));
}

TEST(ProcessChain, SingleStepWritesStraightIntoDst) {
  Chain chain({{RemovedRowsUnknown, 3, 2, {}, {2, 0, 1}}}, 2);
  const std::vector<double> layer = {1, 2, 3, 4};
  chain.forward(layer);
  const std::vector<double> before = chain.processDerivBuf;
  EXPECT_TRUE(identical(chain.derivative({10, 20, 30, 40, 50, 60}, 2), {30, 10, 60, 40}));
  EXPECT_TRUE(identical(chain.processDerivBuf, before));
}

// A step of unknown kind keeps its regions; the neighbouring steps read them as they are.
TEST(ProcessChain, UnknownKindInsideAChainPassesItsOldRegionOn) {
  Chain chain({{Identity, 2, 2, {}, {}}, {0, 2, 2, {}, {}}, {Identity, 2, 2, {}, {}}}, 1);
  const std::vector<double> layer = {1, 2};
  EXPECT_TRUE(identical(chain.networkOutput(layer), {kSentinel, kSentinel}));
  EXPECT_TRUE(identical(chain.derivative({3, 4}, 2), {kSentinel, kSentinel}));
}

}  // namespace
}  // namespace netjac
