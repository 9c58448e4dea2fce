#include "runerror/runerror.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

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

// The statuses that a document's exit-status table lists: the numbers that
// stand between row_start and row_end (regular expressions) at the start of
// its rows, ranges ("150-162", "160, 161, 162", "160 \", \" 161") taken whole.
std::set<int> TableStatuses(const std::string& path, const std::string& row_start,
                            const std::string& row_end) {
  std::ifstream in(std::string(POSUN_SOURCE_DIR) + "/" + path);
  std::stringstream text;
  text << in.rdbuf();
  std::set<int> found;
  const std::regex row(row_start + R"(([0-9]+)(?:(-)([0-9]+)|((?:[ ",]+[0-9]+)*)))" + row_end);
  const std::string all = text.str();
  for (std::sregex_iterator it(all.begin(), all.end(), row), end; it != end; ++it) {
    const int first = std::stoi((*it)[1]);
    const int last = (*it)[2].matched ? std::stoi((*it)[3]) : first;
    for (int n = first; n <= last; ++n) found.insert(n);
    const std::string more = (*it)[4];
    const std::regex number("[0-9]+");
    for (std::sregex_iterator m(more.begin(), more.end(), number), e; m != e; ++m)
      found.insert(std::stoi(m->str()));
  }
  return found;
}

TEST(ExitStatus, EveryDocumentedTableListsTheProgramsOwnCodes) {
  struct Table {
    const char* path;
    const char* row_start;  // before a row's first status
    const char* row_end;    // after its last
  };
  const Table tables[] = {{"README.md", R"(\n\| )", R"( \|)"},
                          {"doc/posun.1", R"(\n\.TP\n\.BR? )", R"(\n)"},
                          {"doc/posun-windows.txt", R"(\n    )", R"( +[a-zA-Z])"}};
  for (const Table& table : tables) {
    SCOPED_TRACE(table.path);
    const std::set<int> listed = TableStatuses(table.path, table.row_start, table.row_end);
    ASSERT_FALSE(listed.empty()) << "no table found";
    EXPECT_TRUE(listed.contains(0));
    EXPECT_TRUE(listed.contains(kInterruptStatus));
    for (const std::uint16_t code : kErrorCodes) {
      // Only DOS runs out of its own memory; the DOS notes give 8.
      if (code != kNoMemory) {
        EXPECT_TRUE(listed.contains(code)) << code;
      }
    }
    EXPECT_TRUE(listed.contains(kFirstDeviceCode) && listed.contains(kLastDeviceCode));
    // ... and nothing that is not a code: the program's, a device error's,
    // DOS's "invalid function" or the code of another system error.
    for (const int status : listed) {
      const bool known =
          status == 0 || status == 1 || status == kInterruptStatus || status == kOtherSystemError ||
          (status >= kFirstDeviceCode && status <= kLastDeviceCode) ||
          std::find(kErrorCodes.begin(), kErrorCodes.end(), status) != kErrorCodes.end();
      EXPECT_TRUE(known) << status << " is listed but is no code of the program";
    }
  }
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
