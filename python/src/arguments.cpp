// The arguments of the calls from Python, converted once at the boundary: NumPy arrays as the
// module's host arrays (borrowed where they are already column-major doubles, converted exactly
// otherwise), the outputs a call created as NumPy arrays, keywords as integers, truth values and
// text, and the library's options. The calls themselves are call.cpp.
#include <pybind11/stl.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <type_traits>

#include "binding.h"
#include "borrowed.h"
#include "entry/inputs.h"
#include "netjac/evaluate.h"
#include "netjac/simulate.h"
#include "numeric/counted.h"
#include "numeric/cpus.h"

namespace netjac::python {

// `k` indexes kInputNames unchecked, so it must be a valid index; asDescription passes 12.
std::string inputName(int k) {
  return "input " + std::to_string(k) + " (" + netjac::kInputNames[k] + ")";
}

namespace {

// Written as Python prints a tuple: one dimension keeps its trailing comma, "(5,)", three give
// "(2, 3, 4)", and a 0-d array gives "()".
std::string shapeText(const py::array& a) {
  std::string s = "(";
  for (py::ssize_t d = 0; d < a.ndim(); ++d) {
    if (d > 0) s += ", ";
    s += std::to_string(a.shape(d));
  }
  return s + (a.ndim() == 1 ? ",)" : ")");
}

std::string dtypeText(const py::array& a) { return py::str(a.dtype()).cast<std::string>(); }

// The object as an array of at most two dimensions, with its rows and columns.
py::array asArray(py::handle object, const std::string& what, int64_t& rows, int64_t& columns) {
  // Refused before the conversion because NumPy would accept None and wrap it in a 0-d object
  // array, which would fail later with a less direct message.
  if (object.is_none()) throw py::type_error(what + ": expected an array, got None");
  // On failure ensure clears the Python error and returns a null array, so the exception thrown
  // next is the only one raised.
  py::array a = py::array::ensure(object);
  if (!a) throw py::type_error(what + ": cannot be read as an array");
  if (a.ndim() > 2)
    throw py::value_error(what + ": expected at most 2 dimensions, got shape " + shapeText(a));
  // A scalar becomes 1 x 1 and a vector of n elements becomes the column n x 1, so callers can
  // treat everything as a matrix.
  rows = a.ndim() >= 1 ? a.shape(0) : 1;
  columns = a.ndim() == 2 ? a.shape(1) : 1;
  return a;
}

// Decides whether the memory can be lent as it stands. A contiguous vector counts as
// Fortran-contiguous and passes; a row-major matrix with several rows and columns, a strided slice
// or a '>' array does not, and its caller makes a copy.
bool nativeAligned(const py::array& a) {
  const char order = a.dtype().byteorder();
  constexpr int kAligned = py::detail::npy_api::NPY_ARRAY_ALIGNED_;
  constexpr int kFortran = py::detail::npy_api::NPY_ARRAY_F_CONTIGUOUS_;
  return (order == '=' || order == '|' || order == '<') && (a.flags() & kAligned) != 0 &&
         (a.flags() & kFortran) != 0;
}

// A new, aligned, writable Fortran-ordered copy of `a` as `dtype`.
py::array freshCopy(const py::array& a, const char* dtype, const std::string& what) {
  using namespace pybind11::literals;
  try {
    // numpy.array copies even when the dtype already matches, so the result never shares memory
    // with `a`. The cast itself does not refuse fractions or wrapped integers; callers that need
    // exact values test the elements themselves.
    return py::module_::import("numpy").attr("array")(a, "dtype"_a = dtype, "order"_a = "F");
  } catch (py::error_already_set&) {
    throw py::type_error(what + ": cannot be converted to " + dtype + " (dtype " +
                         py::str(a.dtype()).cast<std::string>() + ")");
  }
}

// The host array over the elements of `a` (native, aligned, column-major T), which `keep` holds
// for as long as the host array lives.
template <typename T>
Array borrowedFrom(const py::array& a, int64_t rows, int64_t columns, py::object& keep) {
  // The reference is taken before the pointer is lent. `keep` must be neither cleared nor
  // reassigned while the returned Array is still read.
  keep = a;
  T* data = static_cast<T*>(const_cast<void*>(a.data()));
  if constexpr (std::is_same_v<T, double>)
    return checked(builtin::borrowDoubles(rows, columns, data));
  else
    return checked(builtin::borrowInt64(rows, columns, data));
}

// True when v survives the trip through double: 2^53 + 1 rounds to 2^53 and fails, 2^53 + 2
// passes.
bool exactInt64(int64_t v) {
  const auto d = static_cast<double>(v);
  // INT64_MAX rounds up to 2^63, and casting that back to int64_t would be undefined, so the bound
  // is tested first. INT64_MIN is exactly -2^63 and needs no such guard.
  return d < 9223372036854775808.0 && static_cast<int64_t>(d) == v;
}

}  // namespace

[[noreturn]] void throwLastError() {
  const char* id = nj_last_error_id();
  const char* message = nj_last_error_message();
  ModuleError e{id ? id : "netjac:internal", message ? message : "the call failed"};
  // Runs before the throw, so ModuleError is raised only when this returns.
  raiseIfInterrupted(e.identifier);
  throw e;
}

// Takes ownership of `a`. Call it directly on the library's result: a null is reported from the
// last error, which a further library call could replace.
Array checked(nj_array* a) {
  if (a == nullptr) throwLastError();
  return Array(a);
}

// Borrows column-major float64 memory and converts the rest, refusing values that would change.
// `keep` receives whichever NumPy array backs the result and must outlive it.
Array asDoubles(py::handle object, const std::string& what, py::object& keep) {
  int64_t rows = 0, columns = 0;
  py::array a = asArray(object, what, rows, columns);
  const char kind = a.dtype().kind();
  const auto size = a.itemsize();
  // Floats wider than 8 bytes are left out because narrowing them could round; float16 and float32
  // widen exactly.
  const bool real = kind == 'f' && size <= 8;
  const bool integer = (kind == 'i' || kind == 'u') && size <= 8;
  if (!real && !integer)
    throw py::type_error(what + ": expected real numbers, got dtype " + dtypeText(a) +
                         (kind == 'b' ? " (use 1.0 and NaN, not booleans)" : ""));
  if (real && size == 8 && nativeAligned(a)) return borrowedFrom<double>(a, rows, columns, keep);
  py::array converted = freshCopy(a, "float64", what);
  if (integer && size == 8) {
    // 64-bit integers beyond 2^53 may not have a double of the same value.
    const bool unsignedKind = kind == 'u';
    // The integers are copied too, as the test needs their original values. The copy is contiguous
    // and column-major whatever the strides of `a`, so one index reaches every element; the
    // reported element number follows that order, element 3 of a 2 x 3 array being row 1, column
    // 1.
    py::array ints = freshCopy(a, unsignedKind ? "uint64" : "int64", what);
    for (int64_t k = 0; k < rows * columns; ++k) {
      const bool exact = unsignedKind
                             ? static_cast<const uint64_t*>(ints.data())[k] <= uint64_t{1} << 53
                             : exactInt64(static_cast<const int64_t*>(ints.data())[k]);
      if (!exact)
        throw py::value_error(what + ": element " + std::to_string(k) +
                              " has no exact float64 value");
    }
  }
  return borrowedFrom<double>(converted, rows, columns, keep);
}

// Accepts integers of any width and floats that hold whole numbers. The element checks come before
// the cast to int64, which would otherwise wrap or truncate silently.
Array asInt64(py::handle object, const std::string& what, py::object& keep) {
  int64_t rows = 0, columns = 0;
  py::array a = asArray(object, what, rows, columns);
  const char kind = a.dtype().kind();
  const auto size = a.itemsize();
  if (kind == 'i' && size == 8 && nativeAligned(a))
    return borrowedFrom<int64_t>(a, rows, columns, keep);
  const int64_t count = rows * columns;
  if (kind == 'u' && size == 8) {
    py::array u = freshCopy(a, "uint64", what);
    for (int64_t k = 0; k < count; ++k)
      if (static_cast<const uint64_t*>(u.data())[k] > static_cast<uint64_t>(INT64_MAX))
        throw py::value_error(what + ": element " + std::to_string(k) + " exceeds int64");
  } else if (kind == 'f' && size <= 8) {
    py::array d = freshCopy(a, "float64", what);
    for (int64_t k = 0; k < count; ++k) {
      const double v = static_cast<const double*>(d.data())[k];
      // Negating the range test makes NaN fail as well. The upper bound is strict because 2^63 is
      // one past INT64_MAX, while -2^63 is itself an int64. So 2.0 passes and 2.5 is refused.
      if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0) || std::trunc(v) != v)
        throw py::value_error(what + ": element " + std::to_string(k) + " (" + std::to_string(v) +
                              ") is not an int64 value");
    }
  } else if (!(kind == 'i' || kind == 'u')) {
    // Booleans, complex numbers, objects and wider floats end here. Signed integers, and unsigned
    // ones below 8 bytes, need no element check since each fits int64.
    throw py::type_error(what + ": expected integers, got dtype " + dtypeText(a));
  }
  return borrowedFrom<int64_t>(freshCopy(a, "int64", what), rows, columns, keep);
}

Array asDescription(py::handle object) {
  const std::string what = inputName(12);
  if (object.is_none()) throw py::type_error(what + ": expected a mapping, got None");
  // The dict test comes first, so the usual case skips the import of collections.abc.
  if (!py::isinstance<py::dict>(object) &&
      !py::isinstance(object, py::module_::import("collections.abc").attr("Mapping")))
    throw py::type_error(what + ": expected a mapping with \"long\" and \"double\", got " +
                         py::str(py::type::of(object).attr("__name__")).cast<std::string>());
  for (const char* key : {"long", "double"})
    if (!object.attr("__contains__")(key).cast<bool>())
      throw py::value_error(what + ": the field \"" + std::string(key) + "\" is missing");
  // The blocks are copied, not borrowed: the engine trusts what the checks saw, and another
  // Python thread could change a borrowed block while the call runs. They are small.
  Array description = checked(nj_struct(1));
  // Shared by both conversions: the second replaces the array that backs the first view, so the
  // "long" block must be copied into `words` before "double" is read.
  py::object kept;
  Array view = asInt64(object["long"], what + "[\"long\"]", kept);
  Array words = checked(
      nj_int64_from(nj_rows(view.get()), nj_columns(view.get()), nj_int64_data(view.get())));
  view = asDoubles(object["double"], what + "[\"double\"]", kept);
  Array reals = checked(
      nj_double_from(nj_rows(view.get()), nj_columns(view.get()), nj_double_data(view.get())));
  // release() gives each block up to the struct, so its Array no longer frees it. If the first
  // call fails, the second is not evaluated and `reals` still frees its own block.
  if (nj_set_field(description.get(), 0, "long", words.release()) != NJ_OK ||
      nj_set_field(description.get(), 0, "double", reals.release()) != NJ_OK)
    throwLastError();
  return description;
}

// Hands the library's memory to NumPy without copying; it is freed when the last NumPy array based
// on it goes.
py::array adoptOutput(Array a) {
  const py::ssize_t rows = nj_rows(a.get());
  const py::ssize_t columns = nj_columns(a.get());
  double* data = nj_double_data(a.get());
  // The capsule is built while `a` still owns the block, so an exception here does not leak it.
  // Releasing only afterwards leaves exactly one owner.
  py::capsule owner(a.get(), [](void* p) { nj_free(static_cast<nj_array*>(p)); });
  a.release();
  const auto item = static_cast<py::ssize_t>(sizeof(double));
  // Column-major strides: with 3 rows, the next row is 8 bytes away and the next column 24.
  // Passing `owner` as the base is what stops pybind11 from copying the data.
  return py::array(py::dtype::of<double>(), {rows, columns}, {item, item * rows}, data, owner);
}

std::string typeName(py::handle value) {
  return py::str(py::type::of(value).attr("__name__")).cast<std::string>();
}

int64_t integerArgument(py::handle value, const char* name) {
  if (PyFloat_Check(value.ptr()) || PyUnicode_Check(value.ptr()) || value.is_none())
    throw py::type_error(std::string(name) + ": expected an integer, got " + typeName(value));
  // Uses __index__, so NumPy integers are accepted along with int, and True counts as 1.
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!index) {
    // The pending Python error must be cleared before a different exception is thrown.
    PyErr_Clear();
    throw py::type_error(std::string(name) + ": expected an integer, got " + typeName(value));
  }
  int overflow = 0;
  // Overflow is reported through the flag and not as a Python error, so a returned -1 is an
  // ordinary value.
  const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (overflow != 0)
    throw py::value_error(std::string(name) + ": " + py::str(index).cast<std::string>() +
                          " is out of the range of int64");
  return v;
}

bool truthArgument(py::handle value, const char* name) {
  if (PyBool_Check(value.ptr())) return value.ptr() == Py_True;
  const std::string type = typeName(value);
  if (type == "bool_" || (PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr()))) {
    const int64_t v = type == "bool_" ? (value.attr("__bool__")().ptr() == Py_True ? 1 : 0)
                                      : integerArgument(value, name);
    // Other integers, such as 2, fall through to the error below, which prints the number itself
    // instead of its type.
    if (v == 0 || v == 1) return v == 1;
  }
  throw py::type_error(std::string(name) + ": expected True or False, got " +
                       (PyLong_Check(value.ptr()) ? py::repr(value).cast<std::string>() : type));
}

std::string textArgument(py::handle value, const char* name) {
  if (!PyUnicode_Check(value.ptr()))
    throw py::type_error(std::string(name) + ": expected a string, got " + typeName(value));
  return value.cast<std::string>();
}

// Only -1 is resolved here, to the usable cores; 0 is passed on for the library to choose.
int64_t threadCount(int64_t threads) {
  if (threads < -1)
    throw py::value_error(
        "threads must be -1 (every core), 0 (chosen from the work) or a "
        "count, got " +
        std::to_string(threads));
  if (threads != -1) return threads;
  return usableCpus();
}

nj_options optionsOf(int64_t threads,
                     bool symmetric,
                     int64_t memoryBudget,
                     const std::string& regime,
                     bool sumsOnly) {
  // Starting from the defaults keeps any field not set below at the library's own value.
  nj_options o = nj_default_options();
  o.sums_only = sumsOnly ? 1 : 0;
  if (memoryBudget < 0) throw py::value_error("memory_budget must be 0 (none) or more bytes");
  o.threads = threadCount(threads);
  o.symmetric = symmetric ? 1 : 0;
  o.memory_budget = memoryBudget;
  if (regime == "auto")
    o.regime = NJ_REGIME_SINGLE;
  else if (regime == "private")
    o.regime = NJ_REGIME_PRIVATE;
  else if (regime == "shared")
    o.regime = NJ_REGIME_SHARED;
  else
    throw py::value_error("regime must be \"auto\", \"private\" or \"shared\", got \"" + regime +
                          "\"");
  return o;
}

// Plain Python floats and ints become a scalar directly and leave `keep` untouched. Subclasses
// take the array path: numpy.float64 is accepted there, while True is refused as a boolean. Arrays
// come through in their own shape.
Array asScalar(py::handle object, const std::string& what, py::object& keep) {
  if (PyFloat_CheckExact(object.ptr()))
    return checked(nj_double_scalar(PyFloat_AS_DOUBLE(object.ptr())));
  if (PyLong_CheckExact(object.ptr())) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(object.ptr(), &overflow);
    if (overflow != 0 || !exactInt64(v))
      throw py::value_error(what + ": " + py::str(object).cast<std::string>() +
                            " has no exact float64 value");
    return checked(nj_double_scalar(static_cast<double>(v)));
  }
  Array a = asDoubles(object, what, keep);
  return a;
}

// Compares the number of elements, not the shape: a 2 x 3 array satisfies a count of 6 and is read
// column by column. The values are copied out, as `keep` ends with this function.
std::vector<double> valuesOf(py::handle object, const std::string& what, int64_t count) {
  py::object keep;
  Array a = asDoubles(object, what, keep);
  const int64_t n = nj_rows(a.get()) * nj_columns(a.get());
  if (n != count)
    throw py::value_error(what + ": expected " + counted(count, "value") + ", got " +
                          std::to_string(n));
  const double* data = nj_double_data(a.get());
  return std::vector<double>(data, data + n);
}

}  // namespace netjac::python
