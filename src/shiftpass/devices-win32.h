// The names by which Windows reaches a device from any directory.
#pragma once

#include <string>
#include <string_view>

namespace posun {

/// text with its ASCII letters in upper case, as Windows compares names.
std::wstring AsciiUpper(std::wstring_view text);

/// True when base, a path's last component, is a name that Windows gives
/// its devices in every directory, whatever follows a dot or a colon and
/// with spaces before them: CON, PRN, AUX, NUL, COM1 to COM9 and LPT1 to
/// LPT9 (also with a superscript digit, 1 to 3), CONIN$ and CONOUT$ (after
/// Microsoft's "Naming Files, Paths, and Namespaces").
bool IsReservedName(std::wstring base);

}  // namespace posun
