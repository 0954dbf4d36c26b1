// The size of a work buffer lent to the 64-bit OpenBLAS, for the module's products and the
// trainer's tiled Cholesky alike: at least what the library's own allocator maps for a product
// (128 MB and a page on x86-64), with a margin. A product touches only what it packs; the rest
// is address space only.
#pragma once

#include <cstdint>

namespace netjac {

inline constexpr int64_t kBlasBufferBytes = (int64_t{128} << 20) + (int64_t{64} << 10);

}  // namespace netjac
