// Forward runs of a call: the network outputs by the forward simulation and the reverse output
// processing alone, on the call's threads, open loop or with outputs fed back to inputs.
#pragma once

#include <cstdint>

#include "engine/engine.h"
#include "engine/parallel.h"
#include "entry/host_services.h"
#include "validate/status.h"

namespace netjac {

// A closed loop that cannot be run as asked (an unknown input or output, sizes that differ, a
// fed-back input read at delay 0, input data too short for the fed-back values).
inline constexpr const char* kErrFeedback = "netjac:feedback";

// The caller's feedback links as the call reads them: `count` items, link k read by
// read(items, k). The call checks the count (at most one link per network input) and the
// list's pointer before it reads a link, so a host passes its own list without copying it.
struct FeedbackList {
  const void* items;
  int64_t count;
  FeedbackLink (*read)(const void* items, int64_t k);
};
FeedbackList feedbackList(const FeedbackLink* links, int64_t count);

// The fifteen inputs of the call. Output slot 0 receives the network outputs, outputRows x
// (numTimeSteps * numSamples) in the layout of the targets; with outputCount 3 or more, slots
// 1 and 2 receive perfs and counts (1 x numMasks) of those outputs against the targets, and
// only then are targets, errorWeights, masks and numMasks read. `links` (numLinks of them)
// close the loop. On failure every slot is null and `status` says why.
bool simulate(int32_t outputCount,
              hvArray* outputs,
              int32_t inputCount,
              const hvArray* inputs,
              const EvalOptions& options,
              const FeedbackLink* links,
              int64_t numLinks,
              Status& status);
bool simulate(int32_t outputCount,
              hvArray* outputs,
              int32_t inputCount,
              const hvArray* inputs,
              const EvalOptions& options,
              const FeedbackList& list,
              Status& status);

// The same behind a host boundary: no exception leaves it, and a failure is handed to the host
// once (hvReportFailure).
void simulateAndReport(int32_t outputCount,
                       hvArray* outputs,
                       int32_t inputCount,
                       const hvArray* inputs,
                       const EvalOptions& options,
                       const FeedbackLink* links,
                       int64_t numLinks);
void simulateAndReport(int32_t outputCount,
                       hvArray* outputs,
                       int32_t inputCount,
                       const hvArray* inputs,
                       const EvalOptions& options,
                       const FeedbackList& list);

}  // namespace netjac
