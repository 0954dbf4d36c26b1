// Module calls for the command through the built-in host's C API.
#include "network.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "error.h"

namespace netjac::cli {

namespace {

// Stands for a value that is absent: a target still to be filled in, a mask entry that leaves an
// error out, or an output that could not be recovered.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Word positions in the long description block, for the few things the command reads or
// changes there: the control header, the NetworkHeader and the output records.
struct HintLayout {
  int64_t header = 0;  // first word of the NetworkHeader
  int64_t numInputs = 0, numLayers = 0;
  int64_t outputRecords = 0;
};

// Finds the positions by walking the block's own sizes, so it holds for any network. With w[3] = 4
// the header starts at word 10; with 2 inputs and 3 layers the output records start 6 * 2 + 5 * 3
// = 27 words after the first record. The vector must be a complete description, since no index is
// checked here.
HintLayout layoutOf(const std::vector<int64_t>& w) {
  HintLayout h;
  h.header = 6 + w[3];
  const int64_t* nh = w.data() + h.header;
  h.numInputs = nh[2];
  h.numLayers = nh[3];
  const int64_t records = h.header + 30 + nh[19];
  h.outputRecords = records + 6 * h.numInputs + 5 * h.numLayers;
  return h;
}

// With null `values` the array only gets its size, for contents written later or for an empty
// placeholder. A failed allocation throws, so callers may use the result without testing it.
Array doubles(int64_t rows, int64_t columns, const double* values) {
  Array a(values ? nj_double_from(rows, columns, values) : nj_double_matrix(rows, columns));
  if (!a)
    throw ToolError("not enough memory for a " + std::to_string(rows) + " x " +
                    std::to_string(columns) + " array");
  return a;
}

Array scalar(double v) { return doubles(1, 1, &v); }

// Turns the host's last error into a ToolError. It belongs directly after the failed call, while
// that error is still the last one; either text may be null and then gets a substitute.
[[noreturn]] void moduleFailure() {
  const char* id = nj_last_error_id();
  const char* message = nj_last_error_message();
  throw ToolError(std::string("the module refused the call: ") + (id ? id : "netjac") + ": " +
                  (message ? message : "no message"));
}

// The same data with every target column as a sample of one time step. The networks are static
// apart from their input delays, so an output depends only on the delayStates + 1 input slots
// that end at its time step; unrolled, the samples can be cut into chunks of any size.
Dataset unrolled(const Dataset& data) {
  Dataset u;
  const int64_t S = data.numSamples;
  const int64_t columns = data.numTimeSteps * S;
  u.inputRows = data.inputRows;
  u.outputRows = data.outputRows;
  u.numSamples = columns;
  u.numTimeSteps = 1;
  u.delayStates = data.delayStates;
  // Each new sample carries its own delayStates + 1 slots, so input columns that neighbouring time
  // steps share are stored more than once.
  u.inputData.resize(static_cast<size_t>(data.inputRows * (data.delayStates + 1) * columns));
  for (int64_t slot = 0; slot <= data.delayStates; ++slot)
    for (int64_t tc = 0; tc < columns; ++tc) {
      // Columns run through the samples first, then the time steps. With S = 3, tc = 7 is time
      // step 2 of sample 1, and its slot 1 comes from old slot 3, which is column 3 * 3 + 1 = 10.
      const int64_t t = tc / S, s = tc % S;
      std::memcpy(u.inputData.data() + (slot * columns + tc) * data.inputRows,
                  data.inputData.data() + ((t + slot) * S + s) * data.inputRows,
                  static_cast<size_t>(data.inputRows) * sizeof(double));
    }
  // The real targets are not carried over, because networkOutputs overwrites them with its own
  // before each call.
  u.targets.assign(static_cast<size_t>(data.outputRows * columns), kNaN);
  return u;
}

}  // namespace

// Builds the 15 inputs of a module call once, so that runCall can repeat it with other parameters.
// A non-empty `longHints` replaces the network's own integer description; networkOutputs uses this
// to switch off the error weighting. The checks come before the allocations, so a mismatch costs
// no memory.
ModuleCall prepareCall(const builder::Network& net,
                       const Dataset& data,
                       const std::vector<double>& masks,
                       int64_t numMasks,
                       int64_t blockSize,
                       const nj_options& options,
                       const std::vector<int64_t>& longHints) {
  const std::vector<int64_t>& words = longHints.empty() ? net.longHints : longHints;
  if (words[2] != 0)
    throw ToolError(
        "the network weights its errors by error weights, which the command does "
        "not supply; remove them from the definition");
  if (data.inputRows != net.inputRows || data.outputRows != net.outputRows ||
      data.delayStates != net.delayStates)
    throw ToolError("the data does not match the network");
  // Zero or less asks for the largest block whose workspace fits the budget, never looking beyond
  // the number of samples. An explicit size is not held to that budget and fails only if
  // workspaceSize returns a negative value.
  if (blockSize <= 0) {
    blockSize = net.largestBlockSize(kWorkspaceBudget, std::max<int64_t>(1, data.numSamples));
    if (blockSize <= 0)
      throw ToolError("the network's workspace exceeds the memory budget even for one sample");
  }
  const int64_t workspace = net.workspaceSize(blockSize);
  if (workspace < 0) throw ToolError("--block-size is too large for this network");

  ModuleCall call;
  call.numParams = net.numParams;
  call.numMasks = numMasks;
  call.blockSize = blockSize;
  call.options = options;
  // The inputs start delayStates slots before the first target. With 2 delay states, 5 time steps
  // and 10 samples there are 70 input columns but 50 target columns.
  const int64_t slots = data.delayStates + data.numTimeSteps;
  Array description(nj_struct(1));
  if (!description) throw ToolError("not enough memory for the description");
  if (nj_set_field(description.get(),
                   0,
                   "long",
                   nj_int64_from(static_cast<int64_t>(words.size()), 1, words.data())) != NJ_OK ||
      nj_set_field(description.get(),
                   0,
                   "double",
                   nj_double_from(static_cast<int64_t>(net.doubleHints.size()),
                                  1,
                                  net.doubleHints.empty() ? nullptr : net.doubleHints.data())) !=
          NJ_OK)
    throw ToolError("not enough memory for the description");
  // Left unfilled here: runCall copies the parameters in before each evaluation.
  call.inputs[0] = doubles(net.numParams, 1, nullptr);
  for (int k : {1, 2, 4, 5, 7}) call.inputs[k] = doubles(0, 0, nullptr);
  call.inputs[3] = doubles(data.inputRows, slots * data.numSamples, data.inputData.data());
  call.inputs[6] =
      doubles(data.outputRows, data.numTimeSteps * data.numSamples, data.targets.data());
  call.inputs[8] = doubles(static_cast<int64_t>(masks.size()), 1, masks.data());
  call.inputs[9] = scalar(static_cast<double>(data.numSamples));
  call.inputs[10] = scalar(static_cast<double>(data.numTimeSteps));
  call.inputs[11] = scalar(static_cast<double>(numMasks));
  call.inputs[12] = std::move(description);
  // Allocated once with the call, so repeated evaluations share one workspace. Its size belongs to
  // this blockSize, so the two must change together.
  call.inputs[13] = doubles(workspace, 1, nullptr);
  call.inputs[14] = scalar(static_cast<double>(blockSize));
  return call;
}

namespace {

// One call; the sums and counts of every mask go to `perfs` and `counts`.
Evaluation runCall(ModuleCall& call,
                   const std::vector<double>& params,
                   std::vector<double>* perfs,
                   std::vector<double>* counts,
                   bool sumsOnly = false) {
  // The copy below writes into an array of numParams values, so a vector of another length has to
  // be stopped here.
  if (static_cast<int64_t>(params.size()) != call.numParams)
    throw ToolError("expected " + std::to_string(call.numParams) + " parameters, got " +
                    std::to_string(params.size()));
  if (!params.empty())
    std::memcpy(
        nj_double_data(call.inputs[0].get()), params.data(), params.size() * sizeof(double));
  nj_array* raw[15];
  for (int k = 0; k < 15; ++k) raw[k] = call.inputs[k].get();
  nj_array* out[4] = {nullptr, nullptr, nullptr, nullptr};
  // A copy, so that a sums-only call leaves the options of `call` as they were for the next full
  // evaluation.
  nj_options options = call.options;
  options.sums_only = sumsOnly ? 1 : 0;
  if (nj_evaluate(4, out, 15, raw, &options) != NJ_OK) moduleFailure();
  // The results get their owners at once, so they are released even if one of the vector copies
  // below throws.
  const Array je(out[0]), jj(out[1]), perfsArray(out[2]), countsArray(out[3]);
  Evaluation e;
  const double* p = nj_double_data(perfsArray.get());
  const double* c = nj_double_data(countsArray.get());
  // After a sums-only call je and jj stay empty in the Evaluation, and the returned arrays are not
  // read.
  if (!sumsOnly) {
    const double* jeData = nj_double_data(je.get());
    const double* jjData = nj_double_data(jj.get());
    e.je.assign(jeData, jeData + call.numParams);
    e.jj.assign(jjData, jjData + call.numParams * call.numParams);
  }
  // An Evaluation has room for three masks. With fewer the rest stay 0; with more, as in
  // networkOutputs, the complete lists are available only through `perfs` and `counts`.
  for (int64_t g = 0; g < std::min<int64_t>(3, call.numMasks); ++g) {
    e.perfs[g] = p[g];
    e.counts[g] = c[g];
  }
  if (perfs) perfs->assign(p, p + call.numMasks);
  if (counts) counts->assign(c, c + call.numMasks);
  return e;
}

}  // namespace

Evaluation evaluateCall(ModuleCall& call, const std::vector<double>& params) {
  return runCall(call, params, nullptr, nullptr);
}

Evaluation evaluateSums(ModuleCall& call, const std::vector<double>& params) {
  return runCall(call, params, nullptr, nullptr, true);
}

// Cuts out `count` consecutive samples with all their time steps. Samples vary fastest along the
// columns, so each slot is one contiguous copy: with S = 10, first = 4 and count = 3, slot 2 moves
// from columns 24 to 26 into columns 6 to 8. The range must lie within the samples of `data`.
Dataset sampleRange(const Dataset& data, int64_t first, int64_t count) {
  Dataset r = data;
  const int64_t S = data.numSamples;
  r.numSamples = count;
  const int64_t slots = data.delayStates + data.numTimeSteps;
  r.inputData.resize(static_cast<size_t>(data.inputRows * slots * count));
  for (int64_t slot = 0; slot < slots; ++slot)
    std::memcpy(r.inputData.data() + slot * count * data.inputRows,
                data.inputData.data() + (slot * S + first) * data.inputRows,
                static_cast<size_t>(count * data.inputRows) * sizeof(double));
  r.targets.resize(static_cast<size_t>(data.outputRows * data.numTimeSteps * count));
  for (int64_t t = 0; t < data.numTimeSteps; ++t)
    std::memcpy(r.targets.data() + t * count * data.outputRows,
                data.targets.data() + (t * S + first) * data.outputRows,
                static_cast<size_t>(count * data.outputRows) * sizeof(double));
  if (!data.sequenceLengths.empty())
    r.sequenceLengths.assign(data.sequenceLengths.begin() + first,
                             data.sequenceLengths.begin() + first + count);
  return r;
}

// The module returns sums of squared errors, not outputs, so each output y is recovered from two
// calls, with target -1 and with target 1: (y + 1)^2 - (y - 1)^2 = 4y. For y = 0.5 that is 2.25 -
// 0.25 = 2, and 2 / 4 = 0.5. This needs plain squared errors and a mask for each single output
// value.
std::vector<double> networkOutputs(const builder::Network& net,
                                   const Dataset& data,
                                   const std::vector<double>& params,
                                   int64_t blockSize,
                                   const nj_options& options) {
  // Plain squared errors: no error weights and no error scale factors.
  std::vector<int64_t> words = net.longHints;
  const HintLayout h = layoutOf(words);
  // Cleared in the copy only; without it prepareCall would refuse a network that weights its
  // errors.
  words[2] = 0;
  for (int64_t l = 0; l < h.numLayers; ++l)
    words[static_cast<size_t>(h.outputRecords + 10 * l + 8)] = 0;

  const Dataset all = unrolled(data);
  const int64_t rows = std::max<int64_t>(1, all.outputRows);
  // One mask per output value: the masks of a chunk take (rows * chunk)^2 doubles.
  const int64_t chunk = std::max<int64_t>(1, 1024 / rows);
  std::vector<double> outputs(static_cast<size_t>(all.outputRows * all.numSamples), kNaN);
  for (int64_t first = 0; first < all.numSamples; first += chunk) {
    const int64_t count = std::min(chunk, all.numSamples - first);
    Dataset part = sampleRange(all, first, count);
    const int64_t P = all.outputRows * count;
    std::vector<double> masks(static_cast<size_t>(P * P), kNaN);
    // Mask g is column g of a P x P matrix and admits only output value g, so sum g holds a single
    // squared error.
    for (int64_t g = 0; g < P; ++g) masks[static_cast<size_t>(g * P + g)] = 1.0;
    std::vector<double> sums[2], counts[2];
    for (int side = 0; side < 2; ++side) {
      std::fill(part.targets.begin(), part.targets.end(), side == 0 ? -1.0 : 1.0);
      // A block never needs more samples than the chunk has; a blockSize of 0 stays 0 and lets
      // prepareCall choose.
      ModuleCall call =
          prepareCall(net, part, masks, P, std::min(blockSize, count), options, words);
      runCall(call, params, &sums[side], &counts[side]);
    }
    for (int64_t g = 0; g < P; ++g) {
      const auto k = static_cast<size_t>(g);
      // A count other than 1 means that the sum is not one squared error, so the output stays NaN.
      // Otherwise, with 2 rows and first = 512, g = 5 goes to index 1029, row 1 of column 514.
      if (counts[0][k] == 1.0 && counts[1][k] == 1.0)
        outputs[static_cast<size_t>(first * all.outputRows + g)] = (sums[0][k] - sums[1][k]) / 4.0;
    }
  }
  return outputs;
}

}  // namespace netjac::cli
