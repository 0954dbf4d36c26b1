// What the checks of a call share: the call, the flags per layer, memos and scratch lists, the
// declarations of the checks that one part of the walk hands to another, and the overlap check
// of the blocks of one workspace region. Internal to the checks of a call.
#pragma once

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <vector>

#include "numeric/checked.h"
#include "validate/validate.h"

namespace netjac {

// Sizes and counts that the engine reads are never negative. A word that the engine does not
// read for this call (the offset of an extent of no elements included) may hold anything: the
// check follows the engine's reads through the same size functions that the engine uses.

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

inline int64_t header(const Check& c, NetworkWord w) { return networkWord(c.d, w); }
inline int64_t intSettingsWords(const Check& c) { return c.a.longCount - c.d.intSettingsStart; }
inline bool has(const Check& c, int64_t l, LayerFlag f) {
  return (static_cast<int64_t>(c.reached[l]) & f) != 0;
}
inline void set(const Check& c, int64_t l, LayerFlag f) {
  c.reached[l] = static_cast<double>(static_cast<int64_t>(c.reached[l]) | f);
}

// Extents (validate_extents.cpp).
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
            const char* limitName);
// The part of a column-major array that is read: `rows` rows from `firstRow` of every column up
// to `lastColumn`, in columns of `ld` rows. Nothing is read when `rows` is 0.
bool columnsInside(Check& c,
                   const char* array,
                   int64_t count,
                   const char* where,
                   Checked lastColumn,
                   int64_t ld,
                   int64_t firstRow,
                   int64_t rows);
bool notNegative(Check& c, const char* where, const char* field, int64_t value);
bool layerIndex(Check& c, int64_t l, const char* context);
// The layer's blocks in netBuf, outBuf and dOutBuf.
bool layerBlock(Check& c, int64_t l);
// The layer blocks that the call writes or reads (simulated layers and the sources of their
// layer weights) and the weighted inputs of the simulated layers: no two may share rows.
bool regionsDisjoint(Check& c);
// The workspace is written; no array the call reads may share memory with it.
bool workspaceApart(Check& c);

// Layers and their weights (validate_layers.cpp).
bool forwardLayer(Check& c, int64_t l);
// A layer that the backward walk visits: its derivative blocks, the source blocks of its
// layer weights, and the Jacobian rows of what it learns.
bool backwardLayer(Check& c, int64_t m);

// Processing steps (validate_steps.cpp).
// The index lists of a step: every row read or written inside its block, and no row written
// twice (for the indicator, whose forward pass writes every row, only when its derivative runs).
bool stepIndices(Check& c, const char* where, const int64_t* step, bool backward);
bool stepChecks(
    Check& c, int64_t l, const int64_t* step, int64_t index, int64_t stepCount, bool backward);

// Outputs (validate_outputs.cpp).
bool outputChecks(Check& c, int64_t l, int64_t S);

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

}  // namespace netjac
