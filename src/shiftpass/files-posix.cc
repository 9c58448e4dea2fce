// The file steps on a POSIX system, but for the replacement
// (exchange-posix.cc) and what the copy takes of the file
// (metadata-posix.cc). The named file is looked up once, opened without side
// effects and reopened through its descriptor, locked, and leased where the
// process may, so that another program's writes are seen. The copy is
// created private in a current directory that nobody else can change, and
// stays private until it stands in the file's place.
#include "shiftpass/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <string>

#include "runerror/runerror.h"
#include "runerror/sysio-posix.h"
#include "runerror/sysio.h"
#include "shiftpass/files-posix.h"
#include "shiftpass/shiftpass.h"

namespace posun {
namespace posix {

Files files;
Lease source_lease;
Lease copy_lease;

}  // namespace posix

using namespace posix;

// The module number that this file's check sites print.
constexpr Module kModule{4};
namespace {

extern "C" void OnLeaseBreak(int /*signal*/) {
  const int saved = errno;
  for (Lease* lease : {&source_lease, &copy_lease}) {
    const int fd = lease->fd;
    if (fd < 0 || fcntl(fd, F_GETLEASE) == F_RDLCK) continue;
    lease->broken = 1;
    lease->fd = -1;
    (void)fcntl(fd, F_SETLEASE, F_UNLCK);  // nothing to report a failure to
  }
  errno = saved;
}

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

// Ends the run for a failed call on path; a path whose directory is missing
// gives 3 rather than 2.
[[noreturn]] void DieForPath(const std::string& path, Site where) {
  const int err = errno;
  struct stat dir;
  if (err == ENOENT && stat(DirName(path).c_str(), &dir) < 0) StopWithError(kPathNotFound, where);
  StopWithSystemError(err, IoKind::kOther, where);
}

// True when one of the run's standard streams has the file of info open:
// answers read from the file that the run replaces or removes, or output
// written into it, would be lost with it. A closed stream has nothing open.
bool HeldByStandardStream(const struct stat& info) {
  return std::ranges::any_of(std::array{STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}, [&](int fd) {
    struct stat stream;
    if (fstat(fd, &stream) == 0) return SameFile(stream, info);
    if (errno != EBADF) Die(kModule);
    return false;
  });
}

void Close(int fd, Site where = kModule) {
  if (close(fd) < 0) Die(where);
}

void Unlink(const char* name, Site where = kModule) {
  if (unlink(name) < 0 && errno != ENOENT) Die(where);
}

// Takes the run's exclusive lock on fd; another run holding it gives 5.
void Lock(int fd, Site where = kModule) {
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return;
  if (errno == EWOULDBLOCK) StopWithError(kAccessDenied, where);
  Die(where);
}

// Opens the file behind the descriptor opened_at anew with flags, checking
// the access they ask for. Without /proc there is no such path: 3.
Descriptor Reopen(int opened_at, int flags, Site where = kModule) {
  const int fd = open(DescriptorPath(opened_at).c_str(), flags | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) return Descriptor(fd);
  if (errno == ENOENT) StopWithError(kPathNotFound, where);
  Die(where);
}

// Ends the run with 5 unless the process may write the file behind the
// descriptor opened_at. The check goes through the descriptor's path, since
// asking of the descriptor itself (AT_EMPTY_PATH) needs Linux 5.8; without
// /proc there is no such path: 3.
void CheckWritable(int opened_at, Site where = kModule) {
  if (faccessat(AT_FDCWD, DescriptorPath(opened_at).c_str(), W_OK, AT_EACCESS) == 0) return;
  if (errno == ENOENT) StopWithError(kPathNotFound, where);
  Die(where);
}

// Takes a read lease on fd for lease, where the process may and the file
// system has leases; lease.held tells. A file open for writing anywhere
// gives 5.
void TakeLease(int fd, Lease& lease, Site where = kModule) {
  lease.fd = fd;  // before the lease exists, so that no break is missed
  lease.held = fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
  if (lease.held) return;
  lease.fd = -1;
  if (errno == EAGAIN) StopWithError(kAccessDenied, where);
  if (errno != EACCES && !NotOffered(errno)) Die(where);
}

// Takes a read lease on the named file, so that another program that opens
// it to write breaks the lease and the run learns of it. A file open for
// writing anywhere, a shared writable mapping included, gives 5. Where the
// process may not lease the file (it is not the owner) or the file system
// has no leases, the run goes on with its identity checks alone.
void LeaseSource() {
  struct sigaction action = {};
  action.sa_handler = OnLeaseBreak;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGIO, &action, nullptr) < 0) Die(kModule);
  TakeLease(files.source.get(), source_lease);
}

// Opens the named file. The name is opened without side effects (O_PATH),
// so that no device is ever opened and no FIFO blocks; only a regular file
// that the user may write is reopened, read-only, for the pass, the lock
// and the lease.
void OpenSource(const Text& path) {
  struct stat& info = files.source_info;
  Descriptor opened(open(path.c_str(), O_PATH | O_CLOEXEC));
  const int found = opened.get();
  if (found < 0) DieForPath(path, kModule);
  Stat(found, info, kModule);
  if (!S_ISREG(info.st_mode)) StopWithError(kAccessDenied, kModule);
  CheckWritable(found);
  files.source = Reopen(found, O_RDONLY);
  Close(opened.Release());
  Lock(files.source.get());
  LeaseSource();
  // Read once the lease holds, so that every later write is seen.
  Stat(files.source.get(), info, kModule);
  if (HeldByStandardStream(info)) StopWithError(kAccessDenied, kModule);
}

// Opens the directory that holds path's last component, to rename in it,
// and to sync and watch it where it may be read.
void OpenDirectoryOf(const std::string& path) {
  const std::string dir = DirName(path);
  files.dir = Descriptor(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  files.dir_readable = files.dir.valid();
  if (!files.dir_readable && errno == EACCES)
    files.dir = Descriptor(open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!files.dir.valid()) DieForPath(path, kModule);
  files.dir_is_cwd = dir == ".";
  files.base = BaseName(path);
}

// Finds the entry that the copy will replace: the named file, or for a
// symbolic link the file it leads to, so that the link stays a link. Its
// directory is held open, so that the rename goes to exactly that entry.
// `named` receives the name's own entry.
void FindTarget(const Text& path, struct stat& named) {
  OpenDirectoryOf(path);
  StatEntry(files.dir.get(), files.base.c_str(), named, kModule);
  struct stat entry = named;
  if (S_ISLNK(named.st_mode)) {
    // Where the opened file lies, as the system found it.
    std::array<char, PATH_MAX> target;
    const ssize_t n =
        readlink(DescriptorPath(files.source.get()).c_str(), target.data(), target.size());
    if (n < 0) Die(kModule);
    if (static_cast<std::size_t>(n) == target.size()) StopWithError(kPathNotFound, kModule);
    Close(files.dir.Release());
    OpenDirectoryOf(std::string(target.data(), static_cast<std::size_t>(n)));
    StatEntry(files.dir.get(), files.base.c_str(), entry, kModule);
  }
  // The name was changed while it was being opened.
  if (!SameFile(entry, files.source_info)) StopWithError(kAccessDenied, kModule);
}

// Refuses a current directory in which a user other than this process's own
// and root could replace the copy before it is renamed, or move away the old
// file after: one that such a user owns, or that its group or others may
// write and that is not sticky. (Where an ACL grants write, the group bits
// show it, as they hold the ACL's mask.) In a sticky directory only the
// copy's owner may rename it, so the copy must be this process's own.
void CheckCurrentDirectory() {
  struct stat here;
  StatEntry(AT_FDCWD, ".", here, kModule);
  const uid_t self = geteuid();
  const bool others_own = here.st_uid != self && here.st_uid != 0;
  const bool others_write = (here.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  const bool sticky = (here.st_mode & S_ISVTX) != 0;
  const bool copy_is_others = files.source_info.st_uid != self;
  if (others_own || (others_write && (!sticky || copy_is_others)))
    StopWithError(kAccessDenied, kModule);
}

// Removes a leftover regular scratch file once this run holds its lock, so
// that the copy of a run still at work is never taken away.
void RemoveLeftover() {
  Descriptor leftover(open(ScratchName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  const int fd = leftover.get();
  if (fd < 0) Die(kModule);
  struct stat held;
  Stat(fd, held, kModule);
  // The named file itself, under the scratch name.
  if (SameFile(held, files.source_info)) StopWithError(kAccessDenied, kModule);
  // Bytes that another program wrote, which the user must look at first.
  if ((held.st_mode & kKeptMark) != 0) StopWithError(kAccessDenied, kModule);
  Lock(fd);
  // Locked, it can no longer be taken away by another run; the name must
  // still hold it.
  struct stat now;
  StatEntry(AT_FDCWD, ScratchName, now, kModule);
  if (!SameFile(now, held)) StopWithError(kAccessDenied, kModule);
  Unlink(ScratchName);
  Close(leftover.Release());
}

// Clears the way for a new scratch file. An old one is removed, never
// followed or truncated. It stops the run with 5, untouched, when it is the
// named file itself, a directory, or locked by a run still at work.
void RemoveOldScratch(const struct stat& named) {
  struct stat old;
  if (lstat(ScratchName, &old) < 0) {
    if (errno != ENOENT) Die(kModule);
    return;
  }
  // The name typed may be this very entry: a symbolic link to the file. And
  // the run's own input or output may be the leftover.
  if (S_ISDIR(old.st_mode) || SameFile(old, named) || HeldByStandardStream(old))
    StopWithError(kAccessDenied, kModule);
  // Only a regular file can be another run's scratch file; nothing else is
  // opened, so that no device or FIFO is touched.
  if (S_ISREG(old.st_mode)) return RemoveLeftover();
  Unlink(ScratchName);
}

// Creates the scratch file new, private, owned by the running user, and
// locked and later leased on a read-only descriptor of its own, so that once
// the writer is closed nobody can write it unseen. An access ACL that it
// inherits from the current directory's default ACL is removed, so that the
// copy is the run's alone. A current directory removed meanwhile gives 3.
void CreateScratch() {
  files.writer = Descriptor(
      open(ScratchName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, kPrivate));
  if (!files.writer.valid()) {
    if (errno == ENOENT) StopWithError(kPathNotFound, kModule);
    Die(kModule);
  }
  files.scratch = Reopen(files.writer.get(), O_RDONLY);
  Lock(files.scratch.get());
  Stat(files.scratch.get(), files.scratch_info, kModule);
  RemoveInheritedAcl();
  NoteAttributes();
  CopyFileFlags();
  CopyProject();
}

// Leases the complete copy, once the run's own writer is closed: from here
// on anyone who opens it to write breaks the lease, and the run stops with
// 5 before it gives the copy a privilege. Where the file system has no
// leases, the copy may not change hands (5), as nothing would show a write.
void LeaseCopy() {
  TakeLease(files.scratch.get(), copy_lease);
  if (!copy_lease.held && files.source_info.st_uid != files.scratch_info.st_uid)
    StopWithError(kAccessDenied, kModule);
}

// A rename cannot cross file systems. Then the copy is left private, as it is.
void CheckSameDevice() {
  if (files.source_info.st_dev != files.scratch_info.st_dev) StopWithError(kNotSameDevice, kModule);
}

// Opens dir to sync it after the rename; -1 where it may not be read, as
// then it cannot be synced.
int OpenToSync(int dir) {
  const int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno != EACCES) Die(kModule);
  return fd;
}

// True when the current directory is the one the file is replaced in.
bool InTargetDirectory() {
  if (files.dir_is_cwd) return true;
  struct stat here;
  struct stat there;
  Stat(files.dir.get(), there, kModule);
  StatEntry(AT_FDCWD, ".", here, kModule);
  return SameFile(here, there);
}

// Returns the start of the next data region at or after pos, or -1 when only
// a hole follows. A failure sets the pending I/O error.
off_t NextData(off_t pos) {
  const off_t data = lseek(files.source.get(), pos, SEEK_DATA);
  if (data < 0 && errno != ENXIO) FailIo(errno, IoKind::kRead);
  return data;
}

// Returns the end of the data region that starts at data.
off_t EndOfData(off_t data) {
  const off_t hole = lseek(files.source.get(), data, SEEK_HOLE);
  if (hole < 0) FailIo(errno, IoKind::kRead);
  return hole;
}

}  // namespace

Found<bool> posix::Broken(const Lease& lease, int fd) {
  if (!lease.held) return {false};
  if (lease.broken != 0) return {true};
  const int type = fcntl(fd, F_GETLEASE);
  // One that cannot be asked counts as broken.
  return {type != F_RDLCK, type < 0 ? CodeOf(errno) : std::uint16_t{0}};
}

Found<bool> posix::LeaseBroken() { return Broken(source_lease, files.source.get()); }

Found<bool> posix::CopyLeaseBroken() { return Broken(copy_lease, files.scratch.get()); }

void CloseFiles() {
  for (Lease* lease : {&source_lease, &copy_lease}) {
    lease->held = false;
    lease->fd = -1;
    lease->broken = 0;
  }
  files = Files{};
}

void OpenNamedFile(const Text& name) {
  CloseFiles();
  OpenSource(name);
  FindTarget(name, files.named);
}

void CreateScratchFile() {
  CheckCurrentDirectory();
  RemoveOldScratch(files.named);
  CreateScratch();
}

std::int64_t NamedFileSize() { return files.source_info.st_size; }

bool NextDataRegion(std::int64_t pos, Region& region) {
  constexpr off_t kBlockUnit = 512;  // st_blocks counts these
  const off_t size = files.source_info.st_size;
  if (pos == 0 && size > 0) files.dense = EndOfData(0) >= size;
  if (IoError() != 0) return false;
  if (files.dense) {
    region = {pos, size, false};
    return pos < size;
  }
  const off_t data = NextData(pos);
  if (data < 0) {
    if (IoError() != 0) return false;
    // No data after pos, says the system; yet blocks that no region covered
    // may hold some (tmpfs does not find the last page of a file near the
    // largest size), or be allocated beyond the end. The tail that they
    // could cover is read, and its zero blocks are left holes.
    const std::int64_t unseen = files.source_info.st_blocks * kBlockUnit - files.data_seen;
    if (unseen <= 0) return false;
    region = {std::max<std::int64_t>(pos, size - unseen), size, true};
    files.data_seen += unseen;
    return true;
  }
  region = {data, EndOfData(data), false};
  files.data_seen += region.end - region.begin;
  return IoError() == 0;
}

std::size_t ReadNamed(std::uint8_t* buffer, std::size_t n, std::int64_t at) {
  // Another program opened the file to write.
  if (source_lease.broken != 0) {
    SetIoError(kAccessDenied);
    return 0;
  }
  return ReadSome(files.source.get(), buffer, n, at);
}

std::size_t WriteScratch(const std::uint8_t* data, std::size_t n, std::int64_t at) {
  return WriteAll(files.writer.get(), data, n, at);
}

void FlushScratch(std::int64_t at, std::int64_t n) {
  constexpr unsigned kWriteAndWait =
      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
  if (sync_file_range(files.writer.get(), at, n, kWriteAndWait) < 0) FailIo(errno, IoKind::kWrite);
}

void SetScratchSize(std::int64_t size) {
  if (ftruncate(files.writer.get(), size) < 0) FailIo(errno, IoKind::kWrite);
}

void FinishScratchFile() {
  CheckSameDevice();
  // Until here the copy was the run's alone, 0600: nobody else could open
  // it. Leased, it may change hands; its capabilities come last, and its
  // set-ID bits with its mode once it is in place, while the lease break is
  // held, so that an open for writing waits until they are set.
  Close(files.writer.Release());
  LeaseCopy();
  GiveOwner();
  CopyAttributes();
  // The copy as the run left it: a change by anyone else from here on shows
  // before the replacement.
  Stat(files.scratch.get(), files.copy_info, kModule);
  Sync(files.scratch.get(), kModule);
  // Everything the replacement needs is opened now, so that after the
  // rename only the syncs can fail.
  files.here = InTargetDirectory();
  if (!files.here) files.cwd_sync = Descriptor(OpenToSync(AT_FDCWD));
}

}  // namespace posun
