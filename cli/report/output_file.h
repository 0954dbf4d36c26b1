// The files the command writes: what may stand at an output's path, checked before any work,
// and the writer that the command shares with the training C API (train/atomic_file.h).
#pragma once

#include <string>
#include <vector>

#include "atomic_file.h"

namespace netjac::cli {

using train::kindOfFile;
using train::protectInputs;

// Refuses, before any work, an output path at which something other than a regular file
// stands (a symbolic link, a folder, a FIFO, a device or a socket, each named as such), or
// whose folder does not exist or cannot be written. `what` names the option ("--save").
// Throws UsageError.
void checkOutputTarget(const std::string& what, const std::string& path);

// train::writeFileAtomically, its failures as CommandError.
void writeFileAtomically(const std::string& path, const std::string& content);

}  // namespace netjac::cli
