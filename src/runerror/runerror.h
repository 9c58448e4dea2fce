// Run-time errors and program exit: the one way this program ends.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "types.h"

namespace posun {

/// The program's own error codes; the others come from the system (sysio.h).
enum ErrorCode : std::uint16_t {
  kNotFound = 2,
  kPathNotFound = 3,
  kTooManyFiles = 4,
  kAccessDenied = 5,
  kInvalidHandle = 6,
  kNoMemory = 8,
  kNotSameDevice = 17,
  kWriteShort = 101,
  kBadNumber = 106,
  kRangeError = 201,
  kOverflow = 215,
};

/// Every code of ErrorCode, for the tests that hold the documents' tables
/// to them.
inline constexpr std::array<std::uint16_t, 11> kErrorCodes = {
    kNotFound,      kPathNotFound, kTooManyFiles, kAccessDenied, kInvalidHandle, kNoMemory,
    kNotSameDevice, kWriteShort,   kBadNumber,    kRangeError,   kOverflow};

/// Exit status of a run ended by the interrupt key.
inline constexpr int kInterruptStatus = 255;

/// The codes of device errors, write-protected (150) to general failure
/// (162), onto which each system maps its own.
inline constexpr std::uint16_t kFirstDeviceCode = 150;
inline constexpr std::uint16_t kLastDeviceCode = 162;

/// The code for a system error whose number cannot pass as itself.
inline constexpr std::uint16_t kOtherSystemError = 199;

/// True when code means one of the program's own failures above 17 (100, a
/// read cut short, which a run reports as a file changed, is kept for it
/// too), a device error, or the interrupt: a system error with that number
/// would read as one of them, so it gives kOtherSystemError.
constexpr bool IsProgramCode(unsigned code) {
  constexpr unsigned kReadShort = 100;
  return code == kReadShort || code == kWriteShort || code == kBadNumber ||
         (code >= kFirstDeviceCode && code <= kLastDeviceCode) || code == kRangeError ||
         code == kOverflow || code == kInterruptStatus;
}

/// A source file that has check sites; each such file names its own, and
/// the number is printed as "MMMM".
struct Module {
  std::uint16_t number;
};

/// The fixed location of a check site: module number and source line, printed
/// as "MMMM:LLLL". Made from the module, it names the line of the call.
struct Site {
  std::uint16_t module;
  std::uint16_t line;

  // The builtin, not std::source_location, which Clang before 15 cannot
  // build with libstdc++; and constexpr, as Clang 14 gives a consteval
  // constructor's default the line of the default argument that converts a
  // Module, not that of the call.
  constexpr Site(Module in, unsigned where = __builtin_LINE()) noexcept
      : module(in.number), line(static_cast<std::uint16_t>(where)) {}
};

/// Sets the pending I/O error that the next CheckIo reports; 0 clears it.
void SetIoError(std::uint16_t code);

/// Returns the pending I/O error: 0 when the last operation succeeded.
std::uint16_t IoError();

/// Returns when no I/O error is pending; otherwise ends the run with it.
void CheckIo(Site where);

/// Returns a * b; ends the run with 215 when the true result lies outside
/// Int16. (The pass works out its additions and subtractions once per byte
/// value, in the shift table, with the same bound.)
Int16 CheckedMul(Int16 a, Int16 b, Site where);

/// Returns value as Int16; ends the run with 201 when it lies outside
/// -32768..32767.
Int16 RangeCheck(std::int32_t value, Site where);

/// What a failed call was doing; an I/O error is numbered by it.
enum class IoKind { kRead, kWrite, kOther };

/// Ends the run with the code for the system's error number err, named at
/// where: the checked wrappers of each system's calls end with it.
[[noreturn]] void StopWithSystemError(int err, IoKind kind, Site where);

/// Writes out pending console output, then the line "Runtime error NNN at
/// MMMM:LLLL." on standard output, and ends the process with code's low 8 bits.
[[noreturn]] void StopWithError(std::uint16_t code, Site where);

/// Writes out pending console output and ends the process with status 0; a
/// failure of that last write ends it through StopWithError instead.
[[noreturn]] void EndProgram();

/// Ends the process with status; the one place the program exits. A harness
/// that runs the dialogue in-process links its own.
[[noreturn]] void EndProcess(int status);

/// Registers the routine that writes out pending console output at every end
/// of the run. The interrupt handler calls it too: it must be async-signal-safe.
void SetOutputFlusher(void (*flush)());

/// Makes the interrupt key (Ctrl-C, Ctrl-Break) end the run with status 255
/// and no message. Ends the run when the system refuses.
void InstallSignalHandlers();

}  // namespace posun
