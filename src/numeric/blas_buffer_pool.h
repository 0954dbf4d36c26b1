// The work buffers lent to the 64-bit OpenBLAS, and the two calls of its allocator that the
// link's --wrap routes to them, for each binary that links a copy of OpenBLAS: the module's
// products (numeric/blas.cpp) and the trainer's tiled Cholesky (train/lapack_buffers.cpp).
// Both compile blas_buffer_pool.cpp, so each binary has a pool of its own.
//
// OpenBLAS takes a buffer for every level-3 call (and large level-2 ones) from its own
// allocator, which maps a new one for a thread that has none and, when the mapping fails
// (under an address-space limit), tries again for ever; its serial build also claims its
// entries without a lock. The wrapped allocator therefore hands a thread's call the buffer lent
// to the thread, else the thread's own (mapped at its first call and kept until the thread
// ends). Only when neither can be had does it reach OpenBLAS's own allocator, under the pool's
// lock. The callers reserve their buffers before a call runs, so that a buffer that cannot be
// mapped is a refusal of the call, never a wait.
#pragma once

#include <cstdint>

#include "numeric/blas_buffer.h"

namespace netjac::blas_pool {

// Up to `count` buffers (of kBlasBufferBytes) into `out`, from those kept or newly mapped; how
// many could be had.
int64_t take(void** out, int64_t count);
// One buffer, or null when none can be mapped.
void* take();
// Buffers given back, kept for the next calls (unmapped when they cannot be kept).
void give(void* const* buffers, int64_t count);
void give(void* buffer);

// The calling thread's buffers: its own (kept until the thread ends), the one lent to it for a
// call's part, and the one an OpenBLAS call holds now.
struct ThreadBuffers {
  void* own = nullptr;
  void* lent = nullptr;
  void* handed = nullptr;
  ThreadBuffers() = default;
  ThreadBuffers(const ThreadBuffers&) = delete;
  ThreadBuffers& operator=(const ThreadBuffers&) = delete;
  ~ThreadBuffers();
};
ThreadBuffers& threadBuffers();

// The calling thread's own buffer, mapped at the first call; null when it cannot be.
void* ownBuffer();

}  // namespace netjac::blas_pool
