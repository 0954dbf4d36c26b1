// The output of a layer: its rows in the output regions, the chain of processing steps that
// maps it to the targets, and the targets, masks, error weights and scale factors it reads.
#include <cinttypes>
#include <cstdio>

#include "processing/processing.h"
#include "validate/validate_check.h"

namespace netjac {
namespace {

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

}  // namespace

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

}  // namespace netjac
