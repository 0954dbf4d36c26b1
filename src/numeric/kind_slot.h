// The slot of a kind code in its kernel or name table. Kind codes run 1..count (each kind enum
// ends with its count), so a code's slot is code - 1; every dispatcher, the block loop and the
// builder's name tables ask here, so that 0, negative and too-large codes are refused alike.
#pragma once

#include <cstdint>

namespace netjac {

inline constexpr int64_t kNoSlot = -1;

// code - 1 for a code in 1..count, else kNoSlot. One unsigned comparison sends 0, negative and
// too-large codes out of range.
constexpr int64_t kindSlot(int64_t code, int64_t count) {
  const uint64_t slot = static_cast<uint64_t>(code) - 1;
  return slot < static_cast<uint64_t>(count) ? static_cast<int64_t>(slot) : kNoSlot;
}

constexpr bool knownKind(int64_t code, int64_t count) { return kindSlot(code, count) != kNoSlot; }

}  // namespace netjac
