#include "runerror/runerror.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace posun {
namespace {

// A site on a line whose number the test knows (defined at the end).
Site PinnedSite();

TEST(ErrorLine, SiteIsPrintedInHexadecimal) {
  // Standard output goes where the death test looks.
  EXPECT_EXIT(
      {
        (void)dup2(STDERR_FILENO, STDOUT_FILENO);
        StopWithError(5, PinnedSite());
      },
      ::testing::ExitedWithCode(5), "^Runtime error 005 at 0004:0FAB\\.\r\n$");
}

}  // namespace
}  // namespace posun

// The line below counts as line 4011 of this file, 0FAB in hexadecimal.
// clang-format off
#line 4011
namespace posun { namespace { Site PinnedSite() { return Site(Module{4}); } } }  // NOLINT
// clang-format on
