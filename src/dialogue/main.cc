// posun: encodes or decodes one file in place with a letter shift.
#include "dialogue/console.h"
#include "dialogue/dialogue.h"
#include "runerror/runerror.h"

int main() {
  posun::SetOutputFlusher(posun::CloseConsole);
  posun::InstallSignalHandlers();
  posun::RunDialogue();
}
