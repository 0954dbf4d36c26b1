// Decoding and checking of the fifteen inputs. Everything the engine will read or write is
// checked against the sizes of the host's arrays before any output exists, so a call that
// passes cannot touch memory outside its arrays.
#pragma once

#include <cstdint>

#include "description/description.h"
#include "entry/status.h"
#include "numeric/host_services.h"

namespace netjac {

inline constexpr int32_t kEntryInputs = 15;
inline constexpr int32_t kEntryOutputs = 4;

struct CallArguments {
  const double* params = nullptr;
  const double* inputData = nullptr;
  const double* targets = nullptr;
  const double* errorWeights = nullptr;
  const double* masks = nullptr;
  double* workspace = nullptr;
  int64_t numSamples = 0;
  int64_t numTimeSteps = 0;
  int64_t numMasks = 0;
  int64_t blockSize = 0;
  Description d;
  // Element counts of the host arrays, for the checks.
  int64_t paramsCount = 0;
  int64_t inputDataCount = 0;
  int64_t targetsCount = 0;
  int64_t errorWeightsCount = 0;
  int64_t masksCount = 0;
  int64_t workspaceCount = 0;
  int64_t longCount = 0;
  int64_t doubleCount = 0;
  // Derived: numParams and the mask stride outputRows * numTimeSteps * numSamples.
  int64_t numParams = 0;
  int64_t maskStride = 0;
  // Set by the caller before decoding: false for a forward run that forms no errors, which
  // neither reads nor checks targets (6), errorWeights (7), masks (8) or numMasks (11).
  bool readsErrors = true;
};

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

// The description checked against itself and against the arrays (every offset, index, size
// and region extent that the engine will use).
bool validateDescription(const CallArguments& args, Status& status);

}  // namespace netjac
