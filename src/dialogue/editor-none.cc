// Where the console edits the answers itself (the Windows console in its
// line input mode, DOS's own line input: arrows, Home, End, Backspace, F3 or
// F7 for earlier lines), no editor is loaded and the plain line input reads
// what it hands over.
#include "dialogue/editor.h"

namespace posun {

bool OpenEditor() { return false; }

bool EditLine(std::string_view /*prompt*/, bool /*complete_paths*/, std::string& line) {
  line.clear();
  return false;
}

void RestoreTerminal() {}

}  // namespace posun
