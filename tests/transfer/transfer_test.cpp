// Transfer family: exact values at the boundaries, NaN and infinity rules, the dispatcher's
// handling of unknown codes and empty sizes, and every kind against a plain reference and
// against central differences of its own forward function.
#include "transfer/transfer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "support/numeric.h"
#include "transfer/exponential.h"
#include "transfer/transfer_scalar.h"

namespace netjac {
namespace {

using Vec = std::vector<double>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

Vec forward(int64_t kind, const Vec& n, int64_t sampleCount = 1) {
  Vec out(n.size(), -7.0);
  const auto rows = static_cast<int64_t>(n.size()) / sampleCount;
  transferForward(out.data(), kind, n.data(), sampleCount, rows);
  return out;
}

Vec derivative(int64_t kind, const Vec& d, const Vec& n, const Vec& a, int64_t sampleCount = 1) {
  Vec out(n.size(), -7.0);
  const auto rows = static_cast<int64_t>(n.size()) / sampleCount;
  transferDerivative(out.data(), kind, d.data(), n.data(), a.data(), sampleCount, rows);
  return out;
}

::testing::AssertionResult matches(const Vec& actual, const Vec& expected, double rel) {
  return rel == 0.0 ? test::identical(actual, expected) : test::near(actual, expected, rel);
}

// ---------------------------------------------------------------------------------------------
// Exact forward values at the boundaries; rel 0 asks for identical bits.

struct ForwardCase {
  const char* name;
  int64_t kind;
  Vec in, expected;
  double rel = 0.0;
};
// Cases print as their names, not as bytes.
void PrintTo(const ForwardCase& c, std::ostream* os) { *os << c.name; }

const double kTwo52 = 4503599627370496.0;
// The module's own exponential: the exponential kinds are specified through it.
const double kE1 = transfer::exponential(-1.0);

const ForwardCase kForwardCases[] = {
    {"OneHotMaxTieGoesToFirst", OneHotMax, {0.5, 2, 2, -1}, {0, 1, 0, 0}},
    {"OneHotMaxSingle", OneHotMax, {-7}, {1}},
    {"OneHotMaxAllMinusInf", OneHotMax, {-kInf, -kInf}, {1, 0}},
    {"OneHotMaxNaNLater", OneHotMax, {1, kNaN, 3}, {kNaN, kNaN, kNaN}},
    {"OneHotMaxNaNFirst", OneHotMax, {kNaN, 1, 2}, {kNaN, kNaN, kNaN}},
    {"UnitStepZeros", UnitStep, {0.0, -0.0, -1e-300, kNaN}, {1, 1, 0, kNaN}},
    {"SignStepZeros", SignStep, {0.0, -0.0, -2, kNaN}, {1, 1, -1, kNaN}},
    {"LogisticSaturates",
     Logistic,
     {-800, 0, -0.0, 800, kInf, -kInf, kNaN},
     {0, 0.5, 0.5, 1, 1, 0, kNaN}},
    {"ReciprocalGuard",
     Reciprocal,
     {0.0, -0.0, 1.0, kNaN},
     {kTwo52, kTwo52, 1.0 / (1.0 + 1.0 / kTwo52), kNaN}},
    {"ReciprocalNegative", Reciprocal, {-2.0}, {1.0 / (-2.0 - 1.0 / kTwo52)}},
    {"RectifiedLinearZeros", RectifiedLinear, {0.0, -0.0, -3, 3, kNaN}, {0, 0, 0, 3, kNaN}},
    {"LinearCopies", Linear, {-0.0, kInf, kNaN}, {-0.0, kInf, kNaN}},
    {"GaussianValues", Gaussian, {0, -0.0, 1, -30, kInf, -kInf, kNaN}, {1, 1, kE1, 0, 0, 0, kNaN}},
    {"ClippedLinear", ClippedLinear, {-0.5, 0.5, 1.5, 0, 1, kNaN}, {0, 0.5, 1, 0, 1, kNaN}},
    {"SymmetricClippedLinear", SymmetricClippedLinear, {-2, 2, -0.5, kNaN}, {-1, 1, -0.5, kNaN}},
    // -0.0 gives +0.0: 2 / (1 + 1) - 1.
    {"HyperbolicTangentSaturates",
     HyperbolicTangent,
     {-800, 800, 0, -0.0, kInf, -kInf, kNaN},
     {-1, 1, 0, 0, 1, -1, kNaN}},
    {"TriangularPulse", TriangularPulse, {1, -1, 0.25, 0, 2, kNaN}, {0, 0, 0.75, 1, 0, kNaN}},
    {"RationalSigmoid", RationalSigmoid, {-3, 0, kNaN}, {-0.75, 0, kNaN}},
    {"SquaredRationalSigmoid", SquaredRationalSigmoid, {-2, 1, 0, kNaN}, {-0.8, 0.5, 0, kNaN}},
    // Without the shift by the least squared magnitude both exponentials underflow: 0 / 0.
    {"NormalizedGaussianShift", NormalizedGaussian, {30, 31}, {1.0, transfer::exponential(-61.0)}},
    {"NormalizedGaussianSymmetric", NormalizedGaussian, {2, -2}, {0.5, 0.5}},
    {"NormalizedGaussianInfBesideFinite", NormalizedGaussian, {kInf, 1, -kInf}, {0, 1, 0}},
    {"NormalizedGaussianAllInf", NormalizedGaussian, {kInf, -kInf}, {kNaN, kNaN}},
    {"NormalizedGaussianNaNLater", NormalizedGaussian, {1, kNaN}, {kNaN, kNaN}},
    {"NormalizedGaussianNaNFirst", NormalizedGaussian, {kNaN, 1}, {kNaN, kNaN}},
    // Magnitudes beyond sqrt(DBL_MAX) would give m^2 - x^2 = inf - inf.
    {"NormalizedGaussianHugeFinite", NormalizedGaussian, {1e200, -2e200, 1e200}, {0.5, 0, 0.5}},
    {"NormalizedGaussianHugeBesideInf", NormalizedGaussian, {kInf, -1e200}, {0, 1}},
    {"SoftmaxZeros", Softmax, {0, 0}, {0.5, 0.5}},
    {"SoftmaxShiftPreventsOverflow", Softmax, {1000, 1000}, {0.5, 0.5}},
    {"SoftmaxPlusInf", Softmax, {1, kInf}, {kNaN, kNaN}},
    {"SoftmaxNaN", Softmax, {kNaN, 1, 2}, {kNaN, kNaN, kNaN}},
    {"SoftmaxMinusInfBesideFinite", Softmax, {-kInf, 0}, {0, 1}},
    {"SoftmaxAllMinusInf", Softmax, {-kInf, -kInf}, {0, 0}},
    // Far below zero every exponential against the shift of 0 underflows; the column is
    // still normalised.
    {"SoftmaxFarNegative", Softmax, {-800, -800}, {0.5, 0.5}},
    {"SoftmaxFarNegativeUnequal",
     Softmax,
     {-800, -801, -kInf},
     {1 / (1 + kE1), kE1 / (1 + kE1), 0},
     1e-15},
    {"SoftmaxSubnormalRange", Softmax, {-720, -721}, {1 / (1 + kE1), kE1 / (1 + kE1)}, 1e-15},
};

class TransferForwardCase : public ::testing::TestWithParam<ForwardCase> {};

TEST_P(TransferForwardCase, GivesExactValues) {
  const ForwardCase& c = GetParam();
  EXPECT_TRUE(matches(forward(c.kind, c.in), c.expected, c.rel));
}

INSTANTIATE_TEST_SUITE_P(Edges,
                         TransferForwardCase,
                         ::testing::ValuesIn(kForwardCases),
                         [](const auto& p) { return std::string(p.param.name); });

// The kinds that test for NaN copy the element itself, payload included.
TEST(TransferForward, TestedKindsCopyTheNaNPayload) {
  const uint64_t bits = 0x7ff8000000001234ull;
  double payload;
  std::memcpy(&payload, &bits, sizeof payload);
  for (int64_t kind : {UnitStep,
                       SignStep,
                       RectifiedLinear,
                       Linear,
                       ClippedLinear,
                       SymmetricClippedLinear,
                       TriangularPulse,
                       SquaredRationalSigmoid,
                       OneHotMax}) {
    const Vec out = forward(kind, {0.5, payload});
    // OneHotMax fills its whole column with the NaN it met.
    for (size_t i = kind == OneHotMax ? 0 : 1; i < out.size(); ++i) {
      uint64_t got;
      std::memcpy(&got, &out[i], sizeof got);
      EXPECT_EQ(got, bits) << "kind " << kind << " element " << i;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Exact derivative values at the kinks, and the NaN rules.

struct DerivativeCase {
  const char* name;
  int64_t kind;
  Vec n, a, d, expected;
};
// Cases print as their names, not as bytes.
void PrintTo(const DerivativeCase& c, std::ostream* os) { *os << c.name; }

const DerivativeCase kDerivativeCases[] = {
    {"OneHotMaxIgnoresNaN", OneHotMax, {1, 2}, {0, 1}, {kNaN, kNaN}, {0, 0}},
    {"UnitStepIgnoresNaN", UnitStep, {0, kNaN}, {1, kNaN}, {kNaN, 1}, {0, 0}},
    {"SignStepIgnoresNaN", SignStep, {0, kNaN}, {1, kNaN}, {kNaN, 1}, {0, 0}},
    {"Logistic", Logistic, {0}, {0.5}, {1}, {0.25}},
    {"HyperbolicTangent", HyperbolicTangent, {0}, {0}, {3}, {3}},
    {"Reciprocal", Reciprocal, {0.5}, {2}, {1}, {-4}},
    {"RationalSigmoid", RationalSigmoid, {1}, {0.5}, {1}, {0.25}},
    {"Gaussian", Gaussian, {1, 0}, {kE1, 1}, {1, 1}, {-2 * kE1, -0.0}},
    {"LinearCopies", Linear, {kNaN, kNaN}, {kNaN, kNaN}, {-0.0, 5}, {-0.0, 5}},
    // Slope 1 at n = 0 although the output is 0 there; the flat side multiplies d by 0.0.
    {"RectifiedLinear",
     RectifiedLinear,
     {0, -0.5, -0.5, kNaN},
     {0, 0, 0, kNaN},
     {2, 1, kNaN, 2},
     {2, 0, kNaN, 0}},
    {"ClippedLinearClosed",
     ClippedLinear,
     {0, 1, 1.5, -0.1, kNaN},
     {0, 1, 1, 0, kNaN},
     {3, 3, 3, 3, 3},
     {3, 3, 0, 0, 0}},
    {"SymmetricClippedLinearClosed",
     SymmetricClippedLinear,
     {-1, 1, -1.5, kNaN},
     {-1, 1, -1, kNaN},
     {3, 3, 3, 3},
     {3, 3, 0, 0}},
    // Zero is stored at the peak and outside without touching d; NaN takes slope -1.
    {"TriangularPulse",
     TriangularPulse,
     {-1, 1, 0, 2, -2, kNaN, 0.5},
     {0, 0, 1, 0, 0, kNaN, 0.5},
     {3, 3, kNaN, kNaN, 3, 3, 3},
     {3, -3, 0, 0, 0, -3, -3}},
    {"SquaredRationalSigmoid",
     SquaredRationalSigmoid,
     {1, -1, 0, kNaN},
     {0.5, -0.5, 0, kNaN},
     {1, 1, 1, 1},
     {0.5, 0.5, 0, kNaN}},
    {"Softmax", Softmax, {0, 0}, {0.5, 0.5}, {1, 0}, {0.25, -0.25}},
    {"SoftmaxNaNReachesColumn",
     Softmax,
     {0, 0, 0},
     {0.25, 0.25, 0.5},
     {1, kNaN, 0},
     {kNaN, kNaN, kNaN}},
    {"NormalizedGaussian", NormalizedGaussian, {1, -1}, {0.5, 0.5}, {1, 0}, {-0.5, -0.5}},
    {"NormalizedGaussianNaNReachesColumn",
     NormalizedGaussian,
     {1, -1, 2},
     {0.25, kNaN, 0.25},
     {1, 0, 1},
     {kNaN, kNaN, kNaN}},
};

class TransferDerivativeCase : public ::testing::TestWithParam<DerivativeCase> {};

TEST_P(TransferDerivativeCase, GivesExactValues) {
  const DerivativeCase& c = GetParam();
  EXPECT_TRUE(test::identical(derivative(c.kind, c.d, c.n, c.a), c.expected));
}

INSTANTIATE_TEST_SUITE_P(Edges,
                         TransferDerivativeCase,
                         ::testing::ValuesIn(kDerivativeCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(TransferDerivative, SoftmaxOfEqualDerivativesIsZero) {
  const Vec n = {0.3, -1.2, 2.0, 0.1};
  const Vec a = forward(Softmax, n);
  EXPECT_TRUE(test::near(derivative(Softmax, {2.5, 2.5, 2.5, 2.5}, n, a), Vec(4, 0.0), 0.0, 1e-15));
}

// The column kinds sum in ascending order with the accumulator at 0.0, and the derivatives
// rebuild the sum for every element with the diagonal term in its place; a hoisted dot product
// or a sum seeded with the first term rounds differently, and results are bit-specified.
TEST(TransferColumnKinds, FollowTheStatedEvaluationOrder) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(-3.0, 3.0);
  constexpr size_t kRows = 9;
  Vec n(kRows), d(kRows);
  for (size_t i = 0; i < kRows; ++i) {
    n[i] = u(rng);
    d[i] = u(rng);
  }
  Vec e(kRows), expected(kRows);

  double m = 0.0, sum = 0.0;
  for (double v : n) m = v > m ? v : m;
  for (size_t i = 0; i < kRows; ++i) sum = (e[i] = transfer::exponential(n[i] - m)) + sum;
  for (size_t i = 0; i < kRows; ++i) expected[i] = e[i] / sum;
  const Vec softmax = forward(Softmax, n);
  EXPECT_TRUE(test::identical(softmax, expected));
  for (size_t i = 0; i < kRows; ++i) {
    double acc = 0.0;
    for (size_t k = 0; k < kRows; ++k)
      acc = k == i ? acc + ((1.0 - softmax[i]) * softmax[i]) * d[k]
                   : acc - (softmax[k] * softmax[i]) * d[k];
    expected[i] = acc;
  }
  EXPECT_TRUE(test::identical(derivative(Softmax, d, n, softmax), expected));

  m = std::fabs(n[0]);
  sum = 0.0;
  for (double v : n) m = std::fabs(v) < m ? std::fabs(v) : m;
  for (size_t i = 0; i < kRows; ++i)
    sum = (e[i] = transfer::exponential(m * m - n[i] * n[i])) + sum;
  for (size_t i = 0; i < kRows; ++i) expected[i] = e[i] / sum;
  const Vec gauss = forward(NormalizedGaussian, n);
  EXPECT_TRUE(test::identical(gauss, expected));
  for (size_t i = 0; i < kRows; ++i) {
    const double t = n[i] * gauss[i];
    double acc = 0.0;
    for (size_t k = 0; k < kRows; ++k)
      acc = k == i ? acc - ((1.0 - gauss[k]) * t) * d[k] : acc + (gauss[k] * t) * d[k];
    expected[i] = acc * 2.0;
  }
  EXPECT_TRUE(test::identical(derivative(NormalizedGaussian, d, n, gauss), expected));
}

// ---------------------------------------------------------------------------------------------
// Dispatcher: unknown codes and empty sizes leave every element as it was, and each kernel
// writes exactly its block.

TEST(TransferDispatch, UnknownCodesLeaveDestinationUntouched) {
  const Vec n = {0.5, -1, 2, 0, 1, 3};
  for (int64_t kind : {int64_t{0},
                       int64_t{17},
                       int64_t{-1},
                       std::numeric_limits<int64_t>::min(),
                       std::numeric_limits<int64_t>::max()}) {
    Vec out(n.size(), 42.0);
    transferForward(out.data(), kind, n.data(), 2, 3);
    EXPECT_TRUE(test::identical(out, Vec(n.size(), 42.0))) << "forward kind " << kind;
    transferDerivative(out.data(), kind, n.data(), n.data(), n.data(), 2, 3);
    EXPECT_TRUE(test::identical(out, Vec(n.size(), 42.0))) << "derivative kind " << kind;
  }
}

TEST(TransferDispatch, EmptySizesWriteNothing) {
  const Vec n = {0.5, -1, 2, 0};
  for (int64_t kind = 1; kind <= kNumTransferKinds; ++kind) {
    for (auto [samples, neurons] : {std::pair<int64_t, int64_t>{0, 2}, {-1, 2}, {2, 0}, {2, -3}}) {
      Vec out(n.size(), 42.0);
      transferForward(out.data(), kind, n.data(), samples, neurons);
      transferDerivative(out.data(), kind, n.data(), n.data(), n.data(), samples, neurons);
      EXPECT_TRUE(test::identical(out, Vec(n.size(), 42.0)))
          << "kind " << kind << " samples " << samples << " neurons " << neurons;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Every kind at generic points: against a plain reference written from the mathematical
// definitions, against central differences of transferForward, column by column of a block,
// and reading only the columns its derivative is expressed through.

enum Reads { kNet = 1, kOut = 2, kD = 4 };

struct KindRow {
  const char* name;
  int64_t kind;
  int reads;  // which of netInput, output, dOutput the derivative reads
};
// Cases print as their names, not as bytes.
void PrintTo(const KindRow& c, std::ostream* os) { *os << c.name; }

const KindRow kKinds[] = {
    {"OneHotMax", OneHotMax, 0},
    {"UnitStep", UnitStep, 0},
    {"SignStep", SignStep, 0},
    {"Logistic", Logistic, kOut | kD},
    {"Reciprocal", Reciprocal, kOut | kD},
    {"RectifiedLinear", RectifiedLinear, kNet | kD},
    {"Linear", Linear, kD},
    {"Gaussian", Gaussian, kNet | kOut | kD},
    {"NormalizedGaussian", NormalizedGaussian, kNet | kOut | kD},
    {"ClippedLinear", ClippedLinear, kNet | kD},
    {"SymmetricClippedLinear", SymmetricClippedLinear, kNet | kD},
    {"Softmax", Softmax, kOut | kD},
    {"HyperbolicTangent", HyperbolicTangent, kOut | kD},
    {"TriangularPulse", TriangularPulse, kNet | kD},
    {"RationalSigmoid", RationalSigmoid, kOut | kD},
    {"SquaredRationalSigmoid", SquaredRationalSigmoid, kNet | kD},
};
static_assert(std::size(kKinds) == kNumTransferKinds);

double clamp(double x, double lo, double hi) { return std::min(std::max(x, lo), hi); }

Vec referenceForward(int64_t kind, const Vec& x) {
  Vec y(x.size());
  double sum = 0.0;
  switch (kind) {
    case OneHotMax:
      std::fill(y.begin(), y.end(), 0.0);
      y[static_cast<size_t>(std::max_element(x.begin(), x.end()) - x.begin())] = 1.0;
      return y;
    case NormalizedGaussian:
      for (double v : x) sum += std::exp(-v * v);
      for (size_t i = 0; i < x.size(); ++i) y[i] = std::exp(-x[i] * x[i]) / sum;
      return y;
    case Softmax:
      for (double v : x) sum += std::exp(v);
      for (size_t i = 0; i < x.size(); ++i) y[i] = std::exp(x[i]) / sum;
      return y;
    default:
      break;
  }
  for (size_t i = 0; i < x.size(); ++i) {
    const double n = x[i];
    switch (kind) {
      case UnitStep:
        y[i] = n < 0 ? 0.0 : 1.0;
        break;
      case SignStep:
        y[i] = n < 0 ? -1.0 : 1.0;
        break;
      case Logistic:
        y[i] = 1.0 / (1.0 + std::exp(-n));
        break;
      case Reciprocal:
        y[i] = 1.0 / n;
        break;
      case RectifiedLinear:
        y[i] = std::max(n, 0.0);
        break;
      case Linear:
        y[i] = n;
        break;
      case Gaussian:
        y[i] = std::exp(-n * n);
        break;
      case ClippedLinear:
        y[i] = clamp(n, 0.0, 1.0);
        break;
      case SymmetricClippedLinear:
        y[i] = clamp(n, -1.0, 1.0);
        break;
      case HyperbolicTangent:
        y[i] = std::tanh(n);
        break;
      case TriangularPulse:
        y[i] = std::max(0.0, 1.0 - std::fabs(n));
        break;
      case RationalSigmoid:
        y[i] = n / (1.0 + std::fabs(n));
        break;
      case SquaredRationalSigmoid:
        y[i] = std::copysign(n * n / (1.0 + n * n), n);
        break;
      default:
        break;
    }
  }
  return y;
}

// Transposed Jacobian times d, from the net input alone.
Vec referenceDerivative(int64_t kind, const Vec& x, const Vec& d) {
  Vec g(x.size(), 0.0);
  if (kind == NormalizedGaussian || kind == Softmax) {
    const Vec a = referenceForward(kind, x);
    double ad = 0.0;
    for (size_t k = 0; k < x.size(); ++k) ad += a[k] * d[k];
    for (size_t i = 0; i < x.size(); ++i)
      g[i] = kind == Softmax ? a[i] * (d[i] - ad) : 2.0 * x[i] * a[i] * (ad - d[i]);
    return g;
  }
  for (size_t i = 0; i < x.size(); ++i) {
    const double n = x[i];
    const bool inside = std::fabs(n) < 1.0;
    double s = 0.0;
    switch (kind) {
      case Logistic:
        s = std::exp(-n) / ((1.0 + std::exp(-n)) * (1.0 + std::exp(-n)));
        break;
      case Reciprocal:
        s = -1.0 / (n * n);
        break;
      case RectifiedLinear:
        s = n > 0 ? 1.0 : 0.0;
        break;
      case Linear:
        s = 1.0;
        break;
      case Gaussian:
        s = -2.0 * n * std::exp(-n * n);
        break;
      case ClippedLinear:
        s = n > 0 && n < 1 ? 1.0 : 0.0;
        break;
      case SymmetricClippedLinear:
        s = inside ? 1.0 : 0.0;
        break;
      case HyperbolicTangent:
        s = 1.0 / (std::cosh(n) * std::cosh(n));
        break;
      case TriangularPulse:
        s = inside ? -std::copysign(1.0, n) : 0.0;
        break;
      case RationalSigmoid:
        s = 1.0 / ((1.0 + std::fabs(n)) * (1.0 + std::fabs(n)));
        break;
      case SquaredRationalSigmoid:
        s = 2.0 * std::fabs(n) / ((1.0 + n * n) * (1.0 + n * n));
        break;
      default:
        break;  // piecewise constant kinds
    }
    g[i] = s * d[i];
  }
  return g;
}

// Points in (-2.5, 2.5) at least 0.05 from the kinks -1, 0, 1 and 1e-3 from each other, so
// no finite-difference step crosses a kink or changes the largest element.
Vec genericPoints(std::mt19937_64& rng, size_t count) {
  std::uniform_real_distribution<double> u(-2.5, 2.5);
  Vec x;
  while (x.size() < count) {
    const double v = u(rng);
    const bool nearKink = std::fabs(v) < 0.05 || std::fabs(std::fabs(v) - 1.0) < 0.05;
    const bool nearOther =
        std::any_of(x.begin(), x.end(), [v](double w) { return std::fabs(v - w) < 1e-3; });
    if (!nearKink && !nearOther) x.push_back(v);
  }
  return x;
}

class TransferEveryKind : public ::testing::TestWithParam<KindRow> {};

TEST_P(TransferEveryKind, AgreesWithReferenceAndFiniteDifferences) {
  const int64_t kind = GetParam().kind;
  std::mt19937_64 rng(static_cast<uint64_t>(kind) * 7919u);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  constexpr int64_t kRows = 5, kColumns = 3;
  Vec n, d(kRows * kColumns);
  for (int64_t j = 0; j < kColumns; ++j) {
    const Vec column = genericPoints(rng, kRows);
    n.insert(n.end(), column.begin(), column.end());
  }
  for (double& v : d) v = u(rng);
  const Vec a = forward(kind, n, kColumns);
  const Vec g = derivative(kind, d, n, a, kColumns);

  for (int64_t j = 0; j < kColumns; ++j) {
    SCOPED_TRACE("column " + std::to_string(j));
    const auto first = static_cast<std::ptrdiff_t>(j * kRows);
    const Vec nj(n.begin() + first, n.begin() + first + kRows);
    const Vec dj(d.begin() + first, d.begin() + first + kRows);
    const Vec aj(a.begin() + first, a.begin() + first + kRows);
    const Vec gj(g.begin() + first, g.begin() + first + kRows);
    // A column of a block is the same as that column alone.
    EXPECT_TRUE(test::identical(aj, forward(kind, nj)));
    EXPECT_TRUE(test::identical(gj, derivative(kind, dj, nj, aj)));

    EXPECT_TRUE(test::near(aj, referenceForward(kind, nj), 1e-13, 1e-15));
    EXPECT_TRUE(test::near(gj, referenceDerivative(kind, nj, dj), 1e-12, 1e-15));

    const Vec jacobian =
        test::centralJacobian([kind](const Vec& x) { return forward(kind, x); }, nj);
    EXPECT_TRUE(test::near(gj, test::transposeTimes(jacobian, kRows, dj), 1e-6, 1e-8));
  }
}

// Poisoning the columns a kind does not read changes nothing, and nothing is written past the
// block.
TEST_P(TransferEveryKind, ReadsAndWritesOnlyItsColumns) {
  const KindRow row = GetParam();
  constexpr int64_t kRows = 4, kColumns = 2, kSize = kRows * kColumns;
  const Vec n = {0.3, -1.7, 2.2, -0.4, 1.3, 0.6, -2.1, 0.2};
  const Vec d = {0.5, -0.25, 1.5, 2.0, -1.0, 0.75, 0.1, -0.6};
  const Vec a = forward(row.kind, n, kColumns);
  const Vec poison(kSize, kNaN);
  const Vec clean = derivative(row.kind, d, n, a, kColumns);
  const Vec poisoned = derivative(row.kind,
                                  row.reads & kD ? d : poison,
                                  row.reads & kNet ? n : poison,
                                  row.reads & kOut ? a : poison,
                                  kColumns);
  EXPECT_TRUE(test::identical(poisoned, clean));

  Vec out(kSize + 3, 42.0);
  transferForward(out.data(), row.kind, n.data(), kColumns, kRows);
  transferDerivative(out.data(), row.kind, d.data(), n.data(), a.data(), kColumns, kRows);
  EXPECT_TRUE(test::identical(Vec(out.begin() + kSize, out.end()), Vec(3, 42.0)));
}

INSTANTIATE_TEST_SUITE_P(AllKinds,
                         TransferEveryKind,
                         ::testing::ValuesIn(kKinds),
                         [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------------------------
// The exponential kinds over their whole range, as blocks whose columns are not a multiple of
// any lane width: every element has the bits of its scalar formula, the values agree with the
// same formulas on the C library's exp, and the slopes with central differences.

struct ExpKindRow {
  const char* name;
  int64_t kind;
  double (*value)(double);
};
void PrintTo(const ExpKindRow& c, std::ostream* os) { *os << c.name; }

const ExpKindRow kExpKinds[] = {
    {"Logistic", Logistic, transfer::logisticValue},
    {"Gaussian", Gaussian, transfer::gaussianValue},
    {"HyperbolicTangent", HyperbolicTangent, transfer::hyperbolicTangentValue},
};

// Magnitudes from 1e-300 to 1e300 of both signs, uniform points up to 800, signed zeros, the
// infinities and NaN.
Vec wholeRange() {
  std::mt19937_64 rng(29);
  std::uniform_real_distribution<double> u(-800.0, 800.0), e(-300.0, 300.0);
  Vec x = {0.0, -0.0, kInf, -kInf, kNaN, 709.0, -709.0, 355.0, -355.0, 745.0, -745.0};
  for (int i = 0; i < 300; ++i) x.push_back((i % 2 ? 1.0 : -1.0) * std::pow(10.0, e(rng)));
  for (int i = 0; i < 300; ++i) x.push_back(u(rng) / (i % 3 == 0 ? 40.0 : 1.0));
  x.resize(7 * 87);  // columns of 7
  return x;
}

class TransferExponentialKind : public ::testing::TestWithParam<ExpKindRow> {};

TEST_P(TransferExponentialKind, MatchesItsFormulaOverTheWholeRange) {
  const ExpKindRow row = GetParam();
  const Vec x = wholeRange();
  const Vec a = forward(row.kind, x, static_cast<int64_t>(x.size()) / 7);
  Vec scalar(x.size()), libm(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    const double n = x[i];
    scalar[i] = row.value(n);
    libm[i] = row.kind == Logistic   ? 1.0 / (std::exp(-n) + 1.0)
              : row.kind == Gaussian ? std::exp(-(n * n))
                                     : 2.0 / (std::exp(n * -2.0) + 1.0) - 1.0;
  }
  EXPECT_TRUE(test::identical(a, scalar));
  // An exp within an ulp of the library's moves these by a few ulps of the result, or of 1
  // where tanh subtracts 1.
  EXPECT_TRUE(test::near(a, libm, 4e-16, 2.3e-16));
}

TEST_P(TransferExponentialKind, SlopesAgreeWithCentralDifferencesUpToSaturation) {
  const int64_t kind = GetParam().kind;
  std::mt19937_64 rng(static_cast<uint64_t>(kind) * 31u);
  std::uniform_real_distribution<double> u(-20.0, 20.0);
  constexpr int64_t kRows = 11;
  Vec n(kRows), d(kRows, 1.0);
  for (double& v : n) v = u(rng);
  const Vec a = forward(kind, n);
  const Vec jacobian = test::centralJacobian([kind](const Vec& x) { return forward(kind, x); }, n);
  EXPECT_TRUE(
      test::near(derivative(kind, d, n, a), test::transposeTimes(jacobian, kRows, d), 1e-6, 1e-9));
}

INSTANTIATE_TEST_SUITE_P(Exponential,
                         TransferExponentialKind,
                         ::testing::ValuesIn(kExpKinds),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace netjac
