#include "dialogue/dialogue.h"

#include "shiftpass/shiftpass.h"

namespace posun {

Text FileName;
Int16 Shift = 0;
Text Answer;

void RunDialogue() {
  Write("Zada meno suboru : ");
  CheckIo();
  FileName = ReadLine();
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
  ReplaceWithScratch(FileName);
  WriteLine("Subor zakodovany.");
  CheckIo();

  ReadLine();
  CheckIo();
  EndProgram();
}

}  // namespace posun
