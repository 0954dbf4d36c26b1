// Shared pieces of the Python binding: failures that become netjac.NetjacError, host arrays
// owned by RAII, and the conversion of Python objects to the module's column-major arrays
// without a copy where their memory already has the module's layout.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "netjac/evaluate.h"
#include "netjac/host.h"

namespace netjac::python {

namespace py = pybind11;

// A failure reported with the module's identifier ("netjac:...") and message; raised in Python
// as netjac.NetjacError (netjac.DefinitionError for "netjac:definition").
struct ModuleError {
  std::string identifier;
  std::string message;
};

// The calling thread's last failure of the C API as a ModuleError (KeyboardInterrupt when the
// call was interrupted by Ctrl-C).
[[noreturn]] void throwLastError();

// Held (with the interpreter lock) around a call: Ctrl-C then stops the calls in flight of the
// main thread and of the threads that are not daemons (calls on daemon threads go on, as daemon
// threads do, until the interpreter exits).
class InterruptScope {
 public:
  InterruptScope();
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;
};

struct CallSlot;

// Held (with the interpreter lock) for the whole of every binding function that releases the
// lock. It owns the call's interrupt flag (pass interrupt() as nj_options::interrupt), which
// Ctrl-C sets as InterruptScope says and the interpreter's exit sets for every call. At exit,
// finishCallsInFlight sets the flags and waits for the guards. Once the exit has begun a guard
// refuses to start (netjac:interrupted) on the exiting thread, and any other thread that
// reaches a guard or a Released stops there for good, without the interpreter lock.
class CallGuard {
 public:
  CallGuard();
  ~CallGuard();
  CallGuard(const CallGuard&) = delete;
  CallGuard& operator=(const CallGuard&) = delete;
  const volatile int32_t* interrupt() const;
  bool interrupted() const;

 private:
  CallSlot* slot_ = nullptr;
};

// The interpreter lock released for library work (inside a CallGuard), with an InterruptScope.
// When it ends after the exit has begun on another thread, this thread stops for good.
class Released {
 public:
  Released();
  ~Released();
  Released(const Released&) = delete;
  Released& operator=(const Released&) = delete;

 private:
  std::optional<InterruptScope> interrupts_;
  PyThreadState* state_ = nullptr;
};

// Sets the interrupt flags of the calls in flight: of every call, or (daemonsToo false) of the
// calls that are not on daemon threads. Async-signal-safe.
void interruptCallsInFlight(bool daemonsToo);

// True once the interpreter's exit has begun (long loops stop at their next step).
bool exiting();

// The guards held at this moment (for the tests: a call is in flight).
int64_t callsInFlight();

// The atexit function: no new calls, the calls in flight interrupted and waited for.
void finishCallsInFlight();

// After a failure with this identifier: raises the interpreter's pending KeyboardInterrupt
// when the failure was an interrupt and the interpreter's handler raises one.
void raiseIfInterrupted(const std::string& identifier);

struct ArrayDeleter {
  void operator()(nj_array* a) const { nj_free(a); }
};
using Array = std::unique_ptr<nj_array, ArrayDeleter>;

// Takes a host array (nullptr: the last failure is thrown).
Array checked(nj_array* a);

// One Python object as a column-major host array. `keep` holds the NumPy array whose memory
// the host array borrows (the object itself, or a converted copy); it must outlive the call.
// Accepted: anything NumPy reads as an array of at most two dimensions (0-D is 1 x 1, 1-D of
// n is n x 1) whose values convert exactly; otherwise TypeError (the kind of data) or
// ValueError (dimensions, inexact values), naming `what`.
Array asDoubles(py::handle object, const std::string& what, py::object& keep);
Array asInt64(py::handle object, const std::string& what, py::object& keep);
// The description: a mapping with "long" (integers) and "double" (reals), copied.
Array asDescription(py::handle object);
// A scalar input: as asDoubles, but Python numbers take a short way.
Array asScalar(py::handle object, const std::string& what, py::object& keep);
// The values of a column-major array as a vector, checked against the count it must have.
std::vector<double> valuesOf(py::handle object, const std::string& what, int64_t count);
// Input k of the call in messages: "input 13 (workspace)".
std::string inputName(int k);
// The type of a value in messages.
std::string typeName(py::handle value);

// A host array that a call created, as a NumPy array (rows x columns, Fortran order) that frees
// it when it is collected: no copy.
py::array adoptOutput(Array a);

// A keyword argument as an integer (Python int or anything with __index__), a truth value
// (bool, NumPy bool or 0/1) or a string; TypeError naming the keyword, with the type given.
// Converted here rather than by pybind11, whose refusal would print every argument.
int64_t integerArgument(py::handle value, const char* name);
bool truthArgument(py::handle value, const char* name);
std::string textArgument(py::handle value, const char* name);

// The thread count of a call from the keyword: -1 is every CPU this process may use
// (usableCpus(): its affinity mask within its CPU quota), 0 the library's choice from the
// work, n > 0 that many; ValueError below -1.
int64_t threadCount(int64_t threads);

// The library's options for an evaluation from the keywords threads (see threadCount),
// symmetric, memory_budget (bytes, 0: none), regime ("auto", "private" or "shared") and
// sums_only; ValueError for a negative budget or an unknown regime.
nj_options optionsOf(int64_t threads,
                     bool symmetric,
                     int64_t memoryBudget = 0,
                     const std::string& regime = "auto",
                     bool sumsOnly = false);

void bindCall(py::module_& m);
// A vector as a new one-dimensional NumPy array.
template <typename T>
py::array_t<T> copyOf(const std::vector<T>& v) {
  py::array_t<T> a(static_cast<py::ssize_t>(v.size()));
  if (!v.empty()) std::memcpy(a.mutable_data(), v.data(), v.size() * sizeof(T));
  return a;
}

// The builder's network (network.cpp) and the trainer (network_training.cpp).
void bindBuiltNetwork(py::module_& m);
void bindNetwork(py::module_& m);
// Network.predict's horizon: the trainer's forecast (forecast.cpp).
void bindForecast(py::module_& m);

}  // namespace netjac::python
