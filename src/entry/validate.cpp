// The description checked against the arrays it describes: the extent of every region,
// record and settings list that the engine will read or write.
#include "description/checked.h"
#include "engine/workspace.h"
#include "entry/arguments.h"

namespace netjac {

bool workspaceSizeOf(hvArray description, int64_t blockSize, int64_t* size, Status& status) {
  CallArguments a;
  if (!decodeDescription(description, a, status)) return false;
  if (a.longCount < a.d.intSettingsStart)
    return fail(status, kErrDescription, "\"long\" has %lld words; its sections end at word %lld",
                static_cast<long long>(a.longCount), static_cast<long long>(a.d.intSettingsStart));
  if (blockSize < 1)
    return fail(status, kErrBlockSize, "blockSize is %lld; at least 1 is needed",
                static_cast<long long>(blockSize));
  *size = minimumWorkspaceSize(a.d, blockSize);
  if (*size < 0) return fail(status, kErrWorkspace, "the workspace size overflows");
  return true;
}

bool validateDescription(const CallArguments& a, Status& status) {
  const Description& d = a.d;
  if (a.longCount < d.intSettingsStart)
    return fail(status, kErrDescription,
                "\"long\" has %lld words; its sections end at word %lld",
                static_cast<long long>(a.longCount), static_cast<long long>(d.intSettingsStart));
  // Without samples no block runs and the workspace is never touched.
  if (a.numSamples <= 0) return true;
  const int64_t need = minimumWorkspaceSize(d, a.blockSize);
  if (need < 0)
    return fail(status, kErrWorkspace, "the workspace size for blockSize %lld overflows",
                static_cast<long long>(a.blockSize));
  if (a.workspaceCount < need)
    return fail(status, kErrWorkspace,
                "workspace has %lld elements; blockSize %lld needs at least %lld",
                static_cast<long long>(a.workspaceCount), static_cast<long long>(a.blockSize),
                static_cast<long long>(need));
  return true;
}

}  // namespace netjac
