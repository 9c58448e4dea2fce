// Which conflicts with another program's handle on a file posun waits out on
// Windows.
#pragma once

#include <windows.h>

namespace posun {

/// True when err, from an open of the file or from the rename over it, may
/// come from a program that holds the file for a moment (an antivirus, the
/// search indexer): a sharing violation; and, for the plain rename that
/// replaces a file only while nobody has it open, access denied too, which
/// such a holder gives there.
bool MayPass(DWORD err, bool plain_rename);

}  // namespace posun
