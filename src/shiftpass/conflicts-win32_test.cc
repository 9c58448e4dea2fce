// The conflicts that are waited out: a moment's holder is no failure.
#include "shiftpass/conflicts-win32.h"

#include <gtest/gtest.h>

namespace posun {
namespace {

TEST(MayPass, SharingViolationsAndAtThePlainRenameAccessDenied) {
  const struct {
    DWORD err;
    bool plain_rename;
    bool waited_out;
  } cases[] = {
      {ERROR_SHARING_VIOLATION, false, true}, {ERROR_SHARING_VIOLATION, true, true},
      {ERROR_ACCESS_DENIED, false, false},  // a read-only file, a file one may not write
      {ERROR_ACCESS_DENIED, true, true},      {ERROR_LOCK_VIOLATION, true, false},
      {ERROR_FILE_NOT_FOUND, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.err) + (c.plain_rename ? " at the plain rename" : " elsewhere"));
    EXPECT_EQ(MayPass(c.err, c.plain_rename), c.waited_out);
  }
}

}  // namespace
}  // namespace posun
