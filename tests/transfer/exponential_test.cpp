// The module's exponential: within its bound of the long-double exponential over the whole
// range, exact at the special values, and the same bits on every instruction-set path, for
// every form, at every position of a buffer (tails included) and in place.
#include "transfer/exponential.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "support/numeric.h"
#include "transfer/transfer_scalar.h"

namespace netjac::transfer {
namespace {

using Vec = std::vector<double>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// |got - want| in units of the last place of the double nearest to want (the subnormal unit
// below the normal range).
double ulps(double got, long double want) {
  int e = 0;
  std::frexp(static_cast<double>(want), &e);
  const long double unit = std::ldexp(1.0L, std::max(e - 53, -1074));
  return static_cast<double>(std::fabs(static_cast<long double>(got) - want) / unit);
}

// Normal results within 0.52 units; below exp(x) = 2^-1022 (x < -708.4) the rounding of s
// and the one to the subnormal grid add up to less than one unit of that grid.
TEST(Exponential, StaysWithinItsBoundOverTheWholeRange) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> wide(-745.1, 709.78), near(-1.0, 1.0),
      subnormal(-745.1, -708.4);
  double worst = 0.0, at = 0.0, worstSubnormal = 0.0, atSubnormal = 0.0;
  for (int i = 0; i < 2000000; ++i) {
    const double x =
        i % 8 == 7 ? subnormal(rng) : (i % 2 ? wide(rng) : near(rng) * (i % 4 == 0 ? 1e-6 : 1.0));
    const long double want = std::exp(static_cast<long double>(x));
    const double err = ulps(exponential(x), want);
    if (want < std::numeric_limits<double>::min()) {
      if (err > worstSubnormal) worstSubnormal = err, atSubnormal = x;
    } else if (err > worst) {
      worst = err, at = x;
    }
  }
  EXPECT_LE(worst, 0.52) << "at x = " << at;
  EXPECT_LT(worstSubnormal, 1.0) << "at x = " << atSubnormal;
}

TEST(Exponential, GivesExactSpecialValues) {
  const double tiny = std::numeric_limits<double>::denorm_min();
  const struct {
    double x, expected;
  } cases[] = {{0.0, 1.0},
               {-0.0, 1.0},
               {kInf, kInf},
               {-kInf, 0.0},
               {709.79, kInf},
               {1e308, kInf},
               {-745.14, 0.0},
               {-1e308, 0.0},
               {-745.13, tiny}};
  for (const auto& c : cases) {
    const double got = exponential(c.x);
    EXPECT_TRUE(test::identical({got}, {c.expected})) << "x = " << c.x;
  }
  EXPECT_TRUE(std::isnan(exponential(kNaN)));
  EXPECT_TRUE(std::isfinite(exponential(709.78)));
}

double scalarForm(ExpForm form, double n) {
  switch (form) {
    case ExpForm::Exp:
      return exponential(n);
    case ExpForm::Logistic:
      return logisticValue(n);
    case ExpForm::HyperbolicTangent:
      return hyperbolicTangentValue(n);
    case ExpForm::Gaussian:
      return gaussianValue(n);
  }
  return kNaN;
}

TEST(Exponential, EveryPathGivesTheScalarBitsAtEveryPosition) {
  std::mt19937_64 rng(17);
  std::uniform_real_distribution<double> u(-800.0, 800.0), s(-3.0, 3.0);
  Vec x = {0.0, -0.0, kInf, -kInf, kNaN, 1e-310, -1e-310, 709.78, -745.13, -720.0};
  for (int i = 0; i < 200; ++i) x.push_back(i % 2 ? u(rng) : s(rng));
  int paths = 0;
  for (int64_t path = 0; path < kNumExpPaths; ++path) {
    if (!expPathSupported(path)) continue;
    ++paths;
    for (ExpForm form :
         {ExpForm::Exp, ExpForm::Logistic, ExpForm::HyperbolicTangent, ExpForm::Gaussian}) {
      SCOPED_TRACE("path " + std::to_string(path) + " form " +
                   std::to_string(static_cast<int>(form)));
      Vec expected(x.size());
      for (size_t i = 0; i < x.size(); ++i) expected[i] = scalarForm(form, x[i]);
      // Every length up to 19 from every start up to 8: full vectors, tails, single elements.
      for (size_t start = 0; start < 8; ++start)
        for (size_t count = 0; count < 20; ++count) {
          Vec out(x.size(), 42.0);
          exponentialFormsOnPath(
              path, out.data() + start, x.data() + start, static_cast<int64_t>(count), form);
          Vec want(x.size(), 42.0);
          std::copy(expected.begin() + static_cast<std::ptrdiff_t>(start),
                    expected.begin() + static_cast<std::ptrdiff_t>(start + count),
                    want.begin() + static_cast<std::ptrdiff_t>(start));
          ASSERT_TRUE(test::identical(out, want)) << "start " << start << " count " << count;
        }
      Vec inPlace = x;
      exponentialFormsOnPath(
          path, inPlace.data(), inPlace.data(), static_cast<int64_t>(x.size()), form);
      EXPECT_TRUE(test::identical(inPlace, expected));
    }
  }
  EXPECT_GE(paths, 1);
}

}  // namespace
}  // namespace netjac::transfer
