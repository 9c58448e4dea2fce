// The shift pass over the named file and its replacement by the result.
#pragma once

#include "dialogue/console.h"
#include "runerror/runerror.h"

namespace posun {

/// The scratch file, always in the current directory.
inline constexpr const char* ScratchName = "subor.tmp";

/// Writes the named file, every letter shifted, to a new private ScratchName
/// that carries the file's permissions, and syncs and closes it. Every failure
/// ends the run with the named file unchanged.
void ShiftFile(const Text& FileName, Int16 Shift);

/// Renames ScratchName over the named file (over its target when the name is
/// a symbolic link) in one step and syncs the directory. Every failure ends the
/// run; until the rename the named file keeps its old content.
void ReplaceWithScratch(const Text& FileName);

}  // namespace posun
