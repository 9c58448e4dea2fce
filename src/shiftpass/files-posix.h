// What the POSIX file steps share: the files the run holds, the leases, and
// the checked calls. Only files-posix.cc (the lookup, the copy's creation
// and the data), metadata-posix.cc (what the copy takes of the file) and
// exchange-posix.cc (the replacement and its undo) include it.
//
// One error style: a checked call ends the run itself, the error line naming
// the line that called it, so that each call site is one line. A look that
// may fail returns what it found as a Found, or an undo step the code of its
// failure; the caller ends the run with Must or Check, or undoes first and
// says so.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <string>
#include <utility>

#include "runerror/runerror.h"
#include "runerror/sysio-posix.h"
#include "runerror/sysio.h"

namespace posun::posix {

inline constexpr mode_t kPrivate = S_IRUSR | S_IWUSR;
inline constexpr mode_t kPermissionBits = 07777;  // set-id, sticky and rwx bits
inline constexpr mode_t kOthersBits = 077;        // what the group and others may do
inline constexpr const char* kAccessAcl = "system.posix_acl_access";

/// The mark of a file left under the scratch name that another program may
/// have opened to write while it stood under the file's name, and so may
/// hold bytes that program was told it wrote: the sticky bit, which Linux
/// gives no meaning on a regular file. No run removes a file so marked.
inline constexpr mode_t kKeptMark = S_ISVTX;

/// What the run has open and has found for the replacement. The files stay
/// open, and so locked, until the new file is in place and durable.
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
extern Files files;

/// A read lease that another program's open for writing breaks: the handler
/// of the lease-break signal gives it up at once, so that the other program
/// goes on, and notes it for the run's checks. One signal may stand for
/// breaks of both leases, so the handler asks each.
struct Lease {
  bool held = false;  // the run took it
  volatile std::sig_atomic_t broken = 0;
  volatile int fd = -1;  // the leased descriptor, -1 once given up
};
extern Lease source_lease;  // on the named file
extern Lease copy_lease;    // on the copy, once the run no longer writes it

/// What a look that may fail found: its value, or the code of its failure
/// (0 when there is none).
template <class T>
struct Found {
  T value{};
  std::uint16_t error = 0;
};

/// The value found, or the end of the run for its failure, named at where.
template <class T>
T Must(Found<T> found, Site where) {
  if (found.error != 0) StopWithError(found.error, where);
  return std::move(found.value);
}

/// Ends the run where a step failed with error (0: it did not), named at where.
inline void Check(std::uint16_t error, Site where) {
  if (error != 0) StopWithError(error, where);
}

/// The first of two failures: a, or b where a is 0.
inline std::uint16_t First(std::uint16_t a, std::uint16_t b) { return a != 0 ? a : b; }

/// The code of the system's error number err.
inline std::uint16_t CodeOf(int err) { return SystemErrorCode(err, IoKind::kOther); }

inline bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

/// True when the file behind now is still the one that was read, with the
/// same content as far as its size and modification time tell.
inline bool SameContent(const struct stat& now, const struct stat& then) {
  return SameFile(now, then) && now.st_size == then.st_size &&
         now.st_mtim.tv_sec == then.st_mtim.tv_sec && now.st_mtim.tv_nsec == then.st_mtim.tv_nsec;
}

/// True when, besides, nobody renamed it or changed its metadata since.
inline bool Unchanged(const struct stat& now, const struct stat& then) {
  return SameContent(now, then) && now.st_ctim.tv_sec == then.st_ctim.tv_sec &&
         now.st_ctim.tv_nsec == then.st_ctim.tv_nsec;
}

/// Ends the run for the call that just failed, with its errno.
[[noreturn]] inline void Die(Site where, IoKind kind = IoKind::kOther) {
  StopWithSystemError(errno, kind, where);
}

/// True for err from a call or ioctl that this file or file system does not
/// have (ENOTTY, EOPNOTSUPP, EINVAL), or that the kernel, an emulator such as
/// qemu-user or a sandbox does not offer at all (ENOSYS, EPERM).
inline bool NotOffered(int err) {
  return err == ENOTTY || err == ENOTSUP || err == EINVAL || err == ENOSYS || err == EPERM;
}

inline void Stat(int fd, struct stat& info, Site where) {
  if (fstat(fd, &info) < 0) Die(where);
}

/// The entry name in dir, never followed.
inline Found<struct stat> LookUp(int dir, const char* name) {
  Found<struct stat> entry;
  if (fstatat(dir, name, &entry.value, AT_SYMLINK_NOFOLLOW) < 0) entry.error = CodeOf(errno);
  return entry;
}

inline void StatEntry(int dir, const char* name, struct stat& info, Site where) {
  info = Must(LookUp(dir, name), where);
}

inline void Sync(int fd, Site where) {
  if (fsync(fd) < 0) Die(where, IoKind::kWrite);
}

/// True when another program opened fd's file to write since lease was
/// taken on it; a break under way counts, while the lease signal is held.
Found<bool> Broken(const Lease& lease, int fd);

/// Broken for the named file, and for the copy.
Found<bool> LeaseBroken();
Found<bool> CopyLeaseBroken();

// What the copy takes of the named file (metadata-posix.cc).

/// Removes an access ACL that the new copy inherited from the current
/// directory's default ACL, so that the copy is the run's alone.
void RemoveInheritedAcl();

/// Notes which extended attributes the named file has.
void NoteAttributes();

/// Give the empty copy the named file's owner-settable file flags, and its
/// project ID and extent-size hints.
void CopyFileFlags();
void CopyProject();

/// Give the leased copy the named file's owner and group, then its extended
/// attributes but the ACL; and, once it is in place, its permission bits
/// and ACL. Each ends the run where it cannot.
void GiveOwner();
void CopyAttributes();
void CopyPermissions();

/// The names and values of fd's extended attributes, to be compared.
Found<std::string> AttributeValues(int fd);

}  // namespace posun::posix
