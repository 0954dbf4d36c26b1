// The extents of a call's reads and writes: a run of elements or a column-major part inside
// its array, counts that cannot be negative, layer indices and blocks, and the overlap checks
// of the workspace regions that the walk noted and of the workspace with the arrays read.
#include <cinttypes>
#include <cstdio>
#include <utility>

#include "engine/workspace.h"
#include "validate/validate_check.h"

namespace netjac {

// Bounds checks come in two stages. While the layers are walked, the small checks test one offset,
// count or index at a time; a failing check hands a message with the numbers to fail and returns
// its result, so callers stop there. During that walk layerBlock also flags the layers whose
// blocks are used, and the forward checks collect the weighted inputs in c.weighted.
// regionsDisjoint works from both notes, so it has to run after the walk. workspaceApart needs
// none of them and compares address ranges only.
bool inside(Check& c,
            const char* id,
            const char* where,
            const char* field,
            int64_t offset,
            Checked count,
            int64_t limit,
            const char* limitName) {
  // An empty run touches no element, so its offset is not looked at: offset -5 with count 0
  // passes.
  if (count.ok() && count.value == 0) return true;
  const Checked end = Checked(offset) + count;
  if (!end.ok())
    return fail(
        c.status, id, "%s: %s %" PRId64 " plus its extent overflows 64 bits", where, field, offset);
  if (offset < 0)
    return fail(c.status, id, "%s: %s is %" PRId64 "; it cannot be negative", where, field, offset);
  // The end is exclusive: with limit 10, offset 6 and 4 elements end at 10 and pass, while offset
  // 7 ends at 11 and fails.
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

bool columnsInside(Check& c,
                   const char* array,
                   int64_t count,
                   const char* where,
                   Checked lastColumn,
                   int64_t ld,
                   int64_t firstRow,
                   int64_t rows) {
  if (rows <= 0) return true;
  // The count needed to reach the last row of the last column. Column 2 with ld 5, first row 1 and
  // 3 rows needs 2 * 5 + 1 + 3 = 14 elements, the last one read being element 13.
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
  // This has to precede the range check, which would accept a negative size: offset 4 with size -2
  // ends at 2, below the limit.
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

// The layer blocks that the call writes or reads (simulated layers and the sources of their
// layer weights) and the weighted inputs of the simulated layers: no two may share rows.
bool regionsDisjoint(Check& c) {
  // The list is shared scratch, which outputChecks fills with step indices, so old entries must go
  // first.
  c.blocks.clear();
  // Layers of size 0 are left out because they occupy no rows.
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

  // Records are numbered source * numLayers + layer, inputs before layers, as forwardLayer numbers
  // them; the two must change together. With 2 inputs and 3 layers, k = 4 is the weight of layer 1
  // from input 1, and k = 7 is the weight of layer 1 from layer 7 / 3 - 2 = 0.
  const int64_t inputRecords = c.numInputs * c.numLayers;
  const auto weightOf = [&](int64_t k) {
    return k < inputRecords ? inputWeight(c.d, k % c.numLayers, k / c.numLayers)
                            : layerWeight(c.d, k % c.numLayers, k / c.numLayers - c.numInputs);
  };
  // A weighted input has one row per neuron of the layer that receives it, whatever the size of
  // its source.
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
  // Unlike c.blocks, c.weighted is not cleared here, since its entries come from the forward
  // checks.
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
  // Gives a half-open byte range as integers, because ordering pointers into unrelated arrays with
  // < has no specified result.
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
  // The order matters: the loop below picks out errorWeights and masks by their positions 3 and 4.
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
    // The names are compared as pointers, not as text; each entry is matched against the array's
    // own element.
    if ((r.name == reads[3].name && !readsErrorWeights) ||
        (r.name == reads[4].name && c.a.numMasks <= 0))
      continue;  // not read by this call
    // Ranges that only touch do not overlap: with the workspace at 100 .. 200, an array starting
    // at 200 passes and one at 192 fails. The first condition drops empty arrays, as an empty one
    // at 150 would meet the other two.
    if (r.span.first < r.span.second && r.span.first < ws.second && ws.first < r.span.second)
      return fail(c.status,
                  kErrAlias,
                  "the workspace shares memory with %s; the module overwrites the workspace",
                  r.name);
  }
  return true;
}

}  // namespace netjac
