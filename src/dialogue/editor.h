// The line editor for answers typed at a terminal.
#pragma once

#include <string>
#include <string_view>

namespace posun {

/// Loads the line editor for a terminal on standard input and output, and
/// notes the terminal's mode. Returns false, for plain line input, when the
/// editor cannot be had.
bool OpenEditor();

/// Shows prompt and reads one edited line into line, its line end included;
/// Tab completes file names when complete_paths. Returns false at the end of
/// input; a failure sets the pending I/O error and returns false.
bool EditLine(std::string_view prompt, bool complete_paths, std::string& line);

/// Puts the terminal back in the mode OpenEditor found it in.
/// Async-signal-safe.
void RestoreTerminal();

}  // namespace posun
