// The built-in host: arrays of doubles, 64-bit integers or structures, the host services the
// module calls, and the C API of include/netjac/host.h. Failures are kept per thread as an
// identifier and a message; no C++ exception crosses the C boundary.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "borrowed.h"
#include "entry/arguments.h"
#include "entry/call.h"
#include "entry/evaluate.h"
#include "entry/host_services.h"
#include "entry/simulate.h"
#include "netjac/evaluate.h"
#include "netjac/host.h"
#include "netjac/simulate.h"
#include "numeric/blas.h"
#include "numeric/fault_seams.h"
#include "sized.h"
#include "validate/status.h"

using netjac::builtin::initSized;
using netjac::builtin::layoutSize;
using netjac::builtin::readSized;

// Weak: the tests' fault library may define the seam to refuse.
__attribute__((weak)) bool netjac::arrayCreationRefused() { return false; }

// One handle type serves all classes: a numeric array uses `data` and leaves `fields` empty, while
// a structure uses `fields` and keeps `data` null. A handle owns its field values, and its `data`
// unless borrowed, so nj_free on the outermost structure releases the whole tree.
struct hvArrayHandle {
  nj_class cls = NJ_DOUBLE;
  int64_t rows = 0;
  int64_t columns = 0;
  void* data = nullptr;   // doubles or int64_t, rows * columns of them
  bool borrowed = false;  // data belongs to the caller (borrowed.h), not to the array
  // Structures: one list of (name, value) pairs per element.
  std::vector<std::vector<std::pair<std::string, hvArrayHandle*>>> fields;
};

namespace {

// Raised once per handle that is handed out and lowered once per handle in nj_free. Field values
// are handles too, so a structure holding two matrices counts as 3.
std::atomic<int64_t> liveArrays{0};
// nj_interrupt() calls so far; a call stops when the count moves while it runs. Lock-free, so
// that a signal handler may move it.
std::atomic<uint64_t> interruptCount{0};
static_assert(std::atomic<uint64_t>::is_always_lock_free);
// Caller buffers for the next double matrices the module creates on this thread (see
// netjac::builtin::provideOutputs), each taken once when its shape matches.
thread_local netjac::builtin::OutputBuffer* providedOutputs = nullptr;
// Bounds the search in hvCreateDoubleMatrix; provideOutputs keeps it at 0 while there is no list,
// so a null list is never indexed.
thread_local int64_t numProvidedOutputs = 0;
thread_local std::string lastErrorId;
thread_local std::string lastErrorMessage;
// The only sign of failure on this thread. The strings cannot serve for that, because setError may
// have to leave them empty.
thread_local bool hasError = false;

// Copying the texts can itself run out of memory. The failure is then still recorded, with an
// empty identifier and message, instead of an exception leaving a noexcept function.
void setError(const char* id, const char* message) noexcept {
  try {
    lastErrorId = id;
    lastErrorMessage = message;
  } catch (...) {
    lastErrorId.clear();
    lastErrorMessage.clear();
  }
  hasError = true;
}

bool dimensionsAllowed(int64_t rows, int64_t columns) noexcept {
  if (rows >= 0 && columns >= 0) return true;
  setError(netjac::kErrHost, "array dimensions cannot be negative");
  return false;
}

// The handle of a rows x columns array over `data`, counted as live. Null, with the error set,
// when there is no memory for it.
hvArrayHandle* newHandle(
    nj_class cls, int64_t rows, int64_t columns, void* data, bool borrowed) noexcept {
  // The nothrow form turns a failed allocation into a null that can be reported, since this
  // function must not throw. `data` stays with the caller on that path: newNumeric frees its own
  // block, and borrowed memory is left alone.
  auto* a = new (std::nothrow) hvArrayHandle;
  if (a == nullptr) {
    setError(netjac::kErrOutOfMemory, "not enough memory for the array");
    return nullptr;
  }
  a->cls = cls;
  a->rows = rows;
  a->columns = columns;
  a->data = data;
  a->borrowed = borrowed;
  liveArrays.fetch_add(1, std::memory_order_relaxed);
  return a;
}

// rows x columns elements of `elementSize` bytes; zeroed when asked. Null on any failure.
hvArrayHandle* newNumeric(nj_class cls, int64_t rows, int64_t columns, bool zero) noexcept {
  if (!dimensionsAllowed(rows, columns)) return nullptr;
  // Both products are checked before anything is allocated. For example, 2^60 x 1 has a count that
  // fits, but its 2^63 bytes do not fit in int64_t. Code that later multiplies the rows and
  // columns of an array made here relies on this check.
  int64_t count = 0;
  int64_t bytes = 0;
  // sizeof(double) also serves the int64_t arrays, whose elements are 8 bytes as well.
  if (__builtin_mul_overflow(rows, columns, &count) ||
      __builtin_mul_overflow(count, int64_t{sizeof(double)}, &bytes)) {
    setError(netjac::kErrOutOfMemory, "array dimensions overflow");
    return nullptr;
  }
  if (netjac::arrayCreationRefused()) {
    setError(netjac::kErrOutOfMemory, "array creation failed (forced by the test hook)");
    return nullptr;
  }
  // An empty array still gets one byte, because malloc(0) may return null, which would look like a
  // lack of memory.
  void* data = std::malloc(bytes > 0 ? static_cast<size_t>(bytes) : 1);
  if (data == nullptr) {
    setError(netjac::kErrOutOfMemory, "not enough memory for the array");
    return nullptr;
  }
  // The block belongs to this function until the handle exists, so it must be freed here when
  // newHandle fails. Zeroing waits until both allocations have succeeded.
  hvArrayHandle* a = newHandle(cls, rows, columns, data, false);
  if (a == nullptr)
    std::free(data);
  else if (zero)
    std::memset(data, 0, static_cast<size_t>(bytes));
  return a;
}

// The defaults of the structures that may grow, in this library's layout: the one home of
// each default, also for the fields past a shorter caller's layout.
constexpr nj_options kDefaultOptions{sizeof(nj_options), 0, 1, 0, NJ_REGIME_SINGLE, 0, nullptr};
// A null evaluation pointer here is valid: optionsOf reads it as kDefaultOptions. The null
// feedback list goes with a count of 0.
constexpr nj_simulate_options kDefaultSimulateOptions{
    sizeof(nj_simulate_options), nullptr, 0, nullptr, nullptr};
// layoutSize rejects sizes that are not multiples of 8, so a structure whose own sizeof broke this
// would be refused even when the caller's header matches.
static_assert(sizeof(nj_options) % 8 == 0 && sizeof(nj_simulate_options) % 8 == 0 &&
              sizeof(nj_plan) % 8 == 0);

// Shared by nj_evaluate, nj_simulate and nj_evaluation_plan, so that all three apply the same
// defaults and checks. A null `o` gives the defaults. On false the error is already set and
// `options` is untouched.
bool optionsOf(const nj_options* o, netjac::EvalOptions& options) {
  nj_options given;
  if (!readSized(o, kDefaultOptions, "nj_options", given)) return false;
  // At its full width: a cast first would take 2^32 + 1 for 1.
  if (given.regime < NJ_REGIME_SINGLE || given.regime > NJ_REGIME_SHARED) {
    char message[96];
    std::snprintf(message,
                  sizeof message,
                  "regime %lld is not 0, 1 or 2",
                  static_cast<long long>(given.regime));
    setError(netjac::kErrOptions, message);
    return false;
  }
  // The integer switches become bools by a test against 0, so any nonzero value turns them on.
  options = netjac::EvalOptions{given.threads,
                                given.symmetric != 0,
                                given.memory_budget,
                                static_cast<netjac::JjRegime>(given.regime)};
  options.sumsOnly = given.sums_only != 0;
  options.interruptFlag = given.interrupt;
  return true;
}

}  // namespace

// Host services for the module.
namespace netjac {

// The module's accessors read the handle without a null test, unlike their nj_ counterparts, so
// `a` must be a real array. A class mismatch gives null, not a reinterpretation of the elements.
double* hvRealData(hvArray a) {
  return a->cls == NJ_DOUBLE ? static_cast<double*>(a->data) : nullptr;
}
const int64_t* hvInt64Data(hvArray a) {
  return a->cls == NJ_INT64 ? static_cast<const int64_t*>(a->data) : nullptr;
}
hvArray hvGetField(hvArray a, int64_t index, const char* name) {
  return nj_get_field(a, index, name);
}
// Serves the module's requests from provideOutputs first. With two 3 x 3 buffers listed, the first
// two 3 x 3 requests take them in list order and a third gets allocated memory. The elements are
// not zeroed on either path, so the module has to write each one it wants defined.
hvArray hvCreateDoubleMatrix(uint32_t rows, uint32_t columns, int32_t /*complexity*/) {
  for (int64_t k = 0; k < numProvidedOutputs; ++k) {
    builtin::OutputBuffer& b = providedOutputs[k];
    if (b.data == nullptr || b.rows != rows || b.columns != columns) continue;
    double* data = b.data;
    // Marked before returning, so that a second output of the same shape cannot be given the same
    // memory.
    b.data = nullptr;  // taken
    return builtin::borrowDoubles(rows, columns, data);
  }
  return newNumeric(NJ_DOUBLE, rows, columns, false);
}
void hvDestroyArray(hvArray a) { nj_free(a); }
hvClass hvClassOf(hvArray a) {
  switch (a->cls) {
    case NJ_DOUBLE:
      return hvClass::Double;
    case NJ_INT64:
      return hvClass::Int64;
    case NJ_STRUCT:
      return hvClass::Struct;
    case NJ_NONE:
      break;
  }
  return hvClass::Other;
}
// For a structure this is the number of its elements, not of its fields.
int64_t hvElementCount(hvArray a) {
  return a->cls == NJ_STRUCT ? static_cast<int64_t>(a->fields.size()) : a->rows * a->columns;
}
int64_t hvRows(hvArray a) { return a->rows; }
int64_t hvColumns(hvArray a) { return a->columns; }
int64_t hvStructCount(hvArray a) {
  return a->cls == NJ_STRUCT ? static_cast<int64_t>(a->fields.size()) : 0;
}
void hvReportFailure(const char* identifier, const char* message) { setError(identifier, message); }
// A call keeps this mark and later passes it to hvInterruptedSince. With a mark of 4, one
// nj_interrupt moves the count to 5 and the call sees the change. Requests made before the mark
// have no effect, and no flag has to be reset between calls or threads.
uint64_t hvInterruptMark() { return interruptCount.load(std::memory_order_relaxed); }
bool hvInterruptedSince(uint64_t mark) {
  return interruptCount.load(std::memory_order_relaxed) != mark;
}

}  // namespace netjac

namespace netjac::builtin {

namespace {

nj_array* borrow(nj_class cls, int64_t rows, int64_t columns, void* data) noexcept {
  if (!dimensionsAllowed(rows, columns)) return nullptr;
  return newHandle(cls, rows, columns, data, true);
}

}  // namespace

nj_array* borrowDoubles(int64_t rows, int64_t columns, double* data) noexcept {
  return borrow(NJ_DOUBLE, rows, columns, data);
}

nj_array* borrowInt64(int64_t rows, int64_t columns, int64_t* data) noexcept {
  return borrow(NJ_INT64, rows, columns, data);
}

// The list is used in place and its entries are changed as they are taken, so the array of
// OutputBuffer must outlive its use too, not just the memory it points to. The setting is per
// thread: creations on other threads do not see it.
void provideOutputs(OutputBuffer* buffers, int64_t count) noexcept {
  providedOutputs = buffers;
  numProvidedOutputs = buffers ? count : 0;
}

}  // namespace netjac::builtin

extern "C" {

nj_array* nj_double_matrix(int64_t rows, int64_t columns) {
  return newNumeric(NJ_DOUBLE, rows, columns, true);
}

// Null `values` gives a zero matrix; otherwise the elements are copied in column-major order and
// the caller keeps its buffer. Zeroing is requested only when no copy follows.
nj_array* nj_double_from(int64_t rows, int64_t columns, const double* values) {
  nj_array* a = newNumeric(NJ_DOUBLE, rows, columns, values == nullptr);
  if (a != nullptr && values != nullptr && rows * columns > 0)
    std::memcpy(a->data, values, static_cast<size_t>(rows * columns) * sizeof(double));
  return a;
}

nj_array* nj_double_scalar(double value) { return nj_double_from(1, 1, &value); }

nj_array* nj_int64_matrix(int64_t rows, int64_t columns) {
  return newNumeric(NJ_INT64, rows, columns, true);
}

nj_array* nj_int64_from(int64_t rows, int64_t columns, const int64_t* values) {
  nj_array* a = newNumeric(NJ_INT64, rows, columns, values == nullptr);
  if (a != nullptr && values != nullptr && rows * columns > 0)
    std::memcpy(a->data, values, static_cast<size_t>(rows * columns) * sizeof(int64_t));
  return a;
}

nj_array* nj_struct(int64_t count) {
  if (count < 0) {
    setError(netjac::kErrHost, "a structure cannot have a negative element count");
    return nullptr;
  }
  if (netjac::arrayCreationRefused()) {
    setError(netjac::kErrOutOfMemory, "array creation failed (forced by the test hook)");
    return nullptr;
  }
  try {
    // Owned until the fields exist, so that a count too large for them leaks no handle.
    auto a = std::make_unique<hvArrayHandle>();
    a->cls = NJ_STRUCT;
    a->rows = 1;
    a->columns = count;
    // A count beyond what the vector can hold throws here, and the handler below reports it as a
    // lack of memory.
    a->fields.resize(static_cast<size_t>(count));
    // Counted only after the resize has succeeded: the unique_ptr deletes a failed handle
    // directly, without the decrement that nj_free would make.
    liveArrays.fetch_add(1, std::memory_order_relaxed);
    return a.release();
  } catch (...) {
    setError(netjac::kErrOutOfMemory, "not enough memory for the structure");
    return nullptr;
  }
}

// Takes ownership of `value` on every path: it is stored in the structure or freed on failure, so
// the caller must not free it afterwards. Setting an existing name frees the value held before,
// and pointers to that one become invalid.
int nj_set_field(nj_array* s, int64_t index, const char* name, nj_array* value) {
  if (s == nullptr || s->cls != NJ_STRUCT || name == nullptr || index < 0 ||
      index >= static_cast<int64_t>(s->fields.size())) {
    nj_free(value);
    setError(netjac::kErrHost, "nj_set_field needs a structure, an element index and a name");
    return NJ_FAILED;
  }
  auto& element = s->fields[static_cast<size_t>(index)];
  for (auto& field : element) {
    if (field.first == name) {
      nj_free(field.second);
      field.second = value;
      return NJ_OK;
    }
  }
  try {
    element.emplace_back(name, value);
  } catch (...) {
    nj_free(value);
    setError(netjac::kErrOutOfMemory, "not enough memory for the field");
    return NJ_FAILED;
  }
  return NJ_OK;
}

// The result still belongs to the structure and must not be freed on its own. A missing field
// gives null without recording an error, so callers can probe for optional fields.
nj_array* nj_get_field(const nj_array* s, int64_t index, const char* name) {
  if (s == nullptr || s->cls != NJ_STRUCT || name == nullptr || index < 0 ||
      index >= static_cast<int64_t>(s->fields.size()))
    return nullptr;
  for (const auto& field : s->fields[static_cast<size_t>(index)])
    if (field.first == name) return field.second;
  return nullptr;
}

nj_class nj_class_of(const nj_array* a) { return a == nullptr ? NJ_NONE : a->cls; }
int64_t nj_rows(const nj_array* a) { return a == nullptr ? 0 : a->rows; }
int64_t nj_columns(const nj_array* a) { return a == nullptr ? 0 : a->columns; }
double* nj_double_data(nj_array* a) {
  return a != nullptr && a->cls == NJ_DOUBLE ? static_cast<double*>(a->data) : nullptr;
}
int64_t* nj_int64_data(nj_array* a) {
  return a != nullptr && a->cls == NJ_INT64 ? static_cast<int64_t*>(a->data) : nullptr;
}

// Field values are freed recursively before their owner, which means an array may be held by one
// structure field at most. A structure's null `data` passes through std::free without effect.
void nj_free(nj_array* a) {
  if (a == nullptr) return;
  for (auto& element : a->fields)
    for (auto& field : element) nj_free(field.second);
  if (!a->borrowed) std::free(a->data);
  delete a;
  liveArrays.fetch_sub(1, std::memory_order_relaxed);
}

// The entry returns nothing, so its result is read from this thread's error state, which
// hvReportFailure sets. Without the clearing first, an error left by an earlier call would make
// this one look failed.
int nj_call(int32_t outputCount, nj_array** outputs, int32_t inputCount, nj_array* const* inputs) {
  nj_clear_error();
  zevFunction(outputCount, outputs, inputCount, inputs);
  return hasError ? NJ_FAILED : NJ_OK;
}

// The pointer leads into this thread's string and holds only until the next error is set or
// cleared, which each evaluating call does at its start. Copy the text to keep it.
const char* nj_last_error_id(void) { return hasError ? lastErrorId.c_str() : nullptr; }
const char* nj_last_error_message(void) { return hasError ? lastErrorMessage.c_str() : nullptr; }
void nj_clear_error(void) {
  hasError = false;
  lastErrorId.clear();
  lastErrorMessage.clear();
}

int64_t nj_workspace_size(const nj_array* description, int64_t blockSize) {
  nj_clear_error();
  netjac::Status status;
  int64_t size = -1;
  if (description == nullptr) {
    setError(netjac::kErrArgumentClass, "the description is NULL");
    return -1;
  }
  // The module's handle type is not const, hence the cast. Its failure arrives in `status` and not
  // through hvReportFailure, so it is copied into the error state here.
  if (!netjac::workspaceSizeOf(const_cast<nj_array*>(description), blockSize, &size, status)) {
    setError(status.identifier, status.message);
    return -1;
  }
  return size;
}

int nj_init_options(nj_options* options, int64_t size) {
  return initSized(options, size, kDefaultOptions, "nj_init_options");
}

int nj_init_simulate_options(nj_simulate_options* options, int64_t size) {
  return initSized(options, size, kDefaultSimulateOptions, "nj_init_simulate_options");
}

void nj_interrupt(void) { interruptCount.fetch_add(1, std::memory_order_relaxed); }

int nj_evaluate(int32_t outputCount,
                nj_array** outputs,
                int32_t inputCount,
                nj_array* const* inputs,
                const nj_options* options) {
  nj_clear_error();
  netjac::EvalOptions evaluation;
  if (!optionsOf(options, evaluation)) {
    // The evaluation, which otherwise deals with the output slots, is not reached on this path, so
    // they are cleared here.
    netjac::clearSlots(outputs, outputCount);
    return NJ_FAILED;
  }
  netjac::evaluateAndReport(outputCount, outputs, inputCount, inputs, evaluation);
  return hasError ? NJ_FAILED : NJ_OK;
}

int nj_simulate(int32_t outputCount,
                nj_array** outputs,
                int32_t inputCount,
                nj_array* const* inputs,
                const nj_simulate_options* options) {
  nj_clear_error();
  nj_simulate_options given;
  netjac::EvalOptions evaluation;
  // The order matters: `given` is complete only after readSized, and only then can its evaluation
  // pointer be followed.
  if (!readSized(options, kDefaultSimulateOptions, "nj_simulate_options", given) ||
      !optionsOf(given.evaluation, evaluation)) {
    netjac::clearSlots(outputs, outputCount);
    return NJ_FAILED;
  }
  // The call reads the caller's lists only once their count is known to fit the network.
  struct Lists {
    const nj_feedback* links;
    const int64_t* layerValues;
  } lists{given.feedback, given.feedback_layer_values};
  // The lambda captures nothing and reaches the caller's arrays through the `items` pointer to
  // `lists`, a local that lives until simulateAndReport has returned. Without a layer value array
  // each link gets 0.
  const netjac::FeedbackList links{
      given.feedback != nullptr ? &lists : nullptr,
      given.num_feedback,
      [](const void* items, int64_t k) {
        const Lists& l = *static_cast<const Lists*>(items);
        return netjac::FeedbackLink{
            l.links[k].input, l.links[k].output_layer, l.layerValues ? l.layerValues[k] : 0};
      }};
  netjac::simulateAndReport(outputCount, outputs, inputCount, inputs, evaluation, links);
  return hasError ? NJ_FAILED : NJ_OK;
}

int nj_evaluation_plan(const nj_array* description,
                       int64_t numSamples,
                       int64_t numTimeSteps,
                       int64_t numMasks,
                       int64_t blockSize,
                       const nj_options* options,
                       nj_plan* plan) {
  nj_clear_error();
  if (description == nullptr || plan == nullptr) {
    setError(netjac::kErrArgumentClass, "nj_evaluation_plan needs a description and a plan");
    return NJ_FAILED;
  }
  netjac::EvalOptions evaluation;
  // The caller must set plan->size before the call. It is checked here, before any planning,
  // because the final copy trusts it as a byte count.
  if (!layoutSize(plan->size, sizeof(nj_plan), "nj_plan", netjac::kErrArgumentClass) ||
      !optionsOf(options, evaluation))
    return NJ_FAILED;
  netjac::Status status;
  netjac::EvalPlan p;
  if (!netjac::evaluationPlan(const_cast<nj_array*>(description),
                              netjac::CallSizes{numSamples, numTimeSteps, numMasks, blockSize},
                              evaluation,
                              &p,
                              status)) {
    setError(status.identifier, status.message);
    return NJ_FAILED;
  }
  // Only the fields of the caller's layout are written.
  const nj_plan full{plan->size,
                     p.threads,
                     static_cast<int64_t>(p.regime),
                     p.blockSize,
                     p.workspaceDoubles,
                     p.bytes};
  // The size was checked to be at most sizeof(nj_plan), so the copy stays within `full`. The first
  // field is written back unchanged.
  std::memcpy(static_cast<void*>(plan), &full, static_cast<size_t>(plan->size));
  return NJ_OK;
}

int nj_blas_reads_int64(void) { return netjac::blasReadsInt64() ? 1 : 0; }
// Counts arrays of all threads, borrowed ones and field values included.
int64_t nj_live_arrays(void) { return liveArrays.load(std::memory_order_relaxed); }

}  // extern "C"
