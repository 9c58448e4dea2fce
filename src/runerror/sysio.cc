/*
 * Carries out POSIX reads and writes whose failures become the pending I/O error. ReadSome and
 * WriteAll pass a failed call's errno to FailIo, which numbers it through ErrnoCode and stores it.
 * Neither returns an error code, so the caller has to check the pending error afterwards.
 */
#include "runerror/sysio.h"

#include <unistd.h>

#include <array>
#include <cerrno>

#include "runerror/runerror.h"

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

constexpr std::uint16_t kIoErrorRead = 161;
constexpr std::uint16_t kIoErrorWrite = 160;
constexpr std::uint16_t kIoErrorOther = 162;

}  // namespace

std::uint16_t ErrnoCode(int err, IoKind kind) {
  if (err == EIO) {
    switch (kind) {
      case IoKind::kRead:
        return kIoErrorRead;
      case IoKind::kWrite:
        return kIoErrorWrite;
      case IoKind::kOther:
        return kIoErrorOther;
    }
  }
  for (const ErrnoRow& row : kErrnoTable)
    if (row.err == err) return row.code;
  // A number in no row keeps its low 8 bits: 22 stays 22.
  return static_cast<std::uint16_t>(err & 0xFF);
}

void FailIo(int err, IoKind kind) { SetIoError(ErrnoCode(err, kind)); }

// One successful read ends the loop, even with fewer than n bytes; 0 can mean the end or a
// failure.
std::size_t ReadSome(int fd, void* buffer, std::size_t n, off_t at) {
  for (;;) {
    ssize_t got = at == kAtPosition ? read(fd, buffer, n) : pread(fd, buffer, n, at);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) {
      FailIo(errno, IoKind::kRead);
      return 0;
    }
  }
}

void WriteAll(int fd, const void* data, std::size_t n, off_t at) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t put = at == kAtPosition ? write(fd, p, n) : pwrite(fd, p, n, at);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return FailIo(errno, IoKind::kWrite);
    // Taking no bytes sets no errno, and trying again could loop forever.
    if (put == 0) return SetIoError(kWriteShort);
    p += put;
    n -= static_cast<std::size_t>(put);
    // pwrite leaves the descriptor's position alone, so the offset moves with p: after 4 of 10
    // bytes at 100, 6 remain for 104.
    if (at != kAtPosition) at += put;
  }
}

}  // namespace posun
