// Jacobian of one output's errors for one block and time step, element by element: reverse
// mode through the processing chain and down simulationOrder from the output layer, gathered
// into the numParams x I block J, then je += J * err and jj += J * J^T as one product each.
#include <algorithm>

#include "engine/engine.h"
#include "netinput/netinput.h"
#include "numeric/blas.h"
#include "processing/processing.h"
#include "transfer/transfer.h"
#include "weight/weight.h"

namespace netjac {
namespace {

// The Jacobian rows of a learned weight of S neurons and R inputs (J itself when its kind
// writes none, so that an unread jacobianRow forms no pointer).
double* jacobianRows(double* J, const int64_t* w, int64_t S, int64_t R) {
  return elementsAt(J, w[kWeightJacobianRow], weightJacobianRows(w[kWeightKind], S, R).value);
}

// One layer m that the derivative has reached: transfer derivative, then layer weights by
// increasing source index, input weights by increasing input index, then the bias. *held: the
// weight whose stacked inputs delayedBuf holds (see delayedInputs).
bool backpropagateLayer(const EvalContext& ctx,
                        int64_t m,
                        int64_t blockStart,
                        int64_t I,
                        int64_t timeStep,
                        const int64_t** held) {
  const Description& d = ctx.d;
  const WorkspaceRegions& ws = ctx.ws;
  const int64_t N = networkWord(d, kNumParams);
  const int64_t numInputs = networkWord(d, kNumInputs);
  const int64_t numLayers = networkWord(d, kNumLayers);
  const int64_t* layer = layerRecord(d, m);
  const int64_t S = layer[kLayerSize];
  const int64_t rowOffset = layer[kLayerRowOffset];
  double* J = ws.jacobianBlock;

  transferDerivative(ws.dNetBuf,
                     layer[kLayerTransferKind],
                     signalBlock(ws.dOutBuf, rowOffset, S, I),
                     signalBlock(ws.netBuf, rowOffset, S, I),
                     signalBlock(ws.outBuf, rowOffset, S, I),
                     I,
                     S);

  for (int64_t j = 0; j < numLayers; ++j) {
    const int64_t* w = layerWeight(d, m, j);
    if (w[kWeightExists] == 0) continue;
    const double* dZ = netInputDerivative(
        ws.dWeightedBuf, ws.dNetBuf, ws.weightedBuf, m, I, false, -1, j, d, ctx.params);
    const int64_t* source = layerRecord(d, j);
    const int64_t Sj = source[kLayerSize];
    const double* sourceOut = signalBlock(ws.outBuf, source[kLayerRowOffset], Sj, I);
    const double* W = weightValues(ctx, w, S, Sj);
    const double* Z = signalBlock(ws.weightedBuf, w[kWeightedRowOffset], S, I);
    if (!weightDerivativeInputs(ws.dInputBuf, w[kWeightKind], dZ, S, Sj, I, W, sourceOut, Z))
      return false;
    double* dSource = signalBlock(ws.dOutBuf, source[kLayerRowOffset], Sj, I);
    for (int64_t e = 0; e < Sj * I; ++e) dSource[e] += ws.dInputBuf[e];
    ws.reached[j] = 1.0;
    if (w[kWeightLearn] != 0)
      weightDerivativeWeights(
          jacobianRows(J, w, S, Sj), w[kWeightKind], dZ, S, Sj, Sj, N, I, W, sourceOut, Z);
  }

  for (int64_t i = 0; i < numInputs; ++i) {
    const int64_t* w = inputWeight(d, m, i);
    // An absent weight has no weighted input and no parameters in the network, whatever its
    // learn flag says.
    if (w[kWeightLearn] == 0 || w[kWeightExists] == 0) continue;
    const int64_t* input = inputRecord(d, i);
    const DelayedInputs x = delayedInputs(ctx, w, input, blockStart, I, timeStep, held);
    const double* dZ = netInputDerivative(
        ws.dWeightedBuf, ws.dNetBuf, ws.weightedBuf, m, I, false, i, -1, d, ctx.params);
    const int64_t R = inputWeightRows(w, input).value;
    weightDerivativeWeights(jacobianRows(J, w, S, R),
                            w[kWeightKind],
                            dZ,
                            S,
                            R,
                            x.stride,
                            N,
                            I,
                            weightValues(ctx, w, S, R),
                            x.first,
                            signalBlock(ws.weightedBuf, w[kWeightedRowOffset], S, I));
  }

  const int64_t* bias = biasRecord(d, m);
  if (bias[kBiasLearn] != 0 && bias[kBiasExists] != 0) {
    const double* dB = netInputDerivative(
        ws.dWeightedBuf, ws.dNetBuf, ws.weightedBuf, m, I, true, -1, -1, d, ctx.params);
    double* rows = elementsAt(J, bias[kBiasJacobianRow], S);
    for (int64_t c = 0; c < I; ++c)
      for (int64_t r = 0; r < S; ++r) rows[c * N + r] += dB[c * S + r];
  }
  return true;
}

}  // namespace

BlockLoopEnd backpropagateOutput(const EvalContext& ctx,
                                 int64_t l,
                                 int64_t position,
                                 int64_t blockStart,
                                 int64_t blockColumns,
                                 int64_t timeStep) {
  const Description& d = ctx.d;
  const WorkspaceRegions& ws = ctx.ws;
  const int64_t I = blockColumns;
  const int64_t N = networkWord(d, kNumParams);
  const int64_t numLayers = networkWord(d, kNumLayers);
  const int64_t layerRows = networkWord(d, kLayerRows);
  const int64_t* order = simulationOrder(d);
  const int64_t* o = outputRecord(d, l);
  const int64_t Sy = o[kOutputSize];
  const int64_t* layer = layerRecord(d, l);
  double* J = ws.jacobianBlock;
  // The delayed inputs are the same for every element, and nothing else writes delayedBuf
  // during the walk: a weight's stacked inputs are kept until another weight stacks its own.
  const int64_t* held = nullptr;

  for (int64_t e = 0; e < Sy; ++e) {
    // Between elements too: one element of a large block can take a good part of a second.
    if (e > 0 && interruptRequested(ctx.interrupt)) return BlockLoopEnd::Interrupted;
    std::fill(ws.dOutBuf, ws.dOutBuf + layerRows * I, 0.0);
    std::fill(ws.reached, ws.reached + numLayers, 0.0);
    std::fill(J, J + N * I, 0.0);
    for (int64_t c = 0; c < I; ++c) {
      ws.errorVec[c] = ws.errorBuf[c * Sy + e];
      ws.seedBuf[c * Sy + e] = ws.dErrorBuf[c * Sy + e];
    }

    reverseProcessDerivative(signalBlock(ws.dOutBuf, layer[kLayerRowOffset], layer[kLayerSize], I),
                             ws.processDerivBuf,
                             o,
                             ws.seedBuf,
                             ws.processBuf,
                             layer[kLayerSize],
                             I,
                             stepArea(d),
                             d.doubleHints,
                             intSettings(d));
    ws.reached[l] = 1.0;

    for (int64_t p = position; p >= 0; --p) {
      const int64_t m = order[p];
      if (ws.reached[m] == 0.0) continue;
      if (!backpropagateLayer(ctx, m, blockStart, I, timeStep, &held))
        return BlockLoopEnd::OutOfMemory;
    }

    dgemm('N', 'N', N, 1, I, 1.0, J, N, ws.errorVec, I, 1.0, ctx.je, N);
    if (ctx.jjSink != nullptr) {
      if (!ctx.jjSink->fold(ctx.jjSink->state, J, I)) return BlockLoopEnd::OutOfMemory;
    } else if (ctx.symmetricJj)
      dsyrk('U', 'N', N, I, 1.0, J, N, 1.0, ctx.jj, N);
    else
      dgemm('N', 'T', N, N, I, 1.0, J, N, J, N, 1.0, ctx.jj, N);

    for (int64_t c = 0; c < I; ++c) ws.seedBuf[c * Sy + e] = 0.0;
  }
  return BlockLoopEnd::Done;
}

}  // namespace netjac
