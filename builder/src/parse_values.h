// The values inside a definition, read and checked for the parser: value ranges, weight
// values, the data of fitted steps and the chains of processing steps with the ranges carried
// through them. Each failure names its JSON path (fail).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "definition.h"
#include "steps.h"

namespace netjac::builder::detail {

// An input's "range": [min, max] for every row or one per row (absent: [-1, 1]).
void readRange(const json& j, const std::string& path, Input& in);
// Weight values given as a flat column-major list or as a list of `rows` rows.
std::vector<double> weightValues(const json& j,
                                 const std::string& path,
                                 int64_t rows,
                                 int64_t columns);
// Fails unless `m`, the data that fitted steps need, has the rows of the `whose` it feeds.
void checkFitData(const Matrix* m, int64_t rows, const std::string& field, const char* whose);
// Rows first .. first + count - 1 of m.
Matrix rowsOf(const Matrix& m, int64_t first, int64_t count);
// Checks a chain of steps before any data is there: known kinds, valid fit options. True when
// a step is fitted.
bool checkSteps(const json& steps, const std::string& path);
// The chain on ny rows at its data side (step 0). Each fitted step is fitted on `data` (ny
// rows, carried forward through the steps before it; unread when nothing is fitted), and
// `written` receives each step's explicit form.
std::vector<ProcessStep> buildSteps(
    const json& steps, const std::string& path, int64_t ny, Matrix data, json& written);
// The value range of each row after the chain, from the ranges before it: the two ends carried
// through the forward maps; a row whose ends meet gets a unit half-width around them.
void carryRanges(const std::vector<ProcessStep>& chain, Input& in);

}  // namespace netjac::builder::detail
