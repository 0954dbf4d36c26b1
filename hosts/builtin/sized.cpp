// The rules of structures that open with their size (sized.h): the size a caller's layout
// may have, a structure initialised to the defaults in the caller's layout, and a caller's
// structure read at this library's width.
#include "sized.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "entry/evaluate.h"
#include "entry/host_services.h"

namespace netjac::builtin {

// The size is compared as signed, so -8 lands in the second branch instead of turning into a huge
// unsigned number.
bool layoutSize(int64_t size, size_t own, const char* what, const char* id) noexcept {
  char message[256];
  if (size > static_cast<int64_t>(own))
    std::snprintf(message,
                  sizeof message,
                  "%s.size is %lld bytes, more than this library's %s (%zu bytes): the caller "
                  "was built against a newer netjac header",
                  what,
                  static_cast<long long>(size),
                  what,
                  own);
  else if (size < 8 || size % 8 != 0)
    std::snprintf(message,
                  sizeof message,
                  "%s.size is %lld; start from the library's initialiser, which sets it to "
                  "sizeof(%s)",
                  what,
                  static_cast<long long>(size),
                  what);
  else
    return true;
  netjac::hvReportFailure(id, message);
  return false;
}

// A size above `own` is accepted here. With `own` 48 and size 56, bytes 48 to 55 stay zero and the
// first field says 56, which layoutSize refuses when the structure is used.
int initLayout(
    void* structure, int64_t size, const void* defaults, size_t own, const char* what) noexcept {
  nj_clear_error();
  if (structure == nullptr || size < 8 || size % 8 != 0) {
    char message[256];
    std::snprintf(message,
                  sizeof message,
                  "%s: no structure, or a size that is no layout's (8 or more, a multiple of 8)",
                  what);
    netjac::hvReportFailure(netjac::kErrOptions, message);
    return NJ_FAILED;
  }
  std::memset(structure, 0, static_cast<size_t>(size));
  std::memcpy(structure, defaults, std::min(static_cast<size_t>(size), own));
  // Must follow the copy of the defaults, which start with the library's own size.
  std::memcpy(structure, &size, sizeof size);
  return NJ_OK;
}

// With `own` 56 and a given size of 16, bytes 0 to 15 come from the caller and 16 to 55 from the
// defaults. The size field of `out` then reads 16.
bool readLayout(
    const void* given, void* out, const void* defaults, size_t own, const char* what) noexcept {
  std::memcpy(out, defaults, own);
  if (given == nullptr) return true;
  int64_t size = 0;
  std::memcpy(&size, given, sizeof size);
  // Checked before the copy, because a larger size would write past `out`.
  if (!layoutSize(size, own, what, netjac::kErrOptions)) return false;
  std::memcpy(out, given, static_cast<size_t>(size));
  return true;
}

}  // namespace netjac::builtin
