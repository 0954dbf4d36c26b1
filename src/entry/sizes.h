// What a caller sizes before a call, from a description's blocks: the workspace for a block
// size, the largest block size that a workspace budget holds, and the scratch buffers that a
// host may borrow for a call. The builder and the hosts size and lend memory through these
// alone; the workspace's layout and the kept buffers stay inside the engine.
#pragma once

#include <cstdint>
#include <memory>

#include "description/description.h"

namespace netjac {

// The minimum number of doubles of the workspace for block size B, or -1 when it overflows.
int64_t workspaceDoubles(const Description& d, int64_t blockSize);

// The largest block size in 1 .. cap whose workspace takes at most budgetDoubles; 0 when
// none does.
int64_t largestBlockWithin(const Description& d, int64_t budgetDoubles, int64_t cap);

// A buffer of at least `doubles` elements that a host lends a call (its old content is
// unspecified), from the buffers the module keeps between calls; `capacity` receives its true
// size. Null when out of memory. Hand it back with returnHostBuffer, on every way out.
std::unique_ptr<double[]> borrowHostBuffer(int64_t doubles, int64_t& capacity);
void returnHostBuffer(std::unique_ptr<double[]> data, int64_t capacity);

}  // namespace netjac
