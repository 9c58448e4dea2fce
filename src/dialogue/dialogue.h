// The console dialogue: the program's whole run.
#pragma once

#include "dialogue/console.h"
#include "runerror/runerror.h"

namespace posun {

/// The three answers of the dialogue, set once and kept for the whole run.
extern Text FileName;
extern Int16 Shift;
extern Text Answer;

/// Asks for the file name, the shift and the mode, encodes ("z") or decodes
/// the file in place, reports and waits for Enter. Never returns: the run ends
/// with status 0 or through StopWithError.
[[noreturn]] void RunDialogue();

}  // namespace posun
