// Checked writes on Windows handles.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "owned.h"

namespace posun {

/// What a Windows handle is to Owned.
struct HandleTraits {
  using Type = HANDLE;
  static HANDLE None() noexcept { return INVALID_HANDLE_VALUE; }
  static void Close(HANDLE handle) { (void)CloseHandle(handle); }
};

/// A handle that the run owns.
using Handle = Owned<HandleTraits>;

/// The offset that makes WriteAll write at the handle's own position.
inline constexpr std::int64_t kAtPosition = -1;

/// Returns an OVERLAPPED that places a read or write at offset.
OVERLAPPED At(std::int64_t offset);

/// The console's control handler, which CatchInterrupt registers: Ctrl-C,
/// Ctrl-Break and a closed console mark the interrupt, for the main thread
/// to end the run. Returns FALSE for the events it leaves to others.
BOOL WINAPI OnConsoleControl(DWORD event);

/// Ends the run, as the interrupt key asks, when it was pressed and this is
/// the main thread with nothing holding the interrupt; returns otherwise.
void EndRunIfInterrupted();

/// True when a failed read of standard input with the error err means that
/// the input has ended: the writer of a pipe closed it (ERROR_BROKEN_PIPE,
/// as ReadFile's documentation gives for an anonymous pipe whose write
/// handle is closed), or the end of a file was met (ERROR_HANDLE_EOF).
bool InputEnded(DWORD err);

/// Writes all n bytes to handle, at offset `at` or the handle's position,
/// resuming after short writes. A failure sets the pending I/O error (101
/// when the system takes no more bytes).
std::size_t WriteAll(HANDLE handle, const void* data, std::size_t n, std::int64_t at = kAtPosition);

}  // namespace posun
