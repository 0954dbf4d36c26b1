// The files that netjac writes, the command's and the training C API's alike: what may stand at
// an output's path, the files a run must never replace (the ones it reads, known by device and
// inode), and the one way a file is written (a temporary file of a unique name in the same
// folder, then a rename).
#pragma once

#include <string>
#include <vector>

namespace netjac::train {

// The identifier of a file that cannot be written.
inline constexpr const char* kFileFailure = "netjac:file";

// What a file of this st_mode is, for a message: "a symbolic link", "a FIFO", "a folder", ...
const char* kindOfFile(unsigned mode);

// The folder of a path ("." for a bare name).
std::string folderOf(const std::string& path);

// The files of `paths` (those that exist) are inputs of the run: writeFileAtomically refuses
// to create, or to replace, a file that is one of them. Each call replaces the earlier list.
void protectInputs(const std::vector<std::string>& paths);

// Writes `content` to `path` through a temporary file created exclusively in the same folder
// under a unique name (so it can never be a file that exists, an input among them), then
// renamed over `path`, so that a failure leaves no half-written file. Only a regular file is
// replaced (never a symbolic link, a folder, a FIFO, a device or a socket), and it keeps its
// permissions; a new one gets those of the process's umask. Throws Failure (kFileFailure).
void writeFileAtomically(const std::string& path, const std::string& content);

}  // namespace netjac::train
