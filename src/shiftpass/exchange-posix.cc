// The replacement on a POSIX system. The copy is put in the file's place
// with an exchanging rename, so that what comes out can be checked to be
// the very file that was read, and put back when it is not; where the file
// system cannot exchange, it is renamed over the file. Then the new file
// gets its permissions, the change is made durable, and the old file goes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>

#include "runerror/runerror.h"
#include "runerror/sysio.h"
#include "shiftpass/files-posix.h"
#include "shiftpass/files.h"
#include "shiftpass/freeing-posix.h"
#include "shiftpass/shiftpass.h"

namespace posun {
namespace posix {

// The module number that this file's check sites print.
constexpr Module kModule{12};
namespace {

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
// which takes the news.
Found<bool> MetadataChanged() {
  Found<bool> changed;
  if (!files.watching) return changed;
  const sigset_t change = ChangeSignalSet();
  constexpr timespec kNow = {};
  for (;;) {
    siginfo_t info;
    if (sigtimedwait(&change, &info, &kNow) >= 0) {
      changed.value = true;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) changed.error = CodeOf(errno);
    return changed;
  }
}

// Takes the watch down once the last check after the exchange is made, with
// the news it queued, so that changes in the directory queue nothing for
// the rest of the run. The signal stays held, with nothing left to come.
void StopWatching() {
  if (!files.watching) return;
  if (fcntl(files.dir.get(), F_NOTIFY, 0) < 0) Die(kModule);
  (void)Must(MetadataChanged(), kModule);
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
  files.attributes = Must(AttributeValues(files.source.get()), kModule);
  struct stat now;
  StatEntry(files.dir.get(), files.base.c_str(), now, kModule);
  if (!Unchanged(now, files.source_info)) StopWithError(kAccessDenied, kModule);
  StatEntry(AT_FDCWD, ScratchName, now, kModule);
  if (!SameFile(now, files.scratch_info)) StopWithError(kAccessDenied, kModule);
  const bool broken = Must(CopyLeaseBroken(), kModule);
  if (!broken && Unchanged(now, files.copy_info)) return;
  DropCopy();
  StopWithError(kAccessDenied, kModule);
}

// Gives the old file its mode back, where HideOldFile below narrowed it. An
// undo step: returns the code of its failure, 0 when there is none.
std::uint16_t RevealOldFile() {
  if (!files.hidden) return 0;
  files.hidden = false;
  if (fchmod(files.source.get(), files.source_info.st_mode & kPermissionBits) < 0)
    return CodeOf(errno);
  return 0;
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
Found<bool> SameMetadata(const struct stat& now, mode_t mode) {
  if (now.st_mode != mode || now.st_uid != files.source_info.st_uid ||
      now.st_gid != files.source_info.st_gid)
    return {false};
  const Found<std::string> attributes = AttributeValues(files.source.get());
  return {attributes.value == files.attributes, attributes.error};
}

// Takes the news of the run's own change of the named file's mode, and
// notes its attributes as they now are, since a chmod changes an ACL's mask.
// Returns the code of its failure, 0 when there is none.
std::uint16_t NoteOwnChange() {
  const Found<bool> news = MetadataChanged();
  if (news.error != 0) return news.error;
  const Found<std::string> attributes = AttributeValues(files.source.get());
  if (attributes.error == 0) files.attributes = attributes.value;
  return attributes.error;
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
  if (Must(MetadataChanged(), kModule)) StopWithError(kAccessDenied, kModule);
  if (fchmod(files.source.get(), NarrowedMode()) < 0) {
    if (errno != EPERM) Die(kModule);
    return false;
  }
  files.hidden = true;
  hidden.st_mode = (hidden.st_mode & ~kPermissionBits) | NarrowedMode();
  if (const std::uint16_t failed = NoteOwnChange()) {
    (void)RevealOldFile();  // undone first; the run stops with what failed
    StopWithError(failed, kModule);
  }
  return true;
}

bool ExchangeEntries() {
  return renameat2(AT_FDCWD, ScratchName, files.dir.get(), files.base.c_str(), RENAME_EXCHANGE) ==
         0;
}

// Exchanges the names back after a failed check, moving the copy out of the
// file's name again. Where another program renamed a file of its own into
// the name in between, that file is what came out, and it goes back in. An
// undo step: returns the code of its failure, 0 when there is none.
std::uint16_t ExchangeBack() {
  if (!ExchangeEntries()) return CodeOf(errno);
  const Found<struct stat> out = LookUp(AT_FDCWD, ScratchName);
  if (out.error == 0 && !SameFile(out.value, files.scratch_info) && !ExchangeEntries())
    return CodeOf(errno);
  return 0;
}

// Marks the file behind fd, now under the scratch name, to be kept, and
// makes the mark durable. Returns the code of its failure, 0 when there is
// none.
std::uint16_t MarkKept(int fd) {
  struct stat now;
  if (fstat(fd, &now) < 0 || fchmod(fd, (now.st_mode & kPermissionBits) | kKeptMark) < 0 ||
      fsync(fd) < 0)
    return CodeOf(errno);
  return 0;
}

// After a check that followed the exchange failed, the file now under the
// scratch name stood under the file's name for a moment: a program that
// opened it to write then was told its bytes were written, and they must
// not go with the next run's leftover. Marks it to be kept when its lease
// was broken, or when no lease could tell. Where nothing is under the
// scratch name, or another file, nothing is marked. Returns the code of
// its first failure, 0 when there is none.
std::uint16_t KeepWhatOthersWrote() {
  struct stat out;
  if (fstatat(AT_FDCWD, ScratchName, &out, AT_SYMLINK_NOFOLLOW) < 0) return 0;
  const bool copy = SameFile(out, files.scratch_info);
  if (!copy && !SameFile(out, files.source_info)) return 0;
  const Lease& lease = copy ? copy_lease : source_lease;
  const int fd = copy ? files.scratch.get() : files.source.get();
  // A lease that cannot be asked counts as broken.
  const Found<bool> broken = lease.held ? Broken(lease, fd) : Found<bool>{true};
  if (!broken.value) return broken.error;
  return First(broken.error, MarkKept(fd));
}

// Exchanges the copy with the named file, then checks that what came out
// is the very file that was read and that nobody opened it to write
// meanwhile; otherwise exchanges back and stops the run with 5. Returns
// false, exchanging nothing, where the file system cannot exchange.
bool ExchangeWithFile(const struct stat& hidden) {
  if (!ExchangeEntries()) {
    if (errno == EINVAL) return false;
    const std::uint16_t failed = CodeOf(errno);
    (void)RevealOldFile();  // undone first; the run stops with what failed
    StopWithError(failed, kModule);
  }
  const Found<struct stat> out = LookUp(AT_FDCWD, ScratchName);
  const Found<struct stat> in =
      out.error == 0 ? LookUp(files.dir.get(), files.base.c_str()) : Found<struct stat>{};
  // A check that could not be made is reported as what it failed with.
  std::uint16_t failed = First(out.error, in.error);
  // What the name holds, where it could be seen.
  const bool copy_in_place = failed != 0 || SameFile(in.value, files.scratch_info);
  // The exchange itself gave the old file a new change time, so another
  // program's change of its metadata is told by its values, and where the
  // run narrowed its mode, by the watch.
  const Found<bool> changed = failed == 0 ? MetadataChanged() : Found<bool>{};
  failed = First(failed, changed.error);
  bool ok = failed == 0 && !changed.value && SameContent(out.value, hidden);
  if (ok) {
    const Found<bool> same = SameMetadata(out.value, hidden.st_mode);
    failed = same.error;
    ok = failed == 0 && same.value && copy_in_place;
  }
  if (ok) {
    const Found<bool> broken = LeaseBroken();
    failed = broken.error;
    ok = failed == 0 && !broken.value;
  }
  if (ok) return true;
  // Undone before the run stops. Whatever another program set stays as it
  // set it, the narrowed mode too, since that may be what it set.
  if (changed.value) files.hidden = false;
  // A file that another program put under the name since the exchange is
  // newer than both, and stays; the old file then stays private.
  std::uint16_t undo = 0;
  if (copy_in_place) {
    undo = ExchangeBack();
    undo = First(undo, RevealOldFile());
  }
  undo = First(undo, KeepWhatOthersWrote());
  // An undo that failed is what the run reports: the file is not as it was.
  Check(undo, kModule);
  StopWithError(failed != 0 ? failed : std::uint16_t{kAccessDenied}, kModule);
}

// Gives the old file its mode back once the scratch name no longer holds
// it, where another name still does: the users who could read it there
// before still can. A mode that another program set meanwhile stays.
void RevealOtherNames() {
  if (!files.hidden) return;
  struct stat old;
  Stat(files.source.get(), old, kModule);
  if (old.st_nlink == 0 || (old.st_mode & kPermissionBits) != NarrowedMode()) return;
  Check(RevealOldFile(), kModule);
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
  if (!Must(LeaseBroken(), kModule)) {
    if (unlink(ScratchName) == 0) RevealOtherNames();
    return;
  }
  // Where another program has written the copy too, since it took the name,
  // both stay where they are.
  struct stat copy;
  Stat(files.scratch.get(), copy, kModule);
  if (SameContent(copy, files.copy_info)) {
    // The copy leaves the name private again, as it came.
    if (fchmod(files.scratch.get(), kPrivate) < 0) Die(kModule);
    std::uint16_t undo = ExchangeBack();
    undo = First(undo, RevealOldFile());
    Check(undo, kModule);
    SyncDirectories();
  }
  Check(KeepWhatOthersWrote(), kModule);
  StopWithError(kAccessDenied, kModule);
}

// Renames the copy over the named file where no exchange can be had; the
// name must hold the copy right after.
void RenameOverFile() {
  if (renameat(AT_FDCWD, ScratchName, files.dir.get(), files.base.c_str()) < 0) Die(kModule);
  struct stat now;
  StatEntry(files.dir.get(), files.base.c_str(), now, kModule);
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

// Lets the interrupt act again, ending the run where the system refuses.
void Release(Site where) {
  ReleaseInterrupt();
  CheckIo(where);
}

}  // namespace
}  // namespace posix

using namespace posix;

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
    const bool changed = Must(MetadataChanged(), kModule);
    if (changed) files.hidden = false;
    const bool revealed = files.hidden;
    Check(RevealOldFile(), kModule);
    if (revealed) Check(NoteOwnChange(), kModule);
    struct stat now;
    Stat(files.source.get(), now, kModule);
    const bool broken = changed || Must(LeaseBroken(), kModule) ||
                        Must(MetadataChanged(), kModule) ||
                        !Must(SameMetadata(now, files.source_info.st_mode), kModule);
    if (broken) StopWithError(kAccessDenied, kModule);
    RenameOverFile();
  }
  StopWatching();
  // From here on the file holds its new content; the copy was private until
  // now, and what remains is to give it its permissions and make it durable.
  CopyPermissions();
  Release(kModule);
  Sync(files.scratch.get(), kModule);
  SyncDirectories();
  if (exchanged) RemoveOldFile();
  FreeOldFile();
  // Nothing the run holds protects anything now: the locks and leases go
  // with the descriptors, so that others may use the file while the run
  // ends.
  CloseFiles();
}

}  // namespace posun
