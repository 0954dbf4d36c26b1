// The failure of one call: an identifier ("netjac:...") and a one-line message. The entry
// collects at most one failure and hands it to the host once everything is released.
#pragma once

#include <cstdarg>
#include <cstdio>

namespace netjac {

struct Status {
  const char* identifier = nullptr;  // null while the call is sound
  char message[512] = {};

  bool ok() const { return identifier == nullptr; }
};

// Records the failure (the first one wins) and returns false, so checks read
// `if (bad) return fail(status, ...);`.
__attribute__((format(printf, 3, 4))) inline bool fail(Status& status,
                                                       const char* identifier,
                                                       const char* format,
                                                       ...) {
  if (status.identifier != nullptr) return false;
  status.identifier = identifier;
  va_list args;
  va_start(args, format);
  std::vsnprintf(status.message, sizeof status.message, format, args);
  va_end(args);
  return false;
}

// Identifiers of the failures the module reports.
inline constexpr const char* kErrArgumentCount = "netjac:argumentCount";
inline constexpr const char* kErrArgumentClass = "netjac:argumentClass";
inline constexpr const char* kErrScalar = "netjac:scalar";
inline constexpr const char* kErrBlockSize = "netjac:blockSize";
inline constexpr const char* kErrMissingField = "netjac:missingField";
inline constexpr const char* kErrFieldClass = "netjac:fieldClass";
inline constexpr const char* kErrDescription = "netjac:description";
inline constexpr const char* kErrArraySize = "netjac:arraySize";
// A record field outside what its section allows (a size, a row offset, firstStep).
inline constexpr const char* kErrRecord = "netjac:record";
inline constexpr const char* kErrSimulationOrder = "netjac:simulationOrder";
// A block that does not fit in its workspace region (row offsets and sizes against the
// header's row counts).
inline constexpr const char* kErrRegion = "netjac:region";
inline constexpr const char* kErrParams = "netjac:params";
inline constexpr const char* kErrJacobianRow = "netjac:jacobianRow";
inline constexpr const char* kErrDelay = "netjac:delay";
inline constexpr const char* kErrWeightSize = "netjac:weightSize";
inline constexpr const char* kErrStepChain = "netjac:stepChain";
inline constexpr const char* kErrProcessIndex = "netjac:processIndex";
inline constexpr const char* kErrIntSettings = "netjac:intSettings";
inline constexpr const char* kErrDoubleHints = "netjac:doubleHints";
inline constexpr const char* kErrErrorWeights = "netjac:errorWeights";
inline constexpr const char* kErrWorkspace = "netjac:workspace";
// The workspace shares memory with an array that the call reads.
inline constexpr const char* kErrAlias = "netjac:alias";
// A host service of the built-in host called with unusable arguments.
inline constexpr const char* kErrHost = "netjac:host";
inline constexpr const char* kErrOutOfMemory = "netjac:outOfMemory";
inline constexpr const char* kErrInternal = "netjac:internal";
// The host or the caller asked a call in flight to stop.
inline constexpr const char* kErrInterrupted = "netjac:interrupted";

}  // namespace netjac
