// Forward simulation of one layer for one block and time step: bias, then input weights by
// increasing input index, then layer weights by increasing source index, folded into the net
// input in that order (it fixes the rounding), then the transfer function and, for an output,
// the reverse processing chain.
#include "engine/engine.h"
#include "netinput/netinput.h"
#include "processing/processing.h"
#include "transfer/transfer.h"
#include "weight/weight.h"

namespace netjac {

// Computes one layer's output for a block of samples at one time step, entirely in the caller's
// workspace regions. Bias, weighted inputs and weighted layer outputs are folded one after another
// into the net input, which the transfer function turns into the output. Layer weights read their
// source's output straight from the workspace, so each source layer must already have been
// simulated for this same block and time step. The returned pointer refers to workspace memory
// that a later step may overwrite.
const double* simulateLayer(
    const EvalContext& ctx, int64_t l, int64_t blockStart, int64_t blockColumns, int64_t timeStep) {
  const Description& d = ctx.d;
  const WorkspaceRegions& ws = ctx.ws;
  const int64_t I = blockColumns;
  const int64_t numInputs = networkWord(d, kNumInputs);
  const int64_t numLayers = networkWord(d, kNumLayers);
  const int64_t* layer = layerRecord(d, l);
  const int64_t S = layer[kLayerSize];
  const int64_t netKind = layer[kLayerNetInputKind];
  double* net = signalBlock(ws.netBuf, layer[kLayerRowOffset], S, I);
  double* out = signalBlock(ws.outBuf, layer[kLayerRowOffset], S, I);

  const int64_t* bias = biasRecord(d, l);
  if (bias[kBiasExists] != 0) {
    const double* b = elementsAt(ctx.params, bias[kBiasParamOffset], S);
    // Signals are stored column by column, one column per sample: with S = 2, sample 1 fills
    // net[2] and net[3]. Every sample gets the same bias.
    for (int64_t c = 0; c < I; ++c)
      for (int64_t r = 0; r < S; ++r) net[c * S + r] = b[r];
  } else {
    // Without a bias the net input starts at the identity of the combining operation, 0 for a sum
    // and 1 otherwise, so the first weight's contribution passes through unchanged.
    const double neutral = netKind == kSumNetInput ? 0.0 : 1.0;
    for (int64_t e = 0; e < S * I; ++e) net[e] = neutral;
  }

  for (int64_t i = 0; i < numInputs; ++i) {
    const int64_t* w = inputWeight(d, l, i);
    if (w[kWeightExists] == 0) continue;
    const int64_t* input = inputRecord(d, i);
    const int64_t inputCount = inputWeightRows(w, input).value;
    const DelayedInputs x = delayedInputs(ctx, w, input, blockStart, I, timeStep, nullptr);
    double* z = signalBlock(ws.weightedBuf, w[kWeightedRowOffset], S, I);
    weightForward(z,
                  w[kWeightKind],
                  weightValues(ctx, w, S, inputCount),
                  x.first,
                  S,
                  inputCount,
                  I,
                  x.stride);
    netInputCombine(net, netKind, z, S, I);
  }

  for (int64_t j = 0; j < numLayers; ++j) {
    const int64_t* w = layerWeight(d, l, j);
    if (w[kWeightExists] == 0) continue;
    const int64_t* source = layerRecord(d, j);
    const int64_t Sj = source[kLayerSize];
    double* z = signalBlock(ws.weightedBuf, w[kWeightedRowOffset], S, I);
    weightForward(z,
                  w[kWeightKind],
                  weightValues(ctx, w, S, Sj),
                  signalBlock(ws.outBuf, source[kLayerRowOffset], Sj, I),
                  S,
                  Sj,
                  I,
                  Sj);
    netInputCombine(net, netKind, z, S, I);
  }

  // The transfer result stays in outBuf before any output processing, since that is where other
  // layers' weights read it.
  transferForward(out, layer[kLayerTransferKind], net, I, S);

  const int64_t* output = outputRecord(d, l);
  if (output[kIsOutput] == 0) return out;
  return reverseProcessOutput(
      ws.processBuf, output, out, I, stepArea(d), d.doubleHints, intSettings(d));
}

}  // namespace netjac
