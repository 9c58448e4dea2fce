// The attributes that the copy of a file takes on Windows.
#pragma once

#include <windows.h>

namespace posun {

/// The attributes for the copy of a file whose attributes are `file`: all
/// of them, and the archive bit, as after any write, so that a backup by
/// that bit (xcopy /M, robocopy /M) takes the changed file; never
/// FILE_ATTRIBUTE_NORMAL, which stands only alone.
DWORD CopiedAttributes(DWORD file);

}  // namespace posun
