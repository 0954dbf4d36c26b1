// Arrays of the built-in host over memory that the caller owns, for bindings that hand their
// own buffers (NumPy arrays) to the module without copying them. Not part of the C API: only
// code linked with the host's static library sees these functions.
#pragma once

#include <cstdint>

#include "netjac/host.h"

namespace netjac::builtin {

// A rows x columns array whose elements are `data` (column-major), which must stay alive and
// unmoved until the array is freed; nj_free releases the handle and leaves `data` alone. NULL
// with the error recorded on failure.
nj_array* borrowDoubles(int64_t rows, int64_t columns, double* data) noexcept;
nj_array* borrowInt64(int64_t rows, int64_t columns, int64_t* data) noexcept;

// Caller memory for the double matrices that the module creates for its outputs on this thread:
// a creation of rows x columns takes the first buffer of that shape not yet taken (its data set
// to null), as a borrowed array, so that the module writes its outputs straight into memory the
// caller keeps (the trainer's je and jj). The buffers must stay alive until provideOutputs(
// nullptr, 0), which a caller passes right after its call.
struct OutputBuffer {
  int64_t rows;
  int64_t columns;
  double* data;
};
void provideOutputs(OutputBuffer* buffers, int64_t count) noexcept;

}  // namespace netjac::builtin
