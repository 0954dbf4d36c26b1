// The module's call from Python: the fifteen inputs read from NumPy arrays (by arguments.cpp:
// borrowed where they are already column-major doubles, converted exactly otherwise), the call
// made with the interpreter lock released, and the four outputs handed back as NumPy arrays over
// the memory the module created. The package's netjac/_call.py gives these functions their
// signatures and documentation.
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

namespace {

// The fifteen inputs of one call and everything they borrow.
struct CallInputs {
  // Owns the host arrays. Some of them point into `keep` or `workspace`, so the whole struct has
  // to stay alive until the library call has returned, and it must be destroyed with the
  // interpreter lock held because `keep` drops Python references.
  Array arrays[15];
  std::vector<py::object> keep;
  std::unique_ptr<double[]> workspace;  // made when input 13 is None

  // Plain pointers into `arrays`, in the form the C API takes. They are filled in last by
  // readInputs; replacing an entry of `arrays` afterwards would leave a dangling pointer here.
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
                        "not enough memory for a workspace of " + counted(n, "double")};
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
  // All four results get an owner before the first is converted, so an exception halfway through
  // frees the remaining ones.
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
  // Fills two parallel lists: entry k of `layerValues` belongs to link k. For example ((0, 2), (1,
  // 3, 1)) gives the links {0, 2} and {1, 3} with the flags 0 and 1. Index ranges are not checked
  // here.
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

// Takes no CallGuard, since the interpreter lock is held throughout; the same goes for
// evaluationPlan.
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
  // The library fills this in through the pointer, and it is read only after NJ_OK.
  nj_plan plan = nj_empty_plan();
  if (nj_evaluation_plan(d.get(),
                         integerArgument(numSamples, "num_samples"),
                         integerArgument(numTimeSteps, "num_time_steps"),
                         integerArgument(numMasks, "num_masks"),
                         integerArgument(blockSize, "block_size"),
                         &o,
                         &plan) != NJ_OK)
    throwLastError();
  // Indexed by the plan's regime number, so the order of the words must follow the numbering of
  // the library's constants. A number outside 0 to 2 gives "unknown" instead of reading past the
  // table.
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

// The keyword defaults are stored as Python objects and pass through the same conversion functions
// as values from a caller, because the bound functions take plain handles. A default must
// therefore be something those functions accept.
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
  // The empty tuple as the default for feedback means no closed-loop links.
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
  // Unlike the other functions bound here, its `repeats` and `library` arguments are converted by
  // pybind11 itself.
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
