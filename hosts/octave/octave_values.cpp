// Octave values as the module's arrays: the handles of inputs and fields, the private
// workspace and stand-ins, the host services over them, and the failure of a call raised as an
// Octave error with its arguments counted from 1.

#include <octave/oct-map.h>
#include <octave/oct.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "entry/sizes.h"
#include "octave_host.h"
#include "validate/status.h"

namespace netjac_octave {
namespace {

void serviceOutOfMemory(const char* what) {
  if (serviceFailure == nullptr) return;
  fail(*serviceFailure, netjac::kErrOutOfMemory, "not enough memory for %s", what);
}

// A rows x columns double matrix of the adapter's own, not initialised (every user writes
// all of it): Octave's own constructor would first touch every page with zeros.
bool uninitializedMatrix(int64_t rows, int64_t columns, NDArray& out) {
  int64_t count = 0;
  int64_t bytes = 0;
  if (rows < 0 || columns < 0 || __builtin_mul_overflow(rows, columns, &count) ||
      __builtin_mul_overflow(count, int64_t{sizeof(double)}, &bytes))
    return false;
  std::allocator<double> allocator;
  double* data = nullptr;
  try {
    data = allocator.allocate(static_cast<size_t>(count));
  } catch (...) {
    return false;
  }
  try {
    out = NDArray(Array<double>(data, dim_vector(rows, columns)));
  } catch (...) {
    allocator.deallocate(data, static_cast<size_t>(count));
    return false;
  }
  return true;
}

// The module counts its inputs and outputs from 0, as C does; Octave counts from 1. Its
// mentions of an argument, "input 3 (inputData)" and "output 1 (...)", are renumbered here;
// the indices of the description's own records ("layer 0", "input 0" of the network) keep
// the description's numbering.
std::string octaveNumbering(const char* text) {
  std::string out;
  const char* p = text;
  while (*p != '\0') {
    const char* word = std::strncmp(p, "input ", 6) == 0    ? "input "
                       : std::strncmp(p, "output ", 7) == 0 ? "output "
                                                            : nullptr;
    const bool atWord = word != nullptr && (p == text || p[-1] == ' ' || p[-1] == '(');
    if (atWord) {
      const size_t length = std::strlen(word);
      const char* digits = p + length;
      const char* end = digits;
      long value = 0;
      while (*end >= '0' && *end <= '9' && end - digits < 3) value = value * 10 + (*end++ - '0');
      if (end > digits && end[0] == ' ' && end[1] == '(') {
        out.append(word);
        out.append(std::to_string(value + 1));
        p = end;
        continue;
      }
    }
    out.push_back(*p++);
  }
  return out;
}

// The closed loop's messages name the links, the network inputs and the layers that
// netjac_simulate's options.feedback gave counted from 1; the module counts them from 0.
std::string feedbackNumbering(const char* text) {
  std::string out;
  const char* p = text;
  while (*p != '\0') {
    bool renumbered = false;
    for (const char* word : {"feedback ", "input ", "layer "}) {
      const size_t length = std::strlen(word);
      if (std::strncmp(p, word, length) != 0 || (p != text && p[-1] != ' ')) continue;
      char* end = nullptr;
      const long long value = std::strtoll(p + length, &end, 10);
      if (end == p + length || p[length] < '0' || p[length] > '9') continue;
      out.append(word);
      out.append(std::to_string(value + 1));
      p = end;
      renumbered = true;
      break;
    }
    if (!renumbered) out.push_back(*p++);
  }
  return out;
}

}  // namespace

thread_local CallFailure* serviceFailure = nullptr;
thread_local CallFailure* entryFailure = nullptr;

// The handle of an input or a field value. Real double data is shared, except where Octave
// stores the value in another form (a range, a diagonal or sparse matrix): then the handle
// keeps the full copy. `readData` false leaves the data untouched (inputs that are never read).
Handle wrapValue(const octave_value& v, bool readData) {
  auto h = std::make_unique<hvArrayHandle>();
  h->rows = v.rows();
  h->columns = v.columns();
  h->count = v.numel();
  if (v.isstruct()) {
    h->cls = netjac::hvClass::Struct;
    h->map = v.map_value();
    h->count = h->map.numel();
  } else if (v.is_int64_type()) {
    h->cls = netjac::hvClass::Int64;
    if (readData) h->longs = v.int64_array_value();
  } else if (v.is_double_type() && !v.iscomplex()) {
    h->cls = netjac::hvClass::Double;
    if (readData) h->doubles = v.array_value();
  }
  return h;
}

// The private workspace: as many elements as the caller's array has, taken from the scratch
// that the library keeps between calls (so that a call does not fault in a fresh buffer as
// large as its workspace; the pool bounds what it keeps) and handed back by callModule.
// Anything but a real double array is passed on as it is, for the entry to refuse.
Handle privateWorkspace(const octave_value& v) {
  if (!v.is_double_type() || v.iscomplex()) return wrapValue(v, false);
  auto h = std::make_unique<hvArrayHandle>();
  h->cls = netjac::hvClass::Double;
  h->owned = true;
  h->count = v.numel();
  h->rows = h->count;
  h->columns = 1;
  h->kept = netjac::borrowHostBuffer(h->count, h->keptCapacity);
  if (h->kept == nullptr) {
    fail(*serviceFailure,
         netjac::kErrOutOfMemory,
         "not enough memory for a private workspace of %lld elements",
         static_cast<long long>(h->count));
    return nullptr;
  }
  return h;
}

// A double matrix of the adapter's own, standing in for an input the call does not read.
Handle placeholder(int64_t count, double value) {
  auto h = std::make_unique<hvArrayHandle>();
  h->cls = netjac::hvClass::Double;
  h->owned = true;
  h->rows = count;
  h->columns = 1;
  h->count = count;
  if (!uninitializedMatrix(count, 1, h->doubles)) return nullptr;
  double* data = h->doubles.fortran_vec();
  for (int64_t i = 0; i < count; ++i) data[i] = value;
  return h;
}

[[noreturn]] void raise(const char* function, const char* identifier, const char* format, ...) {
  char text[sizeof CallFailure::message];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  error_with_id(identifier, "%s: %s", function, text);
}

// `fromModule`: the message is the module's, which counts from 0.
[[noreturn]] void raiseFailure(const CallFailure& f, bool fromModule, const char* function) {
  // An interrupted call hands the pending Ctrl-C back to Octave, which returns to the prompt.
  if (std::strcmp(f.identifier, netjac::kErrInterrupted) == 0) octave_quit();
  if (!fromModule) raise(function, f.identifier, "%s", f.message);
  const bool feedback = std::strcmp(f.identifier, netjac::kErrFeedback) == 0;
  raise(function,
        f.identifier,
        "%s",
        (feedback ? feedbackNumbering(f.message) : octaveNumbering(f.message)).c_str());
}

}  // namespace netjac_octave

// Host services for the module.
namespace netjac {

using namespace netjac_octave;

double* hvRealData(hvArray a) {
  if (a == nullptr || a->cls != hvClass::Double) return nullptr;
  if (a->kept != nullptr) return a->kept.get();
  // The caller's buffers are only read; fortran_vec on them would copy, so it is kept to the
  // adapter's own (unshared) matrices.
  return a->owned ? a->doubles.fortran_vec() : const_cast<double*>(a->doubles.data());
}

const int64_t* hvInt64Data(hvArray a) {
  if (a == nullptr || a->cls != hvClass::Int64) return nullptr;
  static_assert(sizeof(octave_int64) == sizeof(int64_t));
  return reinterpret_cast<const int64_t*>(a->longs.data());
}

hvArray hvGetField(hvArray a, int64_t index, const char* name) {
  if (a == nullptr || a->cls != hvClass::Struct || name == nullptr || index < 0 ||
      index >= a->count)
    return nullptr;
  try {
    if (!a->map.isfield(name)) return nullptr;
    Handle h = wrapValue(a->map.contents(name)(index), true);
    a->fields.push_back(std::move(h));
    return a->fields.back().get();
  } catch (...) {
    serviceOutOfMemory("a field of the description");
    return nullptr;
  }
}

hvArray hvCreateDoubleMatrix(uint32_t rows, uint32_t columns, int32_t /*complexity*/) {
  auto* h = new (std::nothrow) hvArrayHandle;
  if (h == nullptr) return nullptr;
  if (!uninitializedMatrix(rows, columns, h->doubles)) {
    delete h;
    return nullptr;
  }
  h->cls = hvClass::Double;
  h->owned = true;
  h->rows = rows;
  h->columns = columns;
  h->count = int64_t{rows} * int64_t{columns};
  return h;
}

void hvDestroyArray(hvArray a) { delete a; }
hvClass hvClassOf(hvArray a) { return a == nullptr ? hvClass::Other : a->cls; }
int64_t hvElementCount(hvArray a) { return a == nullptr ? 0 : a->count; }
int64_t hvRows(hvArray a) { return a == nullptr ? 0 : a->rows; }
int64_t hvColumns(hvArray a) { return a == nullptr ? 0 : a->columns; }
int64_t hvStructCount(hvArray a) {
  return a != nullptr && a->cls == hvClass::Struct ? a->count : 0;
}
void hvReportFailure(const char* identifier, const char* message) {
  if (entryFailure != nullptr) entryFailure->record(identifier, message);
}
// Octave's own pending interrupt (Ctrl-C), polled from the call's threads.
uint64_t hvInterruptMark() { return 0; }
bool hvInterruptedSince(uint64_t) {
  return __atomic_load_n(&octave_interrupt_state, __ATOMIC_RELAXED) > 0;
}

}  // namespace netjac
