// The shift pass over the named file and its replacement by the result.
#pragma once

#include "runerror/runerror.h"
#include "types.h"

namespace posun {

/// The scratch file, always in the current directory.
inline constexpr const char* ScratchName = "subor.tmp";

/// Writes the named file, every letter shifted and its holes kept, to a new
/// ScratchName, private to the run, and makes it durable; on Linux the copy
/// also takes the file's owner, group, flags and extended attributes before
/// that sync (its permissions and ACL come once it is in place). Both files
/// stay open, and on Linux locked and leased, until ReplaceWithScratch is
/// done with them. Every failure ends the run with the named file unchanged;
/// a name over kTextMax bytes or with a zero byte gives 3, another run's lock 5.
void ShiftFile(const Text& FileName, Int16 Shift);

/// Puts the copy in the place of the file that ShiftFile opened, in one step
/// (Linux exchanges the two, Windows renames over it, DOS renames through a
/// backup name), then gives the new file its permissions, makes the change
/// durable and lets go of both files. FileName is the name as typed: the
/// step acts on the file ShiftFile opened, not on what the name holds now,
/// so it is not looked up again. Ends the run with 5, the file as it was,
/// when either file was changed or replaced in the meantime; every failure
/// ends the run.
void ReplaceWithScratch(const Text& FileName);

}  // namespace posun
