// The standard streams, the interrupt key and the error numbers on Windows.
// Bytes go through ReadFile and WriteFile on the standard handles, with no
// text-mode translation; Windows' own error numbers are the program's.
#include <windows.h>

#include <array>

#include "runerror/runerror.h"
#include "runerror/sysio-win32.h"
#include "runerror/sysio.h"

namespace posun {
namespace {

struct ErrorRow {
  DWORD err;
  std::uint16_t code;
};

// The errors that do not keep their own number. 2 to 6 and 17 are the
// program's numbers as they are.
constexpr auto kErrorTable = std::to_array<ErrorRow>({
    {ERROR_SHARING_VIOLATION, kAccessDenied},  // in use, as another run's lock on POSIX
    {ERROR_LOCK_VIOLATION, kAccessDenied},
    {ERROR_BAD_PATHNAME, kPathNotFound},  // as a name too long on POSIX
    {ERROR_FILENAME_EXCED_RANGE, kPathNotFound},
    {ERROR_HANDLE_DISK_FULL, kWriteShort},
    {ERROR_DISK_FULL, kWriteShort},
});

// The device errors, write-protect (19) to general failure (31), give 150
// to 162.
constexpr DWORD kFirstDeviceError = ERROR_WRITE_PROTECT;
constexpr DWORD kLastDeviceError = ERROR_GEN_FAILURE;
constexpr std::uint16_t kFirstDeviceCode = 150;
constexpr std::uint16_t kLastDeviceCode = kFirstDeviceCode + (kLastDeviceError - kFirstDeviceError);

// Any other error that cannot pass as its own number: one above 255, whose
// low 8 bits would read as another error, or one below whose number is one
// of the program's own codes (or 255, the interrupt's status).
constexpr std::uint16_t kOtherWindowsError = 199;

constexpr bool IsProgramCode(DWORD code) {
  return code == kReadShort || code == kWriteShort || code == kBadNumber ||
         (code >= kFirstDeviceCode && code <= kLastDeviceCode) || code == kRangeError ||
         code == kOverflow || code == kInterruptStatus;
}

void (*interrupt_handler)() = nullptr;
SRWLOCK output_lock = SRWLOCK_INIT;

BOOL WINAPI OnControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  interrupt_handler();
  return TRUE;
}

HANDLE Input() { return GetStdHandle(STD_INPUT_HANDLE); }
HANDLE Output() { return GetStdHandle(STD_OUTPUT_HANDLE); }

bool IsConsole(HANDLE handle) {
  DWORD mode = 0;
  return GetConsoleMode(handle, &mode) != 0;
}

bool IsMissing(HANDLE handle) { return handle == nullptr || handle == INVALID_HANDLE_VALUE; }

}  // namespace

std::uint16_t SystemErrorCode(int err, IoKind /*kind*/) {
  const auto error = static_cast<DWORD>(err);
  for (const ErrorRow& row : kErrorTable)
    if (row.err == error) return row.code;
  if (error >= kFirstDeviceError && error <= kLastDeviceError)
    return static_cast<std::uint16_t>(kFirstDeviceCode + (error - kFirstDeviceError));
  if (error == 0 || error > 0xFF || IsProgramCode(error)) return kOtherWindowsError;
  return static_cast<std::uint16_t>(error);
}

void FailIo(int err, IoKind kind) { SetIoError(SystemErrorCode(err, kind)); }

void HoldStandardStreams(bool& in_closed, bool& out_closed) {
  // A missing standard handle is never taken by a file the run opens.
  in_closed = IsMissing(Input());
  out_closed = IsMissing(Output());
}

bool HaveWideVectors() noexcept { return false; }

bool InputIsTerminal() { return IsConsole(Input()); }

bool OutputIsTerminal() { return IsConsole(Output()); }

std::size_t ReadInput(void* buffer, std::size_t n) {
  DWORD got = 0;
  if (ReadFile(Input(), buffer, static_cast<DWORD>(n), &got, nullptr) != 0) return got;
  const DWORD err = GetLastError();
  // The other end of a pipe closed it: the input has ended.
  if (err != ERROR_BROKEN_PIPE && err != ERROR_HANDLE_EOF)
    FailIo(static_cast<int>(err), IoKind::kRead);
  return 0;
}

void WriteOutput(const void* data, std::size_t n) { WriteAll(Output(), data, n); }

OVERLAPPED At(std::int64_t offset) {
  ULARGE_INTEGER split{};
  split.QuadPart = static_cast<ULONGLONG>(offset);
  OVERLAPPED at{};
  at.Offset = split.LowPart;
  at.OffsetHigh = split.HighPart;
  return at;
}

std::size_t WriteAll(HANDLE handle, const void* data, std::size_t n, std::int64_t at) {
  const char* const start = static_cast<const char*>(data);
  const char* p = start;
  while (n > 0) {
    OVERLAPPED where = At(at);
    DWORD put = 0;
    if (WriteFile(handle, p, static_cast<DWORD>(n), &put, at == kAtPosition ? nullptr : &where) ==
        0) {
      FailIo(static_cast<int>(GetLastError()), IoKind::kWrite);
      break;
    }
    if (put == 0) {
      SetIoError(kWriteShort);
      break;
    }
    p += put;
    n -= put;
    if (at != kAtPosition) at += put;
  }
  return static_cast<std::size_t>(p - start);
}

bool HoldInterrupt() {
  // The console runs the interrupt handler on a thread of its own, which
  // waits here while the output is written.
  AcquireSRWLockExclusive(&output_lock);
  return true;
}

void ReleaseInterrupt() { ReleaseSRWLockExclusive(&output_lock); }

bool CatchInterrupt(void (*on_interrupt)()) {
  interrupt_handler = on_interrupt;
  if (SetConsoleCtrlHandler(OnControl, TRUE) != 0) return true;
  FailIo(static_cast<int>(GetLastError()), IoKind::kOther);
  return false;
}

}  // namespace posun
