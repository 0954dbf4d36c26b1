// One evaluation with options, shared by the fixed entry (zevFunction: the calling thread, the
// caller's workspace and blockSize, dgemm for both products) and the library API (threads, the
// symmetric product, a memory budget). Both decode and check the fifteen inputs the same way.
#pragma once

#include <cstdint>

#include "engine/parallel.h"
#include "entry/host_services.h"
#include "validate/status.h"

namespace netjac {

inline constexpr EvalOptions kEntryOptions{1, false, 0, JjRegime::Single, false, nullptr, true};

// Options that cannot be honoured (a negative thread count or budget, an unknown regime).
inline constexpr const char* kErrOptions = "netjac:options";

// The call with options; on failure every output slot is null and `status` says why. With a
// memory budget, inputs 13 (workspace) and 14 (blockSize) are not read: the call allocates its
// workspaces and picks the block size.
bool evaluate(int32_t outputCount,
              hvArray* outputs,
              int32_t inputCount,
              const hvArray* inputs,
              const EvalOptions& options,
              Status& status);

// The same behind a host boundary: no exception leaves it, and a failure is handed to the host
// once (hvReportFailure).
void evaluateAndReport(int32_t outputCount,
                       hvArray* outputs,
                       int32_t inputCount,
                       const hvArray* inputs,
                       const EvalOptions& options);

// The plan that a call with this description, these sizes and options would follow; false
// with `status` set when the description cannot be decoded, the options are unsound or no
// block fits the budget.
bool evaluationPlan(hvArray description,
                    const CallSizes& sizes,
                    const EvalOptions& options,
                    EvalPlan* plan,
                    Status& status);

}  // namespace netjac
