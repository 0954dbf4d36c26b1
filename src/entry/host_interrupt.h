// The host service that lets a long call stop early. The entry takes a mark when a call starts
// and, between blocks (on every thread of the call), asks the host whether an interrupt has
// come since. The built-in host counts nj_interrupt() calls; the Octave host reports its own
// pending interrupt (Ctrl-C). Both answers must be cheap and safe from any thread.
#pragma once

#include <cstdint>

namespace netjac {

// The host's interrupt state when a call starts.
uint64_t hvInterruptMark();
// True when the host asks the call that started at `mark` to stop.
bool hvInterruptedSince(uint64_t mark);

}  // namespace netjac
