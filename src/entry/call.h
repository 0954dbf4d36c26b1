// The steps that the evaluation and the forward runs share: checking the options, standing in
// for the workspace and block size under a memory budget, the engine context of decoded
// arguments and the run as planned, with the failures of each.
#pragma once

#include <cstdint>

#include "engine/engine.h"
#include "engine/parallel.h"
#include "entry/arguments.h"
#include "entry/host.h"
#include "entry/status.h"

namespace netjac {

// Arrays the call creates for itself (a budget's workspace and block size), released on
// every way out.
struct OwnedArray {
  hvArray array = nullptr;
  OwnedArray() = default;
  OwnedArray(const OwnedArray&) = delete;
  OwnedArray& operator=(const OwnedArray&) = delete;
  ~OwnedArray() {
    if (array != nullptr) hvDestroyArray(array);
  }
};

struct BudgetInputs {
  OwnedArray workspace, blockSize;
  hvArray substituted[kEntryInputs] = {};
};

// Unsound options (a negative thread count or budget, an unknown regime) fail.
bool checkOptions(const EvalOptions& options, Status& status);
bool budgetTooSmall(const EvalOptions& options, Status& status);

// With a budget, points `inputs` at a copy whose inputs 13 and 14 are the call's own workspace
// and block size (kept in `own`), planned as the call will plan; numMasks is read only when
// the call reads errors. False with `status` set when no block fits or memory is short.
bool substituteBudgetInputs(int32_t inputCount,
                            const hvArray*& inputs,
                            const EvalOptions& options,
                            bool readsErrors,
                            BudgetInputs& own,
                            Status& status);

// The context of checked arguments, its workspace laid out; the accumulators are left null.
EvalContext contextOf(const CallArguments& a);

// The calling thread, the caller's workspace and dgemm for both products, as zevFunction.
inline bool onEntryPath(const EvalOptions& o) {
  return o.threads == 1 && !o.symmetric && o.memoryBudget <= 0;
}

// Runs the context as the options plan it (on the entry's path, or through the threads);
// false with `status` set on failure.
bool runPlanned(const EvalContext& ctx,
                const CallArguments& a,
                const EvalOptions& options,
                Status& status);

// Destroys the outputs in slots 0 .. count - 1 and nulls the slots.
void releaseOutputs(hvArray* outputs, int32_t count);

}  // namespace netjac
