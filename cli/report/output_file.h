// The files the command writes: what may stand at an output's path, the files it must never
// replace (the ones it reads, known by device and inode), and the one way a file is written
// (a temporary file of a unique name in the same folder, then a rename).
#pragma once

#include <string>
#include <vector>

namespace netjac::cli {

// What a file of this st_mode is, for a message: "a symbolic link", "a FIFO", "a folder", ...
const char* kindOfFile(unsigned mode);

// Refuses, before any work, an output path at which something other than a regular file
// stands (a symbolic link, a folder, a FIFO, a device or a socket, each named as such), or
// whose folder does not exist or cannot be written. `what` names the option ("--save").
// Throws UsageError.
void checkOutputTarget(const std::string& what, const std::string& path);

// The files of `paths` (those that exist) are inputs of the run: writeFileAtomically refuses
// to create, or to replace, a file that is one of them. Each call replaces the earlier list.
void protectInputs(const std::vector<std::string>& paths);

// Writes `content` to `path` through a temporary file created exclusively in the same folder
// under a unique name (so it can never be a file that exists, an input among them), then
// renamed over `path`, so that a failure leaves no half-written file. A regular file at
// `path` keeps its permissions; a new one gets those of the process's umask. Throws CommandError.
void writeFileAtomically(const std::string& path, const std::string& content);

}  // namespace netjac::cli
