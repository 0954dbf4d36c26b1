// The exported entry point: the evaluation (evaluate.cpp) with the entry's options, on the
// calling thread with the caller's workspace and blockSize. A failure is handed to the host
// once, after everything the call created is released.
#include <cstdint>

#include "entry/arguments.h"
#include "entry/call.h"
#include "entry/evaluate.h"
#include "entry/export.h"
#include "entry/host_services.h"

namespace netjac {

void evaluateAndReport(int32_t outputCount,
                       hvArray* outputs,
                       int32_t inputCount,
                       const hvArray* inputs,
                       const EvalOptions& options) {
  Status status;
  try {
    evaluate(outputCount, outputs, inputCount, inputs, options, status);
  } catch (...) {
    // The engine throws nothing; this keeps a host's process alive should that ever change.
    if (outputs != nullptr && outputCount >= kEntryOutputs) releaseOutputs(outputs, kEntryOutputs);
    fail(status, kErrInternal, "unexpected internal failure");
  }
  if (!status.ok()) hvReportFailure(status.identifier, status.message);
}

}  // namespace netjac

extern "C" NETJAC_EXPORT void zevFunction(int32_t outputCount,
                                          hvArray* outputs,
                                          int32_t inputCount,
                                          const hvArray* inputs) {
  netjac::evaluateAndReport(outputCount, outputs, inputCount, inputs, netjac::kEntryOptions);
}
