// Run-time errors and program exit: the one way this program ends.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <source_location>
#include <string_view>

#include "types.h"

namespace posun {

/// The program's own error codes; the others come from the system (sysio.h).
enum ErrorCode : std::uint16_t {
  kNotFound = 2,
  kPathNotFound = 3,
  kTooManyFiles = 4,
  kAccessDenied = 5,
  kInvalidHandle = 6,
  kNotSameDevice = 17,
  kReadShort = 100,
  kWriteShort = 101,
  kBadNumber = 106,
  kRangeError = 201,
  kOverflow = 215,
};

/// Exit status of a run ended by the interrupt key.
inline constexpr int kInterruptStatus = 255;

/// The source files whose check sites print a module number; the number is
/// the position in this list plus one, unlisted files print 0000.
inline constexpr std::array<std::string_view, 5> kSiteFiles = {
    "src/runerror/runerror.cc",     "src/dialogue/dialogue.cc",     "src/shiftpass/shiftpass.cc",
    "src/shiftpass/files-posix.cc", "src/shiftpass/files-win32.cc",
};

/// The fixed location of a check site: module number and source line, printed
/// as "MMMM:LLLL". A defaulted Site names the line of the call that made it.
struct Site {
  std::uint16_t module;
  std::uint16_t line;

  consteval Site(std::source_location where = std::source_location::current())
      : module(ModuleOf(where.file_name())), line(static_cast<std::uint16_t>(where.line())) {}

 private:
  static consteval std::uint16_t ModuleOf(std::string_view file) {
    for (std::size_t i = 0; i < kSiteFiles.size(); ++i)
      if (file.ends_with(kSiteFiles[i])) return static_cast<std::uint16_t>(i + 1);
    return 0;
  }
};

/// Sets the pending I/O error that the next CheckIo reports; 0 clears it.
void SetIoError(std::uint16_t code);

/// Returns the pending I/O error: 0 when the last operation succeeded.
std::uint16_t IoError();

/// Returns when no I/O error is pending; otherwise ends the run with it.
void CheckIo(Site where = {});

/// Return a + b, a - b and a * b; end the run with 215 when the true result
/// lies outside Int16.
Int16 CheckedAdd(Int16 a, Int16 b, Site where = {});
Int16 CheckedSub(Int16 a, Int16 b, Site where = {});
Int16 CheckedMul(Int16 a, Int16 b, Site where = {});

/// Returns value as Int16; ends the run with 201 when it lies outside
/// -32768..32767.
Int16 RangeCheck(std::int32_t value, Site where = {});

/// Writes out pending console output, then the line "Runtime error NNN at
/// MMMM:LLLL." on standard output, and ends the process with code's low 8 bits.
[[noreturn]] void StopWithError(std::uint16_t code, Site where = {});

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

/// Room for the longest error line.
inline constexpr std::size_t kErrorLineMax = 40;
using ErrorLine = std::array<char, kErrorLineMax>;

/// Formats the error line for code at where into out, CR LF included; returns
/// its length. Async-signal-safe.
std::size_t FormatErrorLine(std::uint16_t code, Site where, ErrorLine& out);

}  // namespace posun
