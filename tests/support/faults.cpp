// The tests' definitions of the module's fault seams: they override the module's weak ones,
// which never refuse.
#include "support/faults.h"

#include <atomic>

#include "numeric/fault_seams.h"

namespace netjac {
namespace {

std::atomic<bool> scratchFails{false};
thread_local int64_t creationsBeforeFailure = -1;

}  // namespace

bool scratchAllocationRefused() { return scratchFails.load(std::memory_order_relaxed); }

bool arrayCreationRefused() {
  if (creationsBeforeFailure < 0) return false;
  if (creationsBeforeFailure == 0) return true;
  --creationsBeforeFailure;
  return false;
}

namespace test {

void failScratchAllocations(bool fails) { scratchFails.store(fails, std::memory_order_relaxed); }

void failArrayCreationsAfter(int64_t count) { creationsBeforeFailure = count; }

}  // namespace test
}  // namespace netjac
