// What DOS tells of the file that a handle has open.
#pragma once

#include <cstdint>

#include "shiftpass/sft-dos.h"

namespace posun::dos {

/// Fills look for handle's file: its drive, size, date and time, and, with
/// name where name is not null, its directory entry from DOS's system file
/// table (with no name, any entry in use of a local file). A standard
/// handle is committed first, so that its directory entry holds what was
/// written through it. Returns false where handle is a device; ends the run
/// where DOS refuses a call.
bool LookAtHandle(std::uint16_t handle, const FcbName* name, bool standard, FileLook& look);

/// True when handles a and b, looked at as look_a and look_b, may have one
/// file open: MayBeSameFile, and where that could only compare their
/// stamps, the same bytes read through both (or a handle that cannot be
/// read). Leaves both file pointers where they stood; ends the run where
/// DOS refuses a seek.
bool MayHoldOneFile(std::uint16_t a, const FileLook& look_a, std::uint16_t b,
                    const FileLook& look_b);

}  // namespace posun::dos
