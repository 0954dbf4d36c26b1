// Net input combination and its derivative with respect to one term: combination against the
// element-wise formulas, product derivatives against central differences of a forward pass
// built from netInputCombine, and the order of the multiplications bit for bit.
#include "netinput/netinput.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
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

// Random blocks of three neurons by four samples stand in for the weighted terms of one layer. Net
// writes a small description into a word array, gives the present weights their own blocks in one
// buffer, and its description, parameters and buffer then go to netInputDerivative. The product
// tests rebuild the answer twice, once numerically within a tolerance and once by plain
// multiplication compared exactly. Destination buffers start out filled with kSentinel, so a test
// can tell untouched memory from a written result.
constexpr int64_t kInputs = 2;
constexpr int64_t kLayers = 3;
constexpr int64_t kTarget = 1;  // the layer whose net input is formed
constexpr int64_t kNeurons = 3;
constexpr int64_t kSamples = 4;
// Blocks hold 12 values with neurons varying fastest, so neuron i of sample q is element q * 3 +
// i.
constexpr int64_t kBlock = kNeurons * kSamples;
// Lies outside the range of randomBlock, -2 to 2, so no random input can be mistaken for it.
constexpr double kSentinel = -777.0;

// Takes the generator by reference, so successive calls continue its sequence and give different
// blocks.
std::vector<double> randomBlock(std::mt19937_64& rng, int64_t n) {
  std::uniform_real_distribution<double> dist(-2.0, 2.0);
  std::vector<double> v(static_cast<size_t>(n));
  for (double& x : v) x = dist(rng);
  return v;
}

// A description with two inputs and three layers, of which layer 1 receives the terms under
// test; every present weight gets its own block in weightedBuf.
struct Net {
  // The description d refers to this storage: a later write to words is seen through d. The vector
  // must therefore not be resized, and a copied Net would have a d that still refers to the
  // original's words. The zero fill leaves every weight and bias absent until it is placed.
  std::vector<int64_t> words = std::vector<int64_t>(1000, 0);
  Description d;
  std::vector<double> params;
  std::vector<double> weightedBuf;
  std::vector<int64_t> inputOffsets;  // weightedRowOffset per input weight, -1 when absent
  std::vector<int64_t> layerOffsets;  // per layer weight

  // The counts must be in words before locateSections runs, and the record starts it stores in d
  // are needed for every later write.
  Net(int64_t kind,
      bool hasBias,
      std::vector<bool> inputs,
      std::vector<bool> layers,
      uint64_t seed) {
    std::mt19937_64 rng(seed);
    const int64_t h = kControlWords;
    words[h + kNumInputs] = kInputs;
    words[h + kNumLayers] = kLayers;
    words[h + kOrderLength] = kLayers;
    // A constructor cannot use the ASSERT macros, which return from the function, so a failure
    // here is recorded and construction goes on.
    EXPECT_TRUE(locateSections(words.data(), nullptr, d));
    int64_t* layer = words.data() + d.layerRecordsStart + kLayerRecordWords * kTarget;
    layer[kLayerSize] = kNeurons;
    layer[kLayerNetInputKind] = kind;
    // The bias sits behind a few unrelated parameters so that paramOffset matters.
    params = randomBlock(rng, 5 + kNeurons);
    int64_t* bias = words.data() + d.biasRecordsStart + kBiasRecordWords * kTarget;
    bias[kBiasExists] = hasBias ? 1 : 0;
    bias[kBiasParamOffset] = 5;
    // With inputs {true, true} and layers {true, false, true} the input offsets become 2 and 5,
    // the layer offsets 8, -1 and 11, and rows ends at 14, which makes a buffer of 56 values.
    // Starting at 2 means that code ignoring the offset reads the wrong values.
    int64_t rows = 2;  // leading unused rows of weightedBuf
    auto place = [&](int64_t* w, bool present) {
      w[kWeightExists] = present ? 1 : 0;
      if (!present) return int64_t{-1};
      w[kWeightedRowOffset] = rows;
      rows += kNeurons;
      return w[kWeightedRowOffset];
    };
    // Adding the record's distance from words.data() back to words.data() gives place a writable
    // pointer to the same record. Inputs come before layers, so offsets rise in the order in which
    // the terms are multiplied.
    for (int64_t i = 0; i < kInputs; ++i)
      inputOffsets.push_back(place(words.data() + (inputWeight(d, kTarget, i) - words.data()),
                                   inputs[static_cast<size_t>(i)]));
    for (int64_t j = 0; j < kLayers; ++j)
      layerOffsets.push_back(place(words.data() + (layerWeight(d, kTarget, j) - words.data()),
                                   layers[static_cast<size_t>(j)]));
    // Must follow the placement of all weights, since rows is only then the full row count.
    weightedBuf = randomBlock(rng, rows * kSamples);
  }

  const double* bias() const { return params.data() + 5; }
  // A row offset counts rows of kSamples values, so offset 5 starts at element 20. The -1 of an
  // absent weight must not be passed.
  double* block(int64_t rowOffset) { return weightedBuf.data() + rowOffset * kSamples; }
};

// The bias broadcast into a block, the shape in which it enters a product.
std::vector<double> biasBlock(const double* bias) {
  std::vector<double> b(kBlock);
  for (int64_t q = 0; q < kSamples; ++q)
    for (int64_t i = 0; i < kNeurons; ++i) b[static_cast<size_t>(q * kNeurons + i)] = bias[i];
  return b;
}

TEST(NetInputCombine, SumForExactlyOneProductForEveryOtherKind) {
  std::mt19937_64 rng(7);
  const std::vector<double> weighted = randomBlock(rng, kBlock);
  const std::vector<double> start = randomBlock(rng, kBlock);
  // Only 1 means sum. Zero, negative values and the smallest integer must all take the product
  // path.
  for (int64_t kind :
       {int64_t{1}, int64_t{0}, int64_t{2}, int64_t{-1}, std::numeric_limits<int64_t>::min()}) {
    SCOPED_TRACE("kind " + std::to_string(kind));
    // The combination works in place, so each kind needs a fresh copy of the start values.
    std::vector<double> net = start;
    netInputCombine(net.data(), kind, weighted.data(), kNeurons, kSamples);
    std::vector<double> expected(kBlock);
    for (size_t e = 0; e < expected.size(); ++e)
      expected[e] = kind == 1 ? weighted[e] + start[e] : weighted[e] * start[e];
    EXPECT_TRUE(identical(net, expected));
  }
}

TEST(NetInputCombine, EmptyOrNegativeCountsWriteNothing) {
  const std::vector<double> weighted(kBlock, 3.0);
  // The pair {-2, -3} has the positive product 6, so a check on the product alone would let it
  // through; each count has to be tested by itself.
  for (auto [neurons, samples] : {std::pair<int64_t, int64_t>{0, 4}, {3, 0}, {-2, -3}, {3, -1}}) {
    std::vector<double> net(kBlock, kSentinel);
    netInputCombine(net.data(), 1, weighted.data(), neurons, samples);
    // Both kinds run over the same buffer. A single stray write would turn -777 into -774 for the
    // sum or -2331 for the product.
    netInputCombine(net.data(), 2, weighted.data(), neurons, samples);
    EXPECT_TRUE(identical(net, std::vector<double>(kBlock, kSentinel)));
  }
}

TEST(NetInputDerivative, SumReturnsItsInputAndLeavesDstAlone) {
  Net net(1, true, {true, true}, {true, false, true}, 3);
  std::mt19937_64 rng(4);
  const std::vector<double> dNet = randomBlock(rng, kBlock);
  std::vector<double> dst(kBlock, kSentinel);
  // One present term of each sort: the bias, input weight 0 and layer weight 2. The derivative of
  // a sum with respect to any of its terms is 1, so dNet passes through unchanged.
  for (auto [bias, input, layer] :
       {std::tuple<bool, int64_t, int64_t>{true, -1, -1}, {false, 0, -1}, {false, -1, 2}}) {
    const double* r = netInputDerivative(dst.data(),
                                         dNet.data(),
                                         net.weightedBuf.data(),
                                         kTarget,
                                         kSamples,
                                         bias,
                                         input,
                                         layer,
                                         net.d,
                                         net.params.data());
    EXPECT_EQ(r, dNet.data());
  }
  EXPECT_TRUE(identical(dst, std::vector<double>(kBlock, kSentinel)));
}

// One row of the table. Each row excludes exactly one term: either excludeBias is true or one of
// the two indices is not -1. An excluded weight must be present in inputs or layers, which the
// test asserts.
struct ProductCase {
  const char* name;
  int64_t kind;
  bool hasBias;
  std::vector<bool> inputs;
  std::vector<bool> layers;
  bool excludeBias;
  int64_t excludedInput;
  int64_t excludedLayer;
  bool zeros;  // put zeros into the excluded term and into one other term
};
// Cases print as their names, not as bytes.
void PrintTo(const ProductCase& c, std::ostream* os) { *os << c.name; }

// The kinds -1, 0, 2 and 5 all select the product. The second row excludes the bias of a layer
// that has none, so the result is simply the product of its weights and dNet.
const ProductCase kProductCases[] = {
    {"Bias", 2, true, {true, true}, {true, false, true}, true, -1, -1, false},
    {"BiasOfLayerWithoutBias", 0, false, {true, false}, {false, false, true}, true, -1, -1, false},
    {"FirstInputWeight", -1, true, {true, true}, {true, false, true}, false, 0, -1, false},
    {"SecondInputWeight", 2, true, {true, true}, {false, true, false}, false, 1, -1, false},
    {"LayerWeight", 0, true, {true, true}, {true, false, true}, false, -1, 2, false},
    {"LayerWeightWithZeros", 2, true, {true, false}, {true, true, true}, false, -1, 1, true},
    {"InputWeightNoBias", 5, false, {true, true}, {false, true, false}, false, 1, -1, true},
    {"OnlyTerm", 2, false, {false, false}, {true, false, false}, false, -1, 0, false},
};

class ProductDerivative : public ::testing::TestWithParam<ProductCase> {};

// The product derivative applied to a random dNet equals the transposed Jacobian of the
// forward combination (netInputCombine over every term, as the layer simulation folds them)
// with respect to the excluded term, and it multiplies the other terms in the stated order.
TEST_P(ProductDerivative, MatchesCentralDifferencesAndTermOrder) {
  const ProductCase& c = GetParam();
  Net net(c.kind, c.hasBias, c.inputs, c.layers, 11);
  std::mt19937_64 rng(12);
  const std::vector<double> dNet = randomBlock(rng, kBlock);

  // The term that varies, as a block (the bias varies per column like any other term here).
  std::vector<double> excluded;
  // Stays null when the bias is excluded, because the broadcast copy has no block in weightedBuf
  // to write back to.
  double* excludedIn = nullptr;
  if (c.excludeBias) {
    excluded = biasBlock(net.bias());
  } else {
    const int64_t off = c.excludedInput >= 0
                            ? net.inputOffsets[static_cast<size_t>(c.excludedInput)]
                            : net.layerOffsets[static_cast<size_t>(c.excludedLayer)];
    ASSERT_GE(off, 0);
    excludedIn = net.block(off);
    excluded.assign(excludedIn, excludedIn + kBlock);
  }
  // The order matters here: floating-point products depend on it in the last bits, and the exact
  // comparison below multiplies in this order.
  std::vector<int64_t> others;  // the other weighted terms, in forward order
  for (int64_t i = 0; i < kInputs; ++i)
    if (net.inputOffsets[static_cast<size_t>(i)] >= 0 && i != c.excludedInput)
      others.push_back(net.inputOffsets[static_cast<size_t>(i)]);
  for (int64_t j = 0; j < kLayers; ++j)
    if (net.layerOffsets[static_cast<size_t>(j)] >= 0 && j != c.excludedLayer)
      others.push_back(net.layerOffsets[static_cast<size_t>(j)]);
  if (c.zeros) {
    excluded[1] = 0.0;
    excluded[7] = 0.0;
    // Writes the zeros into the buffer as well, so that netInputDerivative sees the same excluded
    // term as the forward pass.
    if (excludedIn != nullptr) std::copy(excluded.begin(), excluded.end(), excludedIn);
    ASSERT_FALSE(others.empty());
    net.block(others[0])[4] = 0.0;
  }

  // Starts from ones, the neutral factor, and puts the varied term in place of the excluded one.
  // Testing excludeBias before hasBias lets the varied bias take part even when the layer has
  // none.
  auto forward = [&](const std::vector<double>& term) {
    std::vector<double> out(kBlock, 1.0);
    const std::vector<double> bias = biasBlock(net.bias());
    if (c.excludeBias) {
      netInputCombine(out.data(), c.kind, term.data(), kNeurons, kSamples);
    } else if (c.hasBias) {
      netInputCombine(out.data(), c.kind, bias.data(), kNeurons, kSamples);
    }
    for (int64_t i = 0; i < kInputs; ++i) {
      const int64_t off = net.inputOffsets[static_cast<size_t>(i)];
      if (off < 0) continue;
      const double* t = i == c.excludedInput ? term.data() : net.block(off);
      netInputCombine(out.data(), c.kind, t, kNeurons, kSamples);
    }
    for (int64_t j = 0; j < kLayers; ++j) {
      const int64_t off = net.layerOffsets[static_cast<size_t>(j)];
      if (off < 0) continue;
      const double* t = j == c.excludedLayer ? term.data() : net.block(off);
      netInputCombine(out.data(), c.kind, t, kNeurons, kSamples);
    }
    return out;
  };
  // The product is linear in the varied term, so central differences carry rounding error but no
  // truncation error, which permits the tight tolerances below.
  const std::vector<double> jac = centralJacobian(forward, excluded);
  const std::vector<double> expected = transposeTimes(jac, kBlock, dNet);

  std::vector<double> dst(kBlock, kSentinel);
  const double* r = netInputDerivative(dst.data(),
                                       dNet.data(),
                                       net.weightedBuf.data(),
                                       kTarget,
                                       kSamples,
                                       c.excludeBias,
                                       c.excludedInput,
                                       c.excludedLayer,
                                       net.d,
                                       net.params.data());
  EXPECT_EQ(r, dst.data());
  EXPECT_TRUE(near(dst, expected, 1e-8, 1e-10));

  // Bias first, then input weights, then layer weights, each as d <- t * d.
  std::vector<double> plain = dNet;
  // For the LayerWeight case the factors are applied to dNet as bias, input 0, input 1 and layer
  // 0, while layer 2 is left out.
  for (int64_t q = 0; q < kSamples; ++q)
    for (int64_t i = 0; i < kNeurons; ++i) {
      double& v = plain[static_cast<size_t>(q * kNeurons + i)];
      if (!c.excludeBias && c.hasBias) v = net.bias()[i] * v;
      for (int64_t off : others) v = net.block(off)[q * kNeurons + i] * v;
    }
  EXPECT_TRUE(identical(dst, plain));

  // Dividing a full product by the excluded term would fail at element 1, where it is zero;
  // leaving the factor out does not.
  if (c.zeros) {
    // A zero in the excluded term does not matter; a zero in another term zeroes the result.
    EXPECT_NE(dst[1], 0.0);
    EXPECT_EQ(dst[4], 0.0);
  }
  // Reached by the OnlyTerm case: with no other factor the result is a plain copy of dNet, yet
  // still in dst.
  if (others.empty() && (c.excludeBias || !c.hasBias)) {
    EXPECT_TRUE(identical(dst, dNet));
  }
}

// The name becomes part of the test name, so it must be unique and free of spaces and punctuation.
std::string caseName(const ::testing::TestParamInfo<ProductCase>& p) { return p.param.name; }
INSTANTIATE_TEST_SUITE_P(NetInput, ProductDerivative, ::testing::ValuesIn(kProductCases), caseName);

// Input weight 1 is absent from this net, so excluding it must leave the bias, input 0 and layer 2
// all in the product.
TEST(NetInputDerivative, ExclusionMatchingNoPresentWeightExcludesNothing) {
  Net net(2, true, {true, false}, {false, false, true}, 21);
  std::mt19937_64 rng(22);
  const std::vector<double> dNet = randomBlock(rng, kBlock);
  std::vector<double> dst(kBlock, kSentinel);
  netInputDerivative(dst.data(),
                     dNet.data(),
                     net.weightedBuf.data(),
                     kTarget,
                     kSamples,
                     false,
                     1,
                     -1,
                     net.d,
                     net.params.data());
  std::vector<double> plain = dNet;
  // The remainder picks the neuron: element 7 is neuron 1 of sample 2.
  for (int64_t e = 0; e < kBlock; ++e) {
    double& v = plain[static_cast<size_t>(e)];
    v = net.bias()[e % kNeurons] * v;
    v = net.block(net.inputOffsets[0])[e] * v;
    v = net.block(net.layerOffsets[2])[e] * v;
  }
  EXPECT_TRUE(identical(dst, plain));
}

TEST(NetInputDerivative, EmptyBlocksWriteNothingAndReturnDst) {
  // The first pass has three neurons and no samples, the second no neurons and four samples, so
  // each count is zero once.
  for (int64_t layerSize : {kNeurons, int64_t{0}}) {
    Net net(2, true, {true, true}, {true, true, true}, 31);
    net.words[static_cast<size_t>(net.d.layerRecordsStart + kLayerRecordWords * kTarget +
                                  kLayerSize)] = layerSize;
    const int64_t samples = layerSize == 0 ? kSamples : 0;
    const std::vector<double> dNet(kBlock, 1.5);
    std::vector<double> dst(kBlock, kSentinel);
    const double* r = netInputDerivative(dst.data(),
                                         dNet.data(),
                                         net.weightedBuf.data(),
                                         kTarget,
                                         samples,
                                         false,
                                         -1,
                                         0,
                                         net.d,
                                         net.params.data());
    // The product path returns dst even when it writes nothing, unlike the sum, which returns
    // dNet.
    EXPECT_EQ(r, dst.data());
    EXPECT_TRUE(identical(dst, std::vector<double>(kBlock, kSentinel)));
  }
}

}  // namespace
}  // namespace netjac
