// The system's side of the run: the standard streams, the interrupt key and
// the error numbers, one implementation per system (sysio-posix.cc,
// sysio-win32.cc, sysio-dos.cc). A failure becomes the pending I/O error that
// the caller's CheckIo reports.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runerror/runerror.h"

namespace posun {

/// Returns the run-time error code for the system's error number err.
std::uint16_t SystemErrorCode(int err, IoKind kind);

/// The device code of an I/O error in a call that was doing kind: 160
/// writing (or syncing), 161 reading, 162 anything else.
constexpr std::uint16_t IoErrorCode(IoKind kind) {
  constexpr std::uint16_t kWriteFault = 160;
  constexpr std::uint16_t kReadFault = 161;
  constexpr std::uint16_t kGeneralFailure = 162;
  switch (kind) {
    case IoKind::kWrite:
      return kWriteFault;
    case IoKind::kRead:
      return kReadFault;
    case IoKind::kOther:
      break;
  }
  return kGeneralFailure;
}

/// Sets the pending I/O error for the system's error number err.
void FailIo(int err, IoKind kind);

/// Makes each closed standard stream unusable for files the run opens, and
/// tells which of standard input and output were closed. A failure sets the
/// pending I/O error.
void HoldStandardStreams(bool& in_closed, bool& out_closed);

/// True when standard input, or standard output, is a terminal (a console).
bool InputIsTerminal();
bool OutputIsTerminal();

/// Reads up to n bytes of standard input and returns how many arrived, 0 at
/// its end. A failure sets the pending I/O error and returns 0.
std::size_t ReadInput(void* buffer, std::size_t n);

/// Writes all n bytes to standard output, resuming after short writes. A
/// failure sets the pending I/O error (101 when no more bytes are taken).
/// Async-signal-safe.
void WriteOutput(const void* data, std::size_t n);

/// Keeps the signals that end the run, and a lease break, from acting until
/// ReleaseInterrupt, so that it does not write the same output a second time
/// nor end the run in the middle of the replacement. Returns false, with the
/// pending I/O error set, when it cannot.
bool HoldInterrupt();

/// Ends the line that the interrupt key cut short at a terminal, so that the
/// shell's prompt starts a line of its own. Nothing where output is no
/// terminal, nor on DOS and Windows, whose shells begin their prompt on a new
/// line themselves. Async-signal-safe.
void EndInterruptedLine();

/// Lets the interrupt handler run again. A failure sets the pending I/O
/// error unless one is pending already.
void ReleaseInterrupt();

/// Has the interrupt key call on_interrupt, which must end the process, and
/// has failed writes surface as errors rather than signals (on DOS, a full
/// heap as error 8 in the error line). Returns false,
/// with the pending I/O error set, when the system refuses (or, on DOS, is
/// older than 3.10: 1).
bool CatchInterrupt(void (*on_interrupt)());

}  // namespace posun
