// Numeric test helpers shared by every test file.
#include "support/numeric.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>

namespace netjac::test {

::testing::AssertionResult near(const std::vector<double>& a,
                                const std::vector<double>& b,
                                double rel,
                                double abs) {
  if (a.size() != b.size())
    return ::testing::AssertionFailure() << "sizes differ: " << a.size() << " vs " << b.size();
  std::ostringstream os;
  int bad = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    // A NaN fails both comparisons below, so a pair of NaNs has to be skipped here, while a NaN on
    // one side only is counted as a difference.
    if (std::isnan(a[i]) && std::isnan(b[i])) continue;
    const double diff = std::fabs(a[i] - b[i]);
    const double scale = std::max(std::fabs(a[i]), std::fabs(b[i]));
    // The equality test accepts two equal infinities, whose difference is NaN and would fail the
    // tolerance test. With rel 0.01, 100 against 100.5 passes, since 0.5 is below 1.005.
    if (a[i] == b[i] || diff <= abs + rel * scale) continue;
    // Printing stops after 12 differences, but bad keeps counting so that the final message gives
    // the full total.
    if (++bad <= 12)
      os << "\n  [" << i << "] actual " << a[i] << " expected " << b[i] << " abs " << diff
         << " rel " << (scale > 0 ? diff / scale : 0.0);
  }
  if (bad == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << bad << " of " << a.size() << " elements differ" << os.str();
}

::testing::AssertionResult identical(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size())
    return ::testing::AssertionFailure() << "sizes differ: " << a.size() << " vs " << b.size();
  std::ostringstream os;
  int bad = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::isnan(a[i]) && std::isnan(b[i])) continue;
    // Comparing bytes is stricter than ==: 0.0 and -0.0 count as different here.
    if (std::memcmp(&a[i], &b[i], sizeof(double)) == 0) continue;
    if (++bad <= 12) os << "\n  [" << i << "] " << a[i] << " vs " << b[i];
  }
  if (bad == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << bad << " of " << a.size() << " elements differ" << os.str();
}

// Calls f once to learn the number of rows, then twice per element of x; f must return the same
// number of values each time.
std::vector<double> centralJacobian(
    const std::function<std::vector<double>(const std::vector<double>&)>& f,
    const std::vector<double>& x,
    double step) {
  const std::vector<double> f0 = f(x);
  const size_t rows = f0.size();
  std::vector<double> jac(rows * x.size(), 0.0);
  std::vector<double> xp = x;
  for (size_t k = 0; k < x.size(); ++k) {
    // The step grows with large values but never falls below step itself: with 1e-6, x = 50 moves
    // by 5e-5 and x = 0.01 by 1e-6.
    const double h = step * std::max(1.0, std::fabs(x[k]));
    xp[k] = x[k] + h;
    const std::vector<double> fp = f(xp);
    xp[k] = x[k] - h;
    const std::vector<double> fm = f(xp);
    // Restoring the stored value, rather than adding h back, keeps rounding out of the later
    // columns.
    xp[k] = x[k];
    for (size_t i = 0; i < rows; ++i) jac[i + rows * k] = (fp[i] - fm[i]) / (2.0 * h);
  }
  return jac;
}

std::vector<double> transposeTimes(const std::vector<double>& jacobian,
                                   int64_t rows,
                                   const std::vector<double>& v) {
  // The column count is recovered from the size, so a Jacobian without rows gives an empty result,
  // not a vector of zeros.
  const int64_t columns = rows > 0 ? static_cast<int64_t>(jacobian.size()) / rows : 0;
  std::vector<double> out(static_cast<size_t>(columns), 0.0);
  for (int64_t k = 0; k < columns; ++k)
    for (int64_t i = 0; i < rows; ++i)
      out[static_cast<size_t>(k)] +=
          jacobian[static_cast<size_t>(i + rows * k)] * v[static_cast<size_t>(i)];
  return out;
}

}  // namespace netjac::test
