// Weight functions: forward results against plain formulas, both derivatives against central
// differences of the forward dispatcher, the edge cases that carry risk (NaN rules, ties, empty
// sizes, unknown codes) and the out-of-memory path of the Chebyshev scratch matrix.
#include "weight/weight.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "support/faults.h"
#include "support/numeric.h"

namespace netjac {
namespace {

using test::centralJacobian;
using test::identical;
using test::near;
using test::transposeTimes;
using Vec = std::vector<double>;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kSentinel = 7.25;

size_t sz(int64_t n) { return static_cast<size_t>(n); }

struct KindCase {
  int64_t kind;
  const char* name;
  int64_t neuronCount;
  int64_t inputCount;
};
// Cases print as their names, not as bytes.
void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

// Number of weight values a kind reads (and the size of its derivative block).
int64_t numWeights(const KindCase& c) {
  if (c.kind == Convolution) return c.inputCount - c.neuronCount + 1;
  if (c.kind == ScalarScale) return 1;
  return c.neuronCount * c.inputCount;
}

const KindCase kKinds[] = {
    {Convolution, "Convolution", 3, 6},
    {DotProduct, "DotProduct", 3, 4},
    {NegativeEuclideanDistance, "NegativeEuclideanDistance", 3, 4},
    {NormalizedDotProduct, "NormalizedDotProduct", 3, 4},
    {ScalarScale, "ScalarScale", 4, 4},
    {ChebyshevDistance, "ChebyshevDistance", 3, 4},
    {EuclideanDistance, "EuclideanDistance", 3, 4},
    {Zero, "Zero", 3, 4},
    {ManhattanDistance, "ManhattanDistance", 3, 4},
};

// One column of the weight function written straight from its definition.
Vec referenceColumn(int64_t kind, int64_t s, int64_t r, const Vec& w, const double* p) {
  Vec z(sz(s), 0.0);
  const auto W = [&](int64_t j, int64_t l) { return w[sz(j + s * l)]; };
  for (int64_t j = 0; j < s; ++j) {
    double acc = 0.0;
    switch (kind) {
      case Convolution:
        for (int64_t l = 0; l < r - s + 1; ++l) acc += w[sz(l)] * p[j + l];
        break;
      case DotProduct:
        for (int64_t l = 0; l < r; ++l) acc += W(j, l) * p[l];
        break;
      case NegativeEuclideanDistance:
      case EuclideanDistance:
        for (int64_t l = 0; l < r; ++l) acc += (W(j, l) - p[l]) * (W(j, l) - p[l]);
        acc = kind == EuclideanDistance ? std::sqrt(acc) : -std::sqrt(acc);
        break;
      case NormalizedDotProduct: {
        Vec q(sz(r));
        double n = 0.0;
        for (int64_t l = 0; l < r; ++l) {
          q[sz(l)] = (p[l] > 0 ? 1e-20 : p[l] < 0 ? -1e-20 : 0.0) + p[l];
          n += std::fabs(q[sz(l)]);
        }
        if (std::isnan(n) || n == 0.0) {
          acc = n;
          break;
        }
        for (int64_t l = 0; l < r; ++l) acc += (q[sz(l)] * (1.0 / n)) * W(j, l);
        break;
      }
      case ScalarScale:
        acc = p[j] * w[0];
        break;
      case ChebyshevDistance:
        for (int64_t l = 0; l < r; ++l) {
          if (std::isnan(p[l])) {
            acc = kNaN;
            break;
          }
          acc = std::fmax(acc, std::fabs(W(j, l) - p[l]));
        }
        break;
      case Zero:
        break;
      case ManhattanDistance:
        for (int64_t l = 0; l < r; ++l) acc += std::fabs(W(j, l) - p[l]);
        break;
    }
    z[sz(j)] = acc;
  }
  return z;
}

// Random weights and inputs kept away from every kink: inputs away from zero, weight minus
// input away from zero, and a clear winner in each Chebyshev row.
struct Point {
  Vec weights;
  Vec inputs;  // column i at stride * i
};

Point randomPoint(const KindCase& c, int64_t sampleCount, int64_t stride, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const auto signedIn = [&](double lo, double hi) {
    const double v = lo + (hi - lo) * unit(rng);
    return unit(rng) < 0.5 ? -v : v;
  };
  const int64_t s = c.neuronCount, r = c.inputCount;
  Point pt;
  pt.inputs.assign(sz(stride * sampleCount), kNaN);  // gaps between columns must not be read
  for (int64_t i = 0; i < sampleCount; ++i)
    for (int64_t l = 0; l < r; ++l) pt.inputs[sz(stride * i + l)] = signedIn(0.5, 1.5);
  const int64_t nw = numWeights(c);
  pt.weights.assign(sz(nw), 0.0);
  if (nw != s * r) {
    for (auto& v : pt.weights) v = signedIn(0.3, 1.5);
    return pt;
  }
  // Offsets from the first column's input; other columns differ by at least the input spread,
  // so the margins are checked for every column.
  for (int attempt = 0;; ++attempt) {
    for (int64_t j = 0; j < s; ++j)
      for (int64_t l = 0; l < r; ++l)
        pt.weights[sz(j + s * l)] = pt.inputs[sz(l)] + signedIn(0.1, 1.0);
    bool clear = true;
    for (int64_t i = 0; i < sampleCount; ++i)
      for (int64_t j = 0; j < s; ++j) {
        double top = -1.0, second = -1.0;
        for (int64_t l = 0; l < r; ++l) {
          const double a = std::fabs(pt.weights[sz(j + s * l)] - pt.inputs[sz(stride * i + l)]);
          if (a < 0.01) clear = false;
          if (a > top) {
            second = top;
            top = a;
          } else if (a > second) {
            second = a;
          }
        }
        if (top - second < 0.01) clear = false;
      }
    if (clear) return pt;
  }
}

class WeightKindTest : public ::testing::TestWithParam<KindCase> {};

std::string kindName(const ::testing::TestParamInfo<KindCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(AllKinds, WeightKindTest, ::testing::ValuesIn(kKinds), kindName);

// Several columns read at a stride larger than R, so a kernel that assumes contiguous inputs or
// reads the gaps (NaN there) fails; exactly S x Q elements are written.
TEST_P(WeightKindTest, ForwardMatchesPlainFormulas) {
  const KindCase c = GetParam();
  const int64_t s = c.neuronCount, r = c.inputCount, q = 3, stride = r + 2;
  const Point pt = randomPoint(c, q, stride, 11);
  Vec out(sz(s * q + 2), kSentinel);
  weightForward(out.data(), c.kind, pt.weights.data(), pt.inputs.data(), s, r, q, stride);

  Vec expected;
  for (int64_t i = 0; i < q; ++i) {
    const Vec col = referenceColumn(c.kind, s, r, pt.weights, pt.inputs.data() + stride * i);
    expected.insert(expected.end(), col.begin(), col.end());
  }
  expected.push_back(kSentinel);
  expected.push_back(kSentinel);
  if (c.kind == DotProduct) {
    // The matrix product accumulates in its own order.
    EXPECT_TRUE(near(out, expected, 1e-14));
  } else {
    EXPECT_TRUE(identical(out, expected));
  }
}

// Per sample, the block added equals the transposed Jacobian (by central differences of the
// forward dispatcher) times dWeighted; the blocks sit apart (outStride), the gaps stay intact.
TEST_P(WeightKindTest, WeightDerivativeMatchesCentralDifferences) {
  const KindCase c = GetParam();
  const int64_t s = c.neuronCount, r = c.inputCount, q = 3, stride = r + 2;
  const int64_t nw = numWeights(c), outStride = nw + 3;
  const Point pt = randomPoint(c, q, stride, 23);
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  Vec dWeighted(sz(s * q));
  for (auto& v : dWeighted) v = dist(rng);
  Vec weighted(sz(s * q));
  weightForward(weighted.data(), c.kind, pt.weights.data(), pt.inputs.data(), s, r, q, stride);

  Vec initial(sz(outStride * q));
  for (auto& v : initial) v = dist(rng);
  Vec out = initial;
  weightDerivativeWeights(out.data(),
                          c.kind,
                          dWeighted.data(),
                          s,
                          r,
                          stride,
                          outStride,
                          q,
                          pt.weights.data(),
                          pt.inputs.data(),
                          weighted.data());

  for (int64_t i = 0; i < q; ++i) {
    const double* column = pt.inputs.data() + stride * i;
    const auto forward = [&](const Vec& w) {
      Vec z(sz(s));
      weightForward(z.data(), c.kind, w.data(), column, s, r, 1, stride);
      return z;
    };
    const Vec d(dWeighted.begin() + s * i, dWeighted.begin() + s * (i + 1));
    const Vec fd = transposeTimes(centralJacobian(forward, pt.weights), s, d);
    Vec expected(sz(outStride), 0.0), actual(sz(outStride));
    for (int64_t k = 0; k < outStride; ++k) {
      const double before = initial[sz(outStride * i + k)];
      actual[sz(k)] = out[sz(outStride * i + k)];
      if (k >= nw)
        expected[sz(k)] = before;  // gap between blocks
      else if (c.kind == Zero)
        expected[sz(k)] = 0.0;  // overwritten, not added to
      else
        expected[sz(k)] = before + fd[sz(k)];
    }
    EXPECT_TRUE(near(actual, expected, 1e-6, 1e-8)) << "sample " << i;
  }
}

// The whole block at once: with contiguous inputs the Jacobian over all columns is block
// diagonal, so its transpose times dWeighted is the expected R x Q result.
TEST_P(WeightKindTest, InputDerivativeMatchesCentralDifferences) {
  const KindCase c = GetParam();
  const int64_t s = c.neuronCount, r = c.inputCount, q = 3;
  const Point pt = randomPoint(c, q, r, 37);
  std::mt19937 rng(9);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  Vec dWeighted(sz(s * q));
  for (auto& v : dWeighted) v = dist(rng);
  Vec weighted(sz(s * q));
  weightForward(weighted.data(), c.kind, pt.weights.data(), pt.inputs.data(), s, r, q, r);

  Vec out(sz(r * q + 2), kNaN);  // every element must be overwritten, the tail kept
  ASSERT_TRUE(weightDerivativeInputs(out.data(),
                                     c.kind,
                                     dWeighted.data(),
                                     s,
                                     r,
                                     q,
                                     pt.weights.data(),
                                     pt.inputs.data(),
                                     weighted.data()));

  const auto forward = [&](const Vec& p) {
    Vec z(sz(s * q));
    weightForward(z.data(), c.kind, pt.weights.data(), p.data(), s, r, q, r);
    return z;
  };
  Vec expected = transposeTimes(centralJacobian(forward, pt.inputs), s * q, dWeighted);
  expected.push_back(kNaN);
  expected.push_back(kNaN);
  EXPECT_TRUE(near(out, expected, 1e-6, 1e-8));
  EXPECT_TRUE(std::isnan(out[sz(r * q)]) && std::isnan(out[sz(r * q + 1)]));
}

// Adding twice on a cleared buffer gives exactly twice one call; `Zero` keeps zeros.
TEST_P(WeightKindTest, WeightDerivativeAccumulates) {
  const KindCase c = GetParam();
  const int64_t s = c.neuronCount, r = c.inputCount, q = 2, nw = numWeights(c);
  const Point pt = randomPoint(c, q, r, 41);
  Vec dWeighted(sz(s * q), 0.375), weighted(sz(s * q));
  weightForward(weighted.data(), c.kind, pt.weights.data(), pt.inputs.data(), s, r, q, r);
  Vec once(sz(nw * q), 0.0), twice(sz(nw * q), 0.0);
  const auto add = [&](Vec& out) {
    weightDerivativeWeights(out.data(),
                            c.kind,
                            dWeighted.data(),
                            s,
                            r,
                            r,
                            nw,
                            q,
                            pt.weights.data(),
                            pt.inputs.data(),
                            weighted.data());
  };
  add(once);
  add(twice);
  add(twice);
  for (auto& v : once) v *= 2.0;
  EXPECT_TRUE(identical(twice, once));
}

// Nothing is touched for an empty block, by any operation.
TEST_P(WeightKindTest, EmptyBlockTouchesNothing) {
  const KindCase c = GetParam();
  const int64_t s = c.neuronCount, r = c.inputCount;
  const Point pt = randomPoint(c, 1, r, 3);
  const Vec untouched(64, kSentinel);
  Vec out = untouched;
  weightForward(out.data(), c.kind, pt.weights.data(), pt.inputs.data(), s, r, 0, r);
  EXPECT_TRUE(identical(out, untouched));
  weightDerivativeWeights(out.data(),
                          c.kind,
                          untouched.data(),
                          s,
                          r,
                          r,
                          16,
                          0,
                          pt.weights.data(),
                          pt.inputs.data(),
                          untouched.data());
  EXPECT_TRUE(identical(out, untouched));
  EXPECT_TRUE(weightDerivativeInputs(out.data(),
                                     c.kind,
                                     untouched.data(),
                                     s,
                                     r,
                                     0,
                                     pt.weights.data(),
                                     pt.inputs.data(),
                                     untouched.data()));
  EXPECT_TRUE(identical(out, untouched));
}

// Codes outside 1..9 run nothing; 2^32 + 2 would reach DotProduct if the code were truncated.
TEST(WeightDispatch, UnknownCodesLeaveDestinationsUntouched) {
  const int64_t codes[] = {0,
                           10,
                           -1,
                           std::numeric_limits<int64_t>::min(),
                           std::numeric_limits<int64_t>::max(),
                           (int64_t{1} << 32) + 2};
  const Vec w(12, 0.5), p(8, 1.5), d(6, 2.0);
  const Vec untouched(16, kSentinel);
  for (const int64_t code : codes) {
    Vec out = untouched;
    weightForward(out.data(), code, w.data(), p.data(), 3, 4, 2, 4);
    EXPECT_TRUE(identical(out, untouched)) << "forward, code " << code;
    weightDerivativeWeights(
        out.data(), code, d.data(), 3, 4, 4, 12, 1, w.data(), p.data(), d.data());
    EXPECT_TRUE(identical(out, untouched)) << "weights, code " << code;
    EXPECT_TRUE(
        weightDerivativeInputs(out.data(), code, d.data(), 3, 4, 2, w.data(), p.data(), d.data()));
    EXPECT_TRUE(identical(out, untouched)) << "inputs, code " << code;
  }
}

// Forward edge cases on one column; the buffer has one spare element that must stay intact.
struct ForwardEdge {
  const char* name;
  int64_t kind;
  int64_t neuronCount;
  int64_t inputCount;
  Vec weights;
  Vec input;
  Vec expected;  // compared bit for bit (so -0.0 differs from 0.0)
};

TEST(WeightForward, EdgeCases) {
  // w(j, l) at j + S * l
  const Vec w23 = {1.5, -2.5, 3.0, 4.0, -0.5, 6.0};
  const ForwardEdge cases[] = {
      {"Convolution R < S writes zeros", Convolution, 3, 2, {}, {1, 2}, {0, 0, 0}},
      {"Convolution R = S scales", Convolution, 3, 3, {2}, {1, -2, 3}, {2, -4, 6}},
      {"NormalizedDotProduct all-zero input", NormalizedDotProduct, 2, 3, w23, {0, 0, 0}, {0, 0}},
      {"NormalizedDotProduct empty input", NormalizedDotProduct, 2, 0, {}, {}, {0, 0}},
      {"NormalizedDotProduct NaN input",
       NormalizedDotProduct,
       2,
       3,
       w23,
       {1, kNaN, 2},
       {kNaN, kNaN}},
      {"NormalizedDotProduct 1e-300", NormalizedDotProduct, 2, 3, w23, {0, 1e-300, 0}, {3, 4}},
      {"NormalizedDotProduct -1e-300", NormalizedDotProduct, 2, 3, w23, {0, -1e-300, 0}, {-3, -4}},
      {"ChebyshevDistance NaN in last input",
       ChebyshevDistance,
       2,
       3,
       w23,
       {1, 2, kNaN},
       {kNaN, kNaN}},
      {"ChebyshevDistance NaN weight passed over", ChebyshevDistance, 1, 2, {kNaN, 2}, {5, 2}, {0}},
      {"ChebyshevDistance tie", ChebyshevDistance, 1, 3, {1, -1, 0}, {-2, 2, 0.5}, {3}},
      {"ChebyshevDistance empty row", ChebyshevDistance, 2, 0, {}, {}, {0, 0}},
      {"NegativeEuclideanDistance zero distance",
       NegativeEuclideanDistance,
       2,
       3,
       w23,
       {1.5, 3.0, -0.5},
       {-0.0, -std::sqrt(16 + 1 + 42.25)}},
      {"NegativeEuclideanDistance empty row", NegativeEuclideanDistance, 1, 0, {}, {}, {-0.0}},
      {"EuclideanDistance 3-4-5", EuclideanDistance, 1, 2, {3, 4}, {0, 0}, {5}},
      {"ManhattanDistance", ManhattanDistance, 2, 3, w23, {1, 1, 1}, {0.5 + 2 + 1.5, 3.5 + 3 + 5}},
      {"ScalarScale", ScalarScale, 3, 3, {-2}, {1, 0.5, -4}, {-2, -1, 8}},
      {"Zero ignores NaN", Zero, 2, 3, {kNaN}, {kNaN, kNaN, kNaN}, {0, 0}},
  };
  for (const ForwardEdge& c : cases) {
    Vec out(sz(c.neuronCount + 1), kSentinel);
    weightForward(out.data(),
                  c.kind,
                  c.weights.data(),
                  c.input.data(),
                  c.neuronCount,
                  c.inputCount,
                  1,
                  c.inputCount);
    Vec expected = c.expected;
    expected.push_back(kSentinel);
    EXPECT_TRUE(identical(out, expected)) << c.name;
  }
}

TEST(WeightForward, DotProductEmptyInnerDimensionWritesZeros) {
  Vec out(7, kNaN);
  weightForward(out.data(), DotProduct, nullptr, nullptr, 3, 0, 2, 0);
  EXPECT_TRUE(identical(out, {0, 0, 0, 0, 0, 0, kNaN}));
}

TEST(WeightDerivativeWeights, DotProductIsTheOuterProduct) {
  const Vec p = {2, -3, 0.5}, d = {1.5, -4};
  Vec out(6, 0.0);
  weightDerivativeWeights(
      out.data(), DotProduct, d.data(), 2, 3, 3, 6, 1, nullptr, p.data(), nullptr);
  EXPECT_TRUE(identical(out, {3, -8, -4.5, 12, 0.75, -2}));
}

// Derivative edge cases of one column: the weights block (added to zeros) and the input column.
struct DerivativeEdge {
  const char* name;
  int64_t kind;
  int64_t neuronCount;
  int64_t inputCount;
  Vec weights;
  Vec input;
  Vec dWeighted;
  Vec expectedWeights;  // empty: block untouched (it starts at zeros)
  Vec expectedInputs;
};

TEST(WeightDerivatives, EdgeCases) {
  const DerivativeEdge cases[] = {
      // Rows at zero distance contribute nothing; row 1 is at distance 5 (differences -3, 4).
      {"EuclideanDistance equal row",
       EuclideanDistance,
       2,
       2,
       {1, -2, 2, 6},
       {1, 2},
       {10, 5},
       {0, -3, 0, 4},
       {3, -4}},
      {"NegativeEuclideanDistance equal row",
       NegativeEuclideanDistance,
       2,
       2,
       {1, -2, 2, 6},
       {1, 2},
       {10, 5},
       {0, 3, 0, -4},
       {-3, 4}},
      {"NormalizedDotProduct zero input",
       NormalizedDotProduct,
       2,
       2,
       {1, 2, 3, 4},
       {0, 0},
       {1, 1},
       {0, 0, 0, 0},
       {0, 0}},
      // Weight minus input 3, -3, 1: both extremes take part, with their own signs.
      {"ChebyshevDistance tie (weights)",
       ChebyshevDistance,
       1,
       3,
       {4, -2, 2},
       {1, 1, 1},
       {2},
       {2, -2, 0},
       {-2, 2, 0}},
      // Input minus weight 2, -2, 0.5.
      {"ChebyshevDistance tie (inputs)",
       ChebyshevDistance,
       1,
       3,
       {0, 2, 0},
       {2, 0, 0.5},
       {3},
       {-3, 3, 0},
       {3, -3, 0}},
      // A row equal to the input: every element counts +1 in both derivatives.
      {"ChebyshevDistance equal row", ChebyshevDistance, 1, 2, {1, 2}, {1, 2}, {3}, {3, 3}, {3, 3}},
      // A NaN difference gets factor 0 (Chebyshev, Manhattan) or the whole NaN row 0 (Euclid).
      {"ChebyshevDistance NaN input",
       ChebyshevDistance,
       1,
       2,
       {3, 0},
       {1, kNaN},
       {1},
       {1, 0},
       {-1, 0}},
      {"ManhattanDistance NaN input",
       ManhattanDistance,
       1,
       3,
       {3, 0, 1},
       {1, kNaN, 1},
       {1},
       {1, 0, 0},
       {-1, 0, 0}},
      {"EuclideanDistance NaN input",
       EuclideanDistance,
       1,
       2,
       {3, 0},
       {1, kNaN},
       {1},
       {0, 0},
       {0, 0}},
      {"NormalizedDotProduct NaN input",
       NormalizedDotProduct,
       1,
       2,
       {3, 0},
       {1, kNaN},
       {1},
       {kNaN, kNaN},
       {kNaN, kNaN}},
      {"Convolution R < S", Convolution, 3, 2, {}, {1, 2}, {1, 1, 1}, {}, {0, 0}},
      {"Convolution S = 1",
       Convolution,
       1,
       3,
       {2, -1, 4},
       {1, 2, 3},
       {5},
       {5, 10, 15},
       {10, -5, 20}},
      {"DotProduct no neurons", DotProduct, 0, 3, {}, {1, 2, 3}, {}, {}, {0, 0, 0}},
  };
  for (const DerivativeEdge& c : cases) {
    const int64_t s = c.neuronCount, r = c.inputCount;
    Vec weighted(sz(s));
    weightForward(weighted.data(), c.kind, c.weights.data(), c.input.data(), s, r, 1, r);

    const size_t blockSize = std::max<size_t>(c.expectedWeights.size(), 1);
    Vec block(blockSize, 0.0);
    weightDerivativeWeights(block.data(),
                            c.kind,
                            c.dWeighted.data(),
                            s,
                            r,
                            r,
                            0,
                            1,
                            c.weights.data(),
                            c.input.data(),
                            weighted.data());
    const Vec expectedBlock = c.expectedWeights.empty() ? Vec(blockSize, 0.0) : c.expectedWeights;
    EXPECT_TRUE(identical(block, expectedBlock)) << c.name << " (weights)";

    Vec column(sz(r), kSentinel);
    EXPECT_TRUE(weightDerivativeInputs(column.data(),
                                       c.kind,
                                       c.dWeighted.data(),
                                       s,
                                       r,
                                       1,
                                       c.weights.data(),
                                       c.input.data(),
                                       weighted.data()));
    EXPECT_TRUE(identical(column, c.expectedInputs)) << c.name << " (inputs)";
  }
}

TEST(WeightDerivativeInputs, ScratchAllocationFailureIsReported) {
  const int64_t s = 2, r = 3, q = 2;
  const Vec w = {1, 2, 3, 4, 5, 6}, p = {0, 1, 7, 2, 2, 2}, d = {1, -1, 2, 0.5};
  Vec weighted(sz(s * q));
  weightForward(weighted.data(), ChebyshevDistance, w.data(), p.data(), s, r, q, r);
  Vec good(sz(r * q), kSentinel);
  ASSERT_TRUE(weightDerivativeInputs(
      good.data(), ChebyshevDistance, d.data(), s, r, q, w.data(), p.data(), weighted.data()));
  {
    const test::ScratchFailure failing;
    Vec out(sz(r * q), kSentinel);
    EXPECT_FALSE(weightDerivativeInputs(
        out.data(), ChebyshevDistance, d.data(), s, r, q, w.data(), p.data(), weighted.data()));
    // The call stops at the first column; nothing half-computed is left behind.
    EXPECT_TRUE(identical(out, Vec(sz(r * q), kSentinel)));
    // The other kinds allocate nothing and are unaffected.
    EXPECT_TRUE(weightDerivativeInputs(
        out.data(), ManhattanDistance, d.data(), s, r, q, w.data(), p.data(), weighted.data()));
    EXPECT_TRUE(weightDerivativeInputs(
        out.data(), DotProduct, d.data(), s, r, q, w.data(), p.data(), weighted.data()));
  }
  Vec again(sz(r * q), kSentinel);
  EXPECT_TRUE(weightDerivativeInputs(
      again.data(), ChebyshevDistance, d.data(), s, r, q, w.data(), p.data(), weighted.data()));
  EXPECT_TRUE(identical(again, good));
}

}  // namespace
}  // namespace netjac
