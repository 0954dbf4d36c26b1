// The description checked against itself and against the arrays it describes. The check
// follows the engine's own walk: the layers that simulationOrder reaches, the records those
// layers read (source layers of their weights included), the processing chains of the outputs
// and the layers that the backward walk can visit. For each it derives the extent that will be
// read or written and compares it with the actual array or workspace region, all in
// overflow-checked 64-bit arithmetic. Records the engine never reads are not checked.
//
// Two rules hold throughout: sizes and counts that the engine reads are never negative, and an
// offset that the engine turns into a pointer lies inside its array or at its end, even when
// nothing is read through it.
#include <cinttypes>
#include <cstdio>
#include <vector>

#include "description/checked.h"
#include "engine/workspace.h"
#include "entry/arguments.h"
#include "processing/processing.h"
#include "weight/weight.h"

namespace netjac {
namespace {

// Flags per layer, kept in the workspace region `reached` (numLayers doubles) while checking;
// the engine clears that region before it uses it.
enum LayerFlag : int64_t { kForwardChecked = 1, kBackwardChecked = 2, kReachable = 4 };

inline Checked nonNegative(Checked c) { return c.value < 0 ? Checked(0, c.overflow) : c; }

// Weight values that the forward kernel of `kind` reads for S neurons and R inputs.
Checked forwardWeightValues(int64_t kind, int64_t S, int64_t R) {
  switch (kind) {
    case Convolution:
      return S > 0 ? nonNegative(Checked(R) - S + 1) : Checked(0);
    case ScalarScale:
      return S > 0 ? 1 : 0;
    case DotProduct:
    case NegativeEuclideanDistance:
    case NormalizedDotProduct:
    case ChebyshevDistance:
    case EuclideanDistance:
    case ManhattanDistance:
      return Checked(S) * R;
    default:
      return 0;  // Zero and unknown kinds read no weights
  }
}

// Jacobian rows that the derivative with respect to the weights writes per column.
Checked jacobianValues(int64_t kind, int64_t S, int64_t R) {
  switch (kind) {
    case Convolution:
      return nonNegative(Checked(R) - S + 1);
    case ScalarScale:
      return 1;
    case DotProduct:
    case NegativeEuclideanDistance:
    case NormalizedDotProduct:
    case ChebyshevDistance:
    case EuclideanDistance:
    case Zero:
    case ManhattanDistance:
      return Checked(S) * R;
    default:
      return 0;
  }
}

// What the checks share: the call, the layer flags and the largest block.
struct Check {
  const CallArguments& a;
  const Description& d;
  Status& status;
  double* reached;
  int64_t numInputs;
  int64_t numLayers;
  int64_t blockMax;  // the largest blockColumns of the call: min(blockSize, numSamples)
};

int64_t header(const Check& c, NetworkWord w) { return networkWord(c.d, w); }
int64_t intSettingsWords(const Check& c) { return c.a.longCount - c.d.intSettingsStart; }
bool has(const Check& c, int64_t l, LayerFlag f) {
  return (static_cast<int64_t>(c.reached[l]) & f) != 0;
}
void set(const Check& c, int64_t l, LayerFlag f) {
  c.reached[l] = static_cast<double>(static_cast<int64_t>(c.reached[l]) | f);
}

bool inside(Check& c,
            const char* id,
            const char* where,
            const char* field,
            int64_t offset,
            Checked count,
            int64_t limit,
            const char* limitName) {
  const Checked end = Checked(offset) + count;
  if (!end.ok())
    return fail(
        c.status, id, "%s: %s %" PRId64 " plus its extent overflows 64 bits", where, field, offset);
  if (offset < 0)
    return fail(c.status, id, "%s: %s is %" PRId64 "; it cannot be negative", where, field, offset);
  if (end.value > limit)
    return fail(c.status,
                id,
                "%s: %s %" PRId64 " with %" PRId64 " elements ends at %" PRId64 "; %s is %" PRId64,
                where,
                field,
                offset,
                count.value,
                end.value,
                limitName,
                limit);
  return true;
}

// The part of a column-major array that is read: `rows` rows from `firstRow` of every column up
// to `lastColumn`, in columns of `ld` rows. Nothing is read when `rows` is 0, but the extent must
// still fit in 64 bits.
bool columnsInside(Check& c,
                   const char* array,
                   int64_t count,
                   const char* where,
                   Checked lastColumn,
                   int64_t ld,
                   int64_t firstRow,
                   int64_t rows) {
  const Checked need = lastColumn * ld + firstRow + rows;
  if (!need.ok())
    return fail(c.status, kErrArraySize, "%s: the extent of %s overflows 64 bits", where, array);
  if (rows > 0 && count < need.value)
    return fail(c.status,
                kErrArraySize,
                "%s has %" PRId64 " elements; %s reads up to element %" PRId64 " (column %" PRId64
                " of %" PRId64 " rows)",
                array,
                count,
                where,
                need.value - 1,
                lastColumn.value,
                ld);
  return true;
}

bool notNegative(Check& c, const char* where, const char* field, int64_t value) {
  if (value >= 0) return true;
  return fail(
      c.status, kErrRecord, "%s: %s is %" PRId64 "; it cannot be negative", where, field, value);
}

bool layerIndex(Check& c, int64_t l, const char* context) {
  if (l >= 0 && l < c.numLayers) return true;
  return fail(c.status,
              kErrSimulationOrder,
              "%s is %" PRId64 "; numLayers is %" PRId64,
              context,
              l,
              c.numLayers);
}

// The layer's blocks in netBuf, outBuf and dOutBuf.
bool layerBlock(Check& c, int64_t l) {
  char where[48];
  std::snprintf(where, sizeof where, "layer %" PRId64, l);
  const int64_t* r = layerRecord(c.d, l);
  if (!notNegative(c, where, "size", r[kLayerSize])) return false;
  return inside(c,
                kErrRegion,
                where,
                "rowOffset",
                r[kLayerRowOffset],
                r[kLayerSize],
                header(c, kLayerRows),
                "layerRows");
}

// The network input that an input weight reads through its delays: the delay list inside
// intSettings, every delay inside 0 .. delayStates, the input's rows inside inputRows, the
// columns of every time slot read inside inputData, and the copy inside delayedBuf.
bool inputWeightInput(Check& c, int64_t i, const int64_t* w, const char* where, int64_t* R) {
  const int64_t* input = inputRecord(c.d, i);
  char inputWhere[48];
  std::snprintf(inputWhere, sizeof inputWhere, "input %" PRId64, i);
  const int64_t Si = input[kInputSize];
  if (!notNegative(c, inputWhere, "size", Si)) return false;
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
                "; in-place reading needs exactly "
                "one delay",
                where,
                D);
  const Checked inputCount = Checked(D) * Si;
  if (!inputCount.ok())
    return fail(c.status, kErrWeightSize, "%s: delayCount * input size overflows 64 bits", where);
  *R = inputCount.value;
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
  if (D == 0) return true;

  // The last column read: the latest slot, its last sample of the block.
  const int64_t T = c.a.numTimeSteps;
  Checked lastSlot = Checked(delayStates) - smallest + T - 1;
  Checked lastColumn;
  if (controlWord(c.d, kInputRing) != 0) {
    if (lastSlot.ok() && lastSlot.value > delayStates) lastSlot = delayStates;
    lastColumn = lastSlot * c.blockMax + c.blockMax - 1;
  } else {
    lastColumn = lastSlot * c.a.numSamples + c.a.numSamples - 1;
  }
  return columnsInside(
      c, "inputData", c.a.inputDataCount, where, lastColumn, inputRows, input[kInputRowOffset], Si);
}

// The weight's values in params as its kind reads them, and the size rule of ScalarScale.
bool weightValues(Check& c, const int64_t* w, int64_t S, int64_t R, const char* where) {
  const int64_t kind = w[kWeightKind];
  if (kind == ScalarScale && R != S)
    return fail(c.status,
                kErrWeightSize,
                "%s: a ScalarScale weight needs as many inputs as neurons; it has %" PRId64
                " inputs and %" PRId64 " neurons",
                where,
                R,
                S);
  const Checked values = forwardWeightValues(kind, S, R);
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

bool indexList(Check& c,
               const char* where,
               const char* field,
               const int64_t* list,
               int64_t count,
               int64_t limit,
               const char* limitName) {
  for (int64_t k = 0; k < count; ++k)
    if (list[k] < 0 || list[k] >= limit)
      return fail(c.status,
                  kErrProcessIndex,
                  "%s: %s[%" PRId64 "] is %" PRId64 "; it must lie in 0 .. %s - 1 (%" PRId64 ")",
                  where,
                  field,
                  k,
                  list[k],
                  limitName,
                  limit - 1);
  return true;
}

bool stepChecks(
    Check& c, int64_t l, const int64_t* step, int64_t index, int64_t stepCount, bool backward) {
  char where[80];
  std::snprintf(where, sizeof where, "step %" PRId64 " of the output of layer %" PRId64, index, l);
  const int64_t ny = step[kOuterRows];
  const int64_t nx = step[kInnerRows];
  if (!notNegative(c, where, "outerRows", ny) || !notNegative(c, where, "innerRows", nx))
    return false;
  if (!inside(c,
              kErrRegion,
              where,
              "valueRowOffset",
              step[kValueRowOffset],
              ny,
              header(c, kProcessRows),
              "processRows"))
    return false;
  // The last step writes its derivative into the layer's dOutBuf block, not processDerivBuf.
  if (backward && index < stepCount - 1 &&
      !inside(c,
              kErrRegion,
              where,
              "derivRowOffset",
              step[kDerivRowOffset],
              nx,
              header(c, kProcessDerivRows),
              "processDerivRows"))
    return false;

  const int64_t kind = step[kProcessKind];
  Checked intWords = 0, realValues = 0;
  const char* rule = nullptr;
  switch (kind) {
    case IndicatorRows:
      if (nx < ny) rule = "IndicatorRows needs innerRows >= outerRows";
      intWords = nx;
      break;
    case AffineRescaleA:
    case AffineRescaleB:
      if (nx != ny) rule = "an affine rescale needs innerRows == outerRows";
      realValues = Checked(2) * ny + 1;
      break;
    case LinearTransform:
      realValues = Checked(2) * nx * ny;
      break;
    case RemovedRowsConstant:
    case RemovedRowsUnknown:
      if (nx > ny) rule = "removed rows need innerRows <= outerRows";
      intWords = ny;
      if (kind == RemovedRowsConstant) realValues = Checked(ny) - nx;
      break;
    case Identity:
      if (nx != ny) rule = "Identity needs innerRows == outerRows";
      break;
    default:
      break;  // an unknown kind runs no kernel and reads no settings
  }
  if (rule != nullptr)
    return fail(c.status,
                kErrStepChain,
                "%s: processKind %" PRId64 " with outerRows %" PRId64 " and innerRows %" PRId64
                ": %s",
                where,
                kind,
                ny,
                nx,
                rule);
  if (!realValues.ok())
    return fail(c.status, kErrDoubleHints, "%s: the number of real settings overflows", where);
  if (!intWords.ok())
    return fail(c.status, kErrIntSettings, "%s: the number of integer settings overflows", where);
  if (!inside(c,
              kErrDoubleHints,
              where,
              "realOffset",
              step[kRealOffset],
              realValues,
              c.a.doubleCount,
              "the length of DoubleHints"))
    return false;
  if (!inside(c,
              kErrIntSettings,
              where,
              "intOffset",
              step[kIntOffset],
              intWords,
              intSettingsWords(c),
              "the length of intSettings"))
    return false;

  const int64_t* I = intSettings(c.d) + step[kIntOffset];
  if (kind == IndicatorRows) {
    // Value row i sits at x row i + I[i]; the indicator of flagged row r right after it.
    for (int64_t i = 0; i < ny; ++i) {
      const Checked at = Checked(i) + I[i];
      if (!at.ok() || at.value < 0 || at.value >= nx)
        return fail(c.status,
                    kErrProcessIndex,
                    "%s: positionOffsets[%" PRId64 "] is %" PRId64 "; row %" PRId64
                    " + offset must lie in 0 .. innerRows - 1 (%" PRId64 ")",
                    where,
                    i,
                    I[i],
                    i,
                    nx - 1);
    }
    for (int64_t k = 0; k < nx - ny; ++k) {
      const int64_t r = I[ny + k];
      if (r < 0 || r >= ny)
        return fail(c.status,
                    kErrProcessIndex,
                    "%s: flaggedRows[%" PRId64 "] is %" PRId64
                    "; it must lie in 0 .. outerRows - 1 "
                    "(%" PRId64 ")",
                    where,
                    k,
                    r,
                    ny - 1);
      if (r + I[r] + 1 >= nx)
        return fail(c.status,
                    kErrProcessIndex,
                    "%s: the indicator of flagged row %" PRId64 " would sit at row %" PRId64
                    "; innerRows is %" PRId64,
                    where,
                    r,
                    r + I[r] + 1,
                    nx);
    }
  } else if (kind == RemovedRowsConstant || kind == RemovedRowsUnknown) {
    if (!indexList(c, where, "keptRows", I, nx, ny, "outerRows") ||
        !indexList(c, where, "removedRows", I + nx, ny - nx, ny, "outerRows"))
      return false;
  }
  return true;
}

// Targets, masks, error weights and scale factors of one output.
bool errorChecks(Check& c, int64_t l, const int64_t* o, int64_t Sy) {
  char where[48];
  std::snprintf(where, sizeof where, "output of layer %" PRId64, l);
  const int64_t outputRows = header(c, kOutputRows);
  const int64_t targetRow = o[kTargetRowOffset];
  if (!inside(c, kErrRecord, where, "targetRowOffset", targetRow, Sy, outputRows, "outputRows"))
    return false;
  // A forward run without errors reads no targets, masks, error weights or scale factors; its
  // outputs go to rows targetRowOffset onward of an array it creates itself.
  if (!c.a.readsErrors) return true;
  const int64_t T = c.a.numTimeSteps, N = c.a.numSamples;
  // Column tc = timeStep * numSamples + sample; the last one read is T * N - 1.
  const Checked lastColumn = Checked(T) * N - 1;
  const Checked need = lastColumn * outputRows + targetRow + Sy;
  if (!need.ok())
    return fail(c.status, kErrArraySize, "%s: the extent of targets overflows 64 bits", where);
  if (Sy > 0) {
    if (c.a.targetsCount < need.value)
      return fail(c.status,
                  kErrArraySize,
                  "targets has %" PRId64 " elements; %s reads up to element %" PRId64 " (%" PRId64
                  " columns of outputRows %" PRId64 ")",
                  c.a.targetsCount,
                  where,
                  need.value - 1,
                  lastColumn.value + 1,
                  outputRows);
    if (c.a.numMasks > 0) {
      const Checked maskNeed = Checked(c.a.numMasks - 1) * c.a.maskStride + need;
      if (!maskNeed.ok())
        return fail(c.status, kErrArraySize, "%s: the extent of masks overflows 64 bits", where);
      if (c.a.masksCount < maskNeed.value)
        return fail(c.status,
                    kErrArraySize,
                    "masks has %" PRId64 " elements; %" PRId64 " masks of %" PRId64
                    " elements each need %" PRId64 " for %s",
                    c.a.masksCount,
                    c.a.numMasks,
                    c.a.maskStride,
                    maskNeed.value,
                    where);
    }
  }

  if (o[kHasErrorScale] != 0 && !inside(c,
                                        kErrDoubleHints,
                                        where,
                                        "errorScaleOffset",
                                        o[kErrorScaleOffset],
                                        Sy,
                                        c.a.doubleCount,
                                        "the length of DoubleHints"))
    return false;

  if (controlWord(c.d, kHasErrorWeights) == 0) return true;
  const int64_t groups = controlWord(c.d, kEwGroupCount);
  int64_t group = 0, firstRow = 0, ld = 0;
  if (groups == 1) {
    ld = ewGroupRows(c.d)[0];
  } else {
    group = o[kEwGroup];
    if (group < 0 || group >= groups)
      return fail(c.status,
                  kErrErrorWeights,
                  "%s: ewGroup is %" PRId64 "; it must lie in 0 .. ewGroupCount - 1 (%" PRId64 ")",
                  where,
                  group,
                  groups - 1);
    firstRow = targetRow;
    ld = outputRows;
  }
  const int64_t groupRows = ewGroupRows(c.d)[group];
  const int64_t ewSamples = controlWord(c.d, kEwSampleCount);
  const int64_t ewTimes = controlWord(c.d, kEwTimeCount);
  if (ewSamples < 0)
    return fail(c.status,
                kErrErrorWeights,
                "ewSampleCount is %" PRId64 "; it must be 1 or numSamples",
                ewSamples);
  const Checked column =
      Checked(ewSamples == 1 ? 0 : N - 1) + Checked(ewSamples) * (ewTimes == 1 ? 0 : T - 1);
  // One shared value per column, or one per element in rows firstRow onward.
  const int64_t rows = groupRows == 1 ? 1 : Sy;
  if (groupRows != 1 && firstRow + Sy > ld)
    return fail(c.status,
                kErrErrorWeights,
                "%s: %" PRId64 " error weights per column from row %" PRId64
                " do not fit in the %" PRId64 " rows of errorWeights",
                where,
                Sy,
                firstRow,
                ld);
  return columnsInside(c, "errorWeights", c.a.errorWeightsCount, where, column, ld, firstRow, rows);
}

bool outputChecks(Check& c, int64_t l, int64_t S) {
  const int64_t* o = outputRecord(c.d, l);
  char where[48];
  std::snprintf(where, sizeof where, "output of layer %" PRId64, l);
  const int64_t Sy = o[kOutputSize];
  const int64_t stepCount = o[kStepCount];
  if (!notNegative(c, where, "size", Sy) || !notNegative(c, where, "stepCount", stepCount))
    return false;
  const bool backward = Sy > 0;  // an output of no elements is never backpropagated
  if (stepCount == 0) {
    if (Sy != S)
      return fail(c.status,
                  kErrStepChain,
                  "%s: size is %" PRId64
                  " without processing steps; it must equal the layer "
                  "size %" PRId64,
                  where,
                  Sy,
                  S);
  } else {
    if (!inside(c,
                kErrRecord,
                where,
                "firstStep",
                o[kFirstStep],
                Checked(kStepRecordWords) * stepCount,
                header(c, kStepAreaWords),
                "stepAreaWords"))
      return false;
    int64_t outer = Sy;
    for (int64_t i = 0; i < stepCount; ++i) {
      const int64_t* step = stepRecord(c.d, o, i);
      if (step[kOuterRows] != outer)
        return fail(c.status,
                    kErrStepChain,
                    "%s: step %" PRId64 " has outerRows %" PRId64 "; the chain needs %" PRId64
                    " (%s)",
                    where,
                    i,
                    step[kOuterRows],
                    outer,
                    i == 0 ? "the output size" : "innerRows of the step before");
      if (!stepChecks(c, l, step, i, stepCount, backward)) return false;
      outer = step[kInnerRows];
    }
    if (outer != S)
      return fail(c.status,
                  kErrStepChain,
                  "%s: the last step has innerRows %" PRId64 "; the layer size is %" PRId64,
                  where,
                  outer,
                  S);
  }
  if (backward) {
    if (Sy > header(c, kMaxOutputRows))
      return fail(c.status,
                  kErrRegion,
                  "%s: size %" PRId64 " exceeds maxOutputRows (%" PRId64 ")",
                  where,
                  Sy,
                  header(c, kMaxOutputRows));
    if (!(Checked(2) * header(c, kMaxRows)).ok() || Sy > 2 * header(c, kMaxRows))
      return fail(c.status,
                  kErrRegion,
                  "%s: size %" PRId64 " exceeds the error region (2 * maxRows, maxRows %" PRId64
                  ")",
                  where,
                  Sy,
                  header(c, kMaxRows));
  }
  return errorChecks(c, l, o, Sy);
}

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
  }

  for (int64_t j = 0; j < c.numLayers; ++j) {
    const int64_t* w = layerWeight(c.d, l, j);
    if (w[kWeightExists] == 0) continue;
    if (!layerBlock(c, j)) return false;
    std::snprintf(
        where, sizeof where, "layer weight (layer %" PRId64 ", from layer %" PRId64 ")", l, j);
    if (!inside(c,
                kErrRegion,
                where,
                "weightedRowOffset",
                w[kWeightedRowOffset],
                S,
                header(c, kWeightedRows),
                "weightedRows"))
      return false;
    if (!weightValues(c, w, S, layerRecord(c.d, j)[kLayerSize], where)) return false;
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
                                        jacobianValues(w[kWeightKind], S, Sj),
                                        N,
                                        "numParams"))
      return false;
  }
  // Input weights are visited when present and learned; their input was checked forward.
  for (int64_t i = 0; i < c.numInputs; ++i) {
    const int64_t* w = inputWeight(c.d, m, i);
    if (w[kWeightLearn] == 0 || w[kWeightExists] == 0) continue;
    std::snprintf(where, sizeof where, "input weight (layer %" PRId64 ", input %" PRId64 ")", m, i);
    const int64_t R = w[kDelayCount] * inputRecord(c.d, i)[kInputSize];
    if (!inside(c,
                kErrJacobianRow,
                where,
                "jacobianRow",
                w[kWeightJacobianRow],
                jacobianValues(w[kWeightKind], S, R),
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

}  // namespace

bool workspaceSizeOf(hvArray description, int64_t blockSize, int64_t* size, Status& status) {
  CallArguments a;
  if (!decodeDescription(description, a, status)) return false;
  if (a.longCount < a.d.intSettingsStart)
    return fail(status,
                kErrDescription,
                "\"long\" has %" PRId64 " words; its sections end at word %" PRId64,
                a.longCount,
                a.d.intSettingsStart);
  if (blockSize < 1)
    return fail(status, kErrBlockSize, "blockSize is %" PRId64 "; at least 1 is needed", blockSize);
  *size = minimumWorkspaceSize(a.d, blockSize);
  if (*size < 0) return fail(status, kErrWorkspace, "the workspace size overflows");
  return true;
}

bool validateDescription(const CallArguments& a, Status& status) {
  Check c{a, a.d, status, nullptr, networkWord(a.d, kNumInputs), networkWord(a.d, kNumLayers), 0};
  c.numInputs = header(c, kNumInputs);
  c.numLayers = header(c, kNumLayers);
  const NetworkWord counts[] = {kNumInputs, kNumLayers, kOrderLength, kStepAreaWords};
  const char* const countNames[] = {"numInputs", "numLayers", "orderLength", "stepAreaWords"};
  for (int k = 0; k < 4; ++k)
    if (header(c, counts[k]) < 0)
      return fail(c.status,
                  kErrDescription,
                  "%s is %" PRId64 "; it cannot be negative",
                  countNames[k],
                  header(c, counts[k]));
  if (c.a.longCount < c.d.intSettingsStart)
    return fail(c.status,
                kErrDescription,
                "\"long\" has %" PRId64 " words; its sections end at word %" PRId64,
                c.a.longCount,
                c.d.intSettingsStart);
  // Without samples no block runs and the workspace is never touched.
  if (c.a.numSamples <= 0) return true;
  // A call that sizes its own workspaces (a null workspace) has none to check yet; the
  // layer flags then live in memory of their own.
  std::vector<double> ownFlags;
  if (c.a.workspace != nullptr) {
    const WorkspacePlan plan = planWorkspace(c.d, c.a.blockSize);
    if (!plan.ok)
      return fail(c.status,
                  kErrWorkspace,
                  "the workspace size for blockSize %" PRId64
                  " overflows or a region size is negative",
                  c.a.blockSize);
    if (c.a.workspaceCount < plan.minimumSize)
      return fail(c.status,
                  kErrWorkspace,
                  "workspace has %" PRId64 " elements; blockSize %" PRId64
                  " needs at least %" PRId64,
                  c.a.workspaceCount,
                  c.a.blockSize,
                  plan.minimumSize);
    c.reached = c.a.workspace + plan.start[kReached];
  }
  // Without time steps the block loop reads no record.
  if (c.a.numTimeSteps <= 0) return true;
  c.blockMax = c.a.blockSize < c.a.numSamples ? c.a.blockSize : c.a.numSamples;
  if (c.a.workspace == nullptr) {
    try {
      ownFlags.assign(static_cast<size_t>(c.numLayers), 0.0);
    } catch (...) {
      return fail(c.status, kErrOutOfMemory, "the layer flags of the check could not be allocated");
    }
    c.reached = ownFlags.data();
  }
  for (int64_t l = 0; l < c.numLayers; ++l) c.reached[l] = 0.0;

  const int64_t orderLength = header(c, kOrderLength);
  const int64_t* order = simulationOrder(c.d);
  for (int64_t k = 0; k < orderLength; ++k) {
    char where[48];
    std::snprintf(where, sizeof where, "simulationOrder[%" PRId64 "]", k);
    if (!layerIndex(c, order[k], where)) return false;
    if (!forwardLayer(c, order[k])) return false;
  }

  // The backward walks of all outputs together: going down simulationOrder, a layer is visited
  // when some output at this position or later has reached it, and it then reaches the sources
  // of its present layer weights.
  for (int64_t p = orderLength - 1; p >= 0; --p) {
    const int64_t m = order[p];
    const int64_t* o = outputRecord(c.d, m);
    if (o[kIsOutput] != 0 && o[kOutputSize] > 0) set(c, m, kReachable);
    if (!has(c, m, kReachable) || has(c, m, kBackwardChecked)) continue;
    set(c, m, kBackwardChecked);
    if (!backwardLayer(c, m)) return false;
  }
  for (int64_t l = 0; l < c.numLayers; ++l) c.reached[l] = 0.0;
  return true;
}

}  // namespace netjac
