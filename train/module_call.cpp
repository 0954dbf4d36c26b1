// Module calls of the trainer through the built-in host's C API.
#include "module_call.h"

#include <algorithm>
#include <cstring>

#include "borrowed.h"
#include "failure.h"
#include "numeric/counted.h"

namespace netjac::train {

namespace {

// A null `values` makes an array of the given shape with no source to copy from; the parameter
// slot and the workspace are made that way. A null result from the host is turned into a Failure
// here, so callers can use what they get without a check.
Array doubles(int64_t rows, int64_t columns, const double* values) {
  Array a(values ? nj_double_from(rows, columns, values) : nj_double_matrix(rows, columns));
  if (!a) {
    const std::string text = "not enough memory for a " + std::to_string(rows) + " x " +
                             std::to_string(columns) + " array";
    throw Failure(
        "netjac:outOfMemory", "out of memory: " + text + " (raise the memory limit)", text);
  }
  return a;
}

Array scalar(double v) { return doubles(1, 1, &v); }

// Turns the host's last error into a Failure and never returns, so code after a failed status
// check may rely on the call having succeeded. A missing identifier or message gets a fallback
// text, because a std::string must not be built from a null pointer.
[[noreturn]] void moduleFailure() {
  const char* id = nj_last_error_id();
  const char* message = nj_last_error_message();
  const std::string identifier = id ? id : "netjac";
  const std::string text = message ? message : "no message";
  // Memory is the person's to raise, not a refusal of the call as asked.
  if (identifier == "netjac:outOfMemory")
    throw Failure(identifier, "out of memory: " + text + " (raise the memory limit)", text);
  throw Failure(identifier, "the module refused the call: " + identifier + ": " + text, text);
}

}  // namespace

ModuleCall prepareCall(const builder::Network& net,
                       const Dataset& data,
                       const std::vector<double>& masks,
                       int64_t numMasks,
                       int64_t blockSize,
                       const nj_options& options) {
  // Weights of 2 rows and 3 columns need exactly 6 values. A network without error weights skips
  // the check and is given an empty array as input 7, whatever the data hold.
  const int64_t ewCount = net.errorWeightRows * net.errorWeightColumns;
  if (net.hasErrorWeights && static_cast<int64_t>(data.errorWeights.size()) != ewCount)
    throw Failure(kDataFailure,
                  "the network weights its errors: give its error weights (" +
                      std::to_string(net.errorWeightRows) + " x " +
                      std::to_string(net.errorWeightColumns) +
                      " values, one column per column of errorWeights)");
  // The comparison is with inputRows, the row count after the input processing steps, so data with
  // such steps must have been through processInputs (buildOnData does it) before they come here.
  if (data.inputRows != net.inputRows || data.outputRows != net.outputRows ||
      data.delayStates != net.delayStates)
    throw Failure(kTrainingFailure, "the data does not match the network");
  // The budget counts doubles: 32 << 20 of them, 8 bytes each, are 256 MiB. An empty data set is
  // sized as if it held one sample, so that the network is still asked for a block of at least
  // one.
  if (blockSize <= 0) {
    blockSize = net.largestBlockSize(kWorkspaceBudget, std::max<int64_t>(1, data.numSamples));
    if (blockSize <= 0)
      throw Failure(kTrainingFailure,
                    "the network's workspace exceeds the memory budget even for one sample");
  }
  // A negative size reports a block too large for the network. It has to be caught before the
  // workspace is allocated below, where the number serves as a row count.
  const int64_t workspace = net.workspaceSize(blockSize);
  if (workspace < 0)
    throw Failure(kTrainingFailure, "the block size is too large for this network");

  ModuleCall call;
  call.numParams = net.numParams;
  call.numMasks = numMasks;
  call.blockSize = blockSize;
  call.options = options;
  // Input data carry the history columns as well as the time steps, targets the time steps alone.
  // With 2 delay states, 10 time steps and 5 samples, input 3 has 12 * 5 = 60 columns and input 6
  // has 10 * 5 = 50.
  const int64_t slots = data.delayStates + data.numTimeSteps;
  Array description(nj_struct(1));
  if (!description) throw Failure(kTrainingFailure, "not enough memory for the description");
  if (nj_set_field(
          description.get(),
          0,
          "long",
          nj_int64_from(static_cast<int64_t>(net.longHints.size()), 1, net.longHints.data())) !=
          NJ_OK ||
      nj_set_field(description.get(),
                   0,
                   "double",
                   nj_double_from(static_cast<int64_t>(net.doubleHints.size()),
                                  1,
                                  net.doubleHints.empty() ? nullptr : net.doubleHints.data())) !=
          NJ_OK)
    throw Failure(kTrainingFailure, "not enough memory for the description");
  // Only the shape is fixed here. setParams must fill this array before the module reads it, which
  // runCall and simulateNetwork both do first.
  call.inputs[0] = doubles(net.numParams, 1, nullptr);
  // Positions with nothing to pass still get a 0 x 0 array, so that none of the fifteen raw
  // pointers handed to the module is null.
  for (int k : {1, 2, 4, 5}) call.inputs[k] = doubles(0, 0, nullptr);
  call.inputs[7] =
      net.hasErrorWeights
          ? doubles(net.errorWeightRows, net.errorWeightColumns, data.errorWeights.data())
          : doubles(0, 0, nullptr);
  call.inputs[3] = doubles(data.inputRows, slots * data.numSamples, data.inputData.data());
  call.inputs[6] =
      doubles(data.outputRows, data.numTimeSteps * data.numSamples, data.targets.data());
  call.inputs[8] = doubles(static_cast<int64_t>(masks.size()), 1, masks.data());
  call.inputs[9] = scalar(static_cast<double>(data.numSamples));
  call.inputs[10] = scalar(static_cast<double>(data.numTimeSteps));
  call.inputs[11] = scalar(static_cast<double>(numMasks));
  call.inputs[12] = std::move(description);
  // Allocated once and used again by each evaluation of this ModuleCall. Together with the
  // parameter slot, which is overwritten per call, this means one ModuleCall cannot serve two
  // evaluations at the same time.
  call.inputs[13] = doubles(workspace, 1, nullptr);
  call.inputs[14] = scalar(static_cast<double>(blockSize));
  return call;
}

namespace {

// The call's params input (input 0) set to `params`.
void setParams(ModuleCall& call, const std::vector<double>& params) {
  // The copy below writes params.size() doubles into an array made for numParams, so the sizes
  // must agree first. An empty vector skips the copy, since its data() may be null and memcpy does
  // not allow that even for zero bytes.
  if (static_cast<int64_t>(params.size()) != call.numParams)
    throw Failure(kTrainingFailure,
                  "expected " + counted(call.numParams, "parameter") + ", got " +
                      std::to_string(params.size()));
  if (!params.empty())
    std::memcpy(
        nj_double_data(call.inputs[0].get()), params.data(), params.size() * sizeof(double));
}

// One call, or with `sumsOnly` the call for perfs and counts alone.
Evaluation runCall(ModuleCall& call, const std::vector<double>& params, bool sumsOnly) {
  setParams(call, params);
  // These pointers are borrowed: the arrays stay owned by `call` and serve the next evaluation
  // too.
  nj_array* raw[15];
  for (int k = 0; k < 15; ++k) raw[k] = call.inputs[k].get();
  nj_array* out[4] = {nullptr, nullptr, nullptr, nullptr};
  // A copy, so that sums_only holds for this call alone and a later full evaluation does not
  // inherit it.
  nj_options options = call.options;
  options.sums_only = sumsOnly ? 1 : 0;
  Evaluation e;
  const int64_t n = call.numParams;
  builtin::OutputBuffer buffers[2] = {};
  if (!sumsOnly) {
    // The module writes je and jj straight into vectors the trainer keeps (a recycled
    // evaluation's, whose memory is mapped already): no fresh jj and no copy per call.
    if (!call.spare.empty()) {
      e = std::move(call.spare.back());
      call.spare.pop_back();
    }
    // The pointers are taken only after both resizes, because a resize may move the memory, and
    // the vectors must keep their size until the call is over. A recycled evaluation already has
    // these sizes, so nothing is allocated; for 1000 parameters that spares a jj of 1,000,000
    // doubles, 8 MB.
    e.je.resize(static_cast<size_t>(n));
    e.jj.resize(static_cast<size_t>(n * n));
    buffers[0] = {n, 1, e.je.data()};
    buffers[1] = {n, n, e.jj.data()};
    builtin::provideOutputs(buffers, 2);
  }
  const int status = nj_evaluate(4, out, 15, raw, &options);
  // Withdrawn before the status is looked at: moduleFailure throws, and `buffers` is a local array
  // that must not stay registered once this function is left.
  builtin::provideOutputs(nullptr, 0);
  if (status != NJ_OK) moduleFailure();
  // The wrappers take ownership, so the outputs are freed on return and whatever is needed from
  // them has to be copied into `e` before that.
  const Array je(out[0]), jj(out[1]), perfsArray(out[2]), countsArray(out[3]);
  const double* p = nj_double_data(perfsArray.get());
  const double* c = nj_double_data(countsArray.get());
  if (!sumsOnly) {
    // A buffer the module did not take (an output of another shape) is copied.
    const double* jeData = nj_double_data(je.get());
    const double* jjData = nj_double_data(jj.get());
    if (jeData != e.je.data()) std::copy(jeData, jeData + n, e.je.begin());
    if (jjData != e.jj.data()) std::copy(jjData, jjData + n * n, e.jj.begin());
  }
  // An Evaluation has room for three sets, while the module returns one value per mask. The
  // smaller of the two bounds the loop, so with one mask only entry 0 is written and with none
  // nothing is read.
  for (int64_t g = 0; g < std::min<int64_t>(3, call.numMasks); ++g) {
    e.perfs[g] = p[g];
    e.counts[g] = c[g];
  }
  return e;
}

// The output layer whose values a closed loop feeds back into `input`: the input receives every
// target row, so the network must have one output of as many rows.
// `layerValues` says whether the link feeds the layer's own values.
nj_feedback closedLoopLink(const builder::Network& net, int64_t input, int64_t& layerValues) {
  const int64_t rows = net.dataInputSizes[static_cast<size_t>(input)];
  const std::string& name = net.inputNames[static_cast<size_t>(input)];
  if (net.outputs.size() != 1 || net.outputs[0].size != rows)
    throw Failure(kTrainingFailure,
                  "a closed loop feeds the network output back into input \"" + name + "\" (" +
                      counted(rows, "row") + "): it needs one output of as many rows; the " +
                      "network has " + counted(static_cast<int64_t>(net.outputs.size()), "output") +
                      " of " + counted(net.outputRows, "row"));
  try {
    // feedbackValues may refuse the link with a DefinitionError, which becomes a Failure like the
    // other refusals here. The answer leaves through `layerValues` as 1 or 0, since nj_simulate
    // takes a pointer to such a number beside the link.
    const bool layer = net.feedbackValues(input, 0) == builder::FeedbackValues::LayerOutput;
    layerValues = layer ? 1 : 0;
    return nj_feedback{input, net.outputs[0].layerIndex};
  } catch (const builder::DefinitionError& e) {
    throw Failure(kTrainingFailure, e.what());
  }
}

}  // namespace

Evaluation evaluateCall(ModuleCall& call, const std::vector<double>& params) {
  return runCall(call, params, false);
}

Evaluation evaluateSums(ModuleCall& call, const std::vector<double>& params) {
  return runCall(call, params, true);
}

int64_t evaluationThreads(const builder::Network& net, const Dataset& data, int64_t requested) {
  if (requested > 0) return requested;
  // The product is formed in doubles, because the integer one could overflow for large networks
  // and data. With 100 parameters, 5,000 target values give 5e7 and one thread; 10,000 give 1e8,
  // which is no longer below the limit, and return 0.
  const double n = static_cast<double>(net.numParams);
  const double values = static_cast<double>(data.outputRows) *
                        static_cast<double>(data.numTimeSteps) *
                        static_cast<double>(data.numSamples);
  return n * n * values < kThreadedEvaluationFrom ? 1 : 0;
}

void recycle(ModuleCall& call, Evaluation&& e) {
  // A sums-only evaluation has an empty jj and so no memory worth keeping. At most two spares are
  // held, which bounds the memory at two extra Jacobian products; an evaluation turned away is not
  // moved from and stays with its owner.
  if (e.jj.empty() || call.spare.size() >= 2) return;
  call.spare.push_back(std::move(e));
}

Simulation simulateNetwork(const builder::Network& net,
                           const Dataset& data,
                           const std::vector<double>& params,
                           int64_t blockSize,
                           const nj_options& options,
                           int64_t closedLoopInput,
                           const std::vector<double>& masks) {
  // Masks, when given, must be those of three sets: the call is prepared for three and the loop at
  // the end reads three sums.
  const bool sums = !masks.empty();
  ModuleCall call = prepareCall(net, data, masks, sums ? 3 : 0, blockSize, options);
  setParams(call, params);
  nj_simulate_options o = nj_default_simulate_options();
  o.evaluation = &options;
  // `link` and `layerValues` are declared outside the branch because the options keep pointers to
  // them, which must stay valid until nj_simulate returns.
  nj_feedback link{};
  int64_t layerValues = 0;
  if (closedLoopInput >= 0) {
    link = closedLoopLink(net, closedLoopInput, layerValues);
    o.num_feedback = 1;
    o.feedback = &link;
    o.feedback_layer_values = &layerValues;
  }
  nj_array* raw[15];
  for (int k = 0; k < 15; ++k) raw[k] = call.inputs[k].get();
  nj_array* out[3] = {nullptr, nullptr, nullptr};
  // Without masks only the outputs are asked for. The other two pointers then stay null, which
  // their owners accept, and they are not read.
  if (nj_simulate(sums ? 3 : 1, out, 15, raw, &o) != NJ_OK) moduleFailure();
  const Array outputs(out[0]), perfs(out[1]), counts(out[2]);
  Simulation r;
  const double* y = nj_double_data(outputs.get());
  r.outputs.assign(y, y + nj_rows(outputs.get()) * nj_columns(outputs.get()));
  if (sums)
    for (int g = 0; g < 3; ++g) {
      r.sums.perfs[g] = nj_double_data(perfs.get())[g];
      r.sums.counts[g] = nj_double_data(counts.get())[g];
    }
  return r;
}

std::vector<double> networkOutputs(const builder::Network& net,
                                   const Dataset& data,
                                   const std::vector<double>& params,
                                   int64_t blockSize,
                                   const nj_options& options) {
  // The defaults of the last two arguments apply: no closed loop and no masks, hence no sums.
  return simulateNetwork(net, data, params, blockSize, options).outputs;
}

}  // namespace netjac::train
