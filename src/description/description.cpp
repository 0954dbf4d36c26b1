// Decoding of LongHints: the control header tells where the NetworkHeader starts, and the
// header's counts give the start of every later section.
#include "description/description.h"

#include "numeric/checked.h"

namespace netjac {

bool locateSections(const int64_t* longHints, const double* doubleHints, Description& out) {
  out.longHints = longHints;
  out.doubleHints = doubleHints;
  out.ewGroupRowsStart = kControlWords;
  const int64_t groups = longHints[kEwGroupCount];
  // A negative group count would place the header inside the control words.
  if (groups < 0) return false;
  const Checked h = Checked(kControlWords) + groups;
  if (!h.ok()) return false;
  out.networkHeaderStart = h.value;
  const int64_t* header = longHints + out.networkHeaderStart;
  const int64_t numInputs = header[kNumInputs];
  const int64_t numLayers = header[kNumLayers];
  Checked at = h + kNetworkHeaderWords;
  out.simulationOrderStart = at.value;
  at = at + header[kOrderLength];
  out.inputRecordsStart = at.value;
  at = at + Checked(kInputRecordWords) * numInputs;
  out.layerRecordsStart = at.value;
  at = at + Checked(kLayerRecordWords) * numLayers;
  out.outputRecordsStart = at.value;
  at = at + Checked(kOutputRecordWords) * numLayers;
  out.biasRecordsStart = at.value;
  at = at + Checked(kBiasRecordWords) * numLayers;
  out.inputWeightsStart = at.value;
  at = at + Checked(kWeightRecordWords) * numInputs * numLayers;
  out.layerWeightsStart = at.value;
  at = at + Checked(kWeightRecordWords) * numLayers * numLayers;
  out.stepAreaStart = at.value;
  at = at + header[kStepAreaWords];
  out.intSettingsStart = at.value;
  return at.ok();
}

}  // namespace netjac
