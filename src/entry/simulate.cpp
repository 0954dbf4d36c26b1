// Forward runs: the inputs decoded and checked as for the evaluation (targets, masks and error
// weights only when perfs and counts are asked for), the network outputs created in the layout
// of the targets, and the block loop run without backpropagation on the call's plan. A closed
// loop runs on a copy of the input data into which every output is written as soon as it is
// known, in the slot of its time step, where the later time steps read it through their delays.
#include "entry/simulate.h"

#include <algorithm>
#include <cinttypes>
#include <limits>
#include <memory>
#include <new>

#include "entry/arguments.h"
#include "entry/call.h"
#include "numeric/checked.h"
#include "numeric/counted.h"

namespace netjac {
namespace {

// Every link names an input and an output of the same size, each input at most once; every
// weight from a fed-back input reads it at delays of 1 or more (its value of the current time
// step is not known yet); and inputData holds the slots that the fed-back values are written
// to.
bool checkFeedback(const CallArguments& a,
                   const FeedbackLink* links,
                   int64_t count,
                   Status& status) {
  const Description& d = a.d;
  const int64_t numInputs = networkWord(d, kNumInputs);
  const int64_t numLayers = networkWord(d, kNumLayers);
  for (int64_t k = 0; k < count; ++k) {
    const FeedbackLink& link = links[k];
    if (link.input < 0 || link.input >= numInputs)
      return fail(status,
                  kErrFeedback,
                  "feedback %" PRId64 ": input %" PRId64 " does not exist (%" PRId64 " inputs)",
                  k,
                  link.input,
                  numInputs);
    if (link.outputLayer < 0 || link.outputLayer >= numLayers ||
        outputRecord(d, link.outputLayer)[kIsOutput] == 0)
      return fail(status,
                  kErrFeedback,
                  "feedback %" PRId64 ": layer %" PRId64 " is not a network output",
                  k,
                  link.outputLayer);
    // An output that is never simulated has no values to feed back: the input would be read
    // as it was never written.
    const int64_t* order = simulationOrder(d);
    const int64_t* orderEnd = order + networkWord(d, kOrderLength);
    if (std::find(order, orderEnd, link.outputLayer) == orderEnd)
      return fail(status,
                  kErrFeedback,
                  "feedback %" PRId64 ": layer %" PRId64
                  " is not in simulationOrder, so its output is never computed",
                  k,
                  link.outputLayer);
    for (int64_t j = 0; j < k; ++j)
      if (links[j].input == link.input)
        return fail(status,
                    kErrFeedback,
                    "feedback %" PRId64 ": input %" PRId64
                    " is already fed back by feedback %" PRId64,
                    k,
                    link.input,
                    j);
    const int64_t* input = inputRecord(d, link.input);
    const int64_t size = input[kInputSize];
    const int64_t Sy = link.layerValues != 0 ? layerRecord(d, link.outputLayer)[kLayerSize]
                                             : outputRecord(d, link.outputLayer)[kOutputSize];
    if (Sy != size)
      return fail(status,
                  kErrFeedback,
                  "feedback %" PRId64 ": input %" PRId64 " has %" PRId64
                  " rows but the %s of layer %" PRId64 " has %" PRId64 "; they must be equal",
                  k,
                  link.input,
                  size,
                  link.layerValues != 0 ? "own output" : "output",
                  link.outputLayer,
                  Sy);
    for (int64_t l = 0; l < numLayers; ++l) {
      const int64_t* w = inputWeight(d, l, link.input);
      if (w[kWeightExists] == 0) continue;
      const int64_t* delays = intSettings(d) + w[kDelayListOffset];
      for (int64_t i = 0; i < w[kDelayCount]; ++i)
        if (delays[i] < 1)
          return fail(status,
                      kErrFeedback,
                      "feedback %" PRId64 ": input %" PRId64 " is read by layer %" PRId64
                      " at delay %" PRId64 "; a fed-back input needs delays of 1 or more",
                      k,
                      link.input,
                      l,
                      delays[i]);
    }
    // Time step t writes slot delayStates + t for t < numTimeSteps - 1 (ring: slots up to
    // delayStates of the largest block).
    if (a.numSamples <= 0 || a.numTimeSteps < 2 || size == 0) continue;
    const int64_t D = networkWord(d, kDelayStates);
    const bool ring = controlWord(d, kInputRing) != 0;
    const int64_t columnsPerSlot = ring ? std::min(a.blockSize, a.numSamples) : a.numSamples;
    const Checked lastSlot = ring ? Checked(D) : Checked(D) + a.numTimeSteps - 2;
    const Checked need =
        (lastSlot * columnsPerSlot + columnsPerSlot - 1) * networkWord(d, kInputRows) +
        input[kInputRowOffset] + size;
    if (!need.ok() || need.value > a.inputDataCount)
      return fail(status,
                  kErrFeedback,
                  "feedback %" PRId64 ": inputData has %" PRId64
                  " elements; the fed-back values of input %" PRId64 " need %" PRId64,
                  k,
                  a.inputDataCount,
                  link.input,
                  need.ok() ? need.value : std::numeric_limits<int64_t>::max());
  }
  return true;
}

// The ring layout holds one block's columns, which every block reads and a closed loop
// rewrites: its blocks run one after another on the calling thread.
bool ringClosedLoop(const hvArray* inputs, int32_t inputCount, int64_t numLinks) {
  if (numLinks <= 0 || inputs == nullptr || inputCount < kEntryInputs) return false;
  CallArguments probe;
  Status ignored;
  return decodeDescription(inputs[12], probe, ignored) && controlWord(probe.d, kInputRing) != 0;
}

}  // namespace

bool simulate(int32_t outputCount,
              hvArray* outputs,
              int32_t inputCount,
              const hvArray* inputs,
              const EvalOptions& givenOptions,
              const FeedbackList& list,
              Status& status) {
  const int64_t numLinks = list.count;
  clearSlots(outputs, outputCount);
  if (outputs == nullptr || outputCount < 1)
    return fail(status,
                kErrArgumentCount,
                "room for %s given; 1 (the outputs) or 3 (with perfs and counts) are needed",
                counted(outputCount, "output").c_str());
  const bool errors = outputCount >= 3;
  const int32_t slots = errors ? 3 : 1;
  if (!checkOptions(givenOptions, status)) return false;
  if (numLinks < 0 || (numLinks > 0 && list.items == nullptr))
    return fail(status,
                kErrFeedback,
                "%" PRId64 " feedback links given%s",
                numLinks,
                numLinks > 0 ? " without their list" : "");
  EvalOptions options = givenOptions;
  options.sumsOnly = true;
  if (ringClosedLoop(inputs, inputCount, numLinks)) options.threads = 1;

  PlannedCall call;
  watchInterrupts(options, call);
  CallArguments a;
  a.readsErrors = errors;
  if (!decodeArguments(inputCount, inputs, a, status, readsCallerWorkspace(options))) return false;
  // Each input is fed back at most once: a longer list is refused before any link is read.
  const int64_t numInputs = networkWord(a.d, kNumInputs);
  if (numLinks > numInputs)
    return fail(status,
                kErrFeedback,
                "%" PRId64 " feedback links given; the network has %" PRId64
                " inputs, each fed back at most once",
                numLinks,
                numInputs);
  std::unique_ptr<FeedbackLink[]> ownLinks;
  if (numLinks > 0) {
    ownLinks.reset(new (std::nothrow) FeedbackLink[static_cast<size_t>(numLinks)]);
    if (!ownLinks) return fail(status, kErrOutOfMemory, "the feedback links could not be copied");
    for (int64_t k = 0; k < numLinks; ++k)
      ownLinks[static_cast<size_t>(k)] = list.read(list.items, k);
  }
  const FeedbackLink* links = ownLinks.get();
  if (!checkFeedback(a, links, numLinks, status)) return false;
  if (!planCall(a, options, call, status)) return false;

  const int64_t outputRows = networkWord(a.d, kOutputRows);
  const Checked columns =
      a.numSamples > 0 && a.numTimeSteps > 0 ? Checked(a.numTimeSteps) * a.numSamples : Checked(0);
  if (outputRows < 0 || outputRows > kLargestHostRows || !columns.ok() ||
      columns.value > kLargestHostRows)
    return fail(status,
                kErrArraySize,
                "the outputs (outputRows %" PRId64
                " x numTimeSteps * numSamples) exceed the "
                "2^32 - 1 rows or columns of an array",
                outputRows);
  outputs[0] = hvCreateDoubleMatrix(
      static_cast<uint32_t>(outputRows), static_cast<uint32_t>(columns.value), 0);
  if (errors) {
    const auto k = static_cast<uint32_t>(a.numMasks);
    outputs[1] = hvCreateDoubleMatrix(1, k, 0);
    outputs[2] = hvCreateDoubleMatrix(1, k, 0);
  }
  for (int32_t s = 0; s < slots; ++s)
    if (outputs[s] == nullptr) {
      releaseOutputs(outputs, slots);
      return fail(status, kErrOutOfMemory, "output %d could not be created", s);
    }
  // Rows of an output that is never simulated stay unknown.
  double* y = hvRealData(outputs[0]);
  std::fill(y, y + outputRows * columns.value, std::numeric_limits<double>::quiet_NaN());
  double* perfs = errors ? hvRealData(outputs[1]) : nullptr;
  double* counts = errors ? hvRealData(outputs[2]) : nullptr;
  for (int64_t g = 0; g < a.numMasks; ++g) perfs[g] = counts[g] = 0.0;
  if (columns.value == 0) return true;

  EvalContext ctx = contextOf(a, call);
  ctx.sumsOnly = true;
  ctx.formErrors = errors;
  ctx.networkOutputs = y;
  ctx.perfs = perfs;
  ctx.counts = counts;

  std::unique_ptr<double[]> loopData;
  ClosedLoop loop{links, numLinks, nullptr, nullptr, a.inputDataCount};
  if (numLinks > 0) {
    loopData.reset(
        new (std::nothrow) double[static_cast<size_t>(std::max<int64_t>(1, a.inputDataCount))]);
    if (!loopData) {
      releaseOutputs(outputs, slots);
      return fail(status,
                  kErrOutOfMemory,
                  "the closed loop's copy of inputData (%" PRId64
                  " doubles) could not be allocated",
                  a.inputDataCount);
    }
    std::copy(a.inputData, a.inputData + a.inputDataCount, loopData.get());
    loop.data = loopData.get();
    if (controlWord(a.d, kInputRing) != 0) loop.given = a.inputData;
    ctx.inputData = loop.data;
    ctx.closedLoop = &loop;
  }
  if (!runPlanned(ctx, call, options, status)) {
    releaseOutputs(outputs, slots);
    return false;
  }
  return true;
}

bool simulate(int32_t outputCount,
              hvArray* outputs,
              int32_t inputCount,
              const hvArray* inputs,
              const EvalOptions& options,
              const FeedbackLink* links,
              int64_t numLinks,
              Status& status) {
  return simulate(
      outputCount, outputs, inputCount, inputs, options, feedbackList(links, numLinks), status);
}

FeedbackList feedbackList(const FeedbackLink* links, int64_t count) {
  return FeedbackList{links, count, [](const void* items, int64_t k) {
                        return static_cast<const FeedbackLink*>(items)[k];
                      }};
}

void simulateAndReport(int32_t outputCount,
                       hvArray* outputs,
                       int32_t inputCount,
                       const hvArray* inputs,
                       const EvalOptions& options,
                       const FeedbackLink* links,
                       int64_t numLinks) {
  simulateAndReport(
      outputCount, outputs, inputCount, inputs, options, feedbackList(links, numLinks));
}

void simulateAndReport(int32_t outputCount,
                       hvArray* outputs,
                       int32_t inputCount,
                       const hvArray* inputs,
                       const EvalOptions& options,
                       const FeedbackList& list) {
  Status status;
  try {
    simulate(outputCount, outputs, inputCount, inputs, options, list, status);
  } catch (...) {
    if (outputs != nullptr && outputCount >= 1) releaseOutputs(outputs, outputCount >= 3 ? 3 : 1);
    fail(status, kErrInternal, "unexpected internal failure");
  }
  if (!status.ok()) hvReportFailure(status.identifier, status.message);
}

}  // namespace netjac
