// The functions that Octave calls: netjac over the fixed entry, netjac_evaluate over the
// evaluation with options, netjac_simulate over the forward simulation, netjac_workspace_size
// and the BLAS probe __netjac_blas_probe__, each through one call of the module.
#include "octave_host.h"

#include <octave/oct-map.h>
#include <octave/oct.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "entry/arguments.h"
#include "entry/evaluate.h"
#include "entry/host_services.h"
#include "entry/simulate.h"
#include "entry/sizes.h"
#include "numeric/blas.h"
#include "numeric/counted.h"
#include "validate/status.h"

using namespace netjac_octave;

namespace {

// Octave values are shared copy-on-write, so the module reads the callers' buffers in place
// but never writes into one: the workspace is a private buffer of the caller's size (kept from
// call to call by the library's scratch pool), and the outputs are fresh matrices. Nothing is
// thrown through the module: a failure of the call is collected through hvReportFailure and raised
// as an Octave error once the module has returned and everything the call held has been released.
// Octave counts arguments from 1: every message names inputs and outputs that way.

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
  const char* name = "netjac";  // the function that messages name
};

octave_value_list callModule(const octave_value_list& args, int32_t inputCount, const Run& run) {
  const netjac::EvalOptions* options = run.options;
  // With a budget the call sizes its own workspace: input 13 is not read, and an empty
  // stand-in takes its place. blockSize (input 14) is passed as given, exactly as nj_evaluate
  // takes it: the call reads it in the ring layout alone, where it is part of the data's layout.
  const bool budget = options != nullptr && options->memoryBudget > 0;
  CallFailure adapter;
  CallFailure entry;
  Handle inputs[kInputs];
  Handle outputs[kOutputs];
  try {
    serviceFailure = &adapter;
    for (int32_t i = 0; i < inputCount && !adapter.set; ++i) {
      if (budget && i == 13) {
        inputs[i] = placeholder(0, 1.0);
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
    netjac::returnHostBuffer(std::move(inputs[13]->kept), inputs[13]->keptCapacity);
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
    raiseFailure(*failure, failure == &entry, run.name);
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
    raise(name,
          netjac::kErrArgumentCount,
          "%d outputs requested; %s returns 4 (je, jj, perfs, counts)",
          nargout,
          name);
}

// netjac_evaluate and netjac_simulate take the fifteen inputs and an options structure.
void checkInputCountWithOptions(octave_idx_type given, const char* name) {
  if (given > kInputs + 1)
    raise(name,
          netjac::kErrArgumentCount,
          "%lld inputs given; %s takes 15 and an options structure",
          static_cast<long long>(given),
          name);
}

// The options of input 16, read as netjac_evaluate and netjac_simulate share them.
netjac::EvalOptions optionsOf(const octave_value_list& args,
                              const char* name,
                              std::vector<netjac::FeedbackLink>& links,
                              int64_t& horizon) {
  netjac::EvalOptions options = evaluateDefaults();
  if (args.length() == kInputs + 1) readOptions(args(kInputs), name, options, links, horizon);
  return options;
}

int32_t dataInputs(const octave_value_list& args) {
  return static_cast<int32_t>(std::min<octave_idx_type>(args.length(), kInputs));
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
          "@seealso{netjac_evaluate, netjac_simulate, netjac_workspace_size, netjac_network, "
          "netjac_train}\n"
          "@end deftypefn") {
  const octave_idx_type given = args.length();
  if (given > kInputs)
    raise("netjac",
          netjac::kErrArgumentCount,
          "%lld inputs given; netjac takes 15",
          static_cast<long long>(given));
  checkOutputCount(nargout, "netjac");
  return callModule(args, static_cast<int32_t>(given), Run{});
}

// The compiled parts of netjac_evaluate.m, netjac_simulate.m and netjac_workspace_size.m,
// which hold the help texts, tests and demos (so that help, lookfor, test and demo find them
// as for any function file).
DEFUN_DLD(__netjac_evaluate__,
          args,
          nargout,
          "-*- texinfo -*-\n"
          "@deftypefn {} {[@var{je}, @var{jj}, @var{perfs}, @var{counts}] =} "
          "__netjac_evaluate__ (@dots{})\n"
          "The compiled part of @code{netjac_evaluate}.\n"
          "@end deftypefn") {
  const char* name = "netjac_evaluate";
  checkInputCountWithOptions(args.length(), name);
  checkOutputCount(nargout, name);
  // netjac_evaluate does not use options.feedback and options.horizon.
  std::vector<netjac::FeedbackLink> unusedLinks;
  int64_t unusedHorizon = 0;
  const netjac::EvalOptions options = optionsOf(args, name, unusedLinks, unusedHorizon);
  Run run;
  run.options = &options;
  run.shapes = true;
  run.name = name;
  return callModule(args, dataInputs(args), run);
}

DEFUN_DLD(__netjac_simulate__,
          args,
          nargout,
          "-*- texinfo -*-\n"
          "@deftypefn {} {[@var{y}, @var{perfs}, @var{counts}] =} __netjac_simulate__ "
          "(@dots{})\n"
          "The compiled part of @code{netjac_simulate}.\n"
          "@end deftypefn") {
  const char* name = "netjac_simulate";
  checkInputCountWithOptions(args.length(), name);
  if (nargout > 3)
    raise(name,
          netjac::kErrArgumentCount,
          "%d outputs requested; netjac_simulate returns 3 (y, perfs, counts)",
          nargout);
  std::vector<netjac::FeedbackLink> links;
  int64_t horizon = 0;
  const netjac::EvalOptions options = optionsOf(args, name, links, horizon);  // not symmetric
  Run run;
  run.options = &options;
  run.simulate = true;
  run.outputCount = nargout > 1 ? 3 : 1;
  run.links = &links;
  run.shapes = true;
  run.name = name;
  if (horizon == 0) return callModule(args, dataInputs(args), run);
  if (nargout > 1)
    raise(name,
          netjac::kErrArgumentCount,
          "%d outputs requested; with options.horizon netjac_simulate returns the forecast "
          "alone (it has no targets to measure), or [y, ~, ~, spread]",
          nargout);
  return callModule(forecastArguments(args, horizon, links, name), kInputs, run);
}

DEFUN_DLD(__netjac_workspace_size__,
          args,
          ,
          "-*- texinfo -*-\n"
          "@deftypefn {} {@var{n} =} __netjac_workspace_size__ (@var{description}, "
          "@var{blockSize})\n"
          "The compiled part of @code{netjac_workspace_size}.\n"
          "@end deftypefn") {
  const char* name = "netjac_workspace_size";
  if (args.length() != 2)
    raise(name,
          netjac::kErrArgumentCount,
          "%s given; netjac_workspace_size takes 2 (description, blockSize)",
          netjac::counted(args.length(), "input").c_str());
  if (!args(0).isstruct() || args(0).isempty())
    raise(name, netjac::kErrArgumentClass, "input 1 (description) must be a non-empty structure");
  if (!args(1).isnumeric() || args(1).iscomplex() || args(1).numel() != 1)
    raise(name, netjac::kErrScalar, "input 2 (blockSize) must be a real numeric scalar");
  const double b = args(1).double_value();
  if (!(b >= 1 && b < 9223372036854775808.0))
    raise(name, netjac::kErrBlockSize, "input 2 (blockSize) is %g; at least 1 is needed", b);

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
  if (adapter.set) raiseFailure(adapter, false, name);
  if (!ok) raise(name, status.identifier, "%s", status.message);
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
