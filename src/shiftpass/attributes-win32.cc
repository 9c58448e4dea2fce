/*
 * Derives a copy's attribute mask from the file's.
 */
#include "shiftpass/attributes-win32.h"

namespace posun {

DWORD CopiedAttributes(DWORD file) {
  // Normal alone, 0x80, becomes 0x20; hidden, 0x02, becomes 0x22.
  return (file & ~static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL)) | FILE_ATTRIBUTE_ARCHIVE;
}

}  // namespace posun
