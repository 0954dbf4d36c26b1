// Decoding of the fifteen inputs from the host's arrays: their classes, the scalars, the two
// description fields and the sizes that host arrays bound; the description's own checks follow
// in validate/ before any output exists.
#pragma once

#include <cstdint>

#include "entry/host_services.h"
#include "entry/inputs.h"
#include "validate/validate.h"

namespace netjac {

// Reads the inputs and the two description blocks and checks them; on failure `status` names
// the argument or field, the value found and what was needed. Without callerWorkspace (a call
// that sizes its own workspaces) input 13 is not read, nor input 14 unless the description
// uses the ring layout, whose blocks are part of the data's layout; args.workspace is then
// null and the workspace is not checked.
bool decodeArguments(int32_t inputCount,
                     const hvArray* inputs,
                     CallArguments& args,
                     Status& status,
                     bool callerWorkspace = true);

// Scalar input `index` (0-based) as a count: the first element, truncated toward zero. Values
// that no 64-bit count can hold (NaN, infinities, magnitudes from 2^63 on) are refused.
bool scalarInput(const hvArray* inputs, int32_t index, int64_t* value, Status& status);

// The two fields of the description structure, decoded as far as the section starts (with
// the checks that locating them needs).
bool decodeDescription(hvArray description, CallArguments& args, Status& status);

// The minimum workspace size of a description for a block size; false with `status` set when
// the description cannot be decoded or the size overflows.
bool workspaceSizeOf(hvArray description, int64_t blockSize, int64_t* size, Status& status);

}  // namespace netjac
