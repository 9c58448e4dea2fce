// POSIX file descriptors: owned, named anew under /proc, and read and
// written with checks.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "owned.h"

namespace posun {

/// What a file descriptor is to Owned.
struct DescriptorTraits {
  using Type = int;
  static constexpr int None() noexcept { return -1; }
  static void Close(int fd);
};

/// A file descriptor that the run owns.
using Descriptor = Owned<DescriptorTraits>;

/// The name under /proc that opens the file behind fd anew.
inline std::string DescriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

/// The offset that makes ReadSome and WriteAll use the file's own position.
inline constexpr off_t kAtPosition = -1;

/// Reads up to n bytes from fd, at offset `at` or the file position, and
/// returns how many arrived, 0 at the end of input. A failure sets the pending
/// I/O error and returns 0.
std::size_t ReadSome(int fd, void* buffer, std::size_t n, off_t at = kAtPosition);

/// Writes all n bytes to fd, at offset `at` or the file position, resuming
/// after short writes, and returns how many it wrote: n unless a failure set
/// the pending I/O error (101 when the system takes no more bytes).
/// Async-signal-safe.
std::size_t WriteAll(int fd, const void* data, std::size_t n, off_t at = kAtPosition);

}  // namespace posun
