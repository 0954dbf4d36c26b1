// Output paths checked by what stands at them, before any work; the files themselves are
// written by the trainer's writer, which the training C API uses too.
#include "report/output_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "failure.h"

namespace netjac::cli {

void checkOutputTarget(const std::string& what, const std::string& path) {
  if (path.empty()) return;
  struct stat s = {};
  if (lstat(path.c_str(), &s) == 0) {
    if (S_ISREG(s.st_mode)) return;
    throw UsageError(what + " " + path + " is " + kindOfFile(s.st_mode) +
                     (S_ISLNK(s.st_mode) ? "; netjac does not write through links: give the path "
                                           "of the file itself"
                                         : "; netjac writes only regular files: give a file path"));
  }
  if (errno != ENOENT)
    throw UsageError(what + " " + path + ": cannot be looked at (" + std::strerror(errno) + ")");
  const std::string folder = train::folderOf(path);
  struct stat f = {};
  if (stat(folder.c_str(), &f) != 0 || !S_ISDIR(f.st_mode))
    throw UsageError(what + " " + path + ": the folder " + folder + " does not exist");
  if (access(folder.c_str(), W_OK) != 0)
    throw UsageError(what + " " + path + ": the folder " + folder + " cannot be written");
}

void writeFileAtomically(const std::string& path, const std::string& content) {
  try {
    train::writeFileAtomically(path, content);
  } catch (const train::Failure& e) {
    throw CommandError(e.message);
  }
}

}  // namespace netjac::cli
