// Inputs known by identity, and writing through an exclusive temporary file and a rename.
#include "atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "failure.h"

namespace netjac::train {

namespace {

// Remembers the files a run reads by device and inode, and writes output files so that the path
// shows either its old content or the whole new one. protectInputs fills one process-wide list
// under a mutex; writeFileAtomically then holds both the file standing at the target and its own
// temporary against that list before it writes, closes and renames. Inputs have to be registered
// before the first write, since an empty list refuses nothing. Because identity is compared rather
// than path text, a hard link or another spelling of an input's path is recognised too.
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

const char* kindOfFile(unsigned mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // "out/a.json" gives "out"; for "/a.json" the slash is at 0, where substr would give an empty
  // name instead of the root.
  return slash == 0 ? "/" : path.substr(0, slash);
}

namespace {

std::string errorText() { return std::strerror(errno); }

// The permissions a new file gets from the umask (read without a race: the command is the
// only thread that changes it).
mode_t newFileMode() {
  // umask can be read only by setting it, so it goes to 0 and straight back; a mask of 022 gives
  // 0666 & ~022 = 0644.
  const mode_t mask = umask(0);
  umask(mask);
  return static_cast<mode_t>(0666 & ~mask);
}

}  // namespace

void protectInputs(const std::vector<std::string>& paths) {
  std::vector<FileId> ids;
  for (const std::string& p : paths) {
    struct stat s = {};
    // stat follows symbolic links, so the file behind a link is the one protected. A path that is
    // empty or cannot be examined is skipped without an error.
    if (!p.empty() && stat(p.c_str(), &s) == 0) ids.push_back(FileId{s.st_dev, s.st_ino});
  }
  const std::lock_guard<std::mutex> hold(inputsLock);
  protectedInputs = std::move(ids);
}

void writeFileAtomically(const std::string& path, const std::string& content) {
  // What stands at the path is looked at again: it may have changed since the checks.
  struct stat old = {};
  // lstat does not follow a link, so a link at the path is seen as one and refused below rather
  // than written through.
  const bool replaces = lstat(path.c_str(), &old) == 0;
  if (replaces && !S_ISREG(old.st_mode))
    throw Failure(kFileFailure,
                  path + " is " + kindOfFile(old.st_mode) + "; netjac writes only regular files");
  if (replaces && isInput(old))
    throw Failure(kFileFailure,
                  path + " is a file that this run reads; netjac never overwrites one");

  const std::string folder = folderOf(path);
  const size_t slash = path.rfind('/');
  // "out/net.json" gives "out/.net.json.netjac-XXXXXX". mkstemp fills in the X's in place, so name
  // then holds the real path that unlink and rename need. Staying in the same folder keeps the
  // rename within one file system.
  std::string name =
      folder + "/." + path.substr(slash == std::string::npos ? 0 : slash + 1) + ".netjac-XXXXXX";
  // mkstemp creates the file exclusively (O_EXCL): the name is one that no file had.
  const int fd = mkstemp(name.data());
  if (fd < 0)
    throw Failure(kFileFailure,
                  path + ": cannot create a file in " + folder + " (" + errorText() + ")");
  // Callers build the reason before the call, so errorText() reads errno before close and unlink
  // can change it.
  auto fail = [&](const std::string& reason) {
    close(fd);
    unlink(name.c_str());
    throw Failure(kFileFailure, path + ": " + reason);
  };
  struct stat made = {};
  if (fstat(fd, &made) != 0 || isInput(made)) fail("the temporary file is a file this run reads");
  // mkstemp creates the file for its owner alone, so the mode is set explicitly: the replaced
  // file's own bits, or the umask's for a new file.
  if (fchmod(fd, replaces ? static_cast<mode_t>(old.st_mode & 07777) : newFileMode()) != 0)
    fail("cannot set the permissions of the file (" + errorText() + ")");
  const char* data = content.data();
  size_t left = content.size();
  // write may take fewer bytes than asked, so the loop moves on by n. An interrupted call is
  // repeated; a result of 0 counts as a failure, so the loop cannot spin.
  while (left > 0) {
    const ssize_t n = write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("writing the file failed (" + errorText() + ")");
    data += n;
    left -= static_cast<size_t>(n);
  }
  // A delayed write error can first show up at close. fail is not used here because it would close
  // the descriptor a second time.
  if (close(fd) != 0) {
    const std::string reason = errorText();
    unlink(name.c_str());
    throw Failure(kFileFailure, path + ": writing the file failed (" + reason + ")");
  }
  if (rename(name.c_str(), path.c_str()) != 0) {
    const std::string reason = errorText();
    unlink(name.c_str());
    throw Failure(kFileFailure, path + ": cannot replace the file (" + reason + ")");
  }
}

}  // namespace netjac::train
