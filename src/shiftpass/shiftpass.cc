#include "shiftpass/shiftpass.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "runerror/sysio.h"
#include "shiftpass/shifttable.h"

namespace posun {
namespace {

constexpr std::size_t kBlockSize = std::size_t{128} << 10;
alignas(64) std::array<std::uint8_t, kBlockSize> block;

constexpr mode_t kPrivate = S_IRUSR | S_IWUSR;
constexpr mode_t kPermissionBits = 07777;  // set-id, sticky and rwx bits

// The path a name stands for: a zero byte ends it.
std::string PathOf(const Text& name) { return name.substr(0, name.find('\0')); }

// The directory that holds path's last component.
std::string DirName(const std::string& path) {
  std::size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  std::size_t slash = path.rfind('/', end);
  if (slash == std::string::npos) return ".";
  std::size_t dir_end = path.find_last_not_of('/', slash);
  return dir_end == std::string::npos ? "/" : path.substr(0, dir_end + 1);
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Sets the pending I/O error for a failed call on path; a path whose
// directory is missing gives 3 rather than 2.
void FailPath(int err, const std::string& path) {
  struct stat dir;
  if (err == ENOENT && stat(DirName(path).c_str(), &dir) < 0) return SetIoError(kPathNotFound);
  FailIo(err, IoKind::kOther);
}

// Opens the named file for reading and writing. Only a regular file is
// accepted, so that no device is opened and no FIFO blocks.
int OpenSource(const std::string& path, struct stat& info) {
  if (stat(path.c_str(), &info) < 0) {
    FailPath(errno, path);
    return -1;
  }
  if (!S_ISREG(info.st_mode)) {
    SetIoError(kAccessDenied);
    return -1;
  }
  int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    FailPath(errno, path);
    return -1;
  }
  if (fstat(fd, &info) < 0)
    FailIo(errno, IoKind::kOther);
  else if (!S_ISREG(info.st_mode))
    SetIoError(kAccessDenied);
  return fd;
}

// Clears the way for a new scratch file. An old one is removed, never
// followed or truncated; but one that is the named file itself, or a
// directory, stops the run with 5.
void RemoveOldScratch(const std::string& path, const struct stat& source) {
  struct stat old;
  if (lstat(ScratchName, &old) < 0) {
    if (errno != ENOENT) FailIo(errno, IoKind::kOther);
    return;
  }
  // The name itself may be the scratch entry: a symbolic link to the file.
  struct stat named;
  if (lstat(path.c_str(), &named) < 0) return FailPath(errno, path);
  if (SameFile(old, source) || SameFile(old, named) || S_ISDIR(old.st_mode))
    return SetIoError(kAccessDenied);
  if (unlink(ScratchName) < 0 && errno != ENOENT) FailIo(errno, IoKind::kOther);
}

// Gives the new scratch file the named file's owner and group where the
// process may, then its permission bits. Set-id bits are kept only together
// with the owner and group they were set for.
void CopyOwnerAndMode(int fd, const struct stat& source) {
  mode_t mode = source.st_mode & kPermissionBits;
  if (fchown(fd, source.st_uid, source.st_gid) < 0) {
    if (errno != EPERM) return FailIo(errno, IoKind::kOther);
    mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
    if (fchown(fd, static_cast<uid_t>(-1), source.st_gid) < 0 && errno != EPERM)
      return FailIo(errno, IoKind::kOther);
  }
  if (fchmod(fd, mode) < 0) FailIo(errno, IoKind::kOther);
}

// Creates the scratch file new and private, and gives it the named file's
// owner and mode before any content goes in.
int CreateScratch(const struct stat& source) {
  int fd = open(ScratchName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivate);
  if (fd < 0) {
    FailIo(errno, IoKind::kOther);
    return -1;
  }
  CopyOwnerAndMode(fd, source);
  return fd;
}

// The path the replacement goes to: the named file, or for a symbolic link
// the file it leads to, so that the link stays a link.
std::string RenameTarget(const std::string& path) {
  struct stat info;
  if (lstat(path.c_str(), &info) < 0) {
    FailPath(errno, path);
    return path;
  }
  if (!S_ISLNK(info.st_mode)) return path;
  std::array<char, PATH_MAX> resolved;
  if (realpath(path.c_str(), resolved.data()) == nullptr) {
    FailPath(errno, path);
    return path;
  }
  return resolved.data();
}

// Makes a rename in dir durable. A file system without directory sync
// (EINVAL) has nothing to sync.
void SyncDirectory(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return FailIo(errno, IoKind::kOther);
  if (fsync(fd) < 0 && errno != EINVAL) FailIo(errno, IoKind::kWrite);
  if (close(fd) < 0 && IoError() == 0) FailIo(errno, IoKind::kOther);
}

void Close(int fd) {
  if (close(fd) < 0) FailIo(errno, IoKind::kOther);
}

void Sync(int fd) {
  if (fsync(fd) < 0) FailIo(errno, IoKind::kWrite);
}

}  // namespace

void ShiftFile(const Text& FileName, Int16 Shift) {
  const std::string path = PathOf(FileName);
  const ShiftTable table = BuildShiftTable(Shift);
  struct stat info;
  const int Source = OpenSource(path, info);
  CheckIo();
  RemoveOldScratch(path, info);
  CheckIo();
  const int Scratch = CreateScratch(info);
  CheckIo();

  for (;;) {
    const std::size_t got = ReadSome(Source, block.data(), block.size());
    CheckIo();
    if (got == 0) break;
    const std::size_t good = TranslateBlock(table, block.data(), got);
    WriteAll(Scratch, block.data(), good);
    CheckIo();
    // The bytes before an overflowing letter are in the scratch file.
    if (good < got) StopWithError(kOverflow);
  }

  Close(Source);
  CheckIo();
  Sync(Scratch);
  CheckIo();
  Close(Scratch);
  CheckIo();
}

void ReplaceWithScratch(const Text& FileName) {
  const std::string target = RenameTarget(PathOf(FileName));
  CheckIo();
  if (rename(ScratchName, target.c_str()) < 0) FailPath(errno, target);
  CheckIo();
  SyncDirectory(DirName(target));
  CheckIo();
}

}  // namespace posun
