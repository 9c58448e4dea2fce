// The file steps on DOS. The named file is held open for reading and writing
// and, where SHARE is loaded, shut to other writers; subor.tmp is created new.
// DOS renames onto no existing name, so the copy takes the name in steps that
// always leave the old content under the name or under a backup name beside
// it: the named file is renamed to NAME.$$$, subor.tmp to the name, and the
// backup is deleted, with DOS's buffers written out after each step.
#include "shiftpass/files.h"

#include <array>
#include <cstdint>
#include <string_view>

#include "dosrt/dos.h"
#include "runerror/runerror.h"
#include "runerror/sysio-dos.h"
#include "runerror/sysio.h"
#include "shiftpass/handles-dos.h"
#include "shiftpass/sft-dos.h"
#include "shiftpass/shiftpass.h"

namespace posun {

// The module number that this file's check sites print.
constexpr Module kModule{7};
namespace {

// A path as DOS takes it, ASCIIZ; DOS's own paths are shorter.
constexpr std::size_t kPathMax = 128;
using Path = std::array<char, kPathMax>;

constexpr std::uint16_t kInvalidFunction = 1;  // a call this DOS lacks
constexpr std::string_view kBackupExtension = ".$$$";
constexpr std::string_view kOwnBackupExtension = ".$$1";  // for a NAME.$$$ itself
constexpr std::size_t kExtensionMax = 3;
constexpr std::size_t kBaseMax = 8;

struct OpenFile {
  DosHandle handle;
  std::int64_t position = 0;  // where the handle's file pointer stands
};

// What the run has open and has found: the named file and the copy.
struct Files {
  Path name{};             // the named file, as typed
  Path true_name{};        // its full name as DOS resolves it
  Path backup{};           // NAME.$$$ beside it
  std::uint16_t kept = 0;  // the attributes the new file keeps: hidden, system
  std::int64_t size = 0;
  OpenFile source;   // the named file
  OpenFile scratch;  // subor.tmp
};
Files files;

constexpr Path MakeScratchPath() {
  Path path{};
  for (std::size_t i = 0; ScratchName[i] != '\0'; ++i) path[i] = ScratchName[i];
  return path;
}
constexpr Path kScratchPath = MakeScratchPath();

// Puts text into path, ASCIIZ; false when it does not fit.
bool ToPath(std::string_view text, Path& path) {
  if (text.size() >= path.size()) return false;
  path.fill('\0');
  text.copy(path.data(), text.size());
  return true;
}

// Ends the run for the DOS call that just failed with r.
[[noreturn]] void Die(const dos::Registers& r, Site where, IoKind kind = IoKind::kOther) {
  StopWithDosError(r, kind, where);
}

// The full name DOS gives path (60h): drive or network share, directories,
// upper case, SUBST and JOIN resolved. Fails as the call does.
void TrueName(const Path& path, Path& full, Site where = kModule) {
  dos::Registers r{
      .ax = dos::kTrueName, .si = dos::Offset(path.data()), .di = dos::Offset(full.data())};
  if (!dos::Call(r)) Die(r, where);
}

// The drive or network share at the start of a full name: "C:" or
// "\\SERVER\SHARE".
std::string_view Root(const Path& full) {
  const std::string_view name(full.data());
  if (!name.starts_with("\\\\")) return name.substr(0, 2);
  std::size_t end = name.find('\\', 2);
  if (end != std::string_view::npos) end = name.find('\\', end + 1);
  return name.substr(0, end);
}

// NAME.$$$ in the directory of the typed name: its last component's base
// name, at most 8 bytes, with the extension $$$; for a file whose own
// extension is $$$, which would be its own backup, NAME.$$1.
bool BackupName(const Path& name, Path& backup) {
  const std::string_view typed(name.data());
  const std::size_t dir_end = typed.find_last_of("\\/:") + 1;  // 0 when none
  const std::string_view last = typed.substr(dir_end);
  const std::size_t dot = last.find('.');
  const std::string_view base = last.substr(0, std::min(dot, kBaseMax));
  const std::string_view own =
      dot == std::string_view::npos ? "" : last.substr(dot, 1 + kExtensionMax);
  const std::string_view extension =
      own == kBackupExtension ? kOwnBackupExtension : kBackupExtension;
  const std::size_t length = dir_end + base.size() + extension.size();
  if (length >= backup.size()) return false;
  backup.fill('\0');
  typed.copy(backup.data(), dir_end);
  base.copy(backup.data() + dir_end, base.size());
  extension.copy(backup.data() + dir_end + base.size(), extension.size());
  return true;
}

// Moves the file pointer to at (4200h) unless it stands there; false, with
// the pending I/O error set, where it fails (for the pass's steps).
bool SeekTo(OpenFile& file, std::int64_t at) {
  if (file.position == at) return true;
  const auto offset = static_cast<std::uint32_t>(at);
  dos::Registers r{.ax = dos::kSeek | dos::kFromStart,
                   .bx = file.handle.get(),
                   .cx = static_cast<std::uint16_t>(offset >> 16),
                   .dx = static_cast<std::uint16_t>(offset)};
  if (!dos::Call(r)) {
    FailDos(r, IoKind::kOther);
    return false;
  }
  file.position = at;
  return true;
}

// Deletes path (41h); a missing file is a failure unless it may be missing.
void Delete(const Path& path, bool may_be_missing = false, Site where = kModule) {
  dos::Registers r{.ax = dos::kDelete, .dx = dos::Offset(path.data())};
  if (!dos::Call(r) && (!may_be_missing || r.ax != kNotFound)) Die(r, where);
}

// Renames from to to (56h); false, with DOS's error number in r.ax, when DOS
// refuses.
bool Rename(const Path& from, const Path& to, dos::Registers& r) {
  r = {.ax = dos::kRename, .dx = dos::Offset(from.data()), .di = dos::Offset(to.data())};
  return dos::Call(r);
}

// Writes DOS's buffers out to the disks (0Dh), so that a step is on the disk
// before the next one begins.
void WriteOutBuffers() {
  dos::Registers r{.ax = dos::kDiskReset};
  (void)dos::Call(r);  // it cannot fail
}

// Reads path's attributes (4300h) into attributes; false where DOS finds no
// such file, or one that it gives no attributes for, such as a device.
bool Attributes(const Path& path, std::uint16_t& attributes) {
  dos::Registers r{.ax = dos::kAttributes, .dx = dos::Offset(path.data())};
  if (!dos::Call(r)) return false;
  attributes = r.cx;
  return true;
}

// Closes what file holds through the system, which reports a failure.
void Close(OpenFile& file, Site where = kModule) {
  if (!file.handle.valid()) return;
  dos::Registers r{.ax = dos::kClose, .bx = file.handle.Release()};
  if (!dos::Call(r)) Die(r, where);
}

// True when one of the run's standard handles may have open the named file
// or a leftover subor.tmp: where the run deleted or renamed it, the handle
// would go on reading or writing clusters that DOS gives other files. DOS
// itself tells which file a handle has open where its file table can be
// read; where it cannot (DOSBox), a file of the same drive, size, date and
// time is taken for the same.
bool StandardHandleMayHoldOurFiles() {
  dos::FileLook named;
  dos::FcbName named_fcb{};
  const bool has_fcb = dos::ToFcbName(files.true_name.data(), named_fcb);
  (void)dos::LookAtHandle(files.source.handle.get(), has_fcb ? &named_fcb : nullptr, false, named);
  dos::FileLook scratch;
  DosHandle leftover;
  dos::Registers open{.ax = dos::kOpen | dos::kReadOnly, .dx = dos::Offset(kScratchPath.data())};
  if (dos::Call(open)) {
    leftover.Reset(open.ax);
    dos::FcbName scratch_fcb{};
    (void)dos::ToFcbName(ScratchName, scratch_fcb);
    if (!dos::LookAtHandle(leftover.get(), &scratch_fcb, false, scratch)) leftover.Reset();
  } else if (open.ax != kNotFound) {
    Die(open, kModule);
  }
  for (const std::uint16_t handle : {0, 1, 2}) {
    dos::FileLook standard;
    if (!dos::LookAtHandle(handle, nullptr, true, standard)) continue;
    if (dos::MayHoldOneFile(handle, standard, files.source.handle.get(), named)) return true;
    if (leftover.valid() && dos::MayHoldOneFile(handle, standard, leftover.get(), scratch))
      return true;
  }
  return false;
}

}  // namespace

void CloseFiles() {
  files.source.handle.Reset();
  files.scratch.handle.Reset();
}

void OpenNamedFile(const Text& name) {
  CloseFiles();
  files = Files{};
  // DOS would open the first file that a pattern matches, and every later
  // step would act on the pattern as typed: no wildcard reaches it.
  if (name.find_first_of("?*") != Text::npos) StopWithError(kPathNotFound, kModule);
  if (!ToPath(name, files.name)) StopWithError(kPathNotFound, kModule);
  // A read-only file is refused as DOS would refuse its rewrite, on any
  // drive: some let it be opened for writing. Where there are no
  // attributes, the open tells what is wrong.
  std::uint16_t attributes = 0;
  if (Attributes(files.name, attributes)) {
    if ((attributes & dos::kReadOnlyFile) != 0) StopWithError(kAccessDenied, kModule);
    files.kept = attributes & (dos::kHidden | dos::kSystem);
  }
  dos::Registers open{.ax = dos::kOpen | dos::kReadWrite | dos::kDenyWrite,
                      .dx = dos::Offset(files.name.data())};
  if (!dos::Call(open)) Die(open, kModule);
  files.source.handle.Reset(open.ax);
  // A device (CON, NUL, a printer) opens as a file would; only a file will do.
  std::uint16_t info = 0;
  std::uint16_t err = 0;
  if (!DeviceInfo(open.ax, info, err)) StopWithSystemError(err, IoKind::kOther, kModule);
  if ((info & dos::kIsDevice) != 0) StopWithError(kAccessDenied, kModule);
  // The size is where the end lies.
  dos::Registers end{.ax = dos::kSeek | dos::kFromEnd, .bx = open.ax};
  if (!dos::Call(end)) Die(end, kModule);
  files.size = (std::int64_t{end.dx} << 16) | end.ax;
  files.source.position = files.size;
  TrueName(files.name, files.true_name);
}

void CreateScratchFile() {
  Path scratch_true{};
  TrueName(kScratchPath, scratch_true);
  // The named file itself, or one on another drive, which no rename reaches.
  if (std::string_view(scratch_true.data()) == files.true_name.data())
    StopWithError(kAccessDenied, kModule);
  if (Root(scratch_true) != Root(files.true_name)) StopWithError(kNotSameDevice, kModule);
  // A backup name that is taken may hold the only old copy of a file that a
  // run cut off in its replacement: it is never overwritten.
  if (!BackupName(files.name, files.backup)) StopWithError(kPathNotFound, kModule);
  dos::Registers probe{.ax = dos::kOpen | dos::kReadOnly, .dx = dos::Offset(files.backup.data())};
  if (dos::Call(probe)) {
    DosHandleTraits::Close(probe.ax);
    StopWithError(kAccessDenied, kModule);
  }
  if (probe.ax != kNotFound) Die(probe, kModule);
  // A read-only leftover is somebody's: it stays. A directory or a volume
  // label of that name is no leftover at all, and a new file would stand
  // beside it.
  std::uint16_t leftover = 0;
  if (Attributes(kScratchPath, leftover) &&
      (leftover & (dos::kReadOnlyFile | dos::kDirectory | dos::kVolumeLabel)) != 0)
    StopWithError(kAccessDenied, kModule);
  if (StandardHandleMayHoldOurFiles()) StopWithError(kAccessDenied, kModule);
  Delete(kScratchPath, true);
  // A new file, hidden or system where the named file is, and marked for
  // backup as any file written; one that is there fails. (It gets them at
  // its creation, since some drives ignore a later change of attributes.)
  dos::Registers create{.ax = dos::kCreateNew,
                        .cx = static_cast<std::uint16_t>(files.kept | dos::kArchive),
                        .dx = dos::Offset(kScratchPath.data())};
  if (!dos::Call(create)) Die(create, kModule);
  files.scratch.handle.Reset(create.ax);
}

std::int64_t NamedFileSize() { return files.size; }

bool NextDataRegion(std::int64_t pos, Region& region) {
  // FAT keeps no holes: the whole file is data.
  if (pos >= files.size) return false;
  region = {pos, files.size, false};
  return true;
}

std::size_t ReadNamed(std::uint8_t* buffer, std::size_t n, std::int64_t at) {
  if (!SeekTo(files.source, at)) return 0;
  const std::size_t got = ReadSome(files.source.handle.get(), buffer, n);
  files.source.position += static_cast<std::int64_t>(got);
  return got;
}

std::size_t WriteScratch(const std::uint8_t* data, std::size_t n, std::int64_t at) {
  if (n == 0 || !SeekTo(files.scratch, at)) return 0;
  const std::size_t put = WriteAll(files.scratch.handle.get(), data, n);
  files.scratch.position += static_cast<std::int64_t>(put);
  return put;
}

void FlushScratch(std::int64_t /*at*/, std::int64_t /*n*/) {
  // DOS commits only whole files; FinishScratchFile does.
}

void SetScratchSize(std::int64_t size) {
  if (!SeekTo(files.scratch, size)) return;
  // A write of no bytes sets the file's size to the file pointer.
  dos::Registers r{.ax = dos::kWrite, .bx = files.scratch.handle.get(), .cx = 0};
  if (!dos::Call(r)) FailDos(r, IoKind::kWrite);
}

void FinishScratchFile() {
  // Committed to the disk. A DOS before 3.3 lacks the call; its close,
  // before the renames, writes the file out all the same.
  dos::Registers r{.ax = dos::kCommit, .bx = files.scratch.handle.get()};
  if (!dos::Call(r) && r.ax != kInvalidFunction) Die(r, kModule, IoKind::kWrite);
}

void ReplaceNamedFile() {
  // Not cut off between the steps by the break key.
  if (!HoldInterrupt()) CheckIo(kModule);
  // SHARE lets nobody rename a file that is open.
  Close(files.scratch);
  Close(files.source);
  dos::Registers r;
  if (!Rename(files.name, files.backup, r)) Die(r, kModule);
  WriteOutBuffers();
  if (!Rename(kScratchPath, files.name, r)) {
    // The old file goes back under its name; the copy stays in subor.tmp.
    const int failed = DosError(r);
    if (Rename(files.backup, files.name, r)) WriteOutBuffers();
    StopWithSystemError(failed, IoKind::kOther, kModule);
  }
  WriteOutBuffers();
  Delete(files.backup);
  WriteOutBuffers();
  ReleaseInterrupt();
}

}  // namespace posun
