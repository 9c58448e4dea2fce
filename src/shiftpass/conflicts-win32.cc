/*
 * Tells momentary file conflicts from other errors by code alone.
 */
#include "shiftpass/conflicts-win32.h"

namespace posun {

bool MayPass(DWORD err, bool plain_rename) {
  // Elsewhere access denied can mean a read-only file, which waiting does not cure.
  return err == ERROR_SHARING_VIOLATION || (plain_rename && err == ERROR_ACCESS_DENIED);
}

}  // namespace posun
