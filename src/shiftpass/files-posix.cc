// The file steps on a POSIX system. The named file is looked up once, opened
// without side effects and reopened through its descriptor, locked, and
// leased where the process may, so that another program's writes are seen.
// The copy is created private in a current directory that nobody else can
// change, and stays private until it stands in the file's place. It is put
// there with an exchanging rename, so that what comes out can be checked to
// be the very file that was read, and put back when it is not.
#include "shiftpass/files.h"

#include <acl/libacl.h>
#include <attr/libattr.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "runerror/runerror.h"
#include "runerror/sysio-posix.h"
#include "runerror/sysio.h"
#include "shiftpass/freeing-posix.h"
#include "shiftpass/shiftpass.h"

namespace posun {

// The module number that this file's check sites print.
constexpr Module kModule{4};
namespace {

constexpr mode_t kPrivate = S_IRUSR | S_IWUSR;
constexpr mode_t kPermissionBits = 07777;  // set-id, sticky and rwx bits
constexpr mode_t kOthersBits = 077;        // what the group and others may do
constexpr const char* kAccessAcl = "system.posix_acl_access";

// The file flags that a file's owner may set (chattr A, c, d, m, s, S, t, u
// and C); the others need privileges or belong to the file system.
constexpr int kOwnerFlags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL |
                            FS_NOATIME_FL | FS_NOTAIL_FL | FS_NOCOW_FL | FS_NOCOMP_FL;

// The mark of a file left under the scratch name that another program may
// have opened to write while it stood under the file's name, and so may
// hold bytes that program was told it wrote: the sticky bit, which Linux
// gives no meaning on a regular file. No run removes a file so marked.
constexpr mode_t kKeptMark = S_ISVTX;

// What the run has open and has found for the replacement. The files stay
// open, and so locked, until the new file is in place and durable.
struct Files {
  Descriptor source;            // the named file, read-only, locked and maybe leased
  struct stat source_info;      // the named file as it was opened
  bool watching = false;        // dir tells of changes to metadata in it
  std::string attributes;       // the named file's extended attributes, last looked at
  bool has_acl = false;         // the named file has an access ACL
  bool has_attributes = false;  // ... and other extended attributes
  bool hidden = false;          // its mode was narrowed for the exchange
  Descriptor dir;               // the directory the file is replaced in
  bool dir_readable = false;    // ... opened to be read, so that it can be synced
  bool dir_is_cwd = false;      // opened as "."
  bool here = false;            // the current directory is dir
  std::string base;             // the file's entry in dir, never a symbolic link
  Descriptor writer;            // ScratchName, to write the copy; closed once it is
  Descriptor scratch;           // ScratchName, read-only, locked, then leased
  struct stat scratch_info;     // the scratch file as it was created
  struct stat copy_info;        // ... and once the copy was complete
  struct stat named;            // the name's own entry
  Descriptor cwd_sync;          // the current directory too, when it is another one
  bool dense = false;           // SEEK_HOLE found no hole before the end
  std::int64_t data_seen = 0;   // bytes of the data regions found so far
};
Files files;

// A read lease that another program's open for writing breaks: the handler
// of the lease-break signal gives it up at once, so that the other program
// goes on, and notes it for the run's checks. One signal may stand for
// breaks of both leases, so the handler asks each.
struct Lease {
  bool held = false;  // the run took it
  volatile std::sig_atomic_t broken = 0;
  volatile int fd = -1;  // the leased descriptor, -1 once given up
};
Lease source_lease;  // on the named file
Lease copy_lease;    // on the copy, once the run no longer writes it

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

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when the file behind now is still the one that was read, with the
// same content as far as its size and modification time tell.
bool SameContent(const struct stat& now, const struct stat& then) {
  return SameFile(now, then) && now.st_size == then.st_size &&
         now.st_mtim.tv_sec == then.st_mtim.tv_sec && now.st_mtim.tv_nsec == then.st_mtim.tv_nsec;
}

// True when, besides, nobody renamed it or changed its metadata since.
bool Unchanged(const struct stat& now, const struct stat& then) {
  return SameContent(now, then) && now.st_ctim.tv_sec == then.st_ctim.tv_sec &&
         now.st_ctim.tv_nsec == then.st_ctim.tv_nsec;
}

// The checked calls below end the run when the call fails, the error line
// naming the line that called them; each call site is one line. Only the
// checks that must undo something before they stop (the exchange's) set the
// pending I/O error instead, and say so.

// Ends the run for the call that just failed, with its errno.
[[noreturn]] void Die(Site where, IoKind kind = IoKind::kOther) {
  StopWithSystemError(errno, kind, where);
}

// True for err from a call or ioctl that this file or file system does not
// have (ENOTTY, EOPNOTSUPP, EINVAL), or that the kernel, an emulator such as
// qemu-user or a sandbox does not offer at all (ENOSYS, EPERM).
bool NotOffered(int err) {
  return err == ENOTTY || err == ENOTSUP || err == EINVAL || err == ENOSYS || err == EPERM;
}

// Ends the run for a failed call on path; a path whose directory is missing
// gives 3 rather than 2.
[[noreturn]] void DieForPath(const std::string& path, Site where) {
  const int err = errno;
  struct stat dir;
  if (err == ENOENT && stat(DirName(path).c_str(), &dir) < 0) StopWithError(kPathNotFound, where);
  StopWithSystemError(err, IoKind::kOther, where);
}

void Stat(int fd, struct stat& info, Site where = kModule) {
  if (fstat(fd, &info) < 0) Die(where);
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

// The entry name in dir, never followed, for the checks that undo before
// they stop: false, with the pending I/O error set, where it fails.
bool LookUp(int dir, const char* name, struct stat& info) {
  if (fstatat(dir, name, &info, AT_SYMLINK_NOFOLLOW) == 0) return true;
  FailIo(errno, IoKind::kOther);
  return false;
}

void StatEntry(int dir, const char* name, struct stat& info, Site where = kModule) {
  if (!LookUp(dir, name, info)) CheckIo(where);
}

void Sync(int fd, Site where = kModule) {
  if (fsync(fd) < 0) Die(where, IoKind::kWrite);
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

// True when another program opened fd's file to write since it was leased;
// a break under way counts, while the lease signal is held. A check that
// the exchange undoes after: a failure sets the pending I/O error.
bool Broken(const Lease& lease, int fd) {
  if (!lease.held) return false;
  if (lease.broken != 0) return true;
  const int type = fcntl(fd, F_GETLEASE);
  if (type < 0) FailIo(errno, IoKind::kOther);
  return type != F_RDLCK;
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

// True when another program opened the named file to write since it was
// leased.
bool LeaseBroken() { return Broken(source_lease, files.source.get()); }

// True when another program opened the copy to write since it was leased.
bool CopyLeaseBroken() { return Broken(copy_lease, files.scratch.get()); }

// Opens the named file. The name is opened without side effects (O_PATH),
// so that no device is ever opened and no FIFO blocks; only a regular file
// that the user may write is reopened, read-only, for the pass, the lock
// and the lease.
void OpenSource(const Text& path) {
  struct stat& info = files.source_info;
  Descriptor opened(open(path.c_str(), O_PATH | O_CLOEXEC));
  const int found = opened.get();
  if (found < 0) DieForPath(path, kModule);
  Stat(found, info);
  if (!S_ISREG(info.st_mode)) StopWithError(kAccessDenied, kModule);
  CheckWritable(found);
  files.source = Reopen(found, O_RDONLY);
  Close(opened.Release());
  Lock(files.source.get());
  LeaseSource();
  // Read once the lease holds, so that every later write is seen.
  Stat(files.source.get(), info);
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
  StatEntry(files.dir.get(), files.base.c_str(), named);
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
    StatEntry(files.dir.get(), files.base.c_str(), entry);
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
  StatEntry(AT_FDCWD, ".", here);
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
  Stat(fd, held);
  // The named file itself, under the scratch name.
  if (SameFile(held, files.source_info)) StopWithError(kAccessDenied, kModule);
  // Bytes that another program wrote, which the user must look at first.
  if ((held.st_mode & kKeptMark) != 0) StopWithError(kAccessDenied, kModule);
  Lock(fd);
  // Locked, it can no longer be taken away by another run; the name must
  // still hold it.
  struct stat now;
  StatEntry(AT_FDCWD, ScratchName, now);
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

// The code for an attribute that cannot be had or set: 5, but an I/O error
// or a full disk stays what it is.
std::uint16_t AttributeErrorCode(int err) {
  if (err == EIO || err == ENOSPC || err == EDQUOT) return SystemErrorCode(err, IoKind::kOther);
  return kAccessDenied;
}

// Sets the pending I/O error for an attribute that cannot be had.
void FailAttribute(int err) { SetIoError(AttributeErrorCode(err)); }

// Ends the run for an attribute call that just failed.
[[noreturn]] void DieForAttribute(Site where) { StopWithError(AttributeErrorCode(errno), where); }

// The names of fd's extended attributes, each ended by a zero byte; empty
// where the file system has none. Like the readers below, which the
// exchange's checks use, a failure sets the pending I/O error.
std::string AttributeNames(int fd) {
  for (;;) {
    const ssize_t size = flistxattr(fd, nullptr, 0);
    if (size <= 0) {
      if (size < 0 && !NotOffered(errno)) FailAttribute(errno);
      return "";
    }
    std::string names(static_cast<std::size_t>(size), '\0');
    const ssize_t got = flistxattr(fd, names.data(), names.size());
    if (got >= 0) return names.substr(0, static_cast<std::size_t>(got));
    if (errno != ERANGE) {  // ERANGE: an attribute was added meanwhile
      FailAttribute(errno);
      return "";
    }
  }
}

// The names and values of fd's extended attributes, to be compared.
std::string AttributeValues(int fd) {
  const std::string names = AttributeNames(fd);
  std::string all;
  for (std::size_t at = 0; at < names.size() && IoError() == 0;) {
    const char* name = names.c_str() + at;
    at = names.find('\0', at) + 1;
    std::string value(64, '\0');
    for (;;) {
      const ssize_t n = fgetxattr(fd, name, value.data(), value.size());
      if (n >= 0) {
        all.append(name).append(1, '\0').append(std::to_string(n)).append(1, ':');
        all.append(value.data(), static_cast<std::size_t>(n));
        break;
      }
      if (errno == ERANGE) {
        value.resize(value.size() * 4);  // it grew, or is larger than a first guess
        continue;
      }
      if (errno != ENODATA) FailAttribute(errno);  // ENODATA: removed meanwhile
      break;
    }
  }
  return all;
}

bool HasName(const std::string& names, std::string_view name) {
  for (std::size_t at = 0; at < names.size();) {
    const std::size_t end = names.find('\0', at);
    if (std::string_view(names).substr(at, end - at) == name) return true;
    at = end + 1;
  }
  return false;
}

// Notes which extended attributes the named file has; the ACL is copied
// once the copy stands in its place, the others before.
void NoteAttributes() {
  const std::string names = AttributeNames(files.source.get());
  files.has_acl = HasName(names, kAccessAcl);
  files.has_attributes = names.size() > (files.has_acl ? std::strlen(kAccessAcl) + 1 : 0);
}

// Returns fd's file flags, or -1 where the file system has none.
int FileFlags(int fd, Site where = kModule) {
  int flags = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) return flags;
  if (!NotOffered(errno)) DieForAttribute(where);
  return -1;
}

// Gives the copy the named file's owner-settable file flags, before any data
// is written, as btrfs takes C only on an empty file.
void CopyFileFlags() {
  const int source = FileFlags(files.source.get());
  if (source < 0) return;
  int copy = FileFlags(files.writer.get());
  if (copy < 0) copy = 0;
  if ((copy & kOwnerFlags) == (source & kOwnerFlags)) return;
  copy = (copy & ~kOwnerFlags) | (source & kOwnerFlags);
  if (ioctl(files.writer.get(), FS_IOC_SETFLAGS, &copy) < 0) DieForAttribute(kModule);
}

// Reads fd's extended file attributes (project, hints); returns false where
// the file system keeps none.
bool ExtendedFlags(int fd, fsxattr& attributes, Site where = kModule) {
  if (ioctl(fd, FS_IOC_FSGETXATTR, &attributes) == 0) return true;
  if (!NotOffered(errno)) DieForAttribute(where);
  return false;
}

// Gives the empty copy the named file's project ID, which quotas count and
// a directory that passes its project on to new files requires of a file
// renamed into it, and its extent-size hints, which only an empty file takes.
void CopyProject() {
  constexpr unsigned kHints = FS_XFLAG_EXTSIZE | FS_XFLAG_COWEXTSIZE;
  fsxattr source = {};
  fsxattr copy = {};
  if (!ExtendedFlags(files.source.get(), source)) return;
  if (!ExtendedFlags(files.writer.get(), copy)) return;
  fsxattr wanted = copy;
  wanted.fsx_projid = source.fsx_projid;
  wanted.fsx_xflags = (copy.fsx_xflags & ~kHints) | (source.fsx_xflags & kHints);
  wanted.fsx_extsize = source.fsx_extsize;
  wanted.fsx_cowextsize = source.fsx_cowextsize;
  if (wanted.fsx_projid == copy.fsx_projid && wanted.fsx_xflags == copy.fsx_xflags &&
      wanted.fsx_extsize == copy.fsx_extsize && wanted.fsx_cowextsize == copy.fsx_cowextsize)
    return;
  if (ioctl(files.writer.get(), FS_IOC_FSSETXATTR, &wanted) < 0) DieForAttribute(kModule);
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
  Stat(files.scratch.get(), files.scratch_info);
  const bool inherited = HasName(AttributeNames(files.scratch.get()), kAccessAcl);
  CheckIo(kModule);
  if (inherited && fremovexattr(files.scratch.get(), kAccessAcl) < 0) DieForAttribute(kModule);
  NoteAttributes();
  CheckIo(kModule);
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

// Gives the leased copy the named file's owner and group. Where the process
// may not, it stops the run with 5 rather than make the file change hands.
void GiveOwner() {
  const struct stat& source = files.source_info;
  if ((files.scratch_info.st_uid != source.st_uid || files.scratch_info.st_gid != source.st_gid) &&
      fchown(files.scratch.get(), source.st_uid, source.st_gid) < 0)
    Die(kModule);
}

// Gives the leased copy every extended attribute of the named file but the
// ACL, as the system's policy for copies says (/etc/xattr.conf). Set after
// the data and the owner, since a write or a chown clears capabilities.
void CopyAttributes() {
  if (files.has_attributes &&
      attr_copy_fd(nullptr, files.source.get(), nullptr, files.scratch.get(), nullptr, nullptr) < 0)
    DieForAttribute(kModule);
}

// Gives the copy, now in the file's place, the named file's permission bits
// and exactly its access ACL, so that nothing is inherited from the current
// directory.
void CopyPermissions() {
  if (files.has_acl &&
      perm_copy_fd(nullptr, files.source.get(), nullptr, files.scratch.get(), nullptr) < 0)
    DieForAttribute(kModule);
  if (fchmod(files.scratch.get(), files.source_info.st_mode & kPermissionBits) < 0)
    DieForAttribute(kModule);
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

// Makes a rename in the directory behind fd durable; a file system without
// directory sync gives EINVAL.
void SyncDirectory(int fd, Site where = kModule) {
  if (fd >= 0 && fsync(fd) < 0 && errno != EINVAL) Die(where, IoKind::kWrite);
}

// The file's directory, to be synced and watched; -1 where it may not be
// read, as then it can be neither.
int DirectoryToSync() { return files.dir_readable ? files.dir.get() : -1; }

// Makes the names in the file's directory, and in the current directory
// where it is another one, durable.
void SyncDirectories() {
  SyncDirectory(DirectoryToSync());
  SyncDirectory(files.cwd_sync.get());
}

// True when the current directory is the one the file is replaced in.
bool InTargetDirectory() {
  if (files.dir_is_cwd) return true;
  struct stat here;
  struct stat there;
  Stat(files.dir.get(), there);
  StatEntry(AT_FDCWD, ".", here);
  return SameFile(here, there);
}

// The signal by which the system tells of a change of metadata in the
// file's directory. It stays held to the end of the run and is only asked
// for, so that it never acts.
int ChangeSignal() { return SIGRTMIN; }

sigset_t ChangeSignalSet() {
  sigset_t change;
  sigemptyset(&change);
  sigaddset(&change, ChangeSignal());
  return change;
}

// Starts watching the file's directory for changes of the mode, owner,
// group, times and extended attributes of what is in it (dnotify), which
// the change time cannot tell from the run's own exchange. A directory that
// may not be read cannot be watched: then only the checks by stat apply.
void WatchOldFile() {
  const int dir = DirectoryToSync();
  if (dir < 0) return;
  const sigset_t change = ChangeSignalSet();
  // Told to this thread alone, which holds the signal: another one of the
  // process would be ended by it.
  const f_owner_ex self = {F_OWNER_TID, gettid()};
  if (sigprocmask(SIG_BLOCK, &change, nullptr) < 0 || fcntl(dir, F_SETOWN_EX, &self) < 0 ||
      fcntl(dir, F_SETSIG, ChangeSignal()) < 0 ||
      fcntl(dir, F_NOTIFY, DN_ATTRIB | DN_MULTISHOT) < 0)
    Die(kModule);
  files.watching = true;
}

// True when metadata in the file's directory changed since the last look,
// which takes the news. A failure sets the pending I/O error.
bool MetadataChanged() {
  if (!files.watching) return false;
  const sigset_t change = ChangeSignalSet();
  constexpr timespec kNow = {};
  bool changed = false;
  for (;;) {
    siginfo_t info;
    if (sigtimedwait(&change, &info, &kNow) >= 0) {
      changed = true;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) FailIo(errno, IoKind::kOther);
    return changed;
  }
}

// Takes the watch down once the last check after the exchange is made, with
// the news it queued, so that changes in the directory queue nothing for
// the rest of the run. The signal stays held, with nothing left to come.
void StopWatching() {
  if (!files.watching) return;
  if (fcntl(files.dir.get(), F_NOTIFY, 0) < 0) Die(kModule);
  (void)MetadataChanged();
  CheckIo(kModule);
  files.watching = false;
}

// Takes the copy out of the way when another program opened it to write
// before it stood in the file's place; the file stays as it is.
void DropCopy() {
  struct stat now;
  if (fstatat(AT_FDCWD, ScratchName, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
      SameFile(now, files.scratch_info))
    (void)unlink(ScratchName);  // the run stops with 5 all the same
}

// Stops the run with 5 unless the entry still holds the file that was read,
// unchanged, and the scratch name this run's copy, which nobody else opened
// to write. (The named file's lease is checked once the copy is in place,
// or right before a plain rename.)
void CheckBeforeReplace() {
  // What the exchange's checks compare the file's attributes with, taken
  // before the change time is compared, which covers what came before.
  files.attributes = AttributeValues(files.source.get());
  CheckIo(kModule);
  struct stat now;
  StatEntry(files.dir.get(), files.base.c_str(), now);
  if (!Unchanged(now, files.source_info)) StopWithError(kAccessDenied, kModule);
  StatEntry(AT_FDCWD, ScratchName, now);
  if (!SameFile(now, files.scratch_info)) StopWithError(kAccessDenied, kModule);
  const bool broken = CopyLeaseBroken();
  CheckIo(kModule);
  if (!broken && Unchanged(now, files.copy_info)) return;
  DropCopy();
  StopWithError(kAccessDenied, kModule);
}

// Gives the old file its mode back, where HideOldFile below narrowed it. It
// undoes before a stop: a failure sets the pending I/O error, unless one is.
void RevealOldFile() {
  if (!files.hidden) return;
  files.hidden = false;
  if (fchmod(files.source.get(), files.source_info.st_mode & kPermissionBits) < 0 && IoError() == 0)
    FailIo(errno, IoKind::kOther);
}

// True when the old file's mode is narrowed for the exchange: where others
// may do anything with it and the current directory is another one. In its
// own directory it is as reachable under the scratch name as it was.
bool WillHide() { return (files.source_info.st_mode & kOthersBits) != 0 && !files.here; }

// The old file's permission bits as HideOldFile narrows them: its owner's.
mode_t NarrowedMode() { return files.source_info.st_mode & kPermissionBits & ~kOthersBits; }

// True when the named file that came out of the exchange, or stands before
// the plain rename, has the mode the run left it, and the owner, group and
// attributes it had at the last check; its content the caller compares.
bool SameMetadata(const struct stat& now, mode_t mode) {
  return now.st_mode == mode && now.st_uid == files.source_info.st_uid &&
         now.st_gid == files.source_info.st_gid &&
         AttributeValues(files.source.get()) == files.attributes;
}

// Takes the news of the run's own change of the named file's mode, and
// notes its attributes as they now are, since a chmod changes an ACL's mask.
void NoteOwnChange() {
  (void)MetadataChanged();
  if (IoError() == 0) files.attributes = AttributeValues(files.source.get());
}

// Makes the old file private for the moment it stands under the scratch
// name, which others may be able to reach where they cannot reach the file.
// Returns false where the process may not change its mode; the run then
// renames over it instead of exchanging. A failure gives the mode back and
// ends the run.
bool HideOldFile(struct stat& hidden) {
  hidden = files.source_info;
  if (!WillHide()) return true;
  // Another program's change since the last look would be undone.
  const bool changed = MetadataChanged();
  CheckIo(kModule);
  if (changed) StopWithError(kAccessDenied, kModule);
  if (fchmod(files.source.get(), NarrowedMode()) < 0) {
    if (errno != EPERM) Die(kModule);
    return false;
  }
  files.hidden = true;
  hidden.st_mode = (hidden.st_mode & ~kPermissionBits) | NarrowedMode();
  NoteOwnChange();
  if (IoError() != 0) RevealOldFile();
  CheckIo(kModule);
  return true;
}

bool ExchangeEntries() {
  return renameat2(AT_FDCWD, ScratchName, files.dir.get(), files.base.c_str(), RENAME_EXCHANGE) ==
         0;
}

// Exchanges the names back after a failed check, moving the copy out of the
// file's name again. Where another program renamed a file of its own into
// the name in between, that file is what came out, and it goes back in. A
// failure sets the pending I/O error, for the caller to undo the rest.
void ExchangeBack() {
  if (!ExchangeEntries()) return FailIo(errno, IoKind::kOther);
  struct stat out;
  if (LookUp(AT_FDCWD, ScratchName, out) && !SameFile(out, files.scratch_info) &&
      !ExchangeEntries())
    FailIo(errno, IoKind::kOther);
}

// Marks the file behind fd, now under the scratch name, to be kept, and
// makes the mark durable. It comes before a stop: a failure sets the
// pending I/O error, unless one is.
void MarkKept(int fd) {
  struct stat now;
  if ((fstat(fd, &now) < 0 || fchmod(fd, (now.st_mode & kPermissionBits) | kKeptMark) < 0 ||
       fsync(fd) < 0) &&
      IoError() == 0)
    FailIo(errno, IoKind::kOther);
}

// After a check that followed the exchange failed, the file now under the
// scratch name stood under the file's name for a moment: a program that
// opened it to write then was told its bytes were written, and they must
// not go with the next run's leftover. Marks it to be kept when its lease
// was broken, or when no lease could tell. Where nothing is under the
// scratch name, or another file, nothing is marked. A failure sets the
// pending I/O error, unless one is.
void KeepWhatOthersWrote() {
  struct stat out;
  if (fstatat(AT_FDCWD, ScratchName, &out, AT_SYMLINK_NOFOLLOW) < 0) return;
  const bool copy = SameFile(out, files.scratch_info);
  if (!copy && !SameFile(out, files.source_info)) return;
  const Lease& lease = copy ? copy_lease : source_lease;
  const int fd = copy ? files.scratch.get() : files.source.get();
  const std::uint16_t pending = IoError();
  const bool written = !lease.held || Broken(lease, fd);
  if (pending != 0) SetIoError(pending);
  if (written) MarkKept(fd);
}

// Exchanges the copy with the named file, then checks that what came out
// is the very file that was read and that nobody opened it to write
// meanwhile; otherwise exchanges back and stops the run with 5. Returns
// false, exchanging nothing, where the file system cannot exchange.
bool ExchangeWithFile(const struct stat& hidden) {
  if (!ExchangeEntries()) {
    if (errno == EINVAL) return false;
    FailIo(errno, IoKind::kOther);
    RevealOldFile();
    CheckIo(kModule);
  }
  struct stat out;
  struct stat in;
  if (LookUp(AT_FDCWD, ScratchName, out)) (void)LookUp(files.dir.get(), files.base.c_str(), in);
  // What the name holds, where it could be seen.
  const bool copy_in_place = IoError() != 0 || SameFile(in, files.scratch_info);
  // The exchange itself gave the old file a new change time, so another
  // program's change of its metadata is told by its values, and where the
  // run narrowed its mode, by the watch.
  const bool changed = IoError() == 0 && MetadataChanged();
  const bool ok = IoError() == 0 && !changed && SameContent(out, hidden) &&
                  SameMetadata(out, hidden.st_mode) && copy_in_place && !LeaseBroken() &&
                  IoError() == 0;
  if (!ok) {
    // A check that could not be made is reported as what it failed with.
    const std::uint16_t failed = IoError();
    SetIoError(0);
    // Whatever another program set stays as it set it, the narrowed mode
    // too, since that may be what it set.
    if (changed) files.hidden = false;
    // A file that another program put under the name since the exchange is
    // newer than both, and stays; the old file then stays private.
    if (copy_in_place) {
      ExchangeBack();
      RevealOldFile();
    }
    KeepWhatOthersWrote();
    CheckIo(kModule);
    StopWithError(failed != 0 ? failed : std::uint16_t{kAccessDenied}, kModule);
  }
  return true;
}

// Gives the old file its mode back once the scratch name no longer holds
// it, where another name still does: the users who could read it there
// before still can. A mode that another program set meanwhile stays.
void RevealOtherNames() {
  if (!files.hidden) return;
  struct stat old;
  Stat(files.source.get(), old);
  if (old.st_nlink == 0 || (old.st_mode & kPermissionBits) != NarrowedMode()) return;
  RevealOldFile();
  CheckIo(kModule);
}

// Removes the old file, which the exchange left under the scratch name,
// once the copy is durable in its place. A program that looked the name up
// before the exchange may be opening the old file to write only now: its
// lease break, seen here, puts the old file back under the name, with what
// that program writes, and the run stops with 5; whichever file is then
// left under the scratch name is kept for the user where another program
// may have written it. Should the removal fail, the file holds its new
// content, and the next run removes the leftover.
void RemoveOldFile() {
  const bool broken = LeaseBroken();
  CheckIo(kModule);
  if (!broken) {
    if (unlink(ScratchName) == 0) RevealOtherNames();
    return;
  }
  // Where another program has written the copy too, since it took the name,
  // both stay where they are.
  struct stat copy;
  Stat(files.scratch.get(), copy);
  if (SameContent(copy, files.copy_info)) {
    // The copy leaves the name private again, as it came.
    if (fchmod(files.scratch.get(), kPrivate) < 0) Die(kModule);
    ExchangeBack();
    RevealOldFile();
    CheckIo(kModule);
    SyncDirectories();
  }
  KeepWhatOthersWrote();
  CheckIo(kModule);
  StopWithError(kAccessDenied, kModule);
}

// Renames the copy over the named file where no exchange can be had; the
// name must hold the copy right after.
void RenameOverFile() {
  if (renameat(AT_FDCWD, ScratchName, files.dir.get(), files.base.c_str()) < 0) Die(kModule);
  struct stat now;
  StatEntry(files.dir.get(), files.base.c_str(), now);
  if (!SameFile(now, files.scratch_info)) StopWithError(kAccessDenied, kModule);
}

// Leaves the old file, once no name holds it, to be freed after the run; its
// lease goes first, as nobody can open it to write by a name now. A failure
// here changes nothing: the run's exit frees the file then.
void FreeOldFile() {
  const int fd = files.source.get();
  if (!WorthFreeingLater(fd, files.source_info.st_blocks)) return;
  struct stat old;
  if (fstat(fd, &old) < 0 || old.st_nlink != 0) return;
  source_lease.fd = -1;
  if (source_lease.held) (void)fcntl(fd, F_SETLEASE, F_UNLCK);
  (void)FreeAfterRun(fd);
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
  Stat(files.scratch.get(), files.copy_info);
  Sync(files.scratch.get());
  // Everything the replacement needs is opened now, so that after the
  // rename only the syncs can fail.
  files.here = InTargetDirectory();
  if (!files.here) files.cwd_sync = Descriptor(OpenToSync(AT_FDCWD));
}

void ReplaceNamedFile() {
  // The watch's signal stays held past the hold below.
  if (WillHide()) WatchOldFile();
  // Neither a signal that ends the run nor a lease break acts in the middle
  // of it, until the new file has its permissions.
  if (!HoldInterrupt()) CheckIo(kModule);
  CheckBeforeReplace();
  struct stat hidden;
  const bool may_exchange = HideOldFile(hidden);
  const bool exchanged = may_exchange && ExchangeWithFile(hidden);
  if (!exchanged) {
    // Whatever another program set since the last look stays as it set it.
    const bool changed = MetadataChanged();
    CheckIo(kModule);
    if (changed) files.hidden = false;
    const bool revealed = files.hidden;
    RevealOldFile();
    CheckIo(kModule);
    if (revealed) NoteOwnChange();
    CheckIo(kModule);
    struct stat now;
    Stat(files.source.get(), now);
    const bool broken = changed || LeaseBroken() || MetadataChanged() ||
                        !SameMetadata(now, files.source_info.st_mode);
    CheckIo(kModule);
    if (broken) StopWithError(kAccessDenied, kModule);
    RenameOverFile();
  }
  StopWatching();
  // From here on the file holds its new content; the copy was private until
  // now, and what remains is to give it its permissions and make it durable.
  CopyPermissions();
  ReleaseInterrupt();
  CheckIo(kModule);
  Sync(files.scratch.get());
  SyncDirectories();
  if (exchanged) RemoveOldFile();
  FreeOldFile();
  // Nothing the run holds protects anything now: the locks and leases go
  // with the descriptors, so that others may use the file while the run
  // ends.
  CloseFiles();
}

}  // namespace posun
