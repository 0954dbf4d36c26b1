// The buffers the tiled Cholesky (lapack_solve.cpp) lends to the OpenBLAS linked into its
// library: a thread that holds one in scope gets it for every buffer OpenBLAS asks for, through
// the link's wrap of OpenBLAS's allocator (numeric/blas_buffer_pool.cpp, compiled into this
// library).
#pragma once

namespace netjac::lapack {

// The calling thread's buffer for the scope, from the pool; `ok` false when none was mapped.
// A thread that already lends one (a call inside a call) keeps it.
class LentBuffer {
 public:
  LentBuffer();
  ~LentBuffer();
  LentBuffer(const LentBuffer&) = delete;
  LentBuffer& operator=(const LentBuffer&) = delete;
  bool ok() const;

 private:
  bool owner_ = false;
};

}  // namespace netjac::lapack
