#include "dialogue/dialogue.h"

#include "shiftpass/shiftpass.h"

namespace posun {

Text FileName;
Int16 Shift = 0;
Text Answer;

void RunDialogue() {
  OpenConsole();
  CheckIo();
  Write("Zada meno suboru : ");
  CheckIo();
  // One byte more than an answer may hold, so that a longer name shows as one
  // that names no file rather than as the file its first bytes spell.
  CompleteFileNames(true);
  FileName = ReadLine(kTextMax + 1);
  CompleteFileNames(false);
  CheckIo();
  Write("Ake je posunutie : ");
  CheckIo();
  Shift = RangeCheck(ReadNumber());
  SkipLine();
  CheckIo();
  Write("Mam zakodovat, odkodovat (stlac z,o) : ");
  CheckIo();
  Answer = ReadLine();
  CheckIo();

  // "z" encodes; any other answer decodes, which is the same pass with the
  // shift negated.
  const Int16 pass_shift = Answer == "z" ? Shift : CheckedMul(Shift, -1);
  ShiftFile(FileName, pass_shift);
  // Output that cannot be written fails the run while the file is unchanged.
  FlushOutput();
  CheckIo();
  ReplaceWithScratch(FileName);
  WriteLine("Subor zakodovany.");
  CheckIo();

  ReadLine();
  CheckIo();
  EndProgram();
}

}  // namespace posun
