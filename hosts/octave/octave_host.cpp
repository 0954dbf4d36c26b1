// The Octave host: the module's host services over Octave values, and the functions that
// Octave calls (netjac over the fixed entry, netjac_evaluate over the evaluation with options,
// netjac_workspace_size and the BLAS probe __netjac_blas_probe__).
//
// Octave values are shared copy-on-write, so the module reads the callers' buffers in place
// but never writes into one: the workspace is a private buffer of the caller's size (kept from
// call to call by the library's scratch pool), and the outputs are fresh matrices. Nothing is
// thrown through the module: a failure of the call is collected through hvReportFailure and raised
// as an Octave error once the module has returned and everything the call held has been released.
// Octave counts arguments from 1: every message names inputs and outputs that way.
#include <octave/oct-map.h>
#include <octave/oct.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "description/shapes.h"
#include "engine/pool.h"
#include "entry/arguments.h"
#include "entry/evaluate.h"
#include "entry/simulate.h"
#include "entry/status.h"
#include "numeric/blas.h"
#include "numeric/host_services.h"

extern "C" void zevFunction(int32_t outputCount,
                            hvArray* outputs,
                            int32_t inputCount,
                            const hvArray* inputs);

struct hvArrayHandle {
  netjac::hvClass cls = netjac::hvClass::Other;
  int64_t rows = 0;
  int64_t columns = 0;
  int64_t count = 0;
  // Double: the caller's buffer, shared (kept alive here for the whole call), or a matrix of
  // the adapter's own (`owned`: the workspace and the outputs), which alone may be written.
  NDArray doubles;
  bool owned = false;
  // The private workspace, from the library's kept scratch, when set.
  std::unique_ptr<double[]> kept;
  int64_t keptCapacity = 0;
  int64NDArray longs;
  octave_map map;
  // Handles handed out by hvGetField; they live as long as their structure's handle.
  std::vector<std::unique_ptr<hvArrayHandle>> fields;
};

namespace {

using Handle = std::unique_ptr<hvArrayHandle>;

constexpr int kInputs = netjac::kEntryInputs;
constexpr int kOutputs = netjac::kEntryOutputs;
// A data array whose dimensions do not match the description (netjac_evaluate).
constexpr const char* kErrShape = "netjac:shape";

// The failure of the current call, filled by hvReportFailure (the entry's failure) or by the
// adapter itself (a failure inside a host service, which then takes precedence).
struct CallFailure {
  bool set = false;
  char identifier[64] = {};
  char message[512] = {};

  void record(const char* id, const char* text) {
    if (set) return;
    set = true;
    std::snprintf(identifier, sizeof identifier, "%s", id);
    std::snprintf(message, sizeof message, "%s", text);
  }
};

thread_local CallFailure* serviceFailure = nullptr;  // failures inside host services
thread_local CallFailure* entryFailure = nullptr;    // the failure the entry reports

void serviceOutOfMemory(const char* what) {
  if (serviceFailure == nullptr) return;
  char text[256];
  std::snprintf(text, sizeof text, "not enough memory for %s", what);
  serviceFailure->record(netjac::kErrOutOfMemory, text);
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
  h->kept = netjac::takeScratch(h->count, h->keptCapacity);
  if (h->kept == nullptr) {
    char text[160];
    std::snprintf(text,
                  sizeof text,
                  "not enough memory for a private workspace of %lld elements",
                  static_cast<long long>(h->count));
    serviceFailure->record(netjac::kErrOutOfMemory, text);
    return nullptr;
  }
  return h;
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

// `fromModule`: the message is the module's, which counts from 0.
[[noreturn]] void raiseFailure(const CallFailure& f, bool fromModule) {
  // An interrupted call hands the pending Ctrl-C back to Octave, which returns to the prompt.
  if (std::strcmp(f.identifier, netjac::kErrInterrupted) == 0) octave_quit();
  if (!fromModule) error_with_id(f.identifier, "%s", f.message);
  const bool feedback = std::strcmp(f.identifier, netjac::kErrFeedback) == 0;
  error_with_id(f.identifier,
                "%s",
                (feedback ? feedbackNumbering(f.message) : octaveNumbering(f.message)).c_str());
}

}  // namespace

// Host services for the module.
namespace netjac {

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

namespace {

// netjac_evaluate's defaults: threads from the work, the symmetric product, the caller's
// workspace.
netjac::EvalOptions evaluateDefaults() {
  netjac::EvalOptions o;
  o.threads = 0;
  o.symmetric = true;
  o.memoryBudget = 0;
  o.regime = netjac::JjRegime::Single;  // chosen per call
  return o;
}

[[noreturn]] void optionsError(const char* format, const std::string& name) {
  error_with_id(netjac::kErrOptions, format, name.c_str());
}

// A field of the options as a whole number in 0 .. 2^63 - 1; false when it is empty (the
// default stays).
bool wholeOption(const octave_value& v, const std::string& name, int64_t* out) {
  if (v.isempty()) return false;
  if (!v.isnumeric() || v.iscomplex() || v.numel() != 1)
    optionsError("options.%s must be a real numeric scalar", name);
  const double x = v.double_value();
  if (!(x >= 0 && x < 9223372036854775808.0) || x != std::floor(x))
    error_with_id(netjac::kErrOptions,
                  "options.%s is %g; a whole number of 0 or more is needed",
                  name.c_str(),
                  x);
  *out = static_cast<int64_t>(x);
  return true;
}

// The closed-loop links of netjac_simulate's options.feedback: one row [input, layer] per
// fed-back input, both counted from 1 (the input in input order, the layer of the output).
void readFeedback(const octave_value& f, std::vector<netjac::FeedbackLink>& links) {
  if (f.isempty()) return;
  if (!f.isnumeric() || f.iscomplex() || f.ndims() != 2 || f.columns() != 2)
    error_with_id(netjac::kErrOptions,
                  "options.feedback must be a matrix of two columns, [input, layer] per "
                  "fed-back input (counted from 1)");
  const Matrix m = f.matrix_value();
  for (octave_idx_type r = 0; r < m.rows(); ++r) {
    int64_t link[2] = {};
    for (int c = 0; c < 2; ++c) {
      const double x = m(r, c);
      if (!(x >= 1 && x < 9223372036854775808.0) || x != std::floor(x))
        error_with_id(netjac::kErrOptions,
                      "options.feedback(%lld, %d) is %g; inputs and layers are counted from 1",
                      static_cast<long long>(r + 1),
                      c + 1,
                      x);
      link[c] = static_cast<int64_t>(x) - 1;
    }
    links.push_back({link[0], link[1]});
  }
}

// Reads the options structure; every failure is an Octave error (nothing is held yet).
// An empty value ([]) keeps every default. `links` null: netjac_evaluate's options (threads,
// symmetric, memoryBudget); otherwise netjac_simulate's (threads, memoryBudget, feedback).
void readOptions(const octave_value& v,
                 netjac::EvalOptions& options,
                 std::vector<netjac::FeedbackLink>* links = nullptr) {
  const char* fields = links == nullptr ? "threads, symmetric and memoryBudget"
                                        : "threads, memoryBudget and feedback";
  if (v.isempty() && !v.isstruct()) return;
  if (!v.isstruct() || v.numel() != 1)
    error_with_id(netjac::kErrOptions,
                  "input 16 (options) must be a scalar structure (fields %s) or []",
                  fields);
  const octave_scalar_map m = v.scalar_map_value();
  const string_vector names = m.fieldnames();
  for (octave_idx_type k = 0; k < names.numel(); ++k) {
    const std::string name = names(k);
    const octave_value f = m.contents(name);
    if (name == "threads") {
      wholeOption(f, name, &options.threads);
    } else if (name == "memoryBudget") {
      wholeOption(f, name, &options.memoryBudget);
    } else if (name == "symmetric" && links == nullptr) {
      if (f.isempty()) continue;
      if (!(f.isnumeric() || f.islogical()) || f.iscomplex() || f.numel() != 1)
        optionsError("options.%s must be true or false", name);
      const double x = f.double_value();
      if (x != 0 && x != 1) optionsError("options.%s must be true or false", name);
      options.symmetric = x != 0;
    } else if (name == "feedback" && links != nullptr) {
      readFeedback(f, *links);
    } else {
      error_with_id(netjac::kErrOptions,
                    "options has an unknown field \"%s\"; the fields are %s",
                    name.c_str(),
                    fields);
    }
  }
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

// The dimensions of an Octave value, "3 x 41" or "2 x 5 x 2".
std::string dimensions(const dim_vector& dv) {
  std::string text;
  for (int k = 0; k < dv.ndims(); ++k) {
    if (k > 0) text += " x ";
    text += std::to_string(static_cast<long long>(dv(k)));
  }
  return text;
}

// One data array against the shape the description gives it. The masks may also come as
// outputRows x numTimeSteps * numSamples x numMasks (`pages` > 0). A mismatch is recorded in
// `failure`.
bool checkShape(CallFailure& failure,
                const octave_value& v,
                int argument,
                const char* name,
                const netjac::ArrayShape& need,
                const char* layout,
                int64_t pages = 0) {
  if (!need.read) return true;
  const dim_vector dv = v.dims();
  char text[sizeof failure.message];
  const int64_t rows = dv(0);
  const int64_t columns = dv.ndims() == 2 ? dv(1) : -1;
  if (need.columns < 0) {  // only the rows are fixed
    if (rows == need.rows || v.isempty()) return true;
    std::snprintf(text,
                  sizeof text,
                  "input %d (%s) is %s; the description needs %lld rows (%s)",
                  argument,
                  name,
                  dimensions(dv).c_str(),
                  static_cast<long long>(need.rows),
                  layout);
    failure.record(kErrShape, text);
    return false;
  }
  if (rows == need.rows && columns == need.columns) return true;
  if (need.rows * need.columns == 0 && v.isempty()) return true;
  if (pages > 0 && dv.ndims() == 3 && rows == need.rows && dv(1) * pages == need.columns &&
      dv(2) == pages)
    return true;
  const char* hint = "";
  if (rows == need.columns && columns == need.rows)
    hint = "; it looks transposed";
  else if (v.numel() == need.rows * need.columns)
    hint = "; it has the right number of elements in another shape";
  std::snprintf(text,
                sizeof text,
                "input %d (%s) is %s; the description needs %lld x %lld (%s)%s",
                argument,
                name,
                dimensions(dv).c_str(),
                static_cast<long long>(need.rows),
                static_cast<long long>(need.columns),
                layout,
                hint);
  failure.record(kErrShape, text);
  return false;
}

// The shapes of inputData, targets, errorWeights and masks, for netjac_evaluate and the
// functions beside it (netjac keeps the module's element-count contract). When the counts or
// the description cannot be read, the call's own checks report that instead.
// `errorArrays` false: only inputData is read (a simulation without perfs).
bool checkDataShapes(CallFailure& failure,
                     const octave_value_list& args,
                     const hvArray* in,
                     bool errorArrays) {
  netjac::Status status;
  int64_t numSamples = 0, numTimeSteps = 0, numMasks = 0;
  netjac::CallArguments a;
  if (!netjac::scalarInput(in, 9, &numSamples, status) ||
      !netjac::scalarInput(in, 10, &numTimeSteps, status) ||
      (errorArrays && !netjac::scalarInput(in, 11, &numMasks, status)) ||
      !netjac::decodeDescription(in[12], a, status))
    return true;
  netjac::DataShapes need = netjac::dataShapes(a.d, numSamples, numTimeSteps, numMasks);
  if (!errorArrays) need.targets.read = need.errorWeights.read = need.masks.read = false;
  return checkShape(failure,
                    args(3),
                    4,
                    "inputData",
                    need.inputData,
                    need.inputData.columns < 0
                        ? "inputRows"
                        : "inputRows x (delayStates + numTimeSteps) * numSamples") &&
         checkShape(failure,
                    args(6),
                    7,
                    "targets",
                    need.targets,
                    "outputRows x numTimeSteps * numSamples") &&
         checkShape(failure,
                    args(7),
                    8,
                    "errorWeights",
                    need.errorWeights,
                    "error-weight rows x ewSampleCount * ewTimeCount") &&
         checkShape(failure,
                    args(8),
                    9,
                    "masks",
                    need.masks,
                    "outputRows x numTimeSteps * numSamples * numMasks, or outputRows x "
                    "numTimeSteps * numSamples x numMasks",
                    numMasks);
}

// One call of the module over Octave values: through zevFunction (options null) or through
// the evaluation with options. Failures are raised once everything the call held is released.
// What a call runs: the fixed entry (no options), the evaluation with options, or the forward
// simulation (outputCount 1: the outputs; 3: with perfs and counts), closed by `links`.
struct Run {
  const netjac::EvalOptions* options = nullptr;
  bool simulate = false;
  int32_t outputCount = kOutputs;
  const std::vector<netjac::FeedbackLink>* links = nullptr;
  bool shapes = false;  // the data arrays are checked against the description's shapes first
};

octave_value_list callModule(const octave_value_list& args, int32_t inputCount, const Run& run) {
  const netjac::EvalOptions* options = run.options;
  // With a budget the call sizes its own workspace: inputs 13 and 14 are not read, and stand-ins
  // (no workspace, blockSize 1) keep the checks of the other inputs from tripping over them.
  const bool budget = options != nullptr && options->memoryBudget > 0;
  CallFailure adapter;
  CallFailure entry;
  Handle inputs[kInputs];
  Handle outputs[kOutputs];
  try {
    serviceFailure = &adapter;
    for (int32_t i = 0; i < inputCount && !adapter.set; ++i) {
      if (budget && (i == 13 || i == 14)) {
        inputs[i] = placeholder(i == 13 ? 0 : 1, 1.0);
        if (inputs[i] == nullptr) adapter.record(netjac::kErrOutOfMemory, "not enough memory");
        continue;
      }
      // Inputs 1, 2, 4 and 5 are never read: only their class is looked at.
      const bool read = i != 1 && i != 2 && i != 4 && i != 5;
      inputs[i] = i == 13 ? privateWorkspace(args(i)) : wrapValue(args(i), read);
    }
    if (!adapter.set) {
      hvArray in[kInputs] = {};
      for (int32_t i = 0; i < inputCount; ++i) in[i] = inputs[i].get();
      if (run.shapes && inputCount == kInputs)
        checkDataShapes(adapter, args, in, !run.simulate || run.outputCount > 1);
    }
    if (!adapter.set) {
      hvArray in[kInputs] = {};
      for (int32_t i = 0; i < inputCount; ++i) in[i] = inputs[i].get();
      hvArray out[kOutputs] = {};
      entryFailure = &entry;
      if (run.simulate)
        netjac::simulateAndReport(run.outputCount,
                                  out,
                                  inputCount,
                                  in,
                                  *options,
                                  run.links->data(),
                                  static_cast<int64_t>(run.links->size()));
      else if (options == nullptr)
        zevFunction(kOutputs, out, inputCount, in);
      else
        netjac::evaluateAndReport(kOutputs, out, inputCount, in, *options);
      entryFailure = nullptr;
      for (int32_t s = 0; s < run.outputCount; ++s) outputs[s].reset(out[s]);
    }
  } catch (const std::bad_alloc&) {
    adapter.record(netjac::kErrOutOfMemory, "not enough memory to pass the inputs");
  } catch (...) {
    adapter.record(netjac::kErrInternal, "unexpected failure while passing the inputs");
  }
  serviceFailure = nullptr;
  entryFailure = nullptr;
  if (inputs[13] != nullptr && inputs[13]->kept != nullptr)
    netjac::giveScratch(std::move(inputs[13]->kept), inputs[13]->keptCapacity);
  for (Handle& h : inputs) h.reset();

  const CallFailure* failure = adapter.set ? &adapter : entry.set ? &entry : nullptr;
  if (failure == nullptr)
    for (int32_t s = 0; s < run.outputCount; ++s)
      if (outputs[s] == nullptr) {
        entry.record(netjac::kErrInternal, "the module returned without its outputs");
        failure = &entry;
      }
  if (failure != nullptr) {
    for (Handle& h : outputs) h.reset();
    raiseFailure(*failure, failure == &entry);
  }

  octave_value_list result(run.outputCount);
  for (int32_t s = 0; s < run.outputCount; ++s) result(s) = octave_value(outputs[s]->doubles);
  return result;
}

}  // namespace

// The inputs and outputs of netjac and netjac_evaluate, for both help texts.
#define NETJAC_CALL_HELP                                                                       \
  "The inputs, in this order (inputs 2, 3, 5 and 6 are not read: pass @code{[]}):\n\n"         \
  "@table @asis\n"                                                                             \
  "@item 1 @var{params}\n"                                                                     \
  "numParams x 1: every weight and bias (@code{net.params} of @code{netjac_network}).\n"       \
  "@item 4 @var{inputData}\n"                                                                  \
  "inputRows x (delayStates + numTimeSteps) * numSamples: time slot by time slot, "            \
  "numSamples columns per slot; the first delayStates slots hold the inputs before the "       \
  "first time step, so time step t (from 1) and sample q are column "                          \
  "(delayStates + t - 1) * numSamples + q.  (The ring layout has delayStates + 1 slots of "    \
  "blockSize columns instead.)\n"                                                              \
  "@item 7 @var{targets}\n"                                                                    \
  "outputRows x numTimeSteps * numSamples: time step t and sample q are column "               \
  "(t - 1) * numSamples + q.  NaN marks an unknown target.\n"                                  \
  "@item 8 @var{errorWeights}\n"                                                               \
  "@code{[]}, unless the network has error weights: then @code{net.errorWeightsSize} "         \
  "(rows x ewSampleCount * ewTimeCount).\n"                                                    \
  "@item 9 @var{masks}\n"                                                                      \
  "numMasks masks of the shape of @var{targets}, side by side (outputRows x "                  \
  "numTimeSteps * numSamples * numMasks, or outputRows x numTimeSteps * numSamples x "         \
  "numMasks).  Each mask gives one element of @var{perfs} and @var{counts}: a NaN leaves the " \
  "term out of that mask's sum and count; any other value multiplies the squared error in "    \
  "@var{perfs} only.  Only mask 1 feeds @var{je} and @var{jj}: where it is NaN (or the "       \
  "target is), the term is left out of them; its other values do not weight them.\n"           \
  "@item 10 @var{numSamples}, 11 @var{numTimeSteps}, 12 @var{numMasks}\n"                      \
  "scalars.\n"                                                                                 \
  "@item 13 @var{description}\n"                                                               \
  "a structure with the fields @qcode{\"long\"} (int64) and @qcode{\"double\"} "               \
  "(@code{net.description}).\n"                                                                \
  "@item 14 @var{workspace}\n"                                                                 \
  "a double array of at least @code{netjac_workspace_size (@var{description}, "                \
  "@var{blockSize})} elements; only its size is used, it is never written.\n"                  \
  "@item 15 @var{blockSize}\n"                                                                 \
  "the largest number of samples evaluated together.\n"                                        \
  "@end table\n\n"                                                                             \
  "The outputs: @var{je} = J'*e (numParams x 1), @var{jj} = J'*J (numParams x numParams), "    \
  "and per mask the masked sum of squared errors @var{perfs} and the number of its terms "     \
  "@var{counts} (both 1 x numMasks).  The errors are e = targets - outputs and J = de/dp, so " \
  "a Levenberg-Marquardt step is @code{p - (jj + mu * eye (numParams)) \\ je}.\n\n"            \
  "Failures raise errors with identifiers @qcode{\"netjac:...\"}; their messages count "       \
  "inputs and outputs from 1.\n"

namespace {

void checkOutputCount(int nargout, const char* name) {
  if (nargout > kOutputs)
    error_with_id(netjac::kErrArgumentCount,
                  "%d outputs requested; %s returns 4 (je, jj, perfs, counts)",
                  nargout,
                  name);
}

}  // namespace

DEFUN_DLD(netjac,
          args,
          nargout,
          "-*- texinfo -*-\n"
          "@deftypefn {} {[@var{je}, @var{jj}, @var{perfs}, @var{counts}] =} netjac "
          "(@var{params}, [], [], @var{inputData}, [], [], @var{targets}, @var{errorWeights}, "
          "@var{masks}, @var{numSamples}, @var{numTimeSteps}, @var{numMasks}, "
          "@var{description}, @var{workspace}, @var{blockSize})\n"
          "Evaluate a layered network over all samples and time steps on the calling thread and "
          "return the Gauss-Newton sums.  This is the module's fixed entry: the data arrays "
          "need as many elements as the description reads, in any shape; "
          "@code{netjac_evaluate} checks their shapes as well.\n\n" NETJAC_CALL_HELP
          "@seealso{netjac_evaluate, netjac_workspace_size, netjac_network}\n"
          "@end deftypefn") {
  const octave_idx_type given = args.length();
  if (given > kInputs)
    error_with_id(netjac::kErrArgumentCount,
                  "%lld inputs given; netjac takes 15",
                  static_cast<long long>(given));
  checkOutputCount(nargout, "netjac");
  return callModule(args, static_cast<int32_t>(given), Run{});
}

DEFUN_DLD(netjac_evaluate,
          args,
          nargout,
          "-*- texinfo -*-\n"
          "@deftypefn  {} {[@var{je}, @var{jj}, @var{perfs}, @var{counts}] =} netjac_evaluate "
          "(@var{params}, [], [], @var{inputData}, [], [], @var{targets}, @var{errorWeights}, "
          "@var{masks}, @var{numSamples}, @var{numTimeSteps}, @var{numMasks}, "
          "@var{description}, @var{workspace}, @var{blockSize})\n"
          "@deftypefnx {} {[@dots{}] =} netjac_evaluate (@dots{}, @var{blockSize}, "
          "@var{options})\n"
          "The call of @code{netjac} (the same inputs and outputs, equal to rounding), "
          "evaluated for speed as the structure @var{options} (input 16) asks, with the shapes "
          "of @var{inputData}, @var{targets}, @var{errorWeights} and @var{masks} checked against "
          "the description (error @qcode{\"netjac:shape\"}, naming the shape needed).\n\n"
          "@table @code\n"
          "@item threads\n"
          "threads to evaluate on; 0 (the default) as many as the work keeps busy, 1 the calling "
          "thread.\n"
          "@item symmetric\n"
          "true (the default): accumulate one triangle of @var{jj} and mirror it (both are "
          "returned).\n"
          "@item memoryBudget\n"
          "bytes the call may allocate for its workspaces; the call then picks the block size "
          "and @var{workspace} and @var{blockSize} are ignored (pass @code{[]}). 0 (the "
          "default) uses them as given.\n"
          "@end table\n\n"
          "Every field is optional; an empty value is the default, and @var{options} "
          "@code{[]} keeps every default. Bad options raise "
          "@qcode{\"netjac:options\"}.\n\n" NETJAC_CALL_HELP
          "@seealso{netjac, netjac_workspace_size, netjac_network}\n"
          "@end deftypefn") {
  const octave_idx_type given = args.length();
  if (given > kInputs + 1)
    error_with_id(netjac::kErrArgumentCount,
                  "%lld inputs given; netjac_evaluate takes 15 and an options structure",
                  static_cast<long long>(given));
  checkOutputCount(nargout, "netjac_evaluate");
  netjac::EvalOptions options = evaluateDefaults();
  if (given == kInputs + 1) readOptions(args(kInputs), options);
  Run run;
  run.options = &options;
  run.shapes = true;
  return callModule(args, static_cast<int32_t>(std::min<octave_idx_type>(given, kInputs)), run);
}

DEFUN_DLD(netjac_simulate,
          args,
          nargout,
          "-*- texinfo -*-\n"
          "@deftypefn  {} {@var{y} =} netjac_simulate (@var{params}, [], [], @var{inputData}, "
          "[], [], [], [], [], @var{numSamples}, @var{numTimeSteps}, [], @var{description}, "
          "@var{workspace}, @var{blockSize})\n"
          "@deftypefnx {} {[@var{y}, @var{perfs}, @var{counts}] =} netjac_simulate "
          "(@var{params}, [], [], @var{inputData}, [], [], @var{targets}, @var{errorWeights}, "
          "@var{masks}, @var{numSamples}, @var{numTimeSteps}, @var{numMasks}, "
          "@var{description}, @var{workspace}, @var{blockSize})\n"
          "@deftypefnx {} {[@dots{}] =} netjac_simulate (@dots{}, @var{blockSize}, "
          "@var{options})\n"
          "Run the network forward and return its outputs @var{y}, outputRows x "
          "numTimeSteps * numSamples in the layout of the targets (time step t and sample q in "
          "column (t - 1) * numSamples + q), without errors or a Jacobian.  The inputs are those "
          "of @code{netjac_evaluate}; @var{targets}, @var{errorWeights}, @var{masks} and "
          "@var{numMasks} are read only when @var{perfs} and @var{counts} are asked for: then "
          "they are the masked sums of squared errors of @var{y} against the targets and their "
          "counts (1 x numMasks), as @code{netjac_evaluate} forms them.  The shapes of the "
          "arrays read are checked as by @code{netjac_evaluate}.\n\n"
          "@var{options} (input 16, a structure; @code{[]} or no options: the defaults):\n\n"
          "@table @code\n"
          "@item threads\n"
          "threads to run on; 0 (the default) chooses from the work, 1 is the calling thread.\n"
          "@item memoryBudget\n"
          "bytes the call may allocate for its workspaces; then @var{workspace} and "
          "@var{blockSize} are ignored (pass @code{[]}).\n"
          "@item feedback\n"
          "closed loop: a matrix with one row [@var{input}, @var{layer}] per fed-back network "
          "input, both counted from 1 (@var{input} in input order, as "
          "@code{net.inputNames}; @var{layer} the layer of the output it receives, as "
          "@code{net.layerNames}).  At every time step the output's values go into that "
          "input's rows of the current time slot, so later time steps read the network's own "
          "outputs through their delays (1 or more) instead of data; the first delayStates "
          "slots of @var{inputData} are the history, and the input's rows of the later slots "
          "are not read.  @var{inputData} itself is not changed.  Empty: open loop.\n"
          "@end table\n\n"
          "A closed loop that cannot run as asked raises @qcode{\"netjac:feedback\"}; other "
          "failures raise the errors of @code{netjac_evaluate}.\n"
          "@seealso{netjac_evaluate, netjac_network}\n"
          "@end deftypefn") {
  const octave_idx_type given = args.length();
  if (given > kInputs + 1)
    error_with_id(netjac::kErrArgumentCount,
                  "%lld inputs given; netjac_simulate takes 15 and an options structure",
                  static_cast<long long>(given));
  if (nargout > 3)
    error_with_id(netjac::kErrArgumentCount,
                  "%d outputs requested; netjac_simulate returns 3 (y, perfs, counts)",
                  nargout);
  netjac::EvalOptions options = evaluateDefaults();
  std::vector<netjac::FeedbackLink> links;
  if (given == kInputs + 1) readOptions(args(kInputs), options, &links);
  Run run;
  run.options = &options;
  run.simulate = true;
  run.outputCount = nargout > 1 ? 3 : 1;
  run.links = &links;
  run.shapes = true;
  return callModule(args, static_cast<int32_t>(std::min<octave_idx_type>(given, kInputs)), run);
}

DEFUN_DLD(netjac_workspace_size,
          args,
          ,
          "-*- texinfo -*-\n"
          "@deftypefn {} {@var{n} =} netjac_workspace_size (@var{description}, @var{blockSize})\n"
          "The smallest workspace, in doubles, that netjac needs for @var{description} "
          "evaluated @var{blockSize} samples at a time: pass "
          "@code{zeros (@var{n}, 1)} as the workspace (input 14) of @code{netjac}.\n"
          "@seealso{netjac, netjac_evaluate}\n"
          "@end deftypefn") {
  if (args.length() != 2)
    error_with_id(netjac::kErrArgumentCount,
                  "%lld inputs given; netjac_workspace_size takes 2 (description, blockSize)",
                  static_cast<long long>(args.length()));
  if (!args(0).isstruct() || args(0).isempty())
    error_with_id(netjac::kErrArgumentClass, "input 1 (description) must be a non-empty structure");
  if (!args(1).isnumeric() || args(1).iscomplex() || args(1).numel() != 1)
    error_with_id(netjac::kErrScalar, "input 2 (blockSize) must be a real numeric scalar");
  const double b = args(1).double_value();
  if (!(b >= 1 && b < 9223372036854775808.0))
    error_with_id(netjac::kErrBlockSize, "input 2 (blockSize) is %g; at least 1 is needed", b);

  CallFailure adapter;
  netjac::Status status;
  int64_t size = -1;
  bool ok = false;
  try {
    serviceFailure = &adapter;
    Handle description = wrapValue(args(0), true);
    ok = netjac::workspaceSizeOf(description.get(), static_cast<int64_t>(b), &size, status);
  } catch (const std::bad_alloc&) {
    adapter.record(netjac::kErrOutOfMemory, "not enough memory to read the description");
  } catch (...) {
    adapter.record(netjac::kErrInternal, "unexpected failure while reading the description");
  }
  serviceFailure = nullptr;
  if (adapter.set) raiseFailure(adapter, false);
  if (!ok) error_with_id(status.identifier, "%s", status.message);
  return ovl(static_cast<double>(size));
}

DEFUN_DLD(__netjac_blas_probe__,
          ,
          ,
          "-*- texinfo -*-\n"
          "@deftypefn {} {@var{ok} =} __netjac_blas_probe__ ()\n"
          "True when the module's dgemm reads 64-bit integers inside this Octave process "
          "(a product with lda = 2^32 + 1, which a 32-bit BLAS rejects).\n"
          "@end deftypefn") {
  return ovl(netjac::blasReadsInt64());
}
