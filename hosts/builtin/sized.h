// Structures of the C API that open with their size (nj_options, nj_simulate_options, nj_plan,
// nj_predict_options): a caller's layout is its first `size` bytes, 8 or more, a multiple of 8
// and no larger than the library's; the fields past it keep their defaults (docs/abi.md). The
// one home of these rules for the host's structures and the training API's.
#pragma once

#include <cstdint>
#include <cstring>

#include "netjac/host.h"

namespace netjac::builtin {

// True when `size` names a layout of the structure `what`, whose layout in this library has
// `own` bytes; else false with the calling thread's last error set to `id` and a message.
bool layoutSize(int64_t size, size_t own, const char* what, const char* id) noexcept;

// Fills the first `size` bytes of `structure` with `defaults` (`own` bytes; zero past them)
// and stores `size` in its first field: NJ_OK, or NJ_FAILED ("netjac:options") for no
// structure or a size of no layout.
int initLayout(
    void* structure, int64_t size, const void* defaults, size_t own, const char* what) noexcept;

// The caller's structure over the library's defaults: its first `given->size` bytes, the
// fields past them keeping their defaults. NULL: the defaults. False with the error set
// ("netjac:options").
bool readLayout(
    const void* given, void* out, const void* defaults, size_t own, const char* what) noexcept;

template <typename T>
bool readSized(const T* given, const T& defaults, const char* what, T& out) noexcept {
  return readLayout(given, &out, &defaults, sizeof(T), what);
}

template <typename T>
int initSized(T* structure, int64_t size, const T& defaults, const char* what) noexcept {
  return initLayout(structure, size, &defaults, sizeof(T), what);
}

}  // namespace netjac::builtin
