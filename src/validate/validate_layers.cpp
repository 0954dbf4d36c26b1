// The records that a layer reads: in the forward walk its block, the network inputs its input
// weights read through their delays, the values of its weights in params and its output; in
// the backward walk its derivative blocks, the sources of its layer weights and the Jacobian
// rows of what it learns.
#include <cinttypes>
#include <cstdio>

#include "engine/delayed.h"
#include "validate/validate_check.h"
#include "weight/weight.h"

namespace netjac {
namespace {

// The network input that an input weight reads through its delays: the delay list inside
// intSettings, every delay inside 0 .. delayStates, the input's rows inside inputRows, the
// columns of every time slot read inside inputData, and the copy inside delayedBuf. An input of
// no rows reads none of them.
bool inputWeightInput(Check& c, int64_t i, const int64_t* w, const char* where, int64_t* R) {
  const int64_t* input = inputRecord(c.d, i);
  char inputWhere[48];
  std::snprintf(inputWhere, sizeof inputWhere, "input %" PRId64, i);
  const int64_t Si = input[kInputSize];
  if (!notNegative(c, inputWhere, "size", Si)) return false;
  *R = 0;
  if (Si == 0) return true;
  const int64_t inputRows = header(c, kInputRows);
  if (!inside(c,
              kErrRecord,
              inputWhere,
              "rowOffset",
              input[kInputRowOffset],
              Si,
              inputRows,
              "inputRows"))
    return false;
  const int64_t D = w[kDelayCount];
  if (!notNegative(c, where, "delayCount", D)) return false;
  const bool inPlace = w[kInPlace] != 0;
  if (inPlace && D != 1)
    return fail(c.status,
                kErrWeightSize,
                "%s: inPlace is set with delayCount %" PRId64
                "; in-place reading needs exactly one delay",
                where,
                D);
  const Checked inputCount = inputWeightRows(w, input);
  if (!inputCount.ok())
    return fail(c.status, kErrWeightSize, "%s: delayCount * input size overflows 64 bits", where);
  *R = inputCount.value;
  if (D == 0) return true;
  if (!inside(c,
              kErrDelay,
              where,
              "delayListOffset",
              w[kDelayListOffset],
              D,
              intSettingsWords(c),
              "the length of intSettings"))
    return false;
  if (!inPlace && inputCount.value > header(c, kDelayedRows))
    return fail(c.status,
                kErrRegion,
                "%s: the assembled input has %" PRId64 " rows (delayCount %" PRId64
                " * input size %" PRId64 "); delayedRows is %" PRId64,
                where,
                inputCount.value,
                D,
                Si,
                header(c, kDelayedRows));

  const int64_t delayStates = header(c, kDelayStates);
  const int64_t* delays = intSettings(c.d) + w[kDelayListOffset];
  int64_t smallest = delayStates;
  for (int64_t k = 0; k < D; ++k) {
    if (delays[k] < 0 || delays[k] > delayStates)
      return fail(c.status,
                  kErrDelay,
                  "%s: delay %" PRId64 " is %" PRId64
                  "; delays must lie in 0 .. delayStates (%" PRId64 ")",
                  where,
                  k,
                  delays[k],
                  delayStates);
    if (delays[k] < smallest) smallest = delays[k];
  }

  // The last column read: the latest slot (in the ring layout the highest slot used), its last
  // sample of the block.
  const bool ring = controlWord(c.d, kInputRing) != 0;
  Checked lastSlot = inputSlot(Checked(delayStates), smallest, c.a.numTimeSteps - 1);
  if (ring && lastSlot.ok() && lastSlot.value > delayStates) lastSlot = delayStates;
  const Checked lastColumn =
      ring ? inputSlotColumn(lastSlot, c.blockMax - 1, 0, c.blockMax, 0, delayStates, true)
           : inputSlotColumn(lastSlot,
                             c.a.numSamples - 1,
                             0,
                             c.a.numSamples,
                             c.a.numSamples,
                             delayStates,
                             false);
  return columnsInside(
      c, "inputData", c.a.inputDataCount, where, lastColumn, inputRows, input[kInputRowOffset], Si);
}

// The weight's values in params as its kind reads them, and the size rule of its kind.
bool weightValues(Check& c, const int64_t* w, int64_t S, int64_t R, const char* where) {
  const int64_t kind = w[kWeightKind];
  if (const char* rule = weightSizeRule(kind, S, R))
    return fail(c.status,
                kErrWeightSize,
                "%s: %s; it has %" PRId64 " inputs and %" PRId64 " neurons",
                where,
                rule,
                R,
                S);
  const Checked values = weightValueCount(kind, S, R);
  if (!values.ok())
    return fail(c.status, kErrParams, "%s: the number of weight values overflows 64 bits", where);
  return inside(c,
                kErrParams,
                where,
                "paramOffset",
                w[kWeightParamOffset],
                values,
                c.a.paramsCount,
                "the length of params");
}

// A present weight of a simulated layer of S neurons and R inputs: its weighted input inside
// weightedBuf, its values, and (with neurons) its record index kept for the overlap check
// (input weights first, then layer weights).
bool weightedTerm(
    Check& c, const int64_t* w, int64_t S, int64_t R, const char* where, int64_t recordIndex) {
  if (!inside(c,
              kErrRegion,
              where,
              "weightedRowOffset",
              w[kWeightedRowOffset],
              S,
              header(c, kWeightedRows),
              "weightedRows"))
    return false;
  if (!weightValues(c, w, S, R, where)) return false;
  if (S > 0) c.weighted.push_back(static_cast<double>(recordIndex));
  return true;
}

}  // namespace

bool forwardLayer(Check& c, int64_t l) {
  if (has(c, l, kForwardChecked)) return true;
  set(c, l, kForwardChecked);
  if (!layerBlock(c, l)) return false;
  const int64_t S = layerRecord(c.d, l)[kLayerSize];
  char where[96];

  const int64_t* bias = biasRecord(c.d, l);
  if (bias[kBiasExists] != 0) {
    std::snprintf(where, sizeof where, "bias of layer %" PRId64, l);
    if (!inside(c,
                kErrParams,
                where,
                "paramOffset",
                bias[kBiasParamOffset],
                S,
                c.a.paramsCount,
                "the length of params"))
      return false;
  }

  for (int64_t i = 0; i < c.numInputs; ++i) {
    const int64_t* w = inputWeight(c.d, l, i);
    if (w[kWeightExists] == 0) continue;
    std::snprintf(where, sizeof where, "input weight (layer %" PRId64 ", input %" PRId64 ")", l, i);
    int64_t R = 0;
    if (!inputWeightInput(c, i, w, where, &R)) return false;
    if (!weightedTerm(c, w, S, R, where, i * c.numLayers + l)) return false;
  }

  for (int64_t j = 0; j < c.numLayers; ++j) {
    const int64_t* w = layerWeight(c.d, l, j);
    if (w[kWeightExists] == 0) continue;
    if (!layerBlock(c, j)) return false;
    std::snprintf(
        where, sizeof where, "layer weight (layer %" PRId64 ", from layer %" PRId64 ")", l, j);
    if (!weightedTerm(
            c, w, S, layerRecord(c.d, j)[kLayerSize], where, (c.numInputs + j) * c.numLayers + l))
      return false;
  }

  if (outputRecord(c.d, l)[kIsOutput] != 0) return outputChecks(c, l, S);
  return true;
}

// A layer that the backward walk visits: its derivative blocks, the source blocks of its
// layer weights, and the Jacobian rows of what it learns.
bool backwardLayer(Check& c, int64_t m) {
  const int64_t S = layerRecord(c.d, m)[kLayerSize];
  const int64_t N = c.a.numParams;
  const int64_t maxRows = header(c, kMaxRows);
  char where[96];
  if (S > maxRows)
    return fail(c.status,
                kErrRegion,
                "layer %" PRId64 ": size %" PRId64 " exceeds maxRows (%" PRId64
                "), the rows of the backward scratch regions",
                m,
                S,
                maxRows);
  for (int64_t j = 0; j < c.numLayers; ++j) {
    const int64_t* w = layerWeight(c.d, m, j);
    if (w[kWeightExists] == 0) continue;
    set(c, j, kReachable);
    const int64_t Sj = layerRecord(c.d, j)[kLayerSize];
    std::snprintf(
        where, sizeof where, "layer weight (layer %" PRId64 ", from layer %" PRId64 ")", m, j);
    if (Sj > maxRows)
      return fail(c.status,
                  kErrRegion,
                  "%s: the source size %" PRId64 " exceeds maxRows (%" PRId64 ")",
                  where,
                  Sj,
                  maxRows);
    if (w[kWeightLearn] != 0 && !inside(c,
                                        kErrJacobianRow,
                                        where,
                                        "jacobianRow",
                                        w[kWeightJacobianRow],
                                        weightJacobianRows(w[kWeightKind], S, Sj),
                                        N,
                                        "numParams"))
      return false;
  }
  // Input weights are visited when present and learned; their input was checked forward.
  for (int64_t i = 0; i < c.numInputs; ++i) {
    const int64_t* w = inputWeight(c.d, m, i);
    if (w[kWeightLearn] == 0 || w[kWeightExists] == 0) continue;
    std::snprintf(where, sizeof where, "input weight (layer %" PRId64 ", input %" PRId64 ")", m, i);
    const int64_t R = inputWeightRows(w, inputRecord(c.d, i)).value;
    if (!inside(c,
                kErrJacobianRow,
                where,
                "jacobianRow",
                w[kWeightJacobianRow],
                weightJacobianRows(w[kWeightKind], S, R),
                N,
                "numParams"))
      return false;
  }
  const int64_t* bias = biasRecord(c.d, m);
  if (bias[kBiasLearn] != 0 && bias[kBiasExists] != 0) {
    std::snprintf(where, sizeof where, "bias of layer %" PRId64, m);
    if (!inside(
            c, kErrJacobianRow, where, "jacobianRow", bias[kBiasJacobianRow], S, N, "numParams"))
      return false;
  }
  return true;
}

}  // namespace netjac
