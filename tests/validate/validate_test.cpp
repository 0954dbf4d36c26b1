// Malformed calls, one per rule of the entry's checks: each changes a valid call in one place
// (a description word, an array size, a scalar) and must stop with its identifier, a message,
// every output slot empty and nothing left allocated. Beside them, the calls the checks must
// let through: records nothing reads, kind codes outside their range, edge sizes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>

#include "support/network.h"
#include "support/valid_calls.h"
#include "weight/weight.h"

namespace netjac::test {
namespace {

using Change = std::function<void(Call&, const Layout&)>;

struct Case {
  const char* name;
  const char* identifier;
  Change change;
};

Result runChanged(Call c, const Change& change) {
  Layout L = layoutOf(c.longHints);
  change(c, L);
  return run(c);
}

void expectRejected(const Call& base, const Case& k) {
  const int64_t live = nj_live_arrays();
  expectRefused(runChanged(base, k.change), k.identifier, live, k.name);
}

TEST(Malformed, ValidStartingPointsPass) {
  for (const Call& c : {linearNeuronCall(), richCall(false), richCall(true)}) {
    const Result r = run(c);
    ASSERT_TRUE(r.ok) << r.errorId << ": " << r.errorMessage;
    bool anyNonzero = false;
    for (double v : r.jj) anyNonzero = anyNonzero || (std::isfinite(v) && v != 0.0);
    EXPECT_TRUE(anyNonzero);
  }
}

TEST(Malformed, OneNeuronRules) {
  // Words of the one-neuron description: NetworkHeader at 7, simulationOrder 37, input 38,
  // layer 44, output 49, bias 59, input weight 64, layer weight 78, intSettings 92.
  const Case cases[] = {
      {"order index past numLayers",
       "netjac:simulationOrder",
       [](Call&, const Layout& L) { L.order(0) = 1; }},
      {"negative order index",
       "netjac:simulationOrder",
       [](Call&, const Layout& L) { L.order(0) = -1; }},
      {"negative numInputs",
       "netjac:description",
       [](Call&, const Layout& L) { L.header(kNumInputs) = -1; }},
      {"negative orderLength",
       "netjac:description",
       [](Call&, const Layout& L) { L.header(kOrderLength) = -2; }},
      {"long field shorter than its sections",
       "netjac:description",
       [](Call& c, const Layout&) { c.longHints.resize(91); }},
      {"intSettings missing its delay",
       "netjac:delay",
       [](Call& c, const Layout&) { c.longHints.pop_back(); }},
      {"layer past layerRows",
       "netjac:region",
       [](Call&, const Layout& L) { L.layer(0, kLayerRowOffset) = 1; }},
      {"negative layer size",
       "netjac:record",
       [](Call&, const Layout& L) { L.layer(0, kLayerSize) = -1; }},
      {"bias past params",
       "netjac:params",
       [](Call&, const Layout& L) { L.bias(0, kBiasParamOffset) = 2; }},
      {"negative bias offset",
       "netjac:params",
       [](Call&, const Layout& L) { L.bias(0, kBiasParamOffset) = -1; }},
      {"params one short", "netjac:params", [](Call& c, const Layout&) { c.params.pop_back(); }},
      {"weight past params",
       "netjac:params",
       [](Call&, const Layout& L) { L.inputWeight(0, 0, kWeightParamOffset) = 2; }},
      {"weighted input past weightedRows",
       "netjac:region",
       [](Call&, const Layout& L) { L.inputWeight(0, 0, kWeightedRowOffset) = 1; }},
      {"in place with two delays",
       "netjac:weightSize",
       [](Call&, const Layout& L) { L.inputWeight(0, 0, kDelayCount) = 2; }},
      {"in place with no delay",
       "netjac:weightSize",
       [](Call&, const Layout& L) { L.inputWeight(0, 0, kDelayCount) = 0; }},
      {"delay list past intSettings",
       "netjac:delay",
       [](Call&, const Layout& L) { L.inputWeight(0, 0, kDelayListOffset) = 1; }},
      {"delay above delayStates",
       "netjac:delay",
       [](Call&, const Layout& L) { L.intSetting(0) = 1; }},
      {"negative delay", "netjac:delay", [](Call&, const Layout& L) { L.intSetting(0) = -1; }},
      {"copied input past delayedRows",
       "netjac:region",
       [](Call&, const Layout& L) {
         L.inputWeight(0, 0, kInPlace) = 0;
         L.header(kDelayedRows) = 0;
       }},
      {"input rows past inputRows",
       "netjac:record",
       [](Call&, const Layout& L) { L.input(0, kInputRowOffset) = 1; }},
      {"inputData one short",
       "netjac:arraySize",
       [](Call& c, const Layout&) { c.inputData.pop_back(); }},
      {"bias row past numParams",
       "netjac:jacobianRow",
       [](Call&, const Layout& L) { L.bias(0, kBiasJacobianRow) = 2; }},
      {"weight row past numParams",
       "netjac:jacobianRow",
       [](Call&, const Layout& L) { L.inputWeight(0, 0, kWeightJacobianRow) = 2; }},
      {"numParams too small for the rows",
       "netjac:jacobianRow",
       [](Call& c, const Layout& L) {
         L.header(kNumParams) = 1;
         c.params = {0.5, -0.25};
       }},
      {"output size differs from its layer without steps",
       "netjac:stepChain",
       [](Call&, const Layout& L) { L.output(0, kOutputSize) = 2; }},
      {"target rows past outputRows",
       "netjac:record",
       [](Call&, const Layout& L) { L.output(0, kTargetRowOffset) = 1; }},
      {"steps past stepArea",
       "netjac:record",
       [](Call&, const Layout& L) { L.output(0, kStepCount) = 1; }},
      {"negative stepCount",
       "netjac:record",
       [](Call&, const Layout& L) { L.output(0, kStepCount) = -1; }},
      {"output wider than maxOutputRows",
       "netjac:region",
       [](Call&, const Layout& L) { L.header(kMaxOutputRows) = 0; }},
      {"layer wider than maxRows",
       "netjac:region",
       [](Call&, const Layout& L) { L.header(kMaxRows) = 0; }},
      {"targets one short",
       "netjac:arraySize",
       [](Call& c, const Layout&) { c.targets.pop_back(); }},
      {"masks one short", "netjac:arraySize", [](Call& c, const Layout&) { c.masks.pop_back(); }},
      {"more masks than given", "netjac:arraySize", [](Call& c, const Layout&) { c.numMasks = 3; }},
      {"error weights without the array",
       "netjac:arraySize",
       [](Call&, const Layout& L) { L.control(kHasErrorWeights) = 1; }},
      {"per-element error weights taller than their rows",
       "netjac:errorWeights",
       [](Call& c, const Layout& L) {
         L.control(kHasErrorWeights) = 1;
         L.groupRows(0) = 0;  // not 1: one weight per element, in no rows
         c.errorWeights = {1, 1, 1};
       }},
      {"error scale without DoubleHints",
       "netjac:doubleHints",
       [](Call&, const Layout& L) { L.output(0, kHasErrorScale) = 1; }},
      {"workspace one short",
       "netjac:workspace",
       [](Call& c, const Layout&) {
         c.workspaceSize = nj_workspace_size(description(c.longHints, {}).get(), 2) - 1;
       }},
      {"negative region size",
       "netjac:workspace",
       [](Call& c, const Layout& L) {
         L.header(kWeightedRows) = -1;
         c.workspaceSize = 100;
       }},
      {"workspace size overflows",
       "netjac:workspace",
       [](Call& c, const Layout&) { c.blockSize = 4.0e18; }},
      {"numParams squared overflows",
       "netjac:description",
       [](Call& c, const Layout& L) {
         L.header(kNumParams) = int64_t{1} << 40;
         c.workspaceSize = 100;
       }},
      {"huge delay list offset",
       "netjac:delay",
       [](Call&, const Layout& L) { L.inputWeight(0, 0, kDelayListOffset) = INT64_MAX; }},
      {"huge row offset",
       "netjac:region",
       [](Call&, const Layout& L) { L.inputWeight(0, 0, kWeightedRowOffset) = INT64_MAX; }},
      {"input columns overflow",
       "netjac:arraySize",
       [](Call& c, const Layout&) { c.numTimeSteps = 4.0e18; }},
  };
  const Call base = linearNeuronCall();
  for (const Case& k : cases) expectRejected(base, k);
}

TEST(Malformed, RichNetworkRules) {
  // Steps: 0 is the IndicatorRows step of layer 1; 1 and 2 are the RemovedRowsConstant and
  // AffineRescaleA steps of layer 2. intSettings: delays 0..2, indicator settings 3..4,
  // kept and removed rows 5..7.
  const Case cases[] = {
      {"scalar scale with fewer inputs than neurons",
       "netjac:weightSize",
       [](Call&, const Layout& L) { L.layerWeight(1, 0, kWeightKind) = 5; }},
      {"convolution weights past params",
       "netjac:params",
       [](Call&, const Layout& L) { L.layerWeight(2, 0, kWeightParamOffset) = 30; }},
      {"distance weights past params",
       "netjac:params",
       [](Call&, const Layout& L) { L.layerWeight(1, 0, kWeightParamOffset) = 26; }},
      {"convolution rows past numParams",
       "netjac:jacobianRow",
       [](Call&, const Layout& L) { L.layerWeight(2, 0, kWeightJacobianRow) = 30; }},
      {"scalar scale row past numParams",
       "netjac:jacobianRow",
       [](Call&, const Layout& L) { L.layerWeight(2, 1, kWeightJacobianRow) = 31; }},
      {"source layer past layerRows",
       "netjac:region",
       [](Call&, const Layout& L) { L.layer(0, kLayerRowOffset) = 5; }},
      {"in-place input past inputRows",
       "netjac:record",
       [](Call&, const Layout& L) { L.input(1, kInputSize) = 2; }},
      {"in place with two delays",
       "netjac:weightSize",
       [](Call&, const Layout& L) { L.inputWeight(0, 1, kDelayCount) = 2; }},
      {"delay above delayStates",
       "netjac:delay",
       [](Call&, const Layout& L) { L.intSetting(1) = 3; }},
      {"copied input past delayedRows",
       "netjac:region",
       [](Call&, const Layout& L) { L.header(kDelayedRows) = 3; }},
      {"inputData too short",
       "netjac:arraySize",
       [](Call& c, const Layout&) { c.inputData.resize(73); }},
      {"step chain broken", "netjac:stepChain", [](Call&, const Layout& L) { L.step(2, 3) = 3; }},
      {"last step wider than its layer",
       "netjac:stepChain",
       [](Call&, const Layout& L) { L.step(0, 4) = 3; }},
      {"first step narrower than the output",
       "netjac:stepChain",
       [](Call&, const Layout& L) { L.output(2, kOutputSize) = 2; }},
      {"identity that changes the size",
       "netjac:stepChain",
       [](Call&, const Layout& L) { L.step(1, 0) = 7; }},
      {"indicator rows that add rows",
       "netjac:stepChain",
       [](Call&, const Layout& L) { L.step(1, 0) = 1; }},
      {"removed rows with more inner rows",
       "netjac:stepChain",
       [](Call&, const Layout& L) { L.step(0, 0) = 5; }},
      {"affine with different sizes",
       "netjac:stepChain",
       [](Call&, const Layout& L) { L.step(1, 0) = 2; }},
      {"position offset past the input rows",
       "netjac:processIndex",
       [](Call&, const Layout& L) { L.intSetting(3) = 2; }},
      {"negative position offset",
       "netjac:processIndex",
       [](Call&, const Layout& L) { L.intSetting(3) = -1; }},
      {"flagged row past the result rows",
       "netjac:processIndex",
       [](Call&, const Layout& L) { L.intSetting(4) = 1; }},
      {"kept row past the result rows",
       "netjac:processIndex",
       [](Call&, const Layout& L) { L.intSetting(6) = 3; }},
      {"negative removed row",
       "netjac:processIndex",
       [](Call&, const Layout& L) { L.intSetting(7) = -1; }},
      {"indicator settings past intSettings",
       "netjac:intSettings",
       [](Call&, const Layout& L) { L.step(0, 6) = 7; }},
      {"removed values past DoubleHints",
       "netjac:doubleHints",
       [](Call&, const Layout& L) { L.step(1, 5) = 7; }},
      {"affine settings past DoubleHints",
       "netjac:doubleHints",
       [](Call&, const Layout& L) { L.step(2, 5) = 3; }},
      {"DoubleHints one short",
       "netjac:doubleHints",
       [](Call& c, const Layout&) { c.doubleHints.pop_back(); }},
      {"step value past processRows",
       "netjac:region",
       [](Call&, const Layout& L) { L.step(2, 1) = 5; }},
      {"step derivative past processDerivRows",
       "netjac:region",
       [](Call&, const Layout& L) { L.step(1, 2) = 1; }},
      {"first step past stepArea",
       "netjac:record",
       [](Call&, const Layout& L) { L.output(2, kFirstStep) = 8; }},
      {"scale factors past DoubleHints",
       "netjac:doubleHints",
       [](Call&, const Layout& L) { L.output(1, kErrorScaleOffset) = 7; }},
      {"ewGroup past ewGroupRows",
       "netjac:errorWeights",
       [](Call&, const Layout& L) { L.output(2, kEwGroup) = 2; }},
      {"negative ewGroup",
       "netjac:errorWeights",
       [](Call&, const Layout& L) { L.output(1, kEwGroup) = -1; }},
      {"error weights one short",
       "netjac:arraySize",
       [](Call& c, const Layout&) { c.errorWeights.pop_back(); }},
      {"more error-weight columns than given",
       "netjac:arraySize",
       [](Call&, const Layout& L) { L.control(kEwSampleCount) = 6; }},
      {"negative error-weight column count",
       "netjac:errorWeights",
       [](Call&, const Layout& L) { L.control(kEwSampleCount) = -5; }},
      {"a fourth time step's data missing",
       "netjac:arraySize",
       [](Call& c, const Layout&) { c.numTimeSteps = 4; }},
      {"backward layer wider than maxRows",
       "netjac:region",
       [](Call&, const Layout& L) {
         L.header(kMaxRows) = 2;
         L.header(kMaxOutputRows) = 3;
       }},
      {"ring area overflows",
       "netjac:workspace",
       [](Call&, const Layout& L) {
         L.control(kInputRing) = 1;
         L.header(kRingExtraRows) = INT64_MAX;
       }},
  };
  const Call base = richCall(false);
  for (const Case& k : cases) expectRejected(base, k);
}

// What the description format allows is never rejected.
TEST(Malformed, AllowedCallsPass) {
  struct Allowed {
    const char* name;
    bool ring;
    Change change;
  };
  const Allowed cases[] = {
      {"as built", false, [](Call&, const Layout&) {}},
      {"ring layout", true, [](Call&, const Layout&) {}},
      {"blockSize 1", false, [](Call& c, const Layout&) { c.blockSize = 1; }},
      {"blockSize above numSamples", false, [](Call& c, const Layout&) { c.blockSize = 7; }},
      {"fractional scalars",
       false,
       [](Call& c, const Layout&) {
         c.numSamples = 4.9;
         c.blockSize = 3.5;
       }},
      {"unknown transfer kind",
       false,
       [](Call&, const Layout& L) { L.layer(0, kLayerTransferKind) = 99; }},
      {"unknown weight kind reads no weights",
       false,
       [](Call&, const Layout& L) {
         L.layerWeight(1, 0, kWeightKind) = 0;
         L.layerWeight(1, 0, kWeightParamOffset) = 31;  // the end of params
       }},
      {"unknown process kind", false, [](Call&, const Layout& L) { L.step(1, 0) = -3; }},
      {"zero weight at the end of params",
       false,
       [](Call&, const Layout& L) {
         L.layerWeight(1, 0, kWeightKind) = 8;
         L.layerWeight(1, 0, kWeightParamOffset) = 31;
       }},
      {"unlearned weight with any Jacobian row",
       false,
       [](Call&, const Layout& L) {
         L.layerWeight(2, 0, kWeightLearn) = 0;
         L.layerWeight(2, 0, kWeightJacobianRow) = -1000;
       }},
      {"absent bias with garbage",
       false,
       [](Call&, const Layout& L) {
         L.bias(2, kBiasExists) = 0;
         L.bias(2, kBiasParamOffset) = INT64_MIN;
       }},
      {"reserved words hold anything",
       false,
       [](Call&, const Layout& L) {
         L.control(1) = -9;
         L.header(0) = 12345;
         L.header(27) = INT64_MIN;
         L.input(0, 0) = -1;
         L.layer(1, 4) = 77;
         L.output(1, 4) = -4;
         L.inputWeight(0, 0, 10) = 3;
         L.layerWeight(1, 0, 11) = 1;  // inPlace is not a layer-weight word
         L.layerWeight(1, 0, 12) = -5;
       }},
      {"no masks", false, [](Call& c, const Layout&) { c.numMasks = 0; }},
      {"single shared error-weight row",
       false,
       [](Call& c, const Layout& L) {
         L.groupRows(1) = 1;
         c.errorWeights.resize(4 * 15 - 2);
       }},
      {"no time steps: nothing is read",
       false,
       [](Call& c, const Layout& L) {
         c.numTimeSteps = 0;
         L.order(0) = 1000;
         c.targets.clear();
       }},
      {"no samples: nothing is read",
       false,
       [](Call& c, const Layout& L) {
         c.numSamples = 0;
         L.layer(0, kLayerRowOffset) = -4;
         c.workspaceSize = 0;
       }},
      {"output of no elements",
       false,
       [](Call& c, const Layout& L) {
         // Layer 1's output shrinks to nothing through a linear transform of no rows.
         L.output(1, kOutputSize) = 0;
         L.step(0, 0) = 4;
         L.step(0, 3) = 0;
         c.doubleHints.resize(7);
       }},
      {"NaN and infinite values",
       false,
       [](Call& c, const Layout&) {
         c.params[0] = NAN;
         c.inputData[2] = INFINITY;
         c.targets[3] = NAN;
         c.errorWeights[1] = -INFINITY;
       }},
  };
  for (const Allowed& k : cases) {
    const Result r = runChanged(richCall(k.ring), k.change);
    EXPECT_TRUE(r.ok) << k.name << ": " << r.errorId << " " << r.errorMessage;
  }
}

bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

bool sameResults(const Result& a, const Result& b) {
  return sameBits(a.je, b.je) && sameBits(a.jj, b.jj) && sameBits(a.perfs, b.perfs) &&
         sameBits(a.counts, b.counts);
}

// Small networks in which some record reads nothing: a layer of no neurons between the input
// and the output, an input of no rows, and a weight with no delays.
Call emptyPartsCall() {
  NetDefinition s;
  s.inputSizes = {2, 0};
  s.layers.resize(3);
  s.layers[0].size = 0;  // bias, input weight and layer weight of no elements
  s.layers[1].size = 2;
  s.layers[2].size = 1;
  s.inputWeights.resize(4);
  s.inputWeights[0] = {0, 0, 2, {0}, true, false};
  s.inputWeights[1] = {1, 0, 2, {0}, true, false};
  s.inputWeights[2] = {1, 1, 7, {0}, true, true};  // from the input of no rows
  s.inputWeights[3] = {2, 0, 2, {}, true, false};  // no delays
  s.layerWeights = {{2, 0, 2, true}, {2, 1, 2, true}};
  s.outputs.resize(1);
  s.outputs[0].layer = 2;
  const NetBlocks b = assemble(s);
  Call c;
  c.longHints = b.longHints;
  c.doubleHints = b.doubleHints;
  c.params = ramp(b.numParams, 0.9, 0.2);
  c.numSamples = 4;
  c.numTimeSteps = 2;
  c.numMasks = 1;
  c.blockSize = 3;
  c.inputData = ramp(b.inputRows * 2 * 4, 0.31, 0.5);
  c.targets = ramp(b.outputRows * 2 * 4, 0.47, 0.1);
  c.masks.assign(c.targets.size(), 1.0);
  return c;
}

// Layer 1's output of the rich network shrinks to no elements through a linear transform of no
// rows: the engine reads none of its target, error-weight or scale words.
void noElementsInOutputOne(Call&, const Layout& L) {
  L.output(1, kOutputSize) = 0;
  L.step(0, 0) = 4;
  L.step(0, 3) = 0;
}

// A word the engine does not read for the call holds junk: the call is accepted and gives the
// results of the same call with 0 there, bit for bit, through both entry points.
TEST(UnreadWords, HoldAnythingWithoutChangingTheResult) {
  struct Unread {
    const char* name;
    Call (*base)();
    Change prepare;  // makes the word unread (applied to both calls)
    std::function<int64_t&(const Layout&)> word;
  };
  const auto rich = [] { return richCall(false); };
  const auto none = [](Call&, const Layout&) {};
  const Unread cases[] = {
      {"intOffset of an affine step",
       rich,
       none,
       [](const Layout& L) -> int64_t& { return L.step(2, kIntOffset); }},
      {"realOffset of an indicator step",
       rich,
       none,
       [](const Layout& L) -> int64_t& { return L.step(0, kRealOffset); }},
      {"realOffset of removed rows that remove none",
       rich,
       [](Call&, const Layout& L) {
         // The step keeps two of two rows: kept rows 0 and 1, no removed value.
         L.step(1, 3) = 2, L.output(2, kOutputSize) = 2, L.intSetting(6) = 1;
         L.header(kMaxOutputRows) = 3;
       },
       [](const Layout& L) -> int64_t& { return L.step(1, kRealOffset); }},
      {"realOffset of a linear transform of no rows",
       rich,
       noElementsInOutputOne,
       [](const Layout& L) -> int64_t& { return L.step(0, kRealOffset); }},
      {"valueRowOffset of a step of no rows",
       rich,
       noElementsInOutputOne,
       [](const Layout& L) -> int64_t& { return L.step(0, kValueRowOffset); }},
      {"targetRowOffset of an output of no elements",
       rich,
       noElementsInOutputOne,
       [](const Layout& L) -> int64_t& { return L.output(1, kTargetRowOffset); }},
      {"ewGroup of an output of no elements",
       rich,
       noElementsInOutputOne,
       [](const Layout& L) -> int64_t& { return L.output(1, kEwGroup); }},
      {"errorScaleOffset of an output of no elements",
       rich,
       noElementsInOutputOne,
       [](const Layout& L) -> int64_t& { return L.output(1, kErrorScaleOffset); }},
      {"paramOffset of a Zero weight",
       rich,
       [](Call&, const Layout& L) { L.layerWeight(1, 0, kWeightKind) = Zero; },
       [](const Layout& L) -> int64_t& { return L.layerWeight(1, 0, kWeightParamOffset); }},
      {"paramOffset of an unknown weight kind",
       rich,
       [](Call&, const Layout& L) { L.layerWeight(1, 0, kWeightKind) = 0; },
       [](const Layout& L) -> int64_t& { return L.layerWeight(1, 0, kWeightParamOffset); }},
      {"jacobianRow of an unknown weight kind",
       rich,
       [](Call&, const Layout& L) { L.layerWeight(1, 0, kWeightKind) = 0; },
       [](const Layout& L) -> int64_t& { return L.layerWeight(1, 0, kWeightJacobianRow); }},
      {"reserved word of the NetworkHeader",
       rich,
       none,
       [](const Layout& L) -> int64_t& { return L.header(27); }},
      {"reserved word of a weight",
       rich,
       none,
       [](const Layout& L) -> int64_t& { return L.inputWeight(0, 0, 10); }},
      {"paramOffset of an absent weight",
       rich,
       none,
       [](const Layout& L) -> int64_t& { return L.inputWeight(1, 1, kWeightParamOffset); }},
      {"rowOffset of a layer of no neurons",
       emptyPartsCall,
       none,
       [](const Layout& L) -> int64_t& { return L.layer(0, kLayerRowOffset); }},
      {"bias paramOffset of a layer of no neurons",
       emptyPartsCall,
       none,
       [](const Layout& L) -> int64_t& { return L.bias(0, kBiasParamOffset); }},
      {"bias jacobianRow of a layer of no neurons",
       emptyPartsCall,
       none,
       [](const Layout& L) -> int64_t& { return L.bias(0, kBiasJacobianRow); }},
      {"weightedRowOffset of a weight into no neurons",
       emptyPartsCall,
       none,
       [](const Layout& L) -> int64_t& { return L.inputWeight(0, 0, kWeightedRowOffset); }},
      {"paramOffset of a weight into no neurons",
       emptyPartsCall,
       none,
       [](const Layout& L) -> int64_t& { return L.inputWeight(0, 0, kWeightParamOffset); }},
      {"jacobianRow of a weight from no neurons",
       emptyPartsCall,
       none,
       [](const Layout& L) -> int64_t& { return L.layerWeight(2, 0, kWeightJacobianRow); }},
      {"rowOffset of an input of no rows",
       emptyPartsCall,
       none,
       [](const Layout& L) -> int64_t& { return L.input(1, kInputRowOffset); }},
      {"delayListOffset of a weight from an input of no rows",
       emptyPartsCall,
       none,
       [](const Layout& L) -> int64_t& { return L.inputWeight(1, 1, kDelayListOffset); }},
      {"delayListOffset of a weight with no delays",
       emptyPartsCall,
       none,
       [](const Layout& L) -> int64_t& { return L.inputWeight(2, 0, kDelayListOffset); }},
  };
  const nj_options options = nj_default_options();
  for (const Unread& k : cases) {
    Call zero = k.base();
    Layout L0 = layoutOf(zero.longHints);
    k.prepare(zero, L0);
    k.word(L0) = 0;
    for (const nj_options* o : {static_cast<const nj_options*>(nullptr), &options}) {
      const Result expected = run(zero, o);
      ASSERT_TRUE(expected.ok) << k.name << ": " << expected.errorId << " "
                               << expected.errorMessage;
      for (const int64_t junk : {int64_t{-1}, int64_t{12345}, INT64_MIN}) {
        Call c = zero;
        k.word(layoutOf(c.longHints)) = junk;
        const Result r = run(c, o);
        const std::string where = std::string(k.name) + " = " + std::to_string(junk) +
                                  (o != nullptr ? " (nj_evaluate)" : " (nj_call)");
        ASSERT_TRUE(r.ok) << where << ": " << r.errorId << " " << r.errorMessage;
        EXPECT_TRUE(sameResults(r, expected)) << where;
      }
    }
  }
}

// The target, mask and error weight elements of an output of no elements are not read either.
TEST(UnreadWords, DataOfAnOutputOfNoElements) {
  Call zero = richCall(false);
  noElementsInOutputOne(zero, layoutOf(zero.longHints));
  const Result expected = run(zero);
  ASSERT_TRUE(expected.ok) << expected.errorMessage;
  Call c = zero;
  // Row 0 of every column belonged to layer 1's output.
  for (size_t e = 0; e < c.targets.size(); e += 4) c.targets[e] = NAN;
  for (size_t e = 0; e < c.errorWeights.size(); e += 4) c.errorWeights[e] = -12345.0;
  const Result r = run(c);
  ASSERT_TRUE(r.ok) << r.errorMessage;
  EXPECT_TRUE(sameResults(r, expected));
}

// Calls that fit every array but whose results would be silently wrong: each is refused with
// its identifier, a message, every output slot empty and nothing left allocated.
TEST(LyingCalls, AreRefused) {
  const Case cases[] = {
      {"layer blocks that overlap",
       "netjac:region",
       [](Call&, const Layout& L) { L.layer(1, kLayerRowOffset) = 2; }},
      {"a source layer overlapping a simulated one",
       "netjac:region",
       [](Call&, const Layout& L) { L.layer(0, kLayerRowOffset) = 4; }},
      {"weighted inputs that overlap",
       "netjac:region",
       [](Call&, const Layout& L) { L.inputWeight(0, 1, kWeightedRowOffset) = 2; }},
      {"weighted inputs of two layers that overlap",
       "netjac:region",
       [](Call&, const Layout& L) { L.layerWeight(2, 1, kWeightedRowOffset) = 7; }},
      {"step results that overlap",
       "netjac:region",
       [](Call&, const Layout& L) { L.step(2, kValueRowOffset) = 3; }},
      {"removed rows naming a row twice",
       "netjac:processIndex",
       [](Call&, const Layout& L) { L.intSetting(7) = 0; }},
      {"kept rows naming a row twice",
       "netjac:processIndex",
       [](Call&, const Layout& L) { L.intSetting(6) = 0; }},
  };
  const Call base = richCall(false);
  for (const Case& k : cases) expectRejected(base, k);
}

// An indicator step whose value rows coincide, and a chain whose neighbouring derivative blocks
// share rows: their derivatives would be wrong.
TEST(LyingCalls, ProcessingDerivativesThatWouldBeWrong) {
  NetDefinition s;
  s.inputSizes = {2};
  s.layers.resize(1);
  s.layers[0].size = 2;
  s.inputWeights.resize(1);
  s.outputs.resize(1);
  s.outputs[0].steps = {{7, 2, 2, {}, {}}, {7, 2, 2, {}, {}}, {1, 2, 2, {}, {0, -1}}};
  const NetBlocks b = assemble(s);
  Call c;
  c.longHints = b.longHints;
  c.params = ramp(b.numParams, 0.5, 0.0);
  c.numSamples = 2;
  c.numMasks = 1;
  c.blockSize = 2;
  c.inputData = ramp(4, 0.3, 0.0);
  c.targets = ramp(4, 0.2, 0.0);
  c.masks.assign(4, 1.0);
  Result r = run(c);
  EXPECT_EQ(r.errorId, "netjac:processIndex") << r.errorMessage;
  EXPECT_TRUE(r.allOutputsNull);

  Layout L = layoutOf(c.longHints);
  L.intSetting(2) = 0;  // the indicator step becomes a plain copy (after the one delay)
  ASSERT_TRUE(run(c).ok) << run(c).errorMessage;
  L.step(1, kDerivRowOffset) = 1;  // steps 0 and 1: rows 0..1 and 1..2 of processDerivBuf
  r = run(c);
  EXPECT_EQ(r.errorId, "netjac:region") << r.errorMessage;
  EXPECT_TRUE(r.allOutputsNull);
}

// The workspace is written by the call: it may not share memory with an array that the call
// reads. Each array in turn is passed as the workspace too.
TEST(LyingCalls, WorkspaceSharingAnInput) {
  const Call c = richCall(false);
  const int64_t need = nj_workspace_size(description(c.longHints, c.doubleHints).get(), 2);
  const auto padded = [need](std::vector<double> v) {
    v.resize(static_cast<size_t>(std::max<int64_t>(need, static_cast<int64_t>(v.size()))), 0.5);
    return doubles(static_cast<int64_t>(v.size()), 1, v);
  };
  for (const int shared : {0, 3, 6, 7, 8, 12}) {
    Array desc = description(c.longHints, shared == 12 ? [&] {
      std::vector<double> d = c.doubleHints;
      d.resize(static_cast<size_t>(need), 0.0);
      return d;
    }()
                                                       : c.doubleHints);
    Array in[15] = {padded(c.params),
                    doubles(0, 0),
                    doubles(0, 0),
                    padded(c.inputData),
                    doubles(0, 0),
                    doubles(0, 0),
                    padded(c.targets),
                    padded(c.errorWeights),
                    padded(c.masks),
                    scalar(c.numSamples),
                    scalar(c.numTimeSteps),
                    scalar(c.numMasks),
                    std::move(desc),
                    doubles(need, 1),
                    scalar(c.blockSize)};
    nj_array* raw[15];
    for (int i = 0; i < 15; ++i) raw[i] = in[i].get();
    // Distinct arrays of these sizes make a sound call.
    nj_array* out[4] = {};
    ASSERT_EQ(nj_call(4, out, 15, raw), NJ_OK) << nj_last_error_message();
    for (nj_array* o : out) nj_free(o);
    raw[13] = shared == 12 ? nj_get_field(raw[12], 0, "double") : raw[shared];
    const int64_t live = nj_live_arrays();
    for (const bool withOptions : {false, true}) {
      const nj_options options = nj_default_options();
      nj_array* bad[4] = {raw[0], raw[0], raw[0], raw[0]};
      const int rc =
          withOptions ? nj_evaluate(4, bad, 15, raw, &options) : nj_call(4, bad, 15, raw);
      EXPECT_EQ(rc, NJ_FAILED) << "input " << shared;
      EXPECT_STREQ(nj_last_error_id(), "netjac:alias") << "input " << shared;
      for (nj_array* o : bad) EXPECT_EQ(o, nullptr) << "input " << shared;
      EXPECT_EQ(nj_live_arrays(), live);
    }
  }
}

// Where a valid call reads a workspace block before the engine writes it (a weight, transfer
// function or processing step of an unknown kind, a source layer simulated after the layer that
// reads it), the block reads as cleared: the workspace's content on entry changes nothing.
TEST(WorkspaceOnEntry, ChangesNoResult) {
  const struct {
    const char* name;
    Change change;
  } cases[] = {
      {"as built", [](Call&, const Layout&) {}},
      {"unknown weight kind", [](Call&, const Layout& L) { L.layerWeight(1, 0, kWeightKind) = 0; }},
      {"unknown transfer kind",
       [](Call&, const Layout& L) { L.layer(0, kLayerTransferKind) = 99; }},
      {"unknown process kind", [](Call&, const Layout& L) { L.step(2, kProcessKind) = 0; }},
      {"source simulated later",
       [](Call&, const Layout& L) {
         // Layer 2 reads layers 0 and 1; with the order 2, 0, 1 it reads them before their turn.
         L.order(0) = 2, L.order(1) = 0, L.order(2) = 1;
       }},
  };
  for (const auto& k : cases) {
    Call c = richCall(false);
    k.change(c, layoutOf(c.longHints));
    const Result clean = run(c);
    ASSERT_TRUE(clean.ok) << k.name << ": " << clean.errorMessage;
    for (const double fill : {1.0e300, -3.5, static_cast<double>(NAN)}) {
      c.workspaceFill = fill;
      const Result r = run(c);
      ASSERT_TRUE(r.ok) << k.name;
      EXPECT_TRUE(sameResults(r, clean)) << k.name << " with the workspace full of " << fill;
    }
  }
}

// An input of no rows reads nothing, so its columns may lie far past inputData: the call runs,
// in place and copied, without the engine forming a pointer outside the data.
TEST(Malformed, InputOfNoRowsReadsNothing) {
  for (const int64_t inPlace : {1, 0}) {
    const Result r = runChanged(linearNeuronCall(), [inPlace](Call&, const Layout& L) {
      L.input(0, kInputSize) = 0;
      L.header(kInputRows) = (int64_t{1} << 61) - (int64_t{1} << 40);
      L.inputWeight(0, 0, kInPlace) = inPlace;
    });
    ASSERT_TRUE(r.ok) << "inPlace " << inPlace << ": " << r.errorId << " " << r.errorMessage;
    // Only the bias is left: its row of jj counts the samples of the first mask.
    EXPECT_EQ(r.jj[3], 3.0) << "inPlace " << inPlace;
  }
}

// Sizes are checked as the engine reads them, not as the arrays' full nominal shapes: the last
// column of targets needs only the rows up to the last output's last row.
TEST(Malformed, ExtentsAreExact) {
  Call c = richCall(false);
  // The last column of targets is read down to its last row.
  c.targets.pop_back();
  EXPECT_EQ(run(c).errorId, "netjac:arraySize");
  // The last slot of inputData is read only for input 0 (rows 0 and 1 of 3): its last
  // element is never read.
  c = richCall(false);
  c.inputData.pop_back();
  EXPECT_TRUE(run(c).ok) << run(c).errorMessage;
  c.inputData.pop_back();
  EXPECT_EQ(run(c).errorId, "netjac:arraySize");

  // In the ring layout only delayStates + 1 slots of min(blockSize, numSamples) columns are
  // read; blockSize 2 needs 6 columns of 3 rows.
  c = richCall(true);
  EXPECT_TRUE(run(c).ok);
  c.inputData.pop_back();
  EXPECT_EQ(run(c).errorId, "netjac:arraySize");
  c = richCall(true);
  c.blockSize = 1;
  c.inputData.resize(9);  // three slots of one column
  EXPECT_TRUE(run(c).ok) << run(c).errorMessage;
}

}  // namespace
}  // namespace netjac::test
