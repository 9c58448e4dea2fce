// Checked writes on Windows handles.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <utility>

namespace posun {

/// A handle that the run owns: closed when another takes its place or when
/// it goes, and never twice. Close through Release where a failure of the
/// close matters; a handle that simply goes has nothing left to report to.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : handle_(other.Release()) {}
  Handle& operator=(Handle&& other) noexcept {
    Reset(other.Release());
    return *this;
  }
  ~Handle() { Reset(); }

  /// The handle, or INVALID_HANDLE_VALUE for none.
  [[nodiscard]] HANDLE get() const { return handle_; }
  [[nodiscard]] bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  /// Gives the handle up to the caller, who closes it.
  HANDLE Release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }
  /// Closes the handle held, if any, and holds handle instead.
  void Reset(HANDLE handle = INVALID_HANDLE_VALUE) {
    if (valid()) (void)CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

/// The offset that makes WriteAll write at the handle's own position.
inline constexpr std::int64_t kAtPosition = -1;

/// Returns an OVERLAPPED that places a read or write at offset.
OVERLAPPED At(std::int64_t offset);

/// Writes all n bytes to handle, at offset `at` or the handle's position,
/// resuming after short writes. A failure sets the pending I/O error (101
/// when the system takes no more bytes).
void WriteAll(HANDLE handle, const void* data, std::size_t n, std::int64_t at = kAtPosition);

}  // namespace posun
