// The file steps of the pass and of the replacement, one implementation per
// system (files-posix.cc, files-win32.cc, files-dos.cc). The steps of the
// run's course end the run themselves when they fail, the error line naming
// the call that failed. The steps that the pass's tasks take (NextDataRegion,
// ReadNamed, WriteScratch, FlushScratch) and SetScratchSize set the pending
// I/O error instead, for the pass to stop all of its tasks first and report
// the failure that came first in the file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "types.h"

namespace posun {

/// Closes what the run holds open: the files, their locks and leases. The
/// replacement closes them once it is done; a run that stops first leaves
/// them to its exit, and a harness that runs the pass again to this.
void CloseFiles();

/// Opens the named file, which the user must be allowed to write, locked
/// against other runs and, where the system allows, leased against writers,
/// and notes the entry that the copy will replace. Only a regular file will
/// do (5), and no other file is ever opened on the way. Ends the run when it
/// fails.
void OpenNamedFile(const Text& name);

/// Clears the way for the scratch file, removing a leftover that is neither
/// the named file nor another run's (5), and creates it new, private and
/// owned as the named file is (5 where the process may not), with the file's
/// flags. A current directory whose entries another user could replace gives
/// 5 before anything is touched. Ends the run when it fails.
void CreateScratchFile();

/// The named file's size as it was opened.
std::int64_t NamedFileSize();

/// A stretch of the named file that holds data, [begin, end). Where the
/// system could not say where the data lies, its zero blocks are holes.
struct Region {
  std::int64_t begin;
  std::int64_t end;
  bool zeros_are_holes;
};

/// Finds the first data region at or after pos; returns false when only a
/// hole is left, or with the pending I/O error set.
bool NextDataRegion(std::int64_t pos, Region& region);

/// Reads up to n bytes of the named file at offset at; returns how many
/// arrived, 0 at its end.
std::size_t ReadNamed(std::uint8_t* buffer, std::size_t n, std::int64_t at);

/// Writes all n bytes into the scratch file at offset at; returns how many it
/// wrote, n unless it failed.
std::size_t WriteScratch(const std::uint8_t* data, std::size_t n, std::int64_t at);

/// Writes [at, at + n) of the scratch file out to the disk and waits until it
/// is there, where the system can do that for a part of a file; elsewhere
/// the final sync does it all. A failure sets the pending I/O error.
void FlushScratch(std::int64_t at, std::int64_t n);

/// Gives the scratch file size bytes, where a hole ends the named file. A
/// failure sets the pending I/O error.
void SetScratchSize(std::int64_t size);

/// Readies the complete copy: 17 when it cannot be renamed onto the named
/// file's file system, else it gets the named file's extended attributes
/// and is synced. It stays private either way. Ends the run when it fails.
void FinishScratchFile();

/// Puts the copy in the named file's place in one step, gives it the file's
/// permissions and ACL, makes that durable, and lets go of all the run
/// holds. Gives 5, with the named file in its place, when it or the scratch
/// file was changed, replaced or opened to be written since; a file that
/// another program may have written meanwhile is kept under the scratch
/// name. After the step only a sync can fail. Ends the run when it fails.
void ReplaceNamedFile();

}  // namespace posun
