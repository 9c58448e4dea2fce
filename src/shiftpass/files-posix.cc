// The file steps on a POSIX system: the named file is opened and locked
// once and looked up once; the scratch file is created private and locked;
// both are checked right before and after the rename.
#include "shiftpass/files.h"

#include <acl/libacl.h>
#include <attr/libattr.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runerror/runerror.h"
#include "runerror/sysio-posix.h"
#include "runerror/sysio.h"
#include "shiftpass/shiftpass.h"

namespace posun {
namespace {

constexpr mode_t kPrivate = S_IRUSR | S_IWUSR;
constexpr mode_t kPermissionBits = 07777;  // set-id, sticky and rwx bits

// What the pass has open and has found. Both files stay open, and so
// locked, until the run ends; the system closes them.
struct Pass {
  int source = -1;           // the named file, locked
  struct stat source_info;   // the named file as it was opened
  int dir = -1;              // the directory the file is replaced in (O_PATH)
  bool dir_is_cwd = false;   // opened as "."
  std::string base;          // the file's entry in dir, never a symbolic link
  int scratch = -1;          // ScratchName, locked
  struct stat scratch_info;  // the scratch file as it was created
  struct stat named;         // the name's own entry
};
Pass pass;

// The directory that holds path's last component.
std::string DirName(const std::string& path) {
  std::size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  std::size_t slash = path.rfind('/', end);
  if (slash == std::string::npos) return ".";
  std::size_t dir_end = path.find_last_not_of('/', slash);
  return dir_end == std::string::npos ? "/" : path.substr(0, dir_end + 1);
}

// path's last component; path names a regular file, so it has no trailing "/".
std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when the file behind info is still the one that was read: nobody
// wrote, truncated, renamed or changed it since.
bool Unchanged(const struct stat& now, const struct stat& then) {
  return SameFile(now, then) && now.st_size == then.st_size &&
         now.st_mtim.tv_sec == then.st_mtim.tv_sec && now.st_mtim.tv_nsec == then.st_mtim.tv_nsec &&
         now.st_ctim.tv_sec == then.st_ctim.tv_sec && now.st_ctim.tv_nsec == then.st_ctim.tv_nsec;
}

// Sets the pending I/O error for a failed call on path; a path whose
// directory is missing gives 3 rather than 2.
void FailPath(int err, const std::string& path) {
  struct stat dir;
  if (err == ENOENT && stat(DirName(path).c_str(), &dir) < 0) return SetIoError(kPathNotFound);
  FailIo(err, IoKind::kOther);
}

void Stat(int fd, struct stat& info) {
  if (fstat(fd, &info) < 0) FailIo(errno, IoKind::kOther);
}

void StatEntry(int dir, const char* name, struct stat& info) {
  if (fstatat(dir, name, &info, AT_SYMLINK_NOFOLLOW) < 0) FailIo(errno, IoKind::kOther);
}

void Sync(int fd) {
  if (fsync(fd) < 0) FailIo(errno, IoKind::kWrite);
}

// Takes the run's exclusive lock on fd; another run holding it gives 5.
void Lock(int fd) {
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return;
  if (errno == EWOULDBLOCK) return SetIoError(kAccessDenied);
  FailIo(errno, IoKind::kOther);
}

// Opens and locks the named file for reading and writing. Only a regular file
// is accepted, so that no device is opened and no FIFO blocks.
void OpenSource(const Text& path) {
  struct stat& info = pass.source_info;
  if (stat(path.c_str(), &info) < 0) return FailPath(errno, path);
  if (!S_ISREG(info.st_mode)) return SetIoError(kAccessDenied);
  pass.source = open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (pass.source < 0) return FailPath(errno, path);
  Stat(pass.source, info);
  CheckIo();
  if (!S_ISREG(info.st_mode)) return SetIoError(kAccessDenied);
  Lock(pass.source);
}

// Opens the directory that holds path's last component, to rename in it.
void OpenDirectoryOf(const std::string& path) {
  const std::string dir = DirName(path);
  pass.dir = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (pass.dir < 0) return FailPath(errno, path);
  pass.dir_is_cwd = dir == ".";
  pass.base = BaseName(path);
}

// Finds the entry that the copy will replace: the named file, or for a
// symbolic link the file it leads to, so that the link stays a link. Its
// directory is held open, so that the rename goes to exactly that entry.
// `named` receives the name's own entry.
void FindTarget(const Text& path, struct stat& named) {
  OpenDirectoryOf(path);
  CheckIo();
  StatEntry(pass.dir, pass.base.c_str(), named);
  CheckIo();
  struct stat entry = named;
  if (S_ISLNK(named.st_mode)) {
    std::array<char, PATH_MAX> resolved;
    if (realpath(path.c_str(), resolved.data()) == nullptr) return FailPath(errno, path);
    if (close(pass.dir) < 0) return FailIo(errno, IoKind::kOther);
    OpenDirectoryOf(resolved.data());
    CheckIo();
    StatEntry(pass.dir, pass.base.c_str(), entry);
    CheckIo();
  }
  // The name was changed while it was being opened.
  if (!SameFile(entry, pass.source_info)) SetIoError(kAccessDenied);
}

void Unlink(const char* name) {
  if (unlink(name) < 0 && errno != ENOENT) FailIo(errno, IoKind::kOther);
}

// Removes a leftover regular scratch file once this run holds its lock, so
// that the copy of a run still at work is never taken away.
void RemoveLeftover() {
  const int fd = open(ScratchName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return FailIo(errno, IoKind::kOther);
  struct stat held;
  Stat(fd, held);
  CheckIo();
  // The named file itself, under the scratch name.
  if (SameFile(held, pass.source_info)) return SetIoError(kAccessDenied);
  Lock(fd);
  CheckIo();
  // Locked, it can no longer be taken away by another run; the name must
  // still hold it.
  struct stat now;
  StatEntry(AT_FDCWD, ScratchName, now);
  CheckIo();
  if (!SameFile(now, held)) return SetIoError(kAccessDenied);
  Unlink(ScratchName);
  CheckIo();
  if (close(fd) < 0) FailIo(errno, IoKind::kOther);
}

// Clears the way for a new scratch file. An old one is removed, never
// followed or truncated. It stops the run with 5, untouched, when it is the
// named file itself, a directory, or locked by a run still at work.
void RemoveOldScratch(const struct stat& named) {
  struct stat old;
  if (lstat(ScratchName, &old) < 0) {
    if (errno != ENOENT) FailIo(errno, IoKind::kOther);
    return;
  }
  // The name typed may be this very entry: a symbolic link to the file.
  if (S_ISDIR(old.st_mode) || SameFile(old, named)) return SetIoError(kAccessDenied);
  // Only a regular file can be another run's scratch file; nothing else is
  // opened, so that no device or FIFO is touched.
  if (S_ISREG(old.st_mode)) return RemoveLeftover();
  Unlink(ScratchName);
}

// Creates the scratch file new, private and locked, owned as the named file
// is. Where the process may not give it that owner and group, it stops the
// run with 5 rather than make the file change hands.
void CreateScratch() {
  pass.scratch =
      open(ScratchName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, kPrivate);
  if (pass.scratch < 0) return FailIo(errno, IoKind::kOther);
  Lock(pass.scratch);
  CheckIo();
  Stat(pass.scratch, pass.scratch_info);
  CheckIo();
  const struct stat& source = pass.source_info;
  if (pass.scratch_info.st_uid == source.st_uid && pass.scratch_info.st_gid == source.st_gid)
    return;
  if (fchown(pass.scratch, source.st_uid, source.st_gid) < 0) FailIo(errno, IoKind::kOther);
}

// libacl copies the ACL entries; every other extended attribute goes as it is.
extern "C" int IsPlainAttribute(const char* name, struct error_context* /*context*/) {
  return static_cast<int>(std::strcmp(name, "system.posix_acl_access") != 0 &&
                          std::strcmp(name, "system.posix_acl_default") != 0 &&
                          std::strcmp(name, "security.evm") != 0);  // the kernel's own
}

// An attribute that cannot be set gives 5; an I/O error or a full disk
// stays what it is.
void FailAttribute(int err) {
  if (err == EIO || err == ENOSPC || err == EDQUOT) return FailIo(err, IoKind::kOther);
  SetIoError(kAccessDenied);
}

// True unless fd has no extended attribute, ACL entries included. Without
// support for them, the libraries below find out what there is to copy.
bool HasAttributes(int fd) {
  const ssize_t size = flistxattr(fd, nullptr, 0);
  if (size < 0 && errno != ENOTSUP) FailAttribute(errno);
  return size != 0;
}

// Gives the complete copy the named file's permission bits, exactly its
// access ACL (so that nothing is inherited from the current directory) and
// every extended attribute it has. Set last, so that no write clears them.
// Where neither file has any attribute, the bits are all there is to copy.
void CopyMetadata() {
  const bool any = HasAttributes(pass.source) || HasAttributes(pass.scratch);
  CheckIo();
  if (any) {
    if (perm_copy_fd(nullptr, pass.source, nullptr, pass.scratch, nullptr) < 0)
      return FailAttribute(errno);
    if (attr_copy_fd(nullptr, pass.source, nullptr, pass.scratch, IsPlainAttribute, nullptr) < 0)
      return FailAttribute(errno);
  }
  if (fchmod(pass.scratch, pass.source_info.st_mode & kPermissionBits) < 0) FailAttribute(errno);
}

// A rename cannot cross file systems. Then the copy is left private, as it is.
void CheckSameDevice() {
  if (pass.source_info.st_dev != pass.scratch_info.st_dev) SetIoError(kNotSameDevice);
}

// Makes a rename in dir durable. A directory that may not be read cannot be
// synced, nor one on a file system without directory sync (EINVAL).
void SyncDirectory(int dir) {
  const int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != EACCES) FailIo(errno, IoKind::kOther);
    return;
  }
  if (fsync(fd) < 0 && errno != EINVAL) FailIo(errno, IoKind::kWrite);
  CheckIo();
  if (close(fd) < 0) FailIo(errno, IoKind::kOther);
}

// True when the current directory is the one the file was replaced in.
bool InTargetDirectory() {
  if (pass.dir_is_cwd) return true;
  struct stat here;
  struct stat there;
  Stat(pass.dir, there);
  CheckIo();
  StatEntry(AT_FDCWD, ".", here);
  CheckIo();
  return SameFile(here, there);
}

// Returns the start of the next data region at or after pos, or -1 when only
// a hole follows. A failure sets the pending I/O error.
off_t NextData(off_t pos) {
  const off_t data = lseek(pass.source, pos, SEEK_DATA);
  if (data < 0 && errno != ENXIO) FailIo(errno, IoKind::kRead);
  return data;
}

// Returns the end of the data region that starts at data.
off_t EndOfData(off_t data) {
  const off_t hole = lseek(pass.source, data, SEEK_HOLE);
  if (hole < 0) FailIo(errno, IoKind::kRead);
  return hole;
}

}  // namespace

void OpenNamedFile(const Text& name) {
  pass = Pass{};
  OpenSource(name);
  CheckIo();
  FindTarget(name, pass.named);
}

void CreateScratchFile() {
  RemoveOldScratch(pass.named);
  CheckIo();
  CreateScratch();
}

std::int64_t NamedFileSize() { return pass.source_info.st_size; }

bool NextDataRegion(std::int64_t pos, Region& region) {
  constexpr off_t kBlockUnit = 512;  // st_blocks counts these
  const off_t size = pass.source_info.st_size;
  // A file whose blocks cover its size has no hole to look for.
  if (pass.source_info.st_blocks * kBlockUnit >= size) {
    region = {pos, size};
    return pos < size;
  }
  const off_t data = NextData(pos);
  if (data < 0) return false;
  region = {data, EndOfData(data)};
  return IoError() == 0;
}

std::size_t ReadNamed(std::uint8_t* buffer, std::size_t n, std::int64_t at) {
  return ReadSome(pass.source, buffer, n, at);
}

void WriteScratch(const std::uint8_t* data, std::size_t n, std::int64_t at) {
  WriteAll(pass.scratch, data, n, at);
}

void SetScratchSize(std::int64_t size) {
  if (ftruncate(pass.scratch, size) < 0) FailIo(errno, IoKind::kWrite);
}

void FinishScratchFile() {
  CheckSameDevice();
  CheckIo();
  CopyMetadata();
  CheckIo();
  Sync(pass.scratch);
}

void ReplaceNamedFile() {
  // Another program changed or replaced the file since it was read.
  struct stat now;
  StatEntry(pass.dir, pass.base.c_str(), now);
  CheckIo();
  if (!Unchanged(now, pass.source_info)) StopWithError(kAccessDenied);
  // Something other than this run's copy stands under the scratch name.
  StatEntry(AT_FDCWD, ScratchName, now);
  CheckIo();
  if (!SameFile(now, pass.scratch_info)) StopWithError(kAccessDenied);

  if (renameat(AT_FDCWD, ScratchName, pass.dir, pass.base.c_str()) < 0)
    FailIo(errno, IoKind::kOther);
  CheckIo();
  // The copy must be what the name now holds; anything else was done by
  // another program in between, and is no success of this run.
  StatEntry(pass.dir, pass.base.c_str(), now);
  CheckIo();
  if (!SameFile(now, pass.scratch_info)) StopWithError(kAccessDenied);

  SyncDirectory(pass.dir);
  CheckIo();
  // The current directory lost the scratch entry.
  if (!InTargetDirectory()) SyncDirectory(AT_FDCWD);
}

}  // namespace posun
