// The processing steps of an output as a definition writes them: explicit steps with their
// settings, fitted steps (`"fit"`) fitted on target data, and the explicit form of any step
// for the definition a built network carries.
#pragma once

#include <cstdint>
#include <string>

#include "netjac/builder.hpp"
#include "read.h"

namespace netjac::builder::detail {

// True for the kinds whose layer side has a different number of rows than the output side.
bool changesRows(int64_t kind);

// Rows on the network-output side of an explicit step whose layer side has nx rows, for
// deriving an output's size from its layer; -1 when the step does not say.
int64_t outerFromInner(const json& s, int64_t kind, int64_t nx);

// An explicit step of `kind` on ny rows at the output side, read from s at `path`.
ProcessStep explicitStep(const json& s, const std::string& path, int64_t kind, int64_t ny);

// Checks the fit options of a fitted step before any data is there.
void checkFitOptions(const json& s, const std::string& path, int64_t kind);

// A fitted step of `kind` fitted on `data` (output side, one column per target column).
ProcessStep fittedStep(const json& s, const std::string& path, int64_t kind, const Matrix& data);

// The step as an explicit step of the definition format.
json explicitStepJson(const ProcessStep& st);

}  // namespace netjac::builder::detail
