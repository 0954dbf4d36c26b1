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

}  // namespace netjac::builtin
