// At the Windows console the answers are edited by the console itself, in
// its line input mode (arrows, Home, End, Backspace, F7 for earlier lines),
// so no editor is loaded and the plain line input reads what it hands over.
#include "dialogue/editor.h"

namespace posun {

bool OpenEditor() { return false; }

bool EditLine(std::string_view /*prompt*/, bool /*complete_paths*/, std::string& line) {
  line.clear();
  return false;
}

void RestoreTerminal() {}

}  // namespace posun
