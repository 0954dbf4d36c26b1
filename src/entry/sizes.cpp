// The sizes and buffers a caller settles before a call, answered by the engine's workspace
// layout and its kept scratch.
#include "entry/sizes.h"

#include <utility>

#include "engine/pool.h"
#include "engine/workspace.h"

namespace netjac {

int64_t workspaceDoubles(const Description& d, int64_t blockSize) {
  return minimumWorkspaceSize(d, blockSize);
}

int64_t largestBlockWithin(const Description& d, int64_t budgetDoubles, int64_t cap) {
  return largestBlockForWorkspace(d, budgetDoubles, cap);
}

std::unique_ptr<double[]> borrowHostBuffer(int64_t doubles, int64_t& capacity) {
  return takeScratch(doubles, capacity);
}

void returnHostBuffer(std::unique_ptr<double[]> data, int64_t capacity) {
  giveScratch(std::move(data), capacity);
}

}  // namespace netjac
