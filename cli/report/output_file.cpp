// Output paths checked by what stands at them, inputs known by identity, and writing through
// an exclusive temporary file and a rename.
#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "error.h"

namespace netjac::cli {

namespace {

// Device and inode identify the file itself, so an input is recognised under another path or
// through a hard link.
struct FileId {
  dev_t device;
  ino_t inode;
};

std::mutex inputsLock;
std::vector<FileId> protectedInputs;

bool isInput(const struct stat& s) {
  const std::lock_guard<std::mutex> hold(inputsLock);
  for (const FileId& id : protectedInputs)
    if (id.device == s.st_dev && id.inode == s.st_ino) return true;
  return false;
}

}  // namespace

// Meant for modes that are not S_ISREG: a regular file would also reach the last line. The link
// case needs a mode from lstat, as stat looks through links.
const char* kindOfFile(unsigned mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

namespace {

// "a.json" gives ".", "/a.json" gives "/" and "out/a.json" gives "out".
std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Must be called before anything else can change errno, cleanup calls included.
std::string errorText() { return std::strerror(errno); }

// The permissions a new file gets from the umask (read without a race: the command is the
// only thread that changes it).
mode_t newFileMode() {
  // umask() returns the old mask only while setting a new one, so the old one is put back at once.
  // A mask of 022 gives 0644.
  const mode_t mask = umask(0);
  umask(mask);
  return static_cast<mode_t>(0666 & ~mask);
}

}  // namespace

void checkOutputTarget(const std::string& what, const std::string& path) {
  if (path.empty()) return;
  struct stat s = {};
  // lstat sees a link itself, so even a dangling one is refused and not taken for a free path.
  if (lstat(path.c_str(), &s) == 0) {
    if (S_ISREG(s.st_mode)) return;
    throw UsageError(what + " " + path + " is " + kindOfFile(s.st_mode) +
                     (S_ISLNK(s.st_mode) ? "; netjac does not write through links: give the path "
                                           "of the file itself"
                                         : "; netjac writes only regular files: give a file path"));
  }
  if (errno != ENOENT)
    throw UsageError(what + " " + path + ": cannot be looked at (" + errorText() + ")");
  const std::string folder = folderOf(path);
  struct stat f = {};
  if (stat(folder.c_str(), &f) != 0 || !S_ISDIR(f.st_mode))
    throw UsageError(what + " " + path + ": the folder " + folder + " does not exist");
  if (access(folder.c_str(), W_OK) != 0)
    throw UsageError(what + " " + path + ": the folder " + folder + " cannot be written");
}

// Replaces the earlier list instead of adding to it. stat follows links, so the file behind an
// input path is the one protected; empty paths and those that stat fails on are skipped.
void protectInputs(const std::vector<std::string>& paths) {
  std::vector<FileId> ids;
  for (const std::string& p : paths) {
    struct stat s = {};
    if (!p.empty() && stat(p.c_str(), &s) == 0) ids.push_back(FileId{s.st_dev, s.st_ino});
  }
  const std::lock_guard<std::mutex> hold(inputsLock);
  protectedInputs = std::move(ids);
}

void writeFileAtomically(const std::string& path, const std::string& content) {
  // What stands at the path is looked at again: it may have changed since the checks.
  struct stat old = {};
  const bool replaces = lstat(path.c_str(), &old) == 0;
  if (replaces && !S_ISREG(old.st_mode))
    throw CommandError(path + " is " + kindOfFile(old.st_mode) +
                       "; netjac writes only regular files");
  if (replaces && isInput(old))
    throw CommandError(path + " is a file that this run reads; netjac never overwrites one");

  const std::string folder = folderOf(path);
  const size_t slash = path.rfind('/');
  // For out/net.json this is out/.net.json.netjac-XXXXXX, in the target's own folder because
  // rename cannot cross file systems. mkstemp fills in the X's in place.
  std::string name =
      folder + "/." + path.substr(slash == std::string::npos ? 0 : slash + 1) + ".netjac-XXXXXX";
  // mkstemp creates the file exclusively (O_EXCL): the name is one that no file had.
  const int fd = mkstemp(name.data());
  if (fd < 0)
    throw CommandError(path + ": cannot create a file in " + folder + " (" + errorText() + ")");
  // Throws, so nothing after a call to it runs. A message with errorText() is built before close
  // and unlink can change errno.
  auto fail = [&](const std::string& reason) {
    close(fd);
    unlink(name.c_str());
    throw CommandError(path + ": " + reason);
  };
  struct stat made = {};
  if (fstat(fd, &made) != 0 || isInput(made)) fail("the temporary file is a file this run reads");
  // mkstemp gives the file narrow permissions of its own. Those of a replaced file carry over; a
  // new file follows the umask.
  if (fchmod(fd, replaces ? static_cast<mode_t>(old.st_mode & 07777) : newFileMode()) != 0)
    fail("cannot set the permissions of the file (" + errorText() + ")");
  const char* data = content.data();
  size_t left = content.size();
  while (left > 0) {
    // A write may take only part of the data, so the loop continues from where it stopped, and an
    // interrupted call is repeated.
    const ssize_t n = write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("writing the file failed (" + errorText() + ")");
    data += n;
    left -= static_cast<size_t>(n);
  }
  // close can still report a write error. The descriptor must not be closed a second time, so
  // `fail` is not used from here on.
  if (close(fd) != 0) {
    const std::string reason = errorText();
    unlink(name.c_str());
    throw CommandError(path + ": writing the file failed (" + reason + ")");
  }
  // Readers of the path find either the old file or the complete new one.
  if (rename(name.c_str(), path.c_str()) != 0) {
    const std::string reason = errorText();
    unlink(name.c_str());
    throw CommandError(path + ": cannot replace the file (" + reason + ")");
  }
}

}  // namespace netjac::cli
