// The data arrays of a call against the shapes that the description gives them (inputData,
// targets, errorWeights and masks), a mismatch recorded as the call's failure.

#include <octave/oct-map.h>
#include <octave/oct.h>

#include <cstdint>
#include <string>

#include "description/shapes.h"
#include "entry/inputs.h"
#include "octave_host.h"
#include "validate/status.h"

namespace netjac_octave {
namespace {

// The dimensions of an Octave value, "3 x 41" or "2 x 5 x 2".
std::string dimensions(const dim_vector& dv) {
  std::string text;
  for (int k = 0; k < dv.ndims(); ++k) {
    if (k > 0) text += " x ";
    text += std::to_string(static_cast<long long>(dv(k)));
  }
  return text;
}

// One data array against the shape the description gives it. The masks may also come as
// outputRows x numTimeSteps * numSamples x numMasks (`pages` > 0). A mismatch is recorded in
// `failure`.
bool checkShape(CallFailure& failure,
                const octave_value& v,
                int argument,
                const char* name,
                const netjac::ArrayShape& need,
                const char* layout,
                int64_t pages = 0) {
  if (!need.read) return true;
  // A cell, a structure or text is a wrong type, whatever its dimensions.
  if (!v.is_double_type() || v.iscomplex()) {
    const std::string found = v.iscomplex() ? "complex" : "of class " + v.class_name();
    return fail(failure,
                netjac::kErrArgumentClass,
                "input %d (%s) must be a real double array; it is %s",
                argument,
                name,
                found.c_str());
  }
  const dim_vector dv = v.dims();
  const int64_t rows = dv(0);
  const int64_t columns = dv.ndims() == 2 ? dv(1) : -1;
  std::string needed = std::to_string(need.rows);
  const char* hint = "";
  if (need.columns < 0) {  // only the rows are fixed
    if (rows == need.rows || v.isempty()) return true;
    needed += " rows";
  } else {
    if (rows == need.rows && columns == need.columns) return true;
    if (need.rows * need.columns == 0 && v.isempty()) return true;
    if (pages > 0 && dv.ndims() == 3 && rows == need.rows && dv(1) * pages == need.columns &&
        dv(2) == pages)
      return true;
    if (rows == need.columns && columns == need.rows)
      hint = "; it looks transposed";
    else if (v.numel() == need.rows * need.columns)
      hint = "; it has the right number of elements in another shape";
    needed += " x " + std::to_string(need.columns);
  }
  return fail(failure,
              kErrShape,
              "input %d (%s) is %s; the description needs %s (%s)%s",
              argument,
              name,
              dimensions(dv).c_str(),
              needed.c_str(),
              layout,
              hint);
}

}  // namespace

// The shapes of inputData, targets, errorWeights and masks, for netjac_evaluate and the
// functions beside it (netjac keeps the module's element-count contract). When the counts or
// the description cannot be read, the call's own checks report that instead.
// `errorArrays` false: only inputData is read (a simulation without perfs).
bool checkDataShapes(CallFailure& failure,
                     const octave_value_list& args,
                     const hvArray* in,
                     bool errorArrays) {
  netjac::Status status;
  int64_t numSamples = 0, numTimeSteps = 0, numMasks = 0;
  netjac::CallArguments a;
  if (!netjac::scalarInput(in, 9, &numSamples, status) ||
      !netjac::scalarInput(in, 10, &numTimeSteps, status) ||
      (errorArrays && !netjac::scalarInput(in, 11, &numMasks, status)) ||
      !netjac::decodeDescription(in[12], a, status))
    return true;
  netjac::DataShapes need = netjac::dataShapes(a.d, numSamples, numTimeSteps, numMasks);
  if (!errorArrays) need.targets.read = need.errorWeights.read = need.masks.read = false;
  return checkShape(failure,
                    args(3),
                    4,
                    netjac::kInputNames[3],
                    need.inputData,
                    need.inputData.columns < 0
                        ? "inputRows"
                        : "inputRows x (delayStates + numTimeSteps) * numSamples") &&
         checkShape(failure,
                    args(6),
                    7,
                    netjac::kInputNames[6],
                    need.targets,
                    "outputRows x numTimeSteps * numSamples") &&
         checkShape(failure,
                    args(7),
                    8,
                    netjac::kInputNames[7],
                    need.errorWeights,
                    "error-weight rows x ewSampleCount * ewTimeCount") &&
         checkShape(failure,
                    args(8),
                    9,
                    netjac::kInputNames[8],
                    need.masks,
                    "outputRows x numTimeSteps * numSamples * numMasks, or outputRows x "
                    "numTimeSteps * numSamples x numMasks",
                    numMasks);
}

}  // namespace netjac_octave
