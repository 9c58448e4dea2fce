// Checked reads and writes on POSIX file descriptors.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <utility>

namespace posun {

/// A file descriptor that the run owns: closed when another takes its place
/// or when it goes, and never twice. Close through Release where a failure
/// of the close matters; a descriptor that simply goes has nothing left to
/// report to.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor(Descriptor&& other) noexcept : fd_(other.Release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    Reset(other.Release());
    return *this;
  }
  ~Descriptor() { Reset(); }

  /// The descriptor, or -1 for none.
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  /// Gives the descriptor up to the caller, who closes it.
  int Release() { return std::exchange(fd_, -1); }
  /// Closes the descriptor held, if any, and holds fd instead.
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

/// The offset that makes ReadSome and WriteAll use the file's own position.
inline constexpr off_t kAtPosition = -1;

/// Reads up to n bytes from fd, at offset `at` or the file position, and
/// returns how many arrived, 0 at the end of input. A failure sets the pending
/// I/O error and returns 0.
std::size_t ReadSome(int fd, void* buffer, std::size_t n, off_t at = kAtPosition);

/// Writes all n bytes to fd, at offset `at` or the file position, resuming
/// after short writes. A failure sets the pending I/O error (101 when the
/// system takes no more bytes). Async-signal-safe.
void WriteAll(int fd, const void* data, std::size_t n, off_t at = kAtPosition);

}  // namespace posun
