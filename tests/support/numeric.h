// Numeric test helpers that need no host: closeness checks whose failure prints every
// differing element, and central differences.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace netjac::test {

// Element-wise closeness: |a - b| <= abs + rel * max(|a|, |b|); NaN matches NaN. On failure
// prints index, both values and the differences.
::testing::AssertionResult near(const std::vector<double>& actual,
                                const std::vector<double>& expected,
                                double rel,
                                double abs = 1e-300);
// Bit-for-bit equality (NaN payloads aside), printing the first differences.
::testing::AssertionResult identical(const std::vector<double>& actual,
                                     const std::vector<double>& expected);

// Central-difference Jacobian of f at x: element (i, k) at i + rows * k is d f_i / d x_k, with
// the step h_k = step * max(1, |x_k|).
std::vector<double> centralJacobian(
    const std::function<std::vector<double>(const std::vector<double>&)>& f,
    const std::vector<double>& x,
    double step = 1e-6);

// Transposed Jacobian (rows x columns, column-major) times v.
std::vector<double> transposeTimes(const std::vector<double>& jacobian,
                                   int64_t rows,
                                   const std::vector<double>& v);

}  // namespace netjac::test
