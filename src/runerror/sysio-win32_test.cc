// Windows' error numbers as run-time error codes, row by row.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "runerror/sysio.h"

namespace posun {
namespace {

struct Row {
  DWORD err;
  int code;
};

const Row kRows[] = {
    // The program's numbers as they are.
    {ERROR_FILE_NOT_FOUND, 2},
    {ERROR_PATH_NOT_FOUND, 3},
    {ERROR_TOO_MANY_OPEN_FILES, 4},
    {ERROR_ACCESS_DENIED, 5},
    {ERROR_INVALID_HANDLE, 6},
    {ERROR_NOT_SAME_DEVICE, 17},
    // A name that no path can have, as a name too long on POSIX.
    {ERROR_BAD_PATHNAME, 3},  // 161 of its own
    {ERROR_FILENAME_EXCED_RANGE, 3},
    // Another program holds the file, or the disk is full.
    {ERROR_SHARING_VIOLATION, 5},
    {ERROR_LOCK_VIOLATION, 5},
    {ERROR_HANDLE_DISK_FULL, 101},
    {ERROR_DISK_FULL, 101},
    // Device errors, write-protect to general failure.
    {ERROR_WRITE_PROTECT, 150},
    {ERROR_NOT_READY, 152},
    {ERROR_CRC, 154},
    {ERROR_GEN_FAILURE, 162},
    // Others below 256 keep their number.
    {ERROR_INVALID_FUNCTION, 1},
    {ERROR_NOT_ENOUGH_MEMORY, 8},
    {ERROR_INVALID_PARAMETER, 87},
    {ERROR_DIR_NOT_EMPTY, 145},
    {ERROR_ALREADY_EXISTS, 183},
    {ERROR_NO_DATA, 232},  // the reader of a pipe went away
    {ERROR_PIPE_NOT_CONNECTED, 233},
    // Those whose number reads as one of the program's own codes, or whose
    // low 8 bits would, give 199.
    {ERROR_TOO_MANY_SEMAPHORES, 199},         // 100, a short read
    {ERROR_EXCL_SEM_ALREADY_OWNED, 199},      // 101, a full disk
    {ERROR_SEM_USER_LIMIT, 199},              // 106, not a number
    {ERROR_SYSTEM_TRACE, 199},                // 150, a read-only disk
    {ERROR_DIRECTORY, 199},                   // 267, would read as 11
    {ERROR_OPERATION_ABORTED, 199},           // 995, as 227
    {ERROR_UNABLE_TO_MOVE_REPLACEMENT, 199},  // 1176, as 152
    {4352, 199},                              // as 0, a success
    {201, 199},
    {215, 199},
    {255, 199},               // the interrupt's status
    {ERROR_SEM_IS_SET, 102},  // next to them, their own
    {ERROR_MORE_DATA, 234},
};

TEST(SystemErrorCode, EachRowOfTheTable) {
  for (const Row& row : kRows) {
    SCOPED_TRACE("Windows error " + std::to_string(row.err));
    EXPECT_EQ(SystemErrorCode(static_cast<int>(row.err), IoKind::kWrite), row.code);
  }
}

}  // namespace
}  // namespace posun
