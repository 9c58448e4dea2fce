// What the copy takes of the named file on a POSIX system: its file flags
// and project before the data, its owner, group and extended attributes
// before the exchange, and its permission bits and ACL once it stands in
// the file's place.
#include <acl/libacl.h>
#include <attr/libattr.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "shiftpass/files-posix.h"

namespace posun::posix {

// The module number that this file's check sites print.
constexpr Module kModule{11};
namespace {

// The file flags that a file's owner may set (chattr A, c, d, m, s, S, t, u
// and C); the others need privileges or belong to the file system.
constexpr int kOwnerFlags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL |
                            FS_NOATIME_FL | FS_NOTAIL_FL | FS_NOCOW_FL | FS_NOCOMP_FL;

// The code for an attribute that cannot be had or set: 5, but an I/O error
// or a full disk stays what it is.
std::uint16_t AttributeErrorCode(int err) {
  if (err == EIO || err == ENOSPC || err == EDQUOT) return SystemErrorCode(err, IoKind::kOther);
  return kAccessDenied;
}

// Ends the run for an attribute call that just failed.
[[noreturn]] void DieForAttribute(Site where) { StopWithError(AttributeErrorCode(errno), where); }

// The names of fd's extended attributes, each ended by a zero byte; empty
// where the file system has none.
Found<std::string> AttributeNames(int fd) {
  for (;;) {
    const ssize_t size = flistxattr(fd, nullptr, 0);
    if (size <= 0) {
      if (size < 0 && !NotOffered(errno)) return {"", AttributeErrorCode(errno)};
      return {};
    }
    std::string names(static_cast<std::size_t>(size), '\0');
    const ssize_t got = flistxattr(fd, names.data(), names.size());
    if (got >= 0) return {names.substr(0, static_cast<std::size_t>(got))};
    if (errno != ERANGE) return {"", AttributeErrorCode(errno)};  // ERANGE: one was added meanwhile
  }
}

bool HasName(const std::string& names, std::string_view name) {
  for (std::size_t at = 0; at < names.size();) {
    const std::size_t end = names.find('\0', at);
    if (std::string_view(names).substr(at, end - at) == name) return true;
    at = end + 1;
  }
  return false;
}

// Returns fd's file flags, or -1 where the file system has none.
int FileFlags(int fd, Site where = kModule) {
  int flags = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) return flags;
  if (!NotOffered(errno)) DieForAttribute(where);
  return -1;
}

// Reads fd's extended file attributes (project, hints); returns false where
// the file system keeps none.
bool ExtendedFlags(int fd, fsxattr& attributes, Site where = kModule) {
  if (ioctl(fd, FS_IOC_FSGETXATTR, &attributes) == 0) return true;
  if (!NotOffered(errno)) DieForAttribute(where);
  return false;
}

}  // namespace

Found<std::string> AttributeValues(int fd) {
  const Found<std::string> names = AttributeNames(fd);
  if (names.error != 0) return {"", names.error};
  std::string all;
  for (std::size_t at = 0; at < names.value.size();) {
    const char* name = names.value.c_str() + at;
    at = names.value.find('\0', at) + 1;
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
      if (errno != ENODATA) return {"", AttributeErrorCode(errno)};
      break;  // removed meanwhile
    }
  }
  return {all};
}

void RemoveInheritedAcl() {
  const int fd = files.scratch.get();
  if (HasName(Must(AttributeNames(fd), kModule), kAccessAcl) && fremovexattr(fd, kAccessAcl) < 0)
    DieForAttribute(kModule);
}

void NoteAttributes() {
  // The ACL is copied once the copy stands in its place, the others before.
  const std::string names = Must(AttributeNames(files.source.get()), kModule);
  files.has_acl = HasName(names, kAccessAcl);
  files.has_attributes = names.size() > (files.has_acl ? std::strlen(kAccessAcl) + 1 : 0);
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

}  // namespace posun::posix
