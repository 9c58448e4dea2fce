#include "runerror/sysio.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>

#include "runerror/runerror.h"
#include "runerror/sysio-posix.h"

namespace posun {
namespace {

struct ErrnoRow {
  int err;
  std::uint16_t code;
};

// How the system's failures map onto the program's error numbers. A missing
// directory on a path (3 instead of 2) is told apart by the caller, which
// knows the path; an I/O error depends on the kind of call.
constexpr auto kErrnoTable = std::to_array<ErrnoRow>({
    {ENOENT, kNotFound},
    {ENOTDIR, kPathNotFound},
    {ENAMETOOLONG, kPathNotFound},
    {ELOOP, kPathNotFound},
    {EMFILE, kTooManyFiles},
    {ENFILE, kTooManyFiles},
    {EACCES, kAccessDenied},
    {EPERM, kAccessDenied},
    {EISDIR, kAccessDenied},
    {EEXIST, kAccessDenied},
    {ETXTBSY, kAccessDenied},
    {EBADF, kInvalidHandle},
    {EXDEV, kNotSameDevice},
    {ENOSPC, kWriteShort},
    {EDQUOT, kWriteShort},
    {EFBIG, kWriteShort},
    {EROFS, 150},
    {ENXIO, 152},
    {ENODEV, 152},
});

void (*interrupt_handler)() = nullptr;
bool output_at_terminal = false;  // found when the key is first caught
sigset_t before_hold;

extern "C" void OnSignal(int /*signal*/) { interrupt_handler(); }

}  // namespace

std::uint16_t SystemErrorCode(int err, IoKind kind) {
  if (err == EIO) return IoErrorCode(kind);
  for (const ErrnoRow& row : kErrnoTable)
    if (row.err == err) return row.code;
  // One that would read as one of the program's own codes (ENETDOWN is 100)
  // or, above 255, as another error.
  if (err <= 0 || err > 0xFF || IsProgramCode(static_cast<unsigned>(err))) return kOtherSystemError;
  return static_cast<std::uint16_t>(err);
}

void FailIo(int err, IoKind kind) { SetIoError(SystemErrorCode(err, kind)); }

void HoldStandardStreams(bool& in_closed, bool& out_closed) {
  // One poll tells which are closed: those come back POLLNVAL. Each is then
  // held by /dev/null, so that no file the run opens gets its number.
  std::array<pollfd, 3> standard = {
      {{STDIN_FILENO, 0, 0}, {STDOUT_FILENO, 0, 0}, {STDERR_FILENO, 0, 0}}};
  while (poll(standard.data(), standard.size(), 0) < 0)
    if (errno != EINTR) return FailIo(errno, IoKind::kOther);
  for (const pollfd& entry : standard) {
    if ((entry.revents & POLLNVAL) == 0) continue;
    // The lower descriptors are all open, so this one is the lowest free.
    const int null = open("/dev/null", O_RDWR | O_NOCTTY);
    if (null < 0) return FailIo(errno, IoKind::kOther);
    if (null != entry.fd) return SetIoError(kInvalidHandle);
    if (entry.fd == STDIN_FILENO) in_closed = true;
    if (entry.fd == STDOUT_FILENO) out_closed = true;
  }
}

bool InputIsTerminal() { return isatty(STDIN_FILENO) == 1; }

bool OutputIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

std::size_t ReadInput(void* buffer, std::size_t n) { return ReadSome(STDIN_FILENO, buffer, n); }

void WriteOutput(const void* data, std::size_t n) { WriteAll(STDOUT_FILENO, data, n); }

bool HoldInterrupt() {
  sigset_t interrupt;
  sigemptyset(&interrupt);
  // The signals that end a run, and a lease break.
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGIO}) sigaddset(&interrupt, signal);
  if (sigprocmask(SIG_BLOCK, &interrupt, &before_hold) == 0) return true;
  FailIo(errno, IoKind::kOther);
  return false;
}

void ReleaseInterrupt() {
  if (sigprocmask(SIG_SETMASK, &before_hold, nullptr) < 0 && IoError() == 0)
    FailIo(errno, IoKind::kOther);
}

void EndInterruptedLine() {
  if (output_at_terminal) WriteOutput("\r\n", 2);
}

bool CatchInterrupt(void (*on_interrupt)()) {
  interrupt_handler = on_interrupt;
  // Found here, as isatty is not async-signal-safe.
  output_at_terminal = OutputIsTerminal();
  struct sigaction action = {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  // SIGPIPE and SIGXFSZ are ignored, so that they surface as failed writes.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (sigaction(SIGINT, &action, nullptr) == 0 && sigaction(SIGPIPE, &ignore, nullptr) == 0 &&
      sigaction(SIGXFSZ, &ignore, nullptr) == 0)
    return true;
  FailIo(errno, IoKind::kOther);
  return false;
}

namespace {

// Waits until fd, which whoever gave it to the run made non-blocking, is
// ready for events. Returns false with the pending I/O error set.
bool AwaitReady(int fd, short events) {
  pollfd wanted = {fd, events, 0};
  while (poll(&wanted, 1, -1) < 0) {
    if (errno != EINTR) {
      FailIo(errno, IoKind::kOther);
      return false;
    }
  }
  return true;
}

}  // namespace

void DescriptorTraits::Close(int fd) { (void)close(fd); }

std::size_t ReadSome(int fd, void* buffer, std::size_t n, off_t at) {
  for (;;) {
    ssize_t got = at == kAtPosition ? read(fd, buffer, n) : pread(fd, buffer, n, at);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if (errno == EAGAIN && AwaitReady(fd, POLLIN)) continue;
    if (IoError() == 0) FailIo(errno, IoKind::kRead);
    return 0;
  }
}

std::size_t WriteAll(int fd, const void* data, std::size_t n, off_t at) {
  const char* const start = static_cast<const char*>(data);
  const char* p = start;
  while (n > 0) {
    ssize_t put = at == kAtPosition ? write(fd, p, n) : pwrite(fd, p, n, at);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && errno == EAGAIN && AwaitReady(fd, POLLOUT)) continue;
    if (put < 0) {
      if (IoError() == 0) FailIo(errno, IoKind::kWrite);
      break;
    }
    if (put == 0) {
      SetIoError(kWriteShort);
      break;
    }
    p += put;
    n -= static_cast<std::size_t>(put);
    if (at != kAtPosition) at += put;
  }
  return static_cast<std::size_t>(p - start);
}

}  // namespace posun
