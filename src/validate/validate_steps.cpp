// The processing steps of an output: the rows each step reads and writes inside its blocks,
// the size rule of its kind, its settings inside DoubleHints and intSettings, and the index
// lists of the steps that reorder rows (no row written twice).
#include <cinttypes>
#include <cstdio>

#include "processing/processing.h"
#include "validate/validate_check.h"

namespace netjac {
namespace {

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

}  // namespace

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

}  // namespace netjac
