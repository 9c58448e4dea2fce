// The standard streams, the interrupt key and the error numbers on Windows.
// Bytes go through ReadFile and WriteFile on the standard handles, with no
// text-mode translation; what is typed at the console is read in UTF-16 and
// handed on in UTF-8. Windows' own error numbers are the program's.
#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <utility>

#include "runerror/answers-win32.h"
#include "runerror/runerror.h"
#include "runerror/sysio-win32.h"
#include "runerror/sysio.h"

namespace posun {
namespace {

// Numbers of the system error codes documented by Microsoft that mingw-w64's
// winerror.h lacks.
constexpr DWORD kDiskQuotaExceeded = 1295;   // ERROR_DISK_QUOTA_EXCEEDED
constexpr DWORD kDeviceHardwareError = 483;  // ERROR_DEVICE_HARDWARE_ERROR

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
    {kDiskQuotaExceeded, kWriteShort},   // as EDQUOT
    {ERROR_FILE_EXISTS, kAccessDenied},  // the scratch name taken again in a gap
    {ERROR_NETWORK_ACCESS_DENIED, kAccessDenied},
});

// The failures of a device that Windows numbers beyond the classic range,
// which give the I/O error of what the call was doing, as EIO on POSIX.
constexpr auto kIoErrors = std::to_array<DWORD>({
    ERROR_IO_DEVICE,             // 1117
    ERROR_DEVICE_NOT_CONNECTED,  // 1167, a drive pulled out
    kDeviceHardwareError,        // 483
    ERROR_FILE_CORRUPT,          // 1392
    ERROR_DISK_CORRUPT,          // 1393
});

// The device errors, write-protect (19) to general failure (31), give 150
// to 162.
constexpr DWORD kFirstDeviceError = ERROR_WRITE_PROTECT;
constexpr DWORD kLastDeviceError = ERROR_GEN_FAILURE;
static_assert(kLastDeviceCode - kFirstDeviceCode == kLastDeviceError - kFirstDeviceError);

// The interrupt. The console calls OnConsoleControl on a thread of its own,
// which only marks the interrupt and frees the main thread from a wait on a
// standard stream; the main thread ends the run at its next step where
// nothing holds the interrupt, so never in the middle of the replacement nor
// while the other thread writes the output.
void (*interrupt_handler)() = nullptr;
std::atomic<bool> interrupted{false};
std::atomic<bool> in_standard_io{false};     // the main thread reads or writes a standard stream
std::atomic<unsigned> standard_io_count{0};  // and how many times it began to
HANDLE interrupt_event = nullptr;            // set with interrupted, for a read to wait on
HANDLE main_thread = nullptr;
DWORD main_thread_id = 0;
bool ending = false;              // main thread: the run is ending by the interrupt
thread_local int hold_depth = 0;  // HoldInterrupt without its ReleaseInterrupt

// How long a read that the interrupt key cut short waits for the handler,
// which the console calls a moment later; and how often the handler frees a
// main thread that waits on a standard stream.
constexpr DWORD kInterruptLagMs = 1000;
constexpr DWORD kCancelPauseMs = 20;

HANDLE Input() { return GetStdHandle(STD_INPUT_HANDLE); }
HANDLE Output() { return GetStdHandle(STD_OUTPUT_HANDLE); }

bool IsConsole(HANDLE handle) {
  DWORD mode = 0;
  return GetConsoleMode(handle, &mode) != 0;
}

bool IsMissing(HANDLE handle) { return handle == nullptr || handle == INVALID_HANDLE_VALUE; }

// What the console or the decoder gave and ReadInput has not yet handed
// out, in UTF-8; and the first half of a character that the last console
// read split.
std::string pending_text;
wchar_t console_high_half = 0;
AnswerDecoder answers;  // for answers from a file or a pipe

// Reads a line, or as much of one as fits, from the console in UTF-16 and
// keeps it in pending_text as UTF-8: the console's byte reads give only its
// code page's characters, and NULs for all beyond ASCII under code page
// 65001. A line that begins with Ctrl-Z ends the input, as in a byte read.
// Returns false with the system's error.
bool ReadConsoleText(HANDLE input) {
  std::array<wchar_t, 1024> wide{};
  DWORD chars = 0;
  if (ReadConsoleW(input, wide.data(), static_cast<DWORD>(wide.size()), &chars, nullptr) == 0)
    return false;
  if (console_high_half == 0 && chars > 0 && wide[0] == L'\x1A') return true;
  return AppendUtf8(std::wstring_view(wide.data(), chars), console_high_half, pending_text);
}

// Reads from the console as ReadFile would, in UTF-8.
BOOL ReadConsoleUtf8(HANDLE input, void* buffer, DWORD n, DWORD& got) {
  got = 0;
  if (pending_text.empty() && !ReadConsoleText(input)) return FALSE;
  got = static_cast<DWORD>(std::min<std::size_t>(n, pending_text.size()));
  std::memcpy(buffer, pending_text.data(), got);
  pending_text.erase(0, got);
  return TRUE;
}

// A read or write of a standard stream by the main thread, which the
// interrupt can free from its wait.
template <typename Call>
BOOL StandardIo(Call call) {
  const bool main = GetCurrentThreadId() == main_thread_id;
  if (main) {
    standard_io_count.fetch_add(1);
    in_standard_io.store(true);
  }
  const BOOL done = call();
  const DWORD err = GetLastError();
  if (main) in_standard_io.store(false);
  SetLastError(err);
  return done;
}

}  // namespace

BOOL WINAPI OnConsoleControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return FALSE;
  }
  interrupted.store(true);
  (void)SetEvent(interrupt_event);
  // Only the wait in progress: the run's next steps end it.
  for (const unsigned waiting = standard_io_count.load();
       in_standard_io.load() && standard_io_count.load() == waiting;) {
    (void)CancelSynchronousIo(main_thread);
    Sleep(kCancelPauseMs);
  }
  // The system ends the process once this returns from a closed console,
  // wherever the run stands; the main thread ends it first, after any
  // replacement in progress.
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) Sleep(INFINITE);
  return TRUE;
}

std::uint16_t SystemErrorCode(int err, IoKind kind) {
  const auto error = static_cast<DWORD>(err);
  for (const ErrorRow& row : kErrorTable)
    if (row.err == error) return row.code;
  for (const DWORD device : kIoErrors)
    if (device == error) return IoErrorCode(kind);
  if (error >= kFirstDeviceError && error <= kLastDeviceError)
    return static_cast<std::uint16_t>(kFirstDeviceCode + (error - kFirstDeviceError));
  // One above 255, whose low 8 bits would read as another error, or one of
  // the program's own codes.
  if (error == 0 || error > 0xFF || IsProgramCode(error)) return kOtherSystemError;
  return static_cast<std::uint16_t>(error);
}

void FailIo(int err, IoKind kind) { SetIoError(SystemErrorCode(err, kind)); }

void HoldStandardStreams(bool& in_closed, bool& out_closed) {
  // A missing standard handle is never taken by a file the run opens.
  in_closed = IsMissing(Input());
  out_closed = IsMissing(Output());
}

bool InputIsTerminal() { return IsConsole(Input()); }

bool OutputIsTerminal() { return IsConsole(Output()); }

namespace {

// Reads standard input as it comes, from the console in UTF-8; returns 0 at
// the end of input and on a failure, which is then pending.
std::size_t ReadStandardInput(void* buffer, std::size_t n) {
  EndRunIfInterrupted();
  DWORD got = 0;
  const HANDLE input = Input();
  const bool console = IsConsole(input);
  const bool read = StandardIo([&] {
                      return console
                                 ? ReadConsoleUtf8(input, buffer, static_cast<DWORD>(n), got)
                                 : ReadFile(input, buffer, static_cast<DWORD>(n), &got, nullptr);
                    }) != 0;
  const DWORD err = read ? ERROR_SUCCESS : GetLastError();
  // The interrupt key cuts a console read short, with nothing read, a
  // moment before the console calls the handler: that is no end of input.
  if (got == 0 && (err == ERROR_OPERATION_ABORTED || (read && console)))
    (void)WaitForSingleObject(interrupt_event, kInterruptLagMs);
  EndRunIfInterrupted();
  if (read) return got;
  if (!InputEnded(err)) FailIo(static_cast<int>(err), IoKind::kRead);
  return 0;
}

}  // namespace

bool InputEnded(DWORD err) { return err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF; }

std::size_t ReadInput(void* buffer, std::size_t n) {
  if (IsConsole(Input()) || (answers.Plain() && pending_text.empty()))
    return ReadStandardInput(buffer, n);
  // From a file or a pipe whose form is not yet known, or is UTF-16.
  while (pending_text.empty()) {
    std::array<char, 4096> raw{};
    const std::size_t got = ReadStandardInput(raw.data(), raw.size());
    if (got == 0) {
      if (IoError() != 0) return 0;
      answers.End(pending_text);
      if (pending_text.empty()) return 0;
    } else if (!answers.Feed(std::string_view(raw.data(), got), pending_text)) {
      FailIo(static_cast<int>(GetLastError()), IoKind::kRead);
      return 0;
    }
  }
  const std::size_t got = std::min(n, pending_text.size());
  std::memcpy(buffer, pending_text.data(), got);
  pending_text.erase(0, got);
  return got;
}

void WriteOutput(const void* data, std::size_t n) {
  EndRunIfInterrupted();
  const HANDLE output = Output();
  (void)StandardIo([&] { return WriteAll(output, data, n) == n ? TRUE : FALSE; });
  EndRunIfInterrupted();
}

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
  ++hold_depth;
  return true;
}

void ReleaseInterrupt() {
  if (hold_depth > 0) --hold_depth;
  EndRunIfInterrupted();
}

void EndRunIfInterrupted() {
  if (!interrupted.load() || ending || hold_depth > 0 || GetCurrentThreadId() != main_thread_id)
    return;
  ending = true;
  interrupt_handler();
}

// The shell begins its prompt on a new line itself.
void EndInterruptedLine() {}

bool CatchInterrupt(void (*on_interrupt)()) {
  interrupt_handler = on_interrupt;
  interrupted.store(false);
  ending = false;
  main_thread_id = GetCurrentThreadId();
  if (main_thread == nullptr &&
      DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &main_thread, 0,
                      FALSE, DUPLICATE_SAME_ACCESS) == 0)
    main_thread = nullptr;
  if (interrupt_event == nullptr) interrupt_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (main_thread != nullptr && interrupt_event != nullptr && ResetEvent(interrupt_event) != 0 &&
      SetConsoleCtrlHandler(OnConsoleControl, TRUE) != 0)
    return true;
  FailIo(static_cast<int>(GetLastError()), IoKind::kOther);
  return false;
}

}  // namespace posun
