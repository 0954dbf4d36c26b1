// The evaluation engine: the block loop over samples, time steps and simulationOrder, with the
// forward simulation, the errors and performance sums and the Jacobian accumulation.
#pragma once

#include <cstdint>

#include "description/description.h"
#include "engine/workspace.h"
#include "weight/weight.h"

namespace netjac {

// Takes over the jj update of each element from the engine: called with the element's
// Jacobian block J (numParams x I, leading dimension numParams) once je has been updated.
// Returns false to stop the call with an out-of-memory failure.
struct JacobianSink {
  bool (*fold)(void* state, const double* J, int64_t I);
  void* state;
};

// Closed loop: fed-back network input `input` receives, at every time step, the values of the
// network output of layer `outputLayer`, so that its delayed slots hold the network's own
// earlier outputs instead of data.
struct FeedbackLink {
  int64_t input;
  int64_t outputLayer;
  // Nonzero: the input receives the layer's own output, before the output's processing steps
  // (for an input that takes those steps itself); zero: the network output.
  int64_t layerValues = 0;
};

struct ClosedLoop {
  const FeedbackLink* links;
  int64_t count;
  // The input data the run reads and writes (the context's inputData points here). In the ring
  // layout every block starts again from `given` (dataCount elements), since all blocks use the
  // same ring columns.
  double* data;
  const double* given;
  int64_t dataCount;
};

// Asks whether the call has been interrupted by its host (polled between blocks and time
// steps, possibly on several threads at once). state is the caller's.
struct InterruptCheck {
  bool (*requested)(const void* state);
  const void* state;
};

inline bool interruptRequested(const InterruptCheck* check) {
  return check != nullptr && check->requested(check->state);
}

// Everything one evaluation reads and writes. The engine trusts it: the entry has checked the
// arrays against the description before building it.
struct EvalContext {
  Description d;
  const double* params;
  const double* inputData;
  const double* targets;
  const double* errorWeights;
  const double* masks;
  int64_t numSamples;
  int64_t numTimeSteps;
  int64_t numMasks;
  int64_t blockSize;
  int64_t maskStride;  // outputRows * numTimeSteps * numSamples
  WorkspaceRegions ws;
  // Accumulators: je (numParams), jj (numParams^2), perfs and counts (numMasks each).
  double* je;
  double* jj;
  double* perfs;
  double* counts;
  // Accumulate only the upper triangle of jj with a symmetric rank-k update.
  bool symmetricJj;
  // When set, the sink receives every J instead of the jj product (symmetricJj is then unused).
  const JacobianSink* jjSink = nullptr;
  // Forward simulation and errors only: no backpropagation, je and jj are not touched (they
  // may be null).
  bool sumsOnly = false;
  // Forward runs: errors are formed only when set (targets, masks and error weights are read
  // only then); network outputs, when not null, receive every output block in the targets
  // layout (outputRows x numTimeSteps * numSamples); a closed loop feeds outputs back.
  bool formErrors = true;
  double* networkOutputs = nullptr;
  const ClosedLoop* closedLoop = nullptr;
  // Polled between blocks and time steps; null: never interrupted.
  const InterruptCheck* interrupt = nullptr;
};

// The values in params of a weight of S neurons and R inputs (params itself when its kind
// reads none, so that an unread paramOffset forms no pointer).
inline const double* weightValues(const EvalContext& ctx, const int64_t* w, int64_t S, int64_t R) {
  return elementsAt(
      ctx.params, w[kWeightParamOffset], weightValueCount(w[kWeightKind], S, R).value);
}

// The input vectors of an input weight for one block and time step: block sample q's vector
// starts at first + q * stride.
struct DelayedInputs {
  const double* first;
  int64_t stride;
};

// The delayed inputs of input weight w from network input `input`: a view into the input data
// when the weight reads one delay in place, else its delays stacked into delayedBuf. When held is
// not null, *held names the weight whose inputs delayedBuf holds for this block and time step
// (null: none); those are not stacked again, and a weight stacked becomes *held.
DelayedInputs delayedInputs(const EvalContext& ctx,
                            const int64_t* w,
                            const int64_t* input,
                            int64_t blockStart,
                            int64_t I,
                            int64_t timeStep,
                            const int64_t** held);

enum class BlockLoopEnd { Done, OutOfMemory, Interrupted };

// Walks the blocks whose first samples are firstSample, firstSample + B, ... below endSample.
// Stops early on a failed scratch allocation or an interrupt.
BlockLoopEnd runBlocks(const EvalContext& ctx, int64_t firstSample, int64_t endSample);

// The parts of one block and time step, exposed for the block loop and the tests.
const double* simulateLayer(const EvalContext& ctx,
                            int64_t layer,
                            int64_t blockStart,
                            int64_t blockColumns,
                            int64_t timeStep);
void formOutputErrors(const EvalContext& ctx,
                      int64_t layer,
                      const double* y,
                      int64_t blockStart,
                      int64_t blockColumns,
                      int64_t timeStep);
// Forward runs: the output block y of layer l into the network outputs, and into the slots of
// the inputs fed back from it.
void storeNetworkOutputs(const EvalContext& ctx,
                         int64_t layer,
                         const double* y,
                         int64_t blockStart,
                         int64_t blockColumns,
                         int64_t timeStep);
void feedOutputsBack(const EvalContext& ctx,
                     int64_t layer,
                     const double* y,
                     int64_t blockStart,
                     int64_t blockColumns,
                     int64_t timeStep);
BlockLoopEnd backpropagateOutput(const EvalContext& ctx,
                                 int64_t layer,
                                 int64_t position,
                                 int64_t blockStart,
                                 int64_t blockColumns,
                                 int64_t timeStep);

}  // namespace netjac
