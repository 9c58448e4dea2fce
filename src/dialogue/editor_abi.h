// What the line editor plug-in offers the console. It is a plug-in, loaded
// only when the answers are typed at a terminal, so that a run from a pipe or
// a file does not pay for loading the editing libraries.
#pragma once

extern "C" {

/// Starts editing on standard input and output. Returns 0, or -1 with errno.
[[gnu::visibility("default")]] int PosunEditorOpen();

/// Shows prompt and reads one line; Tab completes file names when
/// complete_paths is nonzero and is an ordinary key otherwise. Returns the
/// line with its line end and sets *length; returns null with *length 0 at
/// the end of input (Ctrl-D on an empty line), or -1 and errno on failure.
[[gnu::visibility("default")]] const char* PosunEditorRead(const char* prompt, int complete_paths,
                                                           int* length);

using PosunEditorOpenFn = int (*)();
using PosunEditorReadFn = const char* (*)(const char*, int, int*);

}  // extern "C"
