// The copy's attributes; Wine keeps only hidden and system, so the rule is
// tested here rather than on a file.
#include "shiftpass/attributes-win32.h"

#include <gtest/gtest.h>

namespace posun {
namespace {

TEST(CopiedAttributes, KeepsTheFilesAndSetsTheArchiveBit) {
  const struct {
    DWORD file;
    DWORD copy;
  } cases[] = {
      {FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_ARCHIVE},
      {0, FILE_ATTRIBUTE_ARCHIVE},
      {FILE_ATTRIBUTE_ARCHIVE, FILE_ATTRIBUTE_ARCHIVE},
      {FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM,
       FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE},
      {FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED,
       FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_ARCHIVE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(CopiedAttributes(c.file), c.copy);
  }
}

}  // namespace
}  // namespace posun
