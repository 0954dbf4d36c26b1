// The module's call from Python: the fifteen inputs read from NumPy arrays (borrowed where they
// are already column-major doubles, converted exactly otherwise), the call made with the
// interpreter lock released, and the four outputs handed back as NumPy arrays over the memory
// the module created. The package's netjac/_call.py gives these functions their signatures
// and documentation.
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
#include "numeric/cpus.h"

namespace netjac::python {

namespace {

std::string inputName(int k) {
  return "input " + std::to_string(k) + " (" + netjac::kInputNames[k] + ")";
}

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
  if (object.is_none()) throw py::type_error(what + ": expected an array, got None");
  py::array a = py::array::ensure(object);
  if (!a) throw py::type_error(what + ": cannot be read as an array");
  if (a.ndim() > 2)
    throw py::value_error(what + ": expected at most 2 dimensions, got shape " + shapeText(a));
  rows = a.ndim() >= 1 ? a.shape(0) : 1;
  columns = a.ndim() == 2 ? a.shape(1) : 1;
  return a;
}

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
  keep = a;
  T* data = static_cast<T*>(const_cast<void*>(a.data()));
  if constexpr (std::is_same_v<T, double>)
    return checked(builtin::borrowDoubles(rows, columns, data));
  else
    return checked(builtin::borrowInt64(rows, columns, data));
}

bool exactInt64(int64_t v) {
  const auto d = static_cast<double>(v);
  return d < 9223372036854775808.0 && static_cast<int64_t>(d) == v;
}

}  // namespace

[[noreturn]] void throwLastError() {
  const char* id = nj_last_error_id();
  const char* message = nj_last_error_message();
  ModuleError e{id ? id : "netjac:internal", message ? message : "the call failed"};
  raiseIfInterrupted(e.identifier);
  throw e;
}

Array checked(nj_array* a) {
  if (a == nullptr) throwLastError();
  return Array(a);
}

Array asDoubles(py::handle object, const std::string& what, py::object& keep) {
  int64_t rows = 0, columns = 0;
  py::array a = asArray(object, what, rows, columns);
  const char kind = a.dtype().kind();
  const auto size = a.itemsize();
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
      if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0) || std::trunc(v) != v)
        throw py::value_error(what + ": element " + std::to_string(k) + " (" + std::to_string(v) +
                              ") is not an int64 value");
    }
  } else if (!(kind == 'i' || kind == 'u')) {
    throw py::type_error(what + ": expected integers, got dtype " + dtypeText(a));
  }
  return borrowedFrom<int64_t>(freshCopy(a, "int64", what), rows, columns, keep);
}

Array asDescription(py::handle object) {
  const std::string what = inputName(12);
  if (object.is_none()) throw py::type_error(what + ": expected a mapping, got None");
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
  py::object kept;
  Array view = asInt64(object["long"], what + "[\"long\"]", kept);
  Array words = checked(
      nj_int64_from(nj_rows(view.get()), nj_columns(view.get()), nj_int64_data(view.get())));
  view = asDoubles(object["double"], what + "[\"double\"]", kept);
  Array reals = checked(
      nj_double_from(nj_rows(view.get()), nj_columns(view.get()), nj_double_data(view.get())));
  if (nj_set_field(description.get(), 0, "long", words.release()) != NJ_OK ||
      nj_set_field(description.get(), 0, "double", reals.release()) != NJ_OK)
    throwLastError();
  return description;
}

py::array adoptOutput(Array a) {
  const py::ssize_t rows = nj_rows(a.get());
  const py::ssize_t columns = nj_columns(a.get());
  double* data = nj_double_data(a.get());
  py::capsule owner(a.get(), [](void* p) { nj_free(static_cast<nj_array*>(p)); });
  a.release();
  const auto item = static_cast<py::ssize_t>(sizeof(double));
  return py::array(py::dtype::of<double>(), {rows, columns}, {item, item * rows}, data, owner);
}

std::string typeName(py::handle value) {
  return py::str(py::type::of(value).attr("__name__")).cast<std::string>();
}

int64_t integerArgument(py::handle value, const char* name) {
  if (PyFloat_Check(value.ptr()) || PyUnicode_Check(value.ptr()) || value.is_none())
    throw py::type_error(std::string(name) + ": expected an integer, got " + typeName(value));
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!index) {
    PyErr_Clear();
    throw py::type_error(std::string(name) + ": expected an integer, got " + typeName(value));
  }
  int overflow = 0;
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

namespace {

// A scalar input; Python numbers take a short way.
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

// The fifteen inputs of one call and everything they borrow.
struct CallInputs {
  Array arrays[15];
  std::vector<py::object> keep;
  std::unique_ptr<double[]> workspace;  // made when input 13 is None

  nj_array* raw[15] = {};
};

// Reads the inputs; `minimumWorkspace`: a None workspace gets the minimum size for blockSize
// (else an empty array, for calls that size their own); `outputsOnly`: targets, errorWeights,
// masks and numMasks may be None (a run for the outputs alone does not read them).
void readInputs(py::handle inputs, CallInputs& c, bool minimumWorkspace, bool outputsOnly = false) {
  if (!py::isinstance<py::sequence>(inputs) || py::isinstance<py::str>(inputs))
    throw py::type_error("expected the fifteen inputs of the module as a sequence");
  auto seq = py::reinterpret_borrow<py::sequence>(inputs);
  if (seq.size() != 15)
    throw py::value_error("expected the fifteen inputs of the module, got " +
                          std::to_string(seq.size()));
  c.keep.reserve(20);
  for (int k = 0; k < 15; ++k) {
    py::object item = seq[static_cast<size_t>(k)];
    const std::string what = inputName(k);
    if (k == 12) {
      c.arrays[k] = asDescription(item);
    } else if (k == 13) {
      continue;
    } else if (item.is_none() && (k == 1 || k == 2 || k == 4 || k == 5 || k == 7)) {
      c.arrays[k] = checked(nj_double_matrix(0, 0));
    } else if (item.is_none() && outputsOnly && (k == 6 || k == 8 || k == 11)) {
      c.arrays[k] = k == 11 ? checked(nj_double_scalar(0.0)) : checked(nj_double_matrix(0, 0));
    } else if (k >= 9) {
      c.keep.emplace_back();
      c.arrays[k] = asScalar(item, what, c.keep.back());
    } else {
      c.keep.emplace_back();
      c.arrays[k] = asDoubles(item, what, c.keep.back());
    }
  }
  py::object ws = seq[13];
  if (!ws.is_none()) {
    c.keep.emplace_back();
    c.arrays[13] = asDoubles(ws, inputName(13), c.keep.back());
    py::array kept = py::reinterpret_borrow<py::array>(c.keep.back());
    if (!kept.writeable()) {
      // The module writes the workspace: a read-only one is replaced by scratch of its size.
      const int64_t n = nj_rows(c.arrays[13].get()) * nj_columns(c.arrays[13].get());
      c.workspace.reset(new double[static_cast<size_t>(std::max<int64_t>(n, 1))]);
      c.arrays[13] = checked(builtin::borrowDoubles(n, 1, c.workspace.get()));
    }
  } else if (minimumWorkspace) {
    const double block = nj_double_data(c.arrays[14].get()) != nullptr &&
                                 nj_rows(c.arrays[14].get()) * nj_columns(c.arrays[14].get()) > 0
                             ? nj_double_data(c.arrays[14].get())[0]
                             : 0.0;
    if (!(std::fabs(block) < 9.2e18))
      throw ModuleError{"netjac:blockSize", "blockSize must be a finite count"};
    const int64_t n = nj_workspace_size(c.arrays[12].get(), static_cast<int64_t>(block));
    if (n < 0) throwLastError();
    c.workspace.reset(new (std::nothrow) double[static_cast<size_t>(std::max<int64_t>(n, 1))]);
    if (!c.workspace)
      throw ModuleError{"netjac:outOfMemory",
                        "not enough memory for a workspace of " + std::to_string(n) + " doubles"};
    c.arrays[13] = checked(builtin::borrowDoubles(n, 1, c.workspace.get()));
  } else {
    c.arrays[13] = checked(nj_double_matrix(0, 0));
  }
  for (int k = 0; k < 15; ++k) c.raw[k] = c.arrays[k].get();
}

// Runs a call of the library (returning its status; its options carry the guard's interrupt
// flag) with the interpreter lock released, and raises its failure.
template <typename Call>
void runReleased(const Call& call) {
  int status = NJ_OK;
  {
    const Released released;
    status = call();
  }
  if (status != NJ_OK) throwLastError();
}

py::tuple outputsOf(nj_array* (&out)[4]) {
  Array je(out[0]), jj(out[1]), perfs(out[2]), counts(out[3]);
  return py::make_tuple(adoptOutput(std::move(je)),
                        adoptOutput(std::move(jj)),
                        adoptOutput(std::move(perfs)),
                        adoptOutput(std::move(counts)));
}

py::tuple call(py::handle inputs) {
  const CallGuard guard;
  CallInputs c;
  readInputs(inputs, c, true);
  // The module's own call (one thread, the caller's workspace, both triangles of jj formed),
  // stopped by the guard's flag.
  nj_options o = nj_default_options();
  o.threads = 1;
  o.symmetric = 0;
  o.interrupt = guard.interrupt();
  nj_array* out[4] = {nullptr, nullptr, nullptr, nullptr};
  runReleased([&] { return nj_evaluate(4, out, 15, c.raw, &o); });
  return outputsOf(out);
}

// The options of evaluate, simulate and evaluation_plan from their keywords.
nj_options optionsOfKeywords(py::handle threads,
                             py::handle symmetric,
                             py::handle memoryBudget,
                             py::handle regime,
                             bool sumsOnly = false) {
  return optionsOf(integerArgument(threads, "threads"),
                   truthArgument(symmetric, "symmetric"),
                   integerArgument(memoryBudget, "memory_budget"),
                   textArgument(regime, "regime"),
                   sumsOnly);
}

py::tuple evaluate(py::handle inputs,
                   py::handle threads,
                   py::handle symmetric,
                   py::handle memoryBudget,
                   py::handle regime,
                   py::handle sumsOnly) {
  const CallGuard guard;
  nj_options o = optionsOfKeywords(
      threads, symmetric, memoryBudget, regime, truthArgument(sumsOnly, "sums_only"));
  o.interrupt = guard.interrupt();
  CallInputs c;
  readInputs(inputs, c, o.memory_budget == 0);
  nj_array* out[4] = {nullptr, nullptr, nullptr, nullptr};
  runReleased([&] { return nj_evaluate(4, out, 15, c.raw, &o); });
  return outputsOf(out);
}

// The closed-loop links: pairs (input index, layer index), or triples whose third item is the
// link's flag in feedback_layer_values (`layerValues`).
std::vector<nj_feedback> feedbackOf(py::handle feedback, std::vector<int64_t>& layerValues) {
  const char* expected = "feedback: expected pairs (input index, output layer index)";
  if (!py::isinstance<py::sequence>(feedback) || py::isinstance<py::str>(feedback))
    throw py::type_error(std::string(expected) + ", got " + typeName(feedback));
  std::vector<nj_feedback> links;
  for (py::handle pair : feedback) {
    if (!py::isinstance<py::sequence>(pair) || py::isinstance<py::str>(pair) ||
        (py::len(pair) != 2 && py::len(pair) != 3))
      throw py::type_error(std::string(expected) + ", got an item " +
                           py::repr(pair).cast<std::string>());
    links.push_back(nj_feedback{integerArgument(pair[py::int_(0)], "feedback input"),
                                integerArgument(pair[py::int_(1)], "feedback layer")});
    layerValues.push_back(
        py::len(pair) == 3 ? integerArgument(pair[py::int_(2)], "feedback layer values") : 0);
  }
  return links;
}

py::object simulate(py::handle inputs,
                    py::handle threads,
                    py::handle memoryBudget,
                    py::handle regime,
                    py::handle feedback,
                    py::handle sums) {
  const CallGuard guard;
  const bool withSums = truthArgument(sums, "with_sums");
  nj_options evaluation = optionsOfKeywords(threads, py::bool_(true), memoryBudget, regime);
  evaluation.interrupt = guard.interrupt();
  nj_simulate_options o = nj_default_simulate_options();
  o.evaluation = &evaluation;
  std::vector<int64_t> layerValues;
  std::vector<nj_feedback> links = feedbackOf(feedback, layerValues);
  o.num_feedback = static_cast<int64_t>(links.size());
  o.feedback = links.data();
  o.feedback_layer_values = layerValues.data();
  CallInputs c;
  readInputs(inputs, c, evaluation.memory_budget == 0, !withSums);
  const int32_t count = withSums ? 3 : 1;
  nj_array* out[3] = {nullptr, nullptr, nullptr};
  runReleased([&] { return nj_simulate(count, out, 15, c.raw, &o); });
  Array y(out[0]), perfs(out[1]), counts(out[2]);
  if (!withSums) return adoptOutput(std::move(y));
  return py::make_tuple(
      adoptOutput(std::move(y)), adoptOutput(std::move(perfs)), adoptOutput(std::move(counts)));
}

// For the overhead benchmark: the mean seconds of `repeats` calls made from C on the host arrays
// of these inputs, read once (what a C program pays per call).
double timeCCalls(py::handle inputs, int64_t repeats, bool library) {
  const CallGuard guard;
  CallInputs c;
  readInputs(inputs, c, true);
  nj_options o = nj_default_options();
  o.threads = 1;
  int status = NJ_OK;
  const auto start = std::chrono::steady_clock::now();
  {
    const Released released;
    for (int64_t r = 0; r < repeats && status == NJ_OK; ++r) {
      nj_array* out[4] = {nullptr, nullptr, nullptr, nullptr};
      status = library ? nj_evaluate(4, out, 15, c.raw, &o) : nj_call(4, out, 15, c.raw);
      for (nj_array* a : out) nj_free(a);
    }
  }
  if (status != NJ_OK) throwLastError();
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return elapsed.count() / static_cast<double>(std::max<int64_t>(repeats, 1));
}

int64_t workspaceSize(py::handle description, py::handle blockSize) {
  Array d = asDescription(description);
  const int64_t n = nj_workspace_size(d.get(), integerArgument(blockSize, "block_size"));
  if (n < 0) throwLastError();
  return n;
}

py::dict evaluationPlan(py::handle description,
                        py::handle numSamples,
                        py::handle numTimeSteps,
                        py::handle numMasks,
                        py::handle blockSize,
                        py::handle threads,
                        py::handle symmetric,
                        py::handle memoryBudget,
                        py::handle regime) {
  const nj_options o = optionsOfKeywords(threads, symmetric, memoryBudget, regime);
  Array d = asDescription(description);
  nj_plan plan = nj_empty_plan();
  if (nj_evaluation_plan(d.get(),
                         integerArgument(numSamples, "num_samples"),
                         integerArgument(numTimeSteps, "num_time_steps"),
                         integerArgument(numMasks, "num_masks"),
                         integerArgument(blockSize, "block_size"),
                         &o,
                         &plan) != NJ_OK)
    throwLastError();
  static constexpr const char* kRegimes[] = {"single", "private", "shared"};
  py::dict r;
  r["threads"] = plan.threads;
  r["regime"] = plan.regime >= 0 && plan.regime <= 2 ? kRegimes[plan.regime] : "unknown";
  r["block_size"] = plan.block_size;
  r["workspace"] = plan.workspace;
  r["bytes"] = plan.bytes;
  return r;
}

}  // namespace

void bindCall(py::module_& m) {
  using namespace pybind11::literals;
  m.def("call", &call, "inputs"_a, "The module's call (documented as netjac.call).");
  m.def("evaluate",
        &evaluate,
        "inputs"_a,
        py::kw_only(),
        "threads"_a = 0,
        "symmetric"_a = true,
        "memory_budget"_a = 0,
        "regime"_a = "auto",
        "sums_only"_a = false,
        "The library's evaluation (documented as netjac.evaluate).");
  m.def("simulate",
        &simulate,
        "inputs"_a,
        py::kw_only(),
        "threads"_a = 0,
        "memory_budget"_a = 0,
        "regime"_a = "auto",
        "feedback"_a = py::tuple(),
        "with_sums"_a = false,
        "The network outputs (documented as netjac.simulate).");
  m.def("_time_c_calls", &timeCCalls, "inputs"_a, "repeats"_a, "library"_a = false);
  m.def("workspace_size",
        &workspaceSize,
        "description"_a,
        "block_size"_a,
        "The minimum workspace size (doubles) of a description for a block size.");
  m.def("evaluation_plan",
        &evaluationPlan,
        "description"_a,
        "num_samples"_a,
        "num_time_steps"_a,
        "num_masks"_a,
        "block_size"_a,
        py::kw_only(),
        "threads"_a = 0,
        "symmetric"_a = true,
        "memory_budget"_a = 0,
        "regime"_a = "auto",
        "The plan (threads, regime, block size, workspace, bytes) that evaluate would follow.");
}

}  // namespace netjac::python
