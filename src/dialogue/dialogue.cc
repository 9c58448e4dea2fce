#include "dialogue/dialogue.h"

#include "shiftpass/shiftpass.h"

namespace posun {

// The module number that this file's check sites print.
constexpr Module kModule{2};

Text FileName;
Int16 Shift = 0;
Text Answer;

void RunDialogue() {
  OpenConsole();
  CheckIo(kModule);
  Write("Zada meno suboru : ");
  CheckIo(kModule);
  // One byte more than an answer may hold, so that a longer name shows as one
  // that names no file rather than as the file its first bytes spell.
  CompleteFileNames(true);
  FileName = ReadLine(kTextMax + 1);
  CompleteFileNames(false);
  CheckIo(kModule);
  Write("Ake je posunutie : ");
  CheckIo(kModule);
  Shift = RangeCheck(ReadNumber(), kModule);
  SkipLine();
  CheckIo(kModule);
  Write("Mam zakodovat, odkodovat (stlac z,o) : ");
  CheckIo(kModule);
  Answer = ReadLine();
  CheckIo(kModule);

  // "z" encodes; any other answer decodes, which is the same pass with the
  // shift negated.
  const Int16 pass_shift = Answer == "z" ? Shift : CheckedMul(Shift, -1, kModule);
  ShiftFile(FileName, pass_shift);
  // Output that cannot be written fails the run while the file is unchanged.
  WriteBufferedOutput();
  CheckIo(kModule);
  ReplaceWithScratch(FileName);
  WriteLine("Subor zakodovany.");
  CheckIo(kModule);

  ReadLine();
  CheckIo(kModule);
  EndProgram();
}

}  // namespace posun
