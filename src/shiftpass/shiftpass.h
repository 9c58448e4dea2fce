// The shift pass over the named file and its replacement by the result.
#pragma once

#include "runerror/runerror.h"
#include "types.h"

namespace posun {

/// The scratch file, always in the current directory.
inline constexpr const char* ScratchName = "subor.tmp";

/// Writes the named file, every letter shifted and its holes kept, to a new
/// private ScratchName, then gives the copy the file's permissions, ACL and
/// extended attributes and syncs it. Both files stay open and locked until
/// ReplaceWithScratch is done with them. Every failure ends the run with the
/// named file unchanged; a name over kTextMax bytes or with a zero byte gives
/// 3, another run's lock 5.
void ShiftFile(const Text& FileName, Int16 Shift);

/// Renames the copy over the file that ShiftFile read (over its target when
/// the name is a symbolic link) in one step, syncs the directories and lets
/// go of both files. Ends the run with 5, the file as it was, when either
/// file was changed or replaced in the meantime; every failure ends the run.
void ReplaceWithScratch(const Text& FileName);

}  // namespace posun
