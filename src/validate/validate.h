// The checks of a call: the description checked against itself and against the arrays it
// describes, before any output exists, so that a call that passes cannot make the engine touch
// memory outside its arrays. The entry decodes the host's arrays into CallArguments and calls
// validateDescription; the engine then trusts what was checked.
#pragma once

#include <cstdint>

#include "description/description.h"
#include "validate/status.h"

namespace netjac {

// A call as decoded from the host's arrays: their data, their element counts and the scalars.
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

// The description checked against itself and against the arrays (every offset, index, size
// and region extent that the engine will use); on failure `status` names the field, the value
// found and what was needed. A null workspace (a call that sizes its own) is not checked.
bool validateDescription(const CallArguments& args, Status& status);

}  // namespace netjac
