// The system's error numbers as run-time error codes, row by row.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "runerror/sysio.h"

namespace posun {
namespace {

struct Row {
  int err;
  // Changes the result only for EIO, which SystemErrorCode hands to IoErrorCode; for other errors
  // it just records a plausible call.
  IoKind kind;
  int code;
};

const Row kRows[] = {
    {ENOENT, IoKind::kOther, 2},
    {ENOTDIR, IoKind::kOther, 3},
    {ENAMETOOLONG, IoKind::kOther, 3},
    {ELOOP, IoKind::kOther, 3},
    {EMFILE, IoKind::kOther, 4},
    {ENFILE, IoKind::kOther, 4},
    {EACCES, IoKind::kOther, 5},
    {EPERM, IoKind::kOther, 5},
    {EISDIR, IoKind::kOther, 5},
    {EEXIST, IoKind::kOther, 5},
    {ETXTBSY, IoKind::kOther, 5},
    {EBADF, IoKind::kOther, 6},
    {EXDEV, IoKind::kOther, 17},
    {ENOSPC, IoKind::kWrite, 101},
    {EDQUOT, IoKind::kWrite, 101},
    {EFBIG, IoKind::kWrite, 101},
    {EROFS, IoKind::kOther, 150},
    {ENXIO, IoKind::kOther, 152},
    {ENODEV, IoKind::kOther, 152},
    {EIO, IoKind::kWrite, 160},
    {EIO, IoKind::kRead, 161},
    {EIO, IoKind::kOther, 162},
    {EPIPE, IoKind::kWrite, EPIPE},
    {EAGAIN, IoKind::kRead, EAGAIN},  // the others as they are
    // ... unless their number is one of the program's own codes, as these
    // three are (100, 101, 106) on every architecture but mips.
    {ENETDOWN, IoKind::kRead, ENETDOWN == 100 ? 199 : ENETDOWN},
    {ENETUNREACH, IoKind::kWrite, ENETUNREACH == 101 ? 199 : ENETUNREACH},
    {EISCONN, IoKind::kOther, EISCONN == 106 ? 199 : EISCONN},
};

TEST(SystemErrorCode, EachRowOfTheTable) {
  for (const Row& row : kRows) {
    // strerrorname_np, a GNU extension, returns null for a number it doesn't know, which
    // std::string must not be given, so each row needs a real errno value.
    SCOPED_TRACE(std::string(strerrorname_np(row.err)) + " while " +
                 (row.kind == IoKind::kRead    ? "reading"
                  : row.kind == IoKind::kWrite ? "writing"
                                               : "at other work"));
    // EXPECT, not ASSERT, lets the remaining rows run after a mismatch.
    EXPECT_EQ(SystemErrorCode(row.err, row.kind), row.code);
  }
}

}  // namespace
}  // namespace posun
