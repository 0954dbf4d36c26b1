// The array services the module takes from its host numeric environment (distinct from the
// public C API of the built-in host, include/netjac/host.h). The entry reaches the host only
// through these functions; each host adapter (the built-in C API host, the Octave host) links
// its own definitions of them, so the module code is the same for every host.
#pragma once

#include <cstdint>

// Opaque handle to a host array; each adapter defines the structure behind it.
struct hvArrayHandle;
using hvArray = hvArrayHandle*;

namespace netjac {

// Host matrices have unsigned 32-bit dimensions: the most rows (or columns) one can have.
inline constexpr int64_t kLargestHostRows = 0xFFFFFFFF;

// What kind of data an array holds, as far as the module cares.
enum class hvClass : int32_t { Double = 0, Int64 = 1, Struct = 2, Other = 3 };

// Pointer to the real double elements of a numeric array, column by column.
double* hvRealData(hvArray array);
// Pointer to the elements of a 64-bit signed integer array (the "long" description field).
const int64_t* hvInt64Data(hvArray array);
// Field `name` of element `index` of a structure array, or null when there is no such field.
hvArray hvGetField(hvArray array, int64_t index, const char* name);
// A new real (complexity 0) double matrix, or null when it cannot be created.
hvArray hvCreateDoubleMatrix(uint32_t rows, uint32_t columns, int32_t complexity);
// Releases an array that the module created and has not handed over in a slot.
void hvDestroyArray(hvArray array);
// Class, element count, rows and columns of an array.
hvClass hvClassOf(hvArray array);
int64_t hvElementCount(hvArray array);
int64_t hvRows(hvArray array);
int64_t hvColumns(hvArray array);
// Number of elements of a structure array (0 for any other class).
int64_t hvStructCount(hvArray array);
// Hands a failure of the current call to the host: an identifier such as "netjac:outOfMemory"
// and a one-line message. Called at most once per call, after the module has released
// everything it holds; the host decides how the caller learns of it.
void hvReportFailure(const char* identifier, const char* message);

// Interrupts: the entry takes a mark when a call starts and, between blocks (on every thread of
// the call), asks the host whether an interrupt has come since. The built-in host counts
// nj_interrupt() calls; the Octave host reports its own pending interrupt (Ctrl-C). Both answers
// must be cheap and safe from any thread.
// The host's interrupt state when a call starts.
uint64_t hvInterruptMark();
// True when the host asks the call that started at `mark` to stop.
bool hvInterruptedSince(uint64_t mark);

}  // namespace netjac
