// The Octave host: the module's host services over Octave values, and the functions that
// Octave calls (netjac over the fixed entry, netjac_evaluate over the evaluation with options,
// netjac_workspace_size and the BLAS probe __netjac_blas_probe__).
//
// Octave values are shared copy-on-write, so the module reads the callers' buffers in place
// but never writes into one: the workspace is a private buffer of the caller's size, and the
// outputs are fresh matrices. Nothing is thrown through the module: a failure of the call is
// collected through hvReportFailure and raised as an Octave error once the module has
// returned and everything the call held has been released.
#include <octave/oct-map.h>
#include <octave/oct.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "engine/blas.h"
#include "entry/arguments.h"
#include "entry/evaluate.h"
#include "entry/host.h"
#include "entry/status.h"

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
  int64NDArray longs;
  octave_map map;
  // Handles handed out by hvGetField; they live as long as their structure's handle.
  std::vector<std::unique_ptr<hvArrayHandle>> fields;
};

namespace {

using Handle = std::unique_ptr<hvArrayHandle>;

constexpr int kInputs = netjac::kEntryInputs;
constexpr int kOutputs = netjac::kEntryOutputs;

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

// The private workspace: a fresh buffer with as many elements as the caller's array has.
// Anything but a real double array is passed on as it is, for the entry to refuse.
Handle privateWorkspace(const octave_value& v) {
  if (!v.is_double_type() || v.iscomplex()) return wrapValue(v, false);
  auto h = std::make_unique<hvArrayHandle>();
  h->cls = netjac::hvClass::Double;
  h->owned = true;
  h->count = v.numel();
  h->rows = h->count;
  h->columns = 1;
  if (!uninitializedMatrix(h->count, 1, h->doubles)) {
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

[[noreturn]] void raiseFailure(const CallFailure& f) {
  error_with_id(f.identifier, "%s", f.message);
}

}  // namespace

// Host services for the module.
namespace netjac {

double* hvRealData(hvArray a) {
  if (a == nullptr || a->cls != hvClass::Double) return nullptr;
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

}  // namespace netjac

namespace {

// netjac_evaluate's defaults: every core, the symmetric product, the caller's workspace.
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

// Reads the options structure; every failure is an Octave error (nothing is held yet).
void readOptions(const octave_value& v, netjac::EvalOptions& options) {
  if (!v.isstruct() || v.numel() != 1)
    error_with_id(netjac::kErrOptions,
                  "input 15 (options) must be a scalar structure (fields threads, symmetric, "
                  "memoryBudget)");
  const octave_scalar_map m = v.scalar_map_value();
  const string_vector names = m.fieldnames();
  for (octave_idx_type k = 0; k < names.numel(); ++k) {
    const std::string name = names(k);
    const octave_value f = m.contents(name);
    if (name == "threads") {
      wholeOption(f, name, &options.threads);
    } else if (name == "memoryBudget") {
      wholeOption(f, name, &options.memoryBudget);
    } else if (name == "symmetric") {
      if (f.isempty()) continue;
      if (!(f.isnumeric() || f.islogical()) || f.iscomplex() || f.numel() != 1)
        optionsError("options.%s must be true or false", name);
      const double x = f.double_value();
      if (x != 0 && x != 1) optionsError("options.%s must be true or false", name);
      options.symmetric = x != 0;
    } else {
      optionsError(
          "options has an unknown field \"%s\"; the fields are threads, symmetric "
          "and memoryBudget",
          name);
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

// One call of the module over Octave values: through zevFunction (options null) or through
// the evaluation with options. Failures are raised once everything the call held is released.
octave_value_list callModule(const octave_value_list& args,
                             int32_t inputCount,
                             const netjac::EvalOptions* options) {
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
      hvArray out[kOutputs] = {};
      entryFailure = &entry;
      if (options == nullptr)
        zevFunction(kOutputs, out, inputCount, in);
      else
        netjac::evaluateAndReport(kOutputs, out, inputCount, in, *options);
      entryFailure = nullptr;
      for (int32_t s = 0; s < kOutputs; ++s) outputs[s].reset(out[s]);
    }
  } catch (const std::bad_alloc&) {
    adapter.record(netjac::kErrOutOfMemory, "not enough memory to pass the inputs");
  } catch (...) {
    adapter.record(netjac::kErrInternal, "unexpected failure while passing the inputs");
  }
  serviceFailure = nullptr;
  entryFailure = nullptr;
  for (Handle& h : inputs) h.reset();  // the private workspace goes first

  const CallFailure* failure = adapter.set ? &adapter : entry.set ? &entry : nullptr;
  if (failure == nullptr)
    for (const Handle& h : outputs)
      if (h == nullptr) {
        entry.record(netjac::kErrInternal, "the module returned without its outputs");
        failure = &entry;
      }
  if (failure != nullptr) {
    for (Handle& h : outputs) h.reset();
    raiseFailure(*failure);
  }

  octave_value_list result(kOutputs);
  for (int32_t s = 0; s < kOutputs; ++s) result(s) = octave_value(outputs[s]->doubles);
  return result;
}

}  // namespace

DEFUN_DLD(netjac,
          args,
          ,
          "-*- texinfo -*-\n"
          "@deftypefn {} {[@var{je}, @var{jj}, @var{perfs}, @var{counts}] =} netjac "
          "(@var{params}, [], [], @var{inputData}, [], [], @var{targets}, @var{errorWeights}, "
          "@var{masks}, @var{numSamples}, @var{numTimeSteps}, @var{numMasks}, "
          "@var{description}, @var{workspace}, @var{blockSize})\n"
          "Evaluate a layered network over all samples and time steps and return the "
          "Gauss-Newton sums: @var{je} = J'*e (numParams x 1), @var{jj} = J'*J "
          "(numParams x numParams), and per mask the sum of squared errors @var{perfs} and the "
          "number of its terms @var{counts} (1 x numMasks).\n\n"
          "@var{description} is a structure with the fields @qcode{\"long\"} (int64) and "
          "@qcode{\"double\"}; @var{workspace} is a double array of at least "
          "@code{netjac_workspace_size (@var{description}, @var{blockSize})} elements, of which "
          "only the size is used: the caller's array is never written.\n"
          "Failures raise errors with identifiers @qcode{\"netjac:...\"}.\n"
          "@seealso{netjac_evaluate}\n"
          "@end deftypefn") {
  const octave_idx_type given = args.length();
  if (given > kInputs)
    error_with_id(netjac::kErrArgumentCount,
                  "%lld inputs given; netjac takes 15",
                  static_cast<long long>(given));
  return callModule(args, static_cast<int32_t>(given), nullptr);
}

DEFUN_DLD(netjac_evaluate,
          args,
          ,
          "-*- texinfo -*-\n"
          "@deftypefn  {} {[@var{je}, @var{jj}, @var{perfs}, @var{counts}] =} netjac_evaluate "
          "(@var{params}, [], [], @var{inputData}, [], [], @var{targets}, @var{errorWeights}, "
          "@var{masks}, @var{numSamples}, @var{numTimeSteps}, @var{numMasks}, "
          "@var{description}, @var{workspace}, @var{blockSize})\n"
          "@deftypefnx {} {[@dots{}] =} netjac_evaluate (@dots{}, @var{blockSize}, "
          "@var{options})\n"
          "The call of @code{netjac} (the same inputs and outputs, equal to rounding), "
          "evaluated for speed as the structure @var{options} asks:\n\n"
          "@table @code\n"
          "@item threads\n"
          "threads to evaluate on; 0 (the default) uses every core, 1 the calling thread.\n"
          "@item symmetric\n"
          "true (the default): accumulate one triangle of @var{jj} and mirror it (both are "
          "returned).\n"
          "@item memoryBudget\n"
          "bytes the call may allocate for its workspaces; the call then picks the block size "
          "and @var{workspace} and @var{blockSize} are ignored (pass @code{[]}). 0 (the "
          "default) uses them as given.\n"
          "@end table\n\n"
          "Every field is optional; an empty value is the default. Bad options raise "
          "@qcode{\"netjac:options\"}, other failures the errors of @code{netjac}.\n"
          "@seealso{netjac}\n"
          "@end deftypefn") {
  const octave_idx_type given = args.length();
  if (given > kInputs + 1)
    error_with_id(netjac::kErrArgumentCount,
                  "%lld inputs given; netjac_evaluate takes 15 and an options structure",
                  static_cast<long long>(given));
  netjac::EvalOptions options = evaluateDefaults();
  if (given == kInputs + 1) readOptions(args(kInputs), options);
  return callModule(
      args, static_cast<int32_t>(std::min<octave_idx_type>(given, kInputs)), &options);
}

DEFUN_DLD(netjac_workspace_size,
          args,
          ,
          "-*- texinfo -*-\n"
          "@deftypefn {} {@var{n} =} netjac_workspace_size (@var{description}, @var{blockSize})\n"
          "The smallest workspace, in doubles, that netjac needs for @var{description} "
          "evaluated @var{blockSize} samples at a time.\n"
          "@end deftypefn") {
  if (args.length() != 2)
    error_with_id(netjac::kErrArgumentCount,
                  "netjac_workspace_size takes 2 inputs (description, blockSize)");
  if (!args(1).isnumeric() || args(1).iscomplex() || args(1).numel() != 1)
    error_with_id(netjac::kErrScalar, "blockSize must be a real numeric scalar");
  const double b = args(1).double_value();
  if (!(b >= 1 && b < 9223372036854775808.0))
    error_with_id(netjac::kErrBlockSize, "blockSize is %g; at least 1 is needed", b);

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
  if (adapter.set) raiseFailure(adapter);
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
