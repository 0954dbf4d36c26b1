// 64-bit signed arithmetic that remembers overflow: sizes derived from a description are
// summed and multiplied through this type, and a result is used only when ok() holds.
#pragma once

#include <cstdint>

namespace netjac {

struct Checked {
  int64_t value = 0;
  bool overflow = false;

  constexpr Checked() = default;
  constexpr Checked(int64_t v) : value(v) {}  // NOLINT: implicit on purpose, for a + b * c
  constexpr Checked(int64_t v, bool o) : value(v), overflow(o) {}

  constexpr bool ok() const { return !overflow; }

  friend constexpr Checked operator+(Checked a, Checked b) {
    int64_t r = 0;
    const bool o = __builtin_add_overflow(a.value, b.value, &r);
    return {r, a.overflow || b.overflow || o};
  }
  friend constexpr Checked operator-(Checked a, Checked b) {
    int64_t r = 0;
    const bool o = __builtin_sub_overflow(a.value, b.value, &r);
    return {r, a.overflow || b.overflow || o};
  }
  // The signed remainder; a zero divisor (or the one quotient that overflows) marks overflow.
  friend constexpr Checked operator%(Checked a, Checked b) {
    if (b.value == 0 || (b.value == -1 && a.value == INT64_MIN)) return {0, true};
    return {a.value % b.value, a.overflow || b.overflow};
  }
  friend constexpr Checked operator*(Checked a, Checked b) {
    int64_t r = 0;
    const bool o = __builtin_mul_overflow(a.value, b.value, &r);
    return {r, a.overflow || b.overflow || o};
  }
};

}  // namespace netjac
