// Faults that tests inject into the module through its two seams (numeric/fault_seams.h):
// linking this library replaces the module's never-failing seams with these.
#pragma once

#include <cstdint>

namespace netjac::test {

// While set, every scratch allocation of a weight derivative fails as if memory were exhausted.
void failScratchAllocations(bool fails);

// On the calling thread, built-in host array creation fails after `count` more successes; a
// negative count turns this off.
void failArrayCreationsAfter(int64_t count);

// Scratch allocations fail while one of these lives, however the test ends.
struct ScratchFailure {
  ScratchFailure() { failScratchAllocations(true); }
  ~ScratchFailure() { failScratchAllocations(false); }
  ScratchFailure(const ScratchFailure&) = delete;
  ScratchFailure& operator=(const ScratchFailure&) = delete;
};

}  // namespace netjac::test
