// The services the module takes from its host numeric environment. The engine reaches the host
// only through these functions; each host adapter (the built-in C API host, the Octave host)
// links its own definitions of them, so the module code is the same for every host.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

// Opaque handle to a host array; each adapter defines the structure behind it.
struct hvArrayHandle;
using hvArray = hvArrayHandle*;

namespace netjac {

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

// Every host computes in IEEE double precision, so the NaN services are the same everywhere
// and can be inlined into the kernels that test each element.
inline bool hvIsNaN(double x) { return std::isnan(x); }
inline double hvGetNaN() { return std::numeric_limits<double>::quiet_NaN(); }

}  // namespace netjac
