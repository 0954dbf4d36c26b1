// The buffers the tiled Cholesky lends to OpenBLAS (see lapack_buffers.h), from the pool of
// this library's copy of numeric/blas_buffer_pool.cpp, which also holds the link's wrap of
// OpenBLAS's allocator. A buffer that cannot be mapped leaves its thread out of the call (or
// the call fails with NETJAC_LAPACK_OUT_OF_MEMORY when no thread has one), so nothing ever
// waits for memory.
#include "lapack_buffers.h"

#include "numeric/blas_buffer_pool.h"

namespace netjac::lapack {

using blas_pool::threadBuffers;

LentBuffer::LentBuffer() {
  blas_pool::ThreadBuffers& mine = threadBuffers();
  if (mine.lent != nullptr) return;
  mine.lent = blas_pool::take();
  owner_ = mine.lent != nullptr;
}

LentBuffer::~LentBuffer() {
  if (!owner_) return;
  blas_pool::ThreadBuffers& mine = threadBuffers();
  if (mine.handed == mine.lent) mine.handed = nullptr;
  blas_pool::give(mine.lent);
  mine.lent = nullptr;
}

bool LentBuffer::ok() const { return threadBuffers().lent != nullptr; }

}  // namespace netjac::lapack
