#include "runerror/runerror.h"

#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "runerror/sysio.h"

namespace posun {
namespace {

// A site on a line whose number the test knows (defined at the end).
Site PinnedSite();

// A checked call as the file steps write them: it ends the run itself, and
// the site it reports is its caller's line.
void CheckedCall(bool ok, Site where = Module{4}) {
  if (!ok) StopWithSystemError(ENOENT, IoKind::kOther, where);
}

// Calls CheckedCall on a line whose number the test knows (at the end).
void CallFromPinnedLine();

TEST(ErrorLine, SiteIsPrintedInHexadecimal) {
  // Standard output goes where the death test looks.
  EXPECT_EXIT(
      {
        (void)dup2(STDERR_FILENO, STDOUT_FILENO);
        StopWithError(5, PinnedSite());
      },
      ::testing::ExitedWithCode(5), "^Runtime error 005 at 0004:0FAB\\.\r\n$");
}

TEST(ErrorLine, ACheckedCallNamesItsCallersLine) {
  EXPECT_EXIT(
      {
        (void)dup2(STDERR_FILENO, STDOUT_FILENO);
        CallFromPinnedLine();
      },
      ::testing::ExitedWithCode(2), "^Runtime error 002 at 0004:0FAC\\.\r\n$");
}

}  // namespace
}  // namespace posun

// The lines below count as lines 4011 and 4012 of this file, 0FAB and 0FAC
// in hexadecimal.
// clang-format off
#line 4011
namespace posun { namespace { Site PinnedSite() { return Site(Module{4}); } } }  // NOLINT
namespace posun { namespace { void CallFromPinnedLine() { CheckedCall(false); } } }  // NOLINT
// clang-format on
