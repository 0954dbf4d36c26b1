// The description checked against itself and against the arrays it describes. The check
// follows the engine's own walk: the layers that simulationOrder reaches, the records those
// layers read (source layers of their weights included), the processing chains of the outputs
// and the layers that the backward walk can visit. For each it derives the extent that will be
// read or written and compares it with the actual array or workspace region, all in
// overflow-checked 64-bit arithmetic. Records the engine never reads are not checked.
//
// Sizes and counts that the engine reads are never negative. A word that the engine does not
// read for this call (the offset of an extent of no elements included) may hold anything: the
// check follows the engine's reads through the same size functions that the engine uses.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <new>
#include <utility>
#include <vector>

#include "engine/delayed.h"
#include "engine/workspace.h"
#include "entry/arguments.h"
#include "numeric/checked.h"
#include "processing/processing.h"
#include "weight/weight.h"

namespace netjac {
namespace {

// Flags per layer, kept in the workspace region `reached` (numLayers doubles) while checking;
// the engine clears that region before it uses it. A call without a workspace of its own keeps
// them apart.
enum LayerFlag : int64_t {
  kForwardChecked = 1,
  kBackwardChecked = 2,
  kReachable = 4,
  kBlockUsed = 8,  // its block in the layer regions is written or read
};

// Index checks of processing steps already made, by settings list and shape: steps that share
// one list are checked once, so the check stays linear in the description's size.
struct IndexCheckMemo {
  static constexpr int64_t kSlots = 16;
  int64_t key[kSlots][5] = {};
  bool used[kSlots] = {};
  int64_t next = 0;

  bool seen(const int64_t (&k)[5]) const {
    for (int64_t s = 0; s < kSlots; ++s)
      if (used[s] && key[s][0] == k[0] && key[s][1] == k[1] && key[s][2] == k[2] &&
          key[s][3] == k[3] && key[s][4] == k[4])
        return true;
    return false;
  }
  void remember(const int64_t (&k)[5]) {
    for (int64_t i = 0; i < 5; ++i) key[next][i] = k[i];
    used[next] = true;
    next = (next + 1) % kSlots;
  }
};

// What the checks share: the call, the layer flags and the largest block, and scratch lists
// whose lengths are bounded by the description's size.
struct Check {
  const CallArguments& a;
  const Description& d;
  Status& status;
  double* reached;
  int64_t numInputs;
  int64_t numLayers;
  int64_t blockMax;  // the largest blockColumns of the call: min(blockSize, numSamples)
  IndexCheckMemo memo;
  std::vector<double> weighted;  // record indices of the weighted inputs written
  std::vector<double> blocks;    // the blocks of one overlap check
  std::vector<char> marks;       // rows named, for the index lists of one step
};

int64_t header(const Check& c, NetworkWord w) { return networkWord(c.d, w); }
int64_t intSettingsWords(const Check& c) { return c.a.longCount - c.d.intSettingsStart; }
bool has(const Check& c, int64_t l, LayerFlag f) {
  return (static_cast<int64_t>(c.reached[l]) & f) != 0;
}
void set(const Check& c, int64_t l, LayerFlag f) {
  c.reached[l] = static_cast<double>(static_cast<int64_t>(c.reached[l]) | f);
}

// The `count` elements from `offset` lie inside an array of `limit` elements. Nothing is read
// through an offset with no elements, and the engine forms no pointer from it, so it may hold
// anything.
bool inside(Check& c,
            const char* id,
            const char* where,
            const char* field,
            int64_t offset,
            Checked count,
            int64_t limit,
            const char* limitName) {
  if (count.ok() && count.value == 0) return true;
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
// to `lastColumn`, in columns of `ld` rows. Nothing is read when `rows` is 0.
bool columnsInside(Check& c,
                   const char* array,
                   int64_t count,
                   const char* where,
                   Checked lastColumn,
                   int64_t ld,
                   int64_t firstRow,
                   int64_t rows) {
  if (rows <= 0) return true;
  const Checked need = lastColumn * ld + firstRow + rows;
  if (!need.ok())
    return fail(c.status, kErrArraySize, "%s: the extent of %s overflows 64 bits", where, array);
  if (count < need.value)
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
  set(c, l, kBlockUsed);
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

// Rows a kernel writes, one per entry of its list (each already inside 0 .. count - 1): none
// may be named twice, or some row of the block is never written and would keep old workspace
// content.
bool rowsOnce(Check& c,
              const char* where,
              const char* what,
              int64_t count,
              int64_t (*rowOf)(const int64_t* ints, int64_t ny, int64_t k),
              const int64_t* ints,
              int64_t ny) {
  c.marks.assign(static_cast<size_t>(count), 0);
  for (int64_t k = 0; k < count; ++k) {
    const auto r = static_cast<size_t>(rowOf(ints, ny, k));
    if (c.marks[r] != 0)
      return fail(c.status,
                  kErrProcessIndex,
                  "%s: %s row %zu is named twice, so another row is never written",
                  where,
                  what,
                  r);
    c.marks[r] = 1;
  }
  return true;
}

// The rows of x that the IndicatorRows derivative writes: the value rows i + I[i], then the
// indicator row r + I[r] + 1 of each flagged row r.
int64_t indicatorRow(const int64_t* I, int64_t ny, int64_t k) {
  if (k < ny) return k + I[k];
  const int64_t r = I[k];
  return r + I[r] + 1;
}
// The rows of y that a removed-rows step writes: kept rows, then removed rows.
int64_t removedRowsRow(const int64_t* I, int64_t, int64_t k) { return I[k]; }

// The index lists of a step: every row read or written inside its block, and no row written
// twice (for the indicator, whose forward pass writes every row, only when its derivative runs).
bool stepIndices(Check& c, const char* where, const int64_t* step, bool backward) {
  const int64_t kind = step[kProcessKind];
  const int64_t ny = step[kOuterRows], nx = step[kInnerRows];
  const bool indicator = kind == IndicatorRows;
  if (!indicator && kind != RemovedRowsConstant && kind != RemovedRowsUnknown) return true;
  // Kinds 5 and 6 read their list alike; the indicator's derivative pass reads it once more.
  const int64_t key[5] = {indicator ? 1 : 5, step[kIntOffset], ny, nx, indicator && backward};
  if (c.memo.seen(key)) return true;
  const int64_t* I = intSettings(c.d) + step[kIntOffset];
  if (indicator) {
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
                    "; it must lie in 0 .. outerRows - 1 (%" PRId64 ")",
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
    // Every row of x receives one derivative: each value row and each indicator row once.
    if (backward && !rowsOnce(c, where, "an innerRows", nx, indicatorRow, I, ny)) return false;
  } else {
    if (!indexList(c, where, "keptRows", I, nx, ny, "outerRows") ||
        !indexList(c, where, "removedRows", I + nx, ny - nx, ny, "outerRows"))
      return false;
    // Kept and removed rows together name every result row once.
    if (!rowsOnce(c, where, "a result", ny, removedRowsRow, I, ny)) return false;
  }
  c.memo.remember(key);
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
  const bool last = index == stepCount - 1;
  if (backward && !last &&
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
  if (const char* rule = stepSizeRule(kind, ny, nx))
    return fail(c.status,
                kErrStepChain,
                "%s: processKind %" PRId64 " with outerRows %" PRId64 " and innerRows %" PRId64
                ": %s",
                where,
                kind,
                ny,
                nx,
                rule);
  const StepSettingsSize settings = stepSettingsSize(kind, ny, nx);
  if (!settings.realValues.ok())
    return fail(c.status, kErrDoubleHints, "%s: the number of real settings overflows", where);
  if (!settings.intWords.ok())
    return fail(c.status, kErrIntSettings, "%s: the number of integer settings overflows", where);
  if (!inside(c,
              kErrDoubleHints,
              where,
              "realOffset",
              step[kRealOffset],
              settings.realValues,
              c.a.doubleCount,
              "the length of DoubleHints"))
    return false;
  if (!inside(c,
              kErrIntSettings,
              where,
              "intOffset",
              step[kIntOffset],
              settings.intWords,
              intSettingsWords(c),
              "the length of intSettings"))
    return false;
  return true;
}

// Blocks of one workspace region that the engine writes must not share rows: `count` items,
// each with a first row and a row count (rows > 0), their indices in `scratch`. Sorted by
// first row, each must end before the next.
template <typename RowsOf, typename NameOf>
bool disjointBlocks(Check& c,
                    const char* region,
                    const char* limitName,
                    int64_t limit,
                    double* scratch,
                    int64_t count,
                    RowsOf rowsOf,
                    NameOf nameOf) {
  if (count < 2) return true;
  // Blocks of at least one row each that fit in `limit` rows without sharing one: no more
  // than `limit` of them.
  if (count > limit)
    return fail(c.status,
                kErrRegion,
                "%" PRId64 " blocks of %s cannot lie in its %" PRId64
                " rows (%s) without overlapping",
                count,
                region,
                limit,
                limitName);
  auto first = [&](double item) { return rowsOf(static_cast<int64_t>(item)).first; };
  std::sort(scratch, scratch + count, [&](double x, double y) { return first(x) < first(y); });
  for (int64_t k = 0; k + 1 < count; ++k) {
    const auto a = rowsOf(static_cast<int64_t>(scratch[k]));
    const auto b = rowsOf(static_cast<int64_t>(scratch[k + 1]));
    if (a.first + a.second > b.first) {
      char one[96], two[96];
      nameOf(static_cast<int64_t>(scratch[k]), one, sizeof one);
      nameOf(static_cast<int64_t>(scratch[k + 1]), two, sizeof two);
      return fail(c.status,
                  kErrRegion,
                  "%s (rows %" PRId64 " .. %" PRId64 ") and %s (from row %" PRId64
                  ") overlap in %s",
                  one,
                  a.first,
                  a.first + a.second - 1,
                  two,
                  b.first,
                  region);
    }
  }
  return true;
}

// Targets, masks, error weights and scale factors of one output with elements (an output of
// none reads none of them).
bool errorChecks(Check& c, int64_t l, const int64_t* o, int64_t Sy) {
  if (Sy == 0) return true;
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
  const ErrorWeightLayout e = errorWeightLayout(c.d, o);
  if (groups != 1 && (e.group < 0 || e.group >= groups))
    return fail(c.status,
                kErrErrorWeights,
                "%s: ewGroup is %" PRId64 "; it must lie in 0 .. ewGroupCount - 1 (%" PRId64 ")",
                where,
                e.group,
                groups - 1);
  const int64_t ewSamples = controlWord(c.d, kEwSampleCount);
  if (ewSamples < 0)
    return fail(c.status,
                kErrErrorWeights,
                "ewSampleCount is %" PRId64 "; it must be 1 or numSamples",
                ewSamples);
  // The last column read is that of the last sample at the last time step.
  const Checked column = errorWeightColumn(c.d, N - 1, T - 1);
  // One shared value per column, or one per element in rows firstRow onward.
  const bool perElement = errorWeightPerElement(c.d, e);
  if (perElement && !(Checked(e.firstRow) + Sy).ok())
    return fail(c.status, kErrErrorWeights, "%s: the error-weight rows overflow 64 bits", where);
  if (perElement && e.firstRow + Sy > e.ld)
    return fail(c.status,
                kErrErrorWeights,
                "%s: %" PRId64 " error weights per column from row %" PRId64
                " do not fit in the %" PRId64 " rows of errorWeights",
                where,
                Sy,
                e.firstRow,
                e.ld);
  return columnsInside(c,
                       "errorWeights",
                       c.a.errorWeightsCount,
                       where,
                       column,
                       e.ld,
                       e.firstRow,
                       perElement ? Sy : 1);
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
                  " without processing steps; it must equal the layer size %" PRId64,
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
    int64_t valueBlocks = 0;  // steps with result rows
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
      if (step[kOuterRows] > 0) ++valueBlocks;
      // A step's derivative reads the derivative block of the step before it.
      if (backward && i >= 1 && i < stepCount - 1) {
        const int64_t* before = stepRecord(c.d, o, i - 1);
        const int64_t a0 = before[kDerivRowOffset], an = before[kInnerRows];
        const int64_t b0 = step[kDerivRowOffset], bn = step[kInnerRows];
        if (an > 0 && bn > 0 && a0 < b0 + bn && b0 < a0 + an)
          return fail(c.status,
                      kErrRegion,
                      "%s: the derivative blocks of steps %" PRId64 " and %" PRId64
                      " overlap in processDerivBuf",
                      where,
                      i - 1,
                      i);
      }
      outer = step[kInnerRows];
    }
    if (outer != S)
      return fail(c.status,
                  kErrStepChain,
                  "%s: the last step has innerRows %" PRId64 "; the layer size is %" PRId64,
                  where,
                  outer,
                  S);
    // The index lists, once the chain's sizes hold.
    for (int64_t i = 0; i < stepCount; ++i) {
      char stepWhere[80];
      std::snprintf(
          stepWhere, sizeof stepWhere, "step %" PRId64 " of the output of layer %" PRId64, i, l);
      if (!stepIndices(c, stepWhere, stepRecord(c.d, o, i), backward)) return false;
    }
    // Every step's result stays in processBuf for the derivative pass: no two may share rows.
    c.blocks.clear();
    for (int64_t i = 0; i < stepCount; ++i)
      if (stepRecord(c.d, o, i)[kOuterRows] > 0) c.blocks.push_back(static_cast<double>(i));
    const auto rows = [&](int64_t i) {
      const int64_t* step = stepRecord(c.d, o, i);
      return std::pair<int64_t, int64_t>(step[kValueRowOffset], step[kOuterRows]);
    };
    const auto name = [&](int64_t i, char* text, size_t size) {
      std::snprintf(text, size, "step %" PRId64 " of the output of layer %" PRId64, i, l);
    };
    if (!disjointBlocks(c,
                        "processBuf",
                        "processRows",
                        header(c, kProcessRows),
                        c.blocks.data(),
                        valueBlocks,
                        rows,
                        name))
      return false;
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

// A present weight of a simulated layer with neurons: its weighted input's record index
// (input weights first, then layer weights), kept for the overlap check.
void noteWeighted(Check& c, int64_t recordIndex) {
  c.weighted.push_back(static_cast<double>(recordIndex));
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
    if (S > 0) noteWeighted(c, i * c.numLayers + l);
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
    if (S > 0) noteWeighted(c, (c.numInputs + j) * c.numLayers + l);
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

// The layer blocks that the call writes or reads (simulated layers and the sources of their
// layer weights) and the weighted inputs of the simulated layers: no two may share rows.
bool regionsDisjoint(Check& c) {
  c.blocks.clear();
  for (int64_t l = 0; l < c.numLayers; ++l)
    if (has(c, l, kBlockUsed) && layerRecord(c.d, l)[kLayerSize] > 0)
      c.blocks.push_back(static_cast<double>(l));
  const auto layerRows = [&](int64_t l) {
    const int64_t* r = layerRecord(c.d, l);
    return std::pair<int64_t, int64_t>(r[kLayerRowOffset], r[kLayerSize]);
  };
  const auto layerName = [](int64_t l, char* text, size_t size) {
    std::snprintf(text, size, "layer %" PRId64, l);
  };
  if (!disjointBlocks(c,
                      "the layer regions",
                      "layerRows",
                      header(c, kLayerRows),
                      c.blocks.data(),
                      static_cast<int64_t>(c.blocks.size()),
                      layerRows,
                      layerName))
    return false;

  const int64_t inputRecords = c.numInputs * c.numLayers;
  const auto weightOf = [&](int64_t k) {
    return k < inputRecords ? inputWeight(c.d, k % c.numLayers, k / c.numLayers)
                            : layerWeight(c.d, k % c.numLayers, k / c.numLayers - c.numInputs);
  };
  const auto weightedRowsOf = [&](int64_t k) {
    return std::pair<int64_t, int64_t>(weightOf(k)[kWeightedRowOffset],
                                       layerRecord(c.d, k % c.numLayers)[kLayerSize]);
  };
  const auto weightName = [&](int64_t k, char* text, size_t size) {
    if (k < inputRecords)
      std::snprintf(text,
                    size,
                    "input weight (layer %" PRId64 ", input %" PRId64 ")",
                    k % c.numLayers,
                    k / c.numLayers);
    else
      std::snprintf(text,
                    size,
                    "layer weight (layer %" PRId64 ", from layer %" PRId64 ")",
                    k % c.numLayers,
                    k / c.numLayers - c.numInputs);
  };
  return disjointBlocks(c,
                        "weightedBuf",
                        "weightedRows",
                        header(c, kWeightedRows),
                        c.weighted.data(),
                        static_cast<int64_t>(c.weighted.size()),
                        weightedRowsOf,
                        weightName);
}

// The workspace is written; no array the call reads may share memory with it.
bool workspaceApart(Check& c) {
  const auto span = [](const void* p, int64_t count, int64_t elementSize) {
    const auto first = reinterpret_cast<uintptr_t>(p);
    return std::pair<uintptr_t, uintptr_t>(
        first, first + static_cast<uintptr_t>(count) * static_cast<uintptr_t>(elementSize));
  };
  const auto ws = span(c.a.workspace, c.a.workspaceCount, sizeof(double));
  if (ws.first == ws.second) return true;
  struct Read {
    const char* name;
    std::pair<uintptr_t, uintptr_t> span;
  };
  const Read reads[] = {
      {"params", span(c.a.params, c.a.paramsCount, sizeof(double))},
      {"inputData", span(c.a.inputData, c.a.inputDataCount, sizeof(double))},
      {"targets", span(c.a.targets, c.a.targetsCount, sizeof(double))},
      {"errorWeights", span(c.a.errorWeights, c.a.errorWeightsCount, sizeof(double))},
      {"masks", span(c.a.masks, c.a.masksCount, sizeof(double))},
      {"the description field \"long\"", span(c.d.longHints, c.a.longCount, sizeof(int64_t))},
      {"the description field \"double\"", span(c.d.doubleHints, c.a.doubleCount, sizeof(double))},
  };
  const bool readsErrorWeights = controlWord(c.d, kHasErrorWeights) != 0;
  for (const Read& r : reads) {
    if ((r.name == reads[3].name && !readsErrorWeights) ||
        (r.name == reads[4].name && c.a.numMasks <= 0))
      continue;  // not read by this call
    if (r.span.first < r.span.second && r.span.first < ws.second && ws.first < r.span.second)
      return fail(c.status,
                  kErrAlias,
                  "the workspace shares memory with %s; the module overwrites the workspace",
                  r.name);
  }
  return true;
}

// The walk of the engine's reads: simulationOrder forward, then the backward walks, then the
// overlap checks of the blocks that the walks noted.
bool walkDescription(Check& c) {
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
  if (!regionsDisjoint(c)) return false;
  for (int64_t l = 0; l < c.numLayers; ++l) c.reached[l] = 0.0;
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
  Check c{a,
          a.d,
          status,
          nullptr,
          networkWord(a.d, kNumInputs),
          networkWord(a.d, kNumLayers),
          0,
          {},
          {},
          {},
          {}};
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
    if (!workspaceApart(c)) return false;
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

  try {
    return walkDescription(c);
  } catch (const std::bad_alloc&) {
    return fail(c.status, kErrOutOfMemory, "the lists of the check could not be allocated");
  }
}

}  // namespace netjac
