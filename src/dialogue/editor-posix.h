// What the POSIX line editor loader checks before it loads its plug-in.
#pragma once

#include <string>

namespace posun {

/// Opens the file at the absolute path read-only when only root or this
/// user could have put it there: it and every directory above it belong to
/// one of them and may be written by nobody else (a sticky directory may,
/// as others cannot replace what is not theirs). A symbolic link on the way
/// is not trusted. Returns the descriptor, or -1 when it cannot be opened or
/// is not trusted.
int OpenTrusted(const std::string& path);

}  // namespace posun
