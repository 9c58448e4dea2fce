// The console: buffered standard output and line-oriented standard input.
#pragma once

#include <cstdint>
#include <string_view>

#include "types.h"

namespace posun {

/// Notes which standard streams are closed, so that no file the run opens
/// takes their place and the console's first use of a closed standard input
/// or output fails with 6. A failure sets the pending I/O error.
/// At a terminal on standard input and output, it also loads the line
/// editor, which then shows each prompt and reads each answer.
void OpenConsole();

/// Makes Tab complete file names in the answers read from now on, at a
/// terminal with the line editor.
void CompleteFileNames(bool on);

/// Writes out the buffered output and leaves the terminal in the mode it was
/// found in. Async-signal-safe; a failure sets the pending I/O error.
void CloseConsole();

/// Writes text to standard output through a 128-byte buffer; at a terminal it
/// goes out at once. A failure sets the pending I/O error.
void Write(std::string_view text);

/// Writes text and a CR LF line end, as Write.
void WriteLine(std::string_view text);

/// Writes out the buffered output. Async-signal-safe; a failure sets the
/// pending I/O error.
void WriteBufferedOutput();

/// Forgets all buffered input and output, for a harness that runs the
/// dialogue more than once in one process.
void ResetConsole();

/// Returns the current input line without its line end (CR, LF or CR LF), cut
/// to max bytes, and skips the rest of the line. At the end of input it
/// returns what was read. A failed read sets the pending I/O error.
Text ReadLine(std::size_t max = kTextMax);

/// Skips blanks and line ends, then reads a token of at most 32 bytes and
/// returns its value; 0 when the input ends first. A token that is no number
/// sets the pending I/O error to 106 and returns 0.
std::int32_t ReadNumber();

/// Skips the rest of the input line and its line end; reads nothing while an
/// I/O error is pending.
void SkipLine();

}  // namespace posun
