// The file steps on Windows. The named file is held open with the access
// that its replacement needs and sharing that lets others read it but not
// write it, so a conflicting holder shows at the open and nobody writes it
// during the pass; subor.tmp is created new, private to the user, shared
// with nobody, and encrypted, compressed or sparse as the named file is.
// The copy then takes the named file's named streams, access control list,
// label, attributes and creation time itself and is renamed over the named
// file in one step on its own handle, so that the name always holds the old
// file or the new one.
#include "shiftpass/files.h"

#include <windows.h>
// After windows.h, which it needs.
#include <winioctl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "runerror/runerror.h"
#include "runerror/sysio-win32.h"
#include "runerror/sysio.h"
#include "shiftpass/attributes-win32.h"
#include "shiftpass/conflicts-win32.h"
#include "shiftpass/devices-win32.h"
#include "shiftpass/shiftpass.h"
#include "shiftpass/streams-win32.h"

namespace posun {

// The module number that this file's check sites print.
constexpr Module kModule{5};
namespace {

// What the run has open and has found: the named file and the copy.
struct Files {
  std::wstring path;                          // the named file's full path
  std::wstring scratch_path;                  // subor.tmp's full path
  Handle source;                              // the named file, writers shut out
  BY_HANDLE_FILE_INFORMATION source_info{};   // the named file as it was opened
  Handle scratch;                             // subor.tmp, shared with nobody
  BY_HANDLE_FILE_INFORMATION scratch_info{};  // the scratch file as it was created
};
Files files;

// Sets the pending I/O error for the call that just failed: for the steps
// of the pass's tasks.
void FailLast(IoKind kind = IoKind::kOther) { FailIo(static_cast<int>(GetLastError()), kind); }

// Ends the run for the call that just failed, the error line naming the line
// that called; the other steps' checked calls end with it.
[[noreturn]] void Die(Site where, IoKind kind = IoKind::kOther) {
  StopWithSystemError(static_cast<int>(GetLastError()), kind, where);
}

// Ends the run for a call that returned the system's error number err.
[[noreturn]] void DieWith(DWORD err, Site where) {
  StopWithSystemError(static_cast<int>(err), IoKind::kOther, where);
}

// True, after a pause, while the last error may be an antivirus or an
// indexer that holds the file for a moment (MayPass): about a second in all.
// It leaves the error as it found it.
bool WaitOutSharingViolation(int& tries, bool plain_rename = false) {
  constexpr int kTries = 10;
  constexpr DWORD kPauseMs = 100;
  const DWORD err = GetLastError();
  if (!MayPass(err, plain_rename) || ++tries > kTries) return false;
  Sleep(kPauseMs);
  SetLastError(err);
  return true;
}

// True when the volume of file renames over a file that others hold open
// (FileRenameInfoEx with POSIX semantics: NTFS on Windows 10 1809 and later);
// false where it cannot tell.
bool RenamesOverOpenFiles(HANDLE file) {
  constexpr DWORD kSupportsPosixUnlinkRename = 0x400;  // FILE_SUPPORTS_POSIX_UNLINK_RENAME
  DWORD flags = 0;
  return GetVolumeInformationByHandleW(file, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) !=
             0 &&
         (flags & kSupportsPosixUnlinkRename) != 0;
}

// The handle that open() returns, tried again while a sharing violation
// lasts; invalid, with the system's error as the last error, where it
// cannot be had.
template <typename Open>
Handle OpenWaitingOutSharing(Open open) {
  for (int tries = 0;;) {
    Handle file(open());
    if (file.valid() || !WaitOutSharingViolation(tries)) return file;
  }
}

bool SameFile(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

void Describe(HANDLE file, BY_HANDLE_FILE_INFORMATION& info, Site where = kModule) {
  if (GetFileInformationByHandle(file, &info) == 0) Die(where);
}

// Decodes name from code_page into wide; false, with the system's error as
// the last error, where it cannot (with MB_ERR_INVALID_CHARS in flags, where
// name is not valid in code_page).
bool Decode(const Text& name, UINT code_page, DWORD flags, std::wstring& wide) {
  const int bytes = static_cast<int>(name.size());
  const int n = MultiByteToWideChar(code_page, flags, name.data(), bytes, nullptr, 0);
  wide.assign(static_cast<std::size_t>(n), L'\0');
  return n != 0 && MultiByteToWideChar(code_page, flags, name.data(), bytes, wide.data(), n) == n;
}

// The typed name in UTF-16. Bytes that are valid UTF-8 are taken as UTF-8,
// as the console's text reaches the program and as PowerShell 7 and most
// tools write it; anything else, from a pipe or a file, in the ANSI code
// page. Both "/" and "\" separate directories.
std::wstring Widen(const Text& name) {
  std::wstring wide;
  const bool decoded =
      Decode(name, CP_UTF8, MB_ERR_INVALID_CHARS, wide) || Decode(name, CP_ACP, 0, wide);
  if (!decoded) Die(kModule);
  std::replace(wide.begin(), wide.end(), L'/', L'\\');
  return wide;
}

// The full path of name, resolved against the current directory once:
// "C:\...", "\\server\share\..." or, for a device, "\\.\NAME".
std::wstring FullName(const std::wstring& name, Site where = kModule) {
  const DWORD n = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
  std::wstring full(n, L'\0');
  const DWORD written = n == 0 ? 0 : GetFullPathNameW(name.c_str(), n, full.data(), nullptr);
  if (written == 0 || written >= n) Die(where);
  full.resize(written);
  return full;
}

// True when unc, a path that follows "\\" or "\\?\UNC\", lies on a server's
// named-pipe or mailslot share ("\\SERVER\pipe\NAME"): opening it connects to
// a pipe's server, as opening "\\.\pipe\NAME" does.
bool OnPipeShare(std::wstring_view unc) {
  const std::size_t server_end = unc.find(L'\\');
  if (server_end == std::wstring_view::npos) return false;
  const std::wstring_view rest = unc.substr(server_end + 1);
  const std::wstring share = AsciiUpper(rest.substr(0, rest.find(L'\\')));
  return share == L"PIPE" || share == L"MAILSLOT";
}

// True when full, as FullName gives it, names a device rather than a file:
// a path in the "\\.\" or "\\?\" namespace that is no path on a drive
// ("\\.\COM1", "\\.\pipe\...", "\\?\C:", the volume itself) nor, under
// "\\?\", on a share; a server's pipe or mailslot share, by either form of
// its network name; or a reserved device name. Nothing is opened for it.
bool NamesADevice(const std::wstring& full) {
  constexpr std::wstring_view kLongUnc = L"\\\\?\\UNC\\";
  if (full.starts_with(kLongUnc) && OnPipeShare(std::wstring_view(full).substr(kLongUnc.size())))
    return true;
  if (full.starts_with(L"\\\\") && !full.starts_with(L"\\\\.\\") && !full.starts_with(L"\\\\?\\") &&
      OnPipeShare(std::wstring_view(full).substr(2)))
    return true;
  for (const std::wstring_view space : {L"\\\\.\\", L"\\\\?\\"}) {
    if (full.rfind(space, 0) != 0) continue;
    const std::wstring_view rest = std::wstring_view(full).substr(space.size());
    const bool on_drive = rest.size() >= 3 && rest[1] == L':' && rest[2] == L'\\';
    const bool on_share = space[2] == L'?' && rest.starts_with(L"UNC\\");
    if (!on_drive && !on_share) return true;
  }
  return IsReservedName(full.substr(full.find_last_of(L'\\') + 1));
}

// full with the prefix that lifts the limit of 260 characters: "\\?\C:\..."
// or "\\?\UNC\server\share\...". A path in a namespace stays as it is.
std::wstring LongPath(const std::wstring& full) {
  if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') return L"\\\\?\\" + full;
  if (full.rfind(L"\\\\", 0) == 0 && full.rfind(L"\\\\?\\", 0) != 0 &&
      full.rfind(L"\\\\.\\", 0) != 0)
    return L"\\\\?\\UNC\\" + full.substr(2);
  return full;
}

// The path that the file system has for an open file, its case included,
// with the prefix of LongPath; typed where the system cannot tell (Wine
// cannot past 260 characters).
std::wstring PathOf(HANDLE file, const std::wstring& typed) {
  const DWORD n = GetFinalPathNameByHandleW(file, nullptr, 0, FILE_NAME_NORMALIZED);
  std::wstring path(n, L'\0');
  const DWORD written =
      n == 0 ? 0 : GetFinalPathNameByHandleW(file, path.data(), n, FILE_NAME_NORMALIZED);
  if (written == 0 || written >= n) return typed;
  path.resize(written);
  return path;
}

// What a name holds now, opened to be looked at only, whatever it is;
// invalid when it cannot be opened.
Handle OpenToLookAt(const wchar_t* name) {
  return Handle(CreateFileW(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

// The identity of what a name holds now, or false when it cannot be opened.
bool DescribeName(const wchar_t* name, BY_HANDLE_FILE_INFORMATION& info) {
  Handle file = OpenToLookAt(name);
  if (!file.valid()) return false;
  const bool described = GetFileInformationByHandle(file.get(), &info) != 0;
  return CloseHandle(file.Release()) != 0 && described;
}

// The volume and the ID there of the file behind handle; false where it
// cannot be had. (Wine answers only this question for a standard handle
// that it made of a Linux file, and with the volume's serial number 0.)
bool FileId(HANDLE file, FILE_ID_INFO& id) {
  return GetFileInformationByHandleEx(file, FileIdInfo, &id, sizeof id) != 0;
}

// True when a and b may be one file: the same ID, which is not 0, on the
// same volume, or on a volume that one of them does not tell (0), which can
// only refuse more.
bool MayBeSameFile(const FILE_ID_INFO& a, const FILE_ID_INFO& b) {
  constexpr FILE_ID_128 kNoId{};
  const bool same_volume = a.VolumeSerialNumber == b.VolumeSerialNumber ||
                           a.VolumeSerialNumber == 0 || b.VolumeSerialNumber == 0;
  return same_volume && std::memcmp(&a.FileId, &b.FileId, sizeof a.FileId) == 0 &&
         std::memcmp(&a.FileId, &kNoId, sizeof kNoId) != 0;
}

// True when one of the run's standard handles has the file behind handle
// open: answers read from the file that the run replaces or deletes, or
// output written into it, would be lost with it.
bool HeldByStandardHandle(HANDLE file) {
  FILE_ID_INFO id{};
  if (!FileId(file, id)) return false;
  return std::ranges::any_of(std::array{STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE},
                             [&](DWORD which) {
                               const HANDLE handle = GetStdHandle(which);
                               FILE_ID_INFO stream{};
                               return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
                                      GetFileType(handle) == FILE_TYPE_DISK &&
                                      FileId(handle, stream) && MayBeSameFile(stream, id);
                             });
}

// The named file's attributes, with the archive bit, and its creation time
// go to the copy; its times of writing and access stay the copy's own.
void CopyBasicInfo() {
  FILE_BASIC_INFO basic{};
  if (GetFileInformationByHandleEx(files.source.get(), FileBasicInfo, &basic, sizeof basic) == 0)
    Die(kModule);
  FILE_BASIC_INFO copy{};
  copy.CreationTime = basic.CreationTime;
  // Zero leaves a time as it is.
  copy.FileAttributes = CopiedAttributes(basic.FileAttributes);
  if (SetFileInformationByHandle(files.scratch.get(), FileBasicInfo, &copy, sizeof copy) == 0)
    Die(kModule);
}

// The security that the system keeps for file, of the kinds in which, in
// the self-relative form; ends the run when it cannot be read.
std::vector<unsigned char> SecurityOf(HANDLE file, SECURITY_INFORMATION which) {
  DWORD size = 0;
  (void)GetKernelObjectSecurity(file, which, nullptr, 0, &size);
  std::vector<unsigned char> descriptor(size);
  if (size == 0 || GetKernelObjectSecurity(file, which, descriptor.data(), size, &size) == 0)
    Die(kModule);
  return descriptor;
}

// The named file's access control list goes to the copy as it is, with its
// inherited entries and its protection and inheritance bits, and so does
// its integrity label where it has one. The low-level call recomputes no
// inheritance, so the copy gets the entries that the file inherited from its
// own directory, not those of the current one, and a rename within the
// volume keeps them. A label that may not be set ends the run (5 or its
// code) rather than leave the file less protected.
void CopyAccessControl() {
  constexpr SECURITY_INFORMATION kKept = DACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION;
  std::vector<unsigned char> descriptor = SecurityOf(files.source.get(), kKept);
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL label = nullptr;
  if (GetSecurityDescriptorSacl(descriptor.data(), &present, &label, &defaulted) == 0) Die(kModule);
  const bool labelled = present != FALSE && label != nullptr && label->AceCount != 0;
  const SECURITY_INFORMATION which = labelled ? kKept : DACL_SECURITY_INFORMATION;
  if (SetKernelObjectSecurity(files.scratch.get(), which, descriptor.data()) == 0) Die(kModule);
}

// Sets the copy's compression, a file system's state that no attribute call
// sets, to the named file's: on, or off where the copy took it from the
// current directory.
void CopyCompression() {
  const DWORD was = files.source_info.dwFileAttributes & FILE_ATTRIBUTE_COMPRESSED;
  if ((files.scratch_info.dwFileAttributes & FILE_ATTRIBUTE_COMPRESSED) == was) return;
  USHORT format = was != 0 ? COMPRESSION_FORMAT_DEFAULT : COMPRESSION_FORMAT_NONE;
  DWORD got = 0;
  if (DeviceIoControl(files.scratch.get(), FSCTL_SET_COMPRESSION, &format, sizeof format, nullptr,
                      0, &got, nullptr) == 0)
    Die(kModule);
}

// Makes the copy sparse where the named file is, before any data: the
// stretches that the pass leaves unwritten then stay holes.
void CopySparseness() {
  if ((files.source_info.dwFileAttributes & FILE_ATTRIBUTE_SPARSE_FILE) == 0) return;
  DWORD got = 0;
  if (DeviceIoControl(files.scratch.get(), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &got,
                      nullptr) == 0)
    Die(kModule);
}

// Opens the stream name (":NAME:$DATA") of the file at path, which must be
// the file that info describes, with the access and sharing given; ends
// the run when it cannot, or when the name holds another file by now.
Handle OpenStream(const std::wstring& path, const std::wstring& name,
                  const BY_HANDLE_FILE_INFORMATION& info, DWORD access, DWORD sharing,
                  DWORD disposition) {
  const std::wstring full = path + name;
  Handle stream = OpenWaitingOutSharing([&] {
    return CreateFileW(full.c_str(), access, sharing, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
  });
  if (!stream.valid()) Die(kModule);
  BY_HANDLE_FILE_INFORMATION now{};
  Describe(stream.get(), now);
  if (!SameFile(now, info)) StopWithError(kAccessDenied, kModule);
  return stream;
}

// Copies every named stream of the named file, byte for byte and unshifted,
// into the copy, and writes each out to the disk: they hold what other
// programs keep about the file, such as where it was downloaded from.
void CopyNamedStreams() {
  constexpr DWORD kChunk = 64 * 1024;
  std::vector<std::uint8_t> buffer;
  for (const std::wstring& name : NamedStreamsOf(files.source.get())) {
    buffer.resize(kChunk);
    const Handle from = OpenStream(files.path, name, files.source_info, GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING);
    const Handle to =
        OpenStream(files.scratch_path, name, files.scratch_info, GENERIC_WRITE, 0, CREATE_NEW);
    for (std::int64_t at = 0;;) {
      EndRunIfInterrupted();
      OVERLAPPED where = At(at);
      DWORD got = 0;
      if (ReadFile(from.get(), buffer.data(), kChunk, &got, &where) == 0) {
        if (GetLastError() == ERROR_HANDLE_EOF) break;
        Die(kModule, IoKind::kRead);
      }
      if (got == 0) break;
      if (WriteAll(to.get(), buffer.data(), got, at) != got) CheckIo(kModule);
      at += got;
    }
    if (FlushFileBuffers(to.get()) == 0) Die(kModule, IoKind::kWrite);
  }
}

// A security descriptor that grants the running user and the system all
// access to a new file and nobody else anything, inheriting nothing from
// its directory: the copy's until it takes the named file's own.
class PrivateSecurity {
 public:
  /// Builds the descriptor; ends the run when the system cannot.
  explicit PrivateSecurity(Site where = kModule) {
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) == 0) Die(where);
    DWORD size = 0;
    (void)GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user_.resize(size);
    const bool got = GetTokenInformation(token, TokenUser, user_.data(), size, &size) != 0;
    const bool closed = CloseHandle(token) != 0;
    if (!got || !closed) Die(where);
    const PSID user = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
    DWORD system_size = SECURITY_MAX_SID_SIZE;
    system_.resize(system_size);
    if (CreateWellKnownSid(WinLocalSystemSid, nullptr, system_.data(), &system_size) == 0)
      Die(where);
    const std::size_t ace = sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD);
    acl_.resize(sizeof(ACL) + 2 * ace + GetLengthSid(user) + system_size);
    auto* acl = reinterpret_cast<PACL>(acl_.data());
    if (InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION) == 0 ||
        AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, user) == 0 ||
        AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, system_.data()) == 0 ||
        InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) == 0 ||
        SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) == 0 ||
        SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED) == 0)
      Die(where);
    attributes_.lpSecurityDescriptor = &descriptor_;
  }
  PrivateSecurity(const PrivateSecurity&) = delete;
  PrivateSecurity& operator=(const PrivateSecurity&) = delete;

  /// For CreateFileW; it points into this object.
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  std::vector<unsigned char> user_;    // TOKEN_USER and the user's SID
  std::vector<unsigned char> system_;  // the system's SID
  std::vector<unsigned char> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
};

// Renames the copy, by its handle, over the named file in one step, the
// class and flags given, and waits out a short sharing violation. Returns
// false with the system's error as the last error.
bool RenameScratch(FILE_INFO_BY_HANDLE_CLASS how, DWORD flags) {
  const std::size_t name_bytes = files.path.size() * sizeof(wchar_t);
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name_bytes);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->Flags = flags;  // shares its place with ReplaceIfExists
  if (flags == 0) info->ReplaceIfExists = TRUE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name_bytes);
  std::memcpy(info->FileName, files.path.data(), name_bytes);
  const auto size = static_cast<DWORD>(buffer.size());
  for (int tries = 0;;) {
    if (SetFileInformationByHandle(files.scratch.get(), how, info, size) != 0) return true;
    if (!WaitOutSharingViolation(tries, how == FileRenameInfo)) return false;
  }
}

// Ends the run with 5 unless the name still holds the file that was
// copied, unwritten since: the same file, size and time of last writing.
void CheckNamedFileUnchanged(Site where = kModule) {
  BY_HANDLE_FILE_INFORMATION now{};
  if (!DescribeName(files.path.c_str(), now)) Die(where);
  const BY_HANDLE_FILE_INFORMATION& was = files.source_info;
  if (!SameFile(now, was) || now.nFileSizeHigh != was.nFileSizeHigh ||
      now.nFileSizeLow != was.nFileSizeLow ||
      CompareFileTime(&now.ftLastWriteTime, &was.ftLastWriteTime) != 0)
    StopWithError(kAccessDenied, where);
}

// Puts the copy in place of the named file. With POSIX semantics the named
// file's handle, which shares deletion, stays open through the rename, so
// that nobody can open the file for writing in between. Where the system
// has no such rename (Wine, older Windows, FAT), the handle is closed first,
// the file looked at once more for a write that came while it was let go,
// and the copy renamed over it as a plain replacing rename: a write in the
// few calls between that look and the rename is still lost.
void RenameOverNamedFile() {
  constexpr DWORD kReplaceIfExists = 0x1;  // FILE_RENAME_FLAG_REPLACE_IF_EXISTS
  constexpr DWORD kPosixSemantics = 0x2;   // FILE_RENAME_FLAG_POSIX_SEMANTICS
  constexpr auto kRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);  // FileRenameInfoEx
  if (RenameScratch(kRenameInfoEx, kReplaceIfExists | kPosixSemantics)) return;
  const DWORD err = GetLastError();
  if (err != ERROR_INVALID_PARAMETER && err != ERROR_NOT_SUPPORTED && err != ERROR_INVALID_FUNCTION)
    DieWith(err, kModule);
  if (CloseHandle(files.source.Release()) == 0) Die(kModule);
  CheckNamedFileUnchanged();
  if (!RenameScratch(FileRenameInfo, 0)) Die(kModule);
}

}  // namespace

void CloseFiles() { files = Files{}; }

void OpenNamedFile(const Text& name) {
  CloseFiles();
  if (name.empty()) StopWithError(kNotFound, kModule);
  // A device is never opened: opening a serial port raises its lines, and
  // a pipe's name connects to its server.
  const std::wstring full = FullName(Widen(name));
  if (NamesADevice(full)) StopWithError(kAccessDenied, kModule);
  const std::wstring typed = LongPath(full);
  // First without access to the data, which opens no device's driver for
  // reading or writing, to learn what the name holds: only a file on a disk
  // will do. (A directory cannot be opened so: 5.)
  const Handle probe(CreateFileW(typed.c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!probe.valid()) Die(kModule);
  if (GetFileType(probe.get()) != FILE_TYPE_DISK) StopWithError(kAccessDenied, kModule);
  // Where the volume has no rename that keeps open handles (FAT, exFAT,
  // network shares, older Windows, Wine), any handle that another program
  // holds blocks the replacement, which would show only after the whole
  // pass: an open that shares nothing finds it now (5; a moment's holder is
  // waited out). A reader that comes later still stops the rename.
  if (!RenamesOverOpenFiles(probe.get())) {
    const Handle alone =
        OpenWaitingOutSharing([&] { return ReOpenFile(probe.get(), GENERIC_READ, 0, 0); });
    if (!alone.valid()) Die(kModule);
  }
  // Then that very file with the access that the replacement needs: a
  // read-only file cannot be opened for writing, and a program that holds
  // the file for writing, or without sharing its deletion, conflicts here
  // (5) rather than after the pass. Readers that share its deletion may go on.
  files.source = OpenWaitingOutSharing([&] {
    return ReOpenFile(probe.get(), GENERIC_READ | GENERIC_WRITE | DELETE,
                      FILE_SHARE_READ | FILE_SHARE_DELETE, 0);
  });
  if (!files.source.valid()) Die(kModule);
  Describe(files.source.get(), files.source_info);
  if ((files.source_info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
      HeldByStandardHandle(files.source.get()))
    StopWithError(kAccessDenied, kModule);
  // The new file takes the name as the file system has it, not as it was
  // typed: Report.txt stays Report.txt when report.TXT was typed.
  files.path = PathOf(files.source.get(), typed);
}

void CreateScratchFile() {
  const std::string_view ascii(ScratchName);
  files.scratch_path = LongPath(FullName(std::wstring(ascii.begin(), ascii.end())));
  const wchar_t* scratch = files.scratch_path.c_str();
  const DWORD attributes = GetFileAttributesW(scratch);
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    // A leftover: never a directory, nor the named file itself, nor the
    // run's own input or output; one still in use cannot be deleted
    // (sharing violation, 5).
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) StopWithError(kAccessDenied, kModule);
    const Handle old = OpenToLookAt(scratch);
    BY_HANDLE_FILE_INFORMATION info{};
    if (old.valid() && GetFileInformationByHandle(old.get(), &info) != 0 &&
        (SameFile(info, files.source_info) || HeldByStandardHandle(old.get())))
      StopWithError(kAccessDenied, kModule);
    // A read-only leftover can be deleted only once it is no longer so.
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
        SetFileAttributesW(scratch, attributes & ~FILE_ATTRIBUTE_READONLY) == 0)
      Die(kModule);
    if (DeleteFileW(scratch) == 0) Die(kModule);
  } else if (GetLastError() != ERROR_FILE_NOT_FOUND) {
    Die(kModule);
  }
  // Private while it is written; it renames itself over the named file,
  // with the file's own ACL.
  // An encrypted file's copy is encrypted from its creation, so that no
  // byte of it lies on the disk in plaintext.
  PrivateSecurity security;
  const DWORD encrypted = files.source_info.dwFileAttributes & FILE_ATTRIBUTE_ENCRYPTED;
  files.scratch =
      Handle(CreateFileW(scratch, GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC | WRITE_OWNER,
                         0, security.attributes(), CREATE_NEW,
                         encrypted != 0 ? encrypted : FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!files.scratch.valid()) Die(kModule);
  Describe(files.scratch.get(), files.scratch_info);
  // The copy can replace the file only on the same volume: found before the
  // pass, not after it.
  if (files.scratch_info.dwVolumeSerialNumber != files.source_info.dwVolumeSerialNumber)
    StopWithError(kNotSameDevice, kModule);
  // Encrypted where the file is not (in an encrypted current directory) it
  // would be readable by the user alone; not encrypted where the file is, it
  // would lie in plaintext: either way 5, before any byte is written.
  if ((files.scratch_info.dwFileAttributes & FILE_ATTRIBUTE_ENCRYPTED) != encrypted)
    StopWithError(kAccessDenied, kModule);
  CopyCompression();
  CopySparseness();
}

std::int64_t NamedFileSize() {
  ULARGE_INTEGER size{};
  size.LowPart = files.source_info.nFileSizeLow;
  size.HighPart = files.source_info.nFileSizeHigh;
  return static_cast<std::int64_t>(size.QuadPart);
}

bool NextDataRegion(std::int64_t pos, Region& region) {
  const std::int64_t size = NamedFileSize();
  region = {pos, size, false};
  // Only a sparse file has holes; in any other the whole file is data.
  if ((files.source_info.dwFileAttributes & FILE_ATTRIBUTE_SPARSE_FILE) == 0 || pos >= size)
    return pos < size;
  FILE_ALLOCATED_RANGE_BUFFER query{};
  query.FileOffset.QuadPart = pos;
  query.Length.QuadPart = size - pos;
  FILE_ALLOCATED_RANGE_BUFFER first{};
  DWORD got = 0;
  if (DeviceIoControl(files.source.get(), FSCTL_QUERY_ALLOCATED_RANGES, &query, sizeof query,
                      &first, sizeof first, &got, nullptr) == 0 &&
      GetLastError() != ERROR_MORE_DATA) {
    FailLast(IoKind::kRead);
    return false;
  }
  if (got < sizeof first) return false;  // only a hole is left
  region.begin = std::max(pos, first.FileOffset.QuadPart);
  region.end = std::min(size, first.FileOffset.QuadPart + first.Length.QuadPart);
  return region.begin < region.end;
}

std::size_t ReadNamed(std::uint8_t* buffer, std::size_t n, std::int64_t at) {
  // The interrupt key ends the run here, between two blocks of the pass.
  EndRunIfInterrupted();
  OVERLAPPED where = At(at);
  DWORD got = 0;
  if (ReadFile(files.source.get(), buffer, static_cast<DWORD>(n), &got, &where) != 0) return got;
  if (GetLastError() != ERROR_HANDLE_EOF) FailLast(IoKind::kRead);
  return 0;
}

std::size_t WriteScratch(const std::uint8_t* data, std::size_t n, std::int64_t at) {
  return WriteAll(files.scratch.get(), data, n, at);
}

// FlushFileBuffers at the end writes out the whole copy; Windows has no call
// for a part of a file.
void FlushScratch(std::int64_t /*at*/, std::int64_t /*n*/) {}

void SetScratchSize(std::int64_t size) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = size;
  if (SetFileInformationByHandle(files.scratch.get(), FileEndOfFileInfo, &end, sizeof end) == 0)
    FailLast(IoKind::kWrite);
}

void FinishScratchFile() {
  CopyNamedStreams();
  if (FlushFileBuffers(files.scratch.get()) == 0) Die(kModule, IoKind::kWrite);
}

void ReplaceNamedFile() {
  // A key pressed up to here, during the copy's flush too, ends the run
  // with the file as it was; from here on it does not act in the middle.
  EndRunIfInterrupted();
  if (!HoldInterrupt()) CheckIo(kModule);
  CopyAccessControl();
  CopyBasicInfo();
  CheckNamedFileUnchanged();
  RenameOverNamedFile();
  // The copy must be what the name now holds.
  BY_HANDLE_FILE_INFORMATION now{};
  if (!DescribeName(files.path.c_str(), now)) Die(kModule);
  if (!SameFile(now, files.scratch_info)) StopWithError(kAccessDenied, kModule);
  ReleaseInterrupt();
  CheckIo(kModule);
  // The copy's handle, which shares nothing, now holds the file: let go of
  // it and of the old file, so that others may open the file while the run
  // ends.
  CloseFiles();
}

}  // namespace posun
