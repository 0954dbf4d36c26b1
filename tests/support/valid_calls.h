// Valid calls to start malformed ones from: the one-neuron network of the fixtures and a richer
// hand-built network (two inputs with delays, in-place and copied; three layers with sum and
// product net inputs; six weight kinds; two outputs with processing chains, a scale factor and
// grouped error weights; an unused layer whose records are garbage). Each call's description
// comes with its section layout, so a test can name the word it changes.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "description/description.h"
#include "support/fixtures.h"

namespace netjac::test {

// The description words of a call, addressed by record.
struct Layout {
  std::vector<int64_t>* w;
  Description d;

  int64_t& at(int64_t index) const { return (*w)[static_cast<size_t>(index)]; }
  int64_t& control(int64_t k) const { return at(k); }
  int64_t& header(int64_t k) const { return at(d.networkHeaderStart + k); }
  int64_t& groupRows(int64_t g) const { return at(d.ewGroupRowsStart + g); }
  int64_t& order(int64_t k) const { return at(d.simulationOrderStart + k); }
  int64_t& input(int64_t i, int64_t k) const { return at(d.inputRecordsStart + 6 * i + k); }
  int64_t& layer(int64_t l, int64_t k) const { return at(d.layerRecordsStart + 5 * l + k); }
  int64_t& output(int64_t l, int64_t k) const { return at(d.outputRecordsStart + 10 * l + k); }
  int64_t& bias(int64_t l, int64_t k) const { return at(d.biasRecordsStart + 5 * l + k); }
  int64_t numLayers() const { return at(d.networkHeaderStart + kNumLayers); }
  int64_t& inputWeight(int64_t l, int64_t i, int64_t k) const {
    return at(d.inputWeightsStart + 14 * (i * numLayers() + l) + k);
  }
  int64_t& layerWeight(int64_t l, int64_t j, int64_t k) const {
    return at(d.layerWeightsStart + 14 * (j * numLayers() + l) + k);
  }
  int64_t& step(int64_t s, int64_t k) const { return at(d.stepAreaStart + 7 * s + k); }
  int64_t& intSetting(int64_t k) const { return at(d.intSettingsStart + k); }
};

// Sections located from the header words as they stand.
inline Layout layoutOf(std::vector<int64_t>& w) {
  Layout L{&w, {}};
  locateSections(w.data(), nullptr, L.d);
  return L;
}

// An all-zero description with room for the given sections.
inline std::vector<int64_t> emptyHints(int64_t groups,
                                       int64_t numInputs,
                                       int64_t numLayers,
                                       int64_t orderLength,
                                       int64_t stepAreaWords,
                                       int64_t intWords) {
  const int64_t words = kControlWords + groups + kNetworkHeaderWords + orderLength + 6 * numInputs +
                        20 * numLayers + 14 * numInputs * numLayers + 14 * numLayers * numLayers +
                        stepAreaWords + intWords;
  std::vector<int64_t> w(static_cast<size_t>(words), 0);
  w[kEwGroupCount] = groups;
  int64_t* h = w.data() + kControlWords + groups;
  h[kNumInputs] = numInputs;
  h[kNumLayers] = numLayers;
  h[kOrderLength] = orderLength;
  h[kStepAreaWords] = stepAreaWords;
  return w;
}

inline std::vector<double> ramp(int64_t n, double scale, double shift) {
  std::vector<double> v(static_cast<size_t>(n));
  for (int64_t k = 0; k < n; ++k)
    v[static_cast<size_t>(k)] = std::sin(scale * static_cast<double>(k) + shift);
  return v;
}

// The fixtures' one linear neuron over three samples, two masks, blockSize 2.
inline Call linearNeuronCall() {
  Call c;
  c.longHints = linearNeuronHints();
  c.params = {0.5, -0.25};
  c.numSamples = 3;
  c.numTimeSteps = 1;
  c.numMasks = 2;
  c.blockSize = 2;
  c.inputData = {0.1, 0.4, -0.3};
  c.targets = {1.0, 0.2, -0.5};
  c.masks = {1, 1, 1, 1, 0.5, 1};
  return c;
}

// Word positions of the rich network, for the tests that change them.
namespace rich {
inline constexpr int64_t kInputs = 2, kLayers = 4, kOrder = 3, kSteps = 3, kInts = 8;
inline constexpr int64_t kParamCount = 31;
inline constexpr int64_t kSamples = 5, kTimeSteps = 3, kMasks = 2;
}  // namespace rich

// Layers 0 (3 tanh neurons, sum), 1 (2 logistic, product), 2 (2 linear, sum); layer 3 is in no
// simulation order and its records hold garbage. Outputs: layer 1 through IndicatorRows (one
// element, scaled, error-weight group 0 of one shared row) and layer 2 through AffineRescaleA
// then RemovedRowsConstant (three elements, group 1 of one row per element).
inline Call richCall(bool ring = false) {
  using namespace rich;
  Call c;
  c.longHints = emptyHints(2, kInputs, kLayers, kOrder, 7 * kSteps, kInts);
  Layout L = layoutOf(c.longHints);
  L.control(kInputRing) = ring ? 1 : 0;
  L.control(kHasErrorWeights) = 1;
  L.control(kEwSampleCount) = kSamples;
  L.control(kEwTimeCount) = kTimeSteps;
  L.groupRows(0) = 1;
  L.groupRows(1) = 3;
  L.header(kNumParams) = kParamCount;
  L.header(kInputRows) = 3;
  L.header(kMaxRows) = 3;
  L.header(kLayerRows) = 7;
  L.header(kWeightedRows) = 12;
  L.header(kOutputRows) = 4;
  L.header(kDelayedRows) = 4;
  L.header(kDelayStates) = 2;
  L.header(kRingExtraRows) = ring ? 2 : 0;
  L.header(kProcessRows) = 6;
  L.header(kProcessDerivRows) = 2;
  L.header(kMaxOutputRows) = 3;
  for (int64_t k = 0; k < kOrder; ++k) L.order(k) = k;

  L.input(0, kInputSize) = 2, L.input(0, kInputRowOffset) = 0;
  L.input(1, kInputSize) = 1, L.input(1, kInputRowOffset) = 2;

  const int64_t sizes[kLayers] = {3, 2, 2, 0};
  const int64_t rows[kLayers] = {0, 3, 5, 0};
  const int64_t netKinds[kLayers] = {1, 2, 1, 1};
  const int64_t transfers[kLayers] = {13, 4, 7, 7};
  for (int64_t l = 0; l < 3; ++l) {
    L.layer(l, kLayerSize) = sizes[l];
    L.layer(l, kLayerRowOffset) = rows[l];
    L.layer(l, kLayerNetInputKind) = netKinds[l];
    L.layer(l, kLayerTransferKind) = transfers[l];
  }
  // Parameters in order: bias 0 (3), iw(0,0) 3x4, iw(0,1) 3x1, bias 1 (2), lw(1,0) 2x3,
  // bias 2 (2, not learned), lw(2,1) scalar, lw(2,0) convolution of 2; jacobianRow =
  // paramOffset throughout.
  int64_t next = 0;
  auto bias = [&](int64_t l, bool learn) {
    L.bias(l, kBiasExists) = 1, L.bias(l, kBiasParamOffset) = next;
    L.bias(l, kBiasJacobianRow) = next, L.bias(l, kBiasLearn) = learn ? 1 : 0;
    next += sizes[l];
  };
  auto weight = [&](int64_t& exists, int64_t kind, int64_t values, int64_t weightedRow) {
    int64_t* w = &exists;
    w[kWeightExists] = 1, w[kWeightParamOffset] = next, w[kWeightJacobianRow] = next;
    w[kWeightedRowOffset] = weightedRow, w[kWeightKind] = kind, w[kWeightLearn] = 1;
    next += values;
  };
  bias(0, true);
  weight(L.inputWeight(0, 0, 0), 2, 12, 0);  // dot product over delays 0 and 1 of input 0
  L.inputWeight(0, 0, kDelayCount) = 2, L.inputWeight(0, 0, kDelayListOffset) = 0;
  weight(L.inputWeight(0, 1, 0), 7, 3, 3);  // Euclidean distance, in place, delay 2 of input 1
  L.inputWeight(0, 1, kDelayCount) = 1, L.inputWeight(0, 1, kDelayListOffset) = 2;
  L.inputWeight(0, 1, kInPlace) = 1;
  bias(1, true);
  weight(L.layerWeight(1, 0, 0), 9, 6, 6);  // Manhattan distance from layer 0
  bias(2, false);
  weight(L.layerWeight(2, 1, 0), 5, 1, 8);   // scalar scale of layer 1
  weight(L.layerWeight(2, 0, 0), 1, 2, 10);  // convolution of layer 0: K = 3 - 2 + 1
  // An absent weight and the unused layer 3 carry garbage that nothing reads.
  L.inputWeight(1, 1, kWeightParamOffset) = -77, L.inputWeight(1, 1, kWeightedRowOffset) = 1000;
  L.layer(3, kLayerSize) = -5, L.layer(3, kLayerRowOffset) = 1 << 30;
  L.bias(3, kBiasExists) = 1, L.bias(3, kBiasParamOffset) = -1;
  L.output(3, kIsOutput) = 1, L.output(3, kOutputSize) = 99;
  L.layerWeight(3, 0, kWeightExists) = 1, L.layerWeight(3, 0, kWeightParamOffset) = 1 << 20;

  L.output(1, kIsOutput) = 1, L.output(1, kEwGroup) = 0, L.output(1, kOutputSize) = 1;
  L.output(1, kTargetRowOffset) = 0, L.output(1, kStepCount) = 1, L.output(1, kFirstStep) = 0;
  L.output(1, kHasErrorScale) = 1, L.output(1, kErrorScaleOffset) = 0;
  L.output(2, kIsOutput) = 1, L.output(2, kEwGroup) = 1, L.output(2, kOutputSize) = 3;
  L.output(2, kTargetRowOffset) = 1, L.output(2, kStepCount) = 2, L.output(2, kFirstStep) = 7;
  // step: kind, valueRowOffset, derivRowOffset, outerRows, innerRows, realOffset, intOffset
  const int64_t steps[kSteps][7] = {
      {1, 0, 0, 1, 2, 0, 3},  // IndicatorRows: y0 = x0, flagged row 0 with its indicator in x1
      {5, 1, 0, 3, 2, 1, 5},  // RemovedRowsConstant: x rows to 0 and 2, row 1 gets R[0]
      {2, 4, 0, 2, 2, 2, 0},  // AffineRescaleA: gains, offsets, target offset
  };
  for (int64_t s = 0; s < kSteps; ++s)
    for (int64_t k = 0; k < 7; ++k) L.step(s, k) = steps[s][k];
  const int64_t ints[kInts] = {0, 1, 2, 0, 0, 0, 2, 1};
  for (int64_t k = 0; k < kInts; ++k) L.intSetting(k) = ints[k];
  c.doubleHints = {0.5, -0.75, 2.0, 0.5, 0.1, -0.2, 0.3};

  c.params = ramp(next, 0.7, 0.3);
  for (double& p : c.params) p *= 0.5;
  c.numSamples = kSamples;
  c.numTimeSteps = kTimeSteps;
  c.numMasks = kMasks;
  c.blockSize = 2;
  const int64_t columns = ring ? 3 * 2 : (2 + kTimeSteps) * kSamples;
  c.inputData = ramp(3 * columns, 0.37, 0.1);
  c.targets = ramp(4 * kTimeSteps * kSamples, 0.53, 0.9);
  c.masks.assign(static_cast<size_t>(2 * 4 * kTimeSteps * kSamples), 1.0);
  c.masks[7] = NAN;
  c.errorWeights = ramp(4 * kTimeSteps * kSamples, 0.29, 0.0);
  for (double& e : c.errorWeights) e = 1.0 + 0.5 * e;
  return c;
}

// Calls whose accepted form would ask the host for more memory or time than a test may take
// (the module checks sizes, not what the host can afford) are left out.
inline bool affordable(Call& c) {
  if (c.longHints.size() < 37) return true;
  const int64_t groups = c.longHints[kEwGroupCount];
  if (groups < 0 || groups > static_cast<int64_t>(c.longHints.size()) - 36) return true;
  const int64_t* h = c.longHints.data() + kControlWords + groups;
  if (h[kNumParams] > 4096) return false;
  if (c.numMasks > 4096) return false;
  const double limit = 9.0e18;  // beyond it the scalar is refused before anything runs
  if (std::fabs(c.numSamples) < limit && std::fabs(c.numTimeSteps) < limit &&
      c.numSamples * std::fmax(c.numTimeSteps, 1.0) > 1.0e4)
    return false;
  const double block = std::fmin(std::fmax(c.blockSize, 1.0), 1.0e9);
  if (c.workspaceSize < 0) {
    const int64_t need = nj_workspace_size(description(c.longHints, c.doubleHints).get(),
                                           static_cast<int64_t>(block));
    // An unaffordable minimum is handed a small workspace, which must be refused.
    if (need < 0 || need > (int64_t{1} << 22)) c.workspaceSize = 64;
  }
  return c.workspaceSize <= (int64_t{1} << 22);
}

}  // namespace netjac::test
