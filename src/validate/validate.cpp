// The description checked against itself and against the arrays it describes, following the
// engine's own walk: the layers that simulationOrder reaches, the records they read, the
// processing chains of the outputs and the layers the backward walk can visit. Each extent is
// compared with its array or region in overflow-checked 64-bit arithmetic; records the engine
// never reads are not checked.
#include "validate/validate.h"

#include <cinttypes>
#include <cstdio>
#include <new>
#include <vector>

#include "engine/workspace.h"
#include "validate/validate_check.h"

namespace netjac {
namespace {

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
