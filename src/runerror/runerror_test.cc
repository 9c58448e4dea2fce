#include "runerror/runerror.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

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
// start its rows (the lines behind row_start, or for the manual, the lines
// after ".TP" that start so), ranges ("150-162", "160, 161, 162",
// "160 \", \" 161") taken whole, where what follows them is row_end's.
std::set<int> TableStatuses(const std::string& path, const std::string& row_start,
                            bool (*row_end)(std::string_view rest), bool after_tp = false) {
  std::ifstream in(std::string(POSUN_SOURCE_DIR) + "/" + path);
  std::set<int> found;
  bool tp = false;
  for (std::string line; std::getline(in, line); tp = line == ".TP") {
    std::string_view text(line);
    if ((after_tp && !tp) || !text.starts_with(row_start)) continue;
    text.remove_prefix(row_start.size());
    if (after_tp) text.remove_prefix(std::min(text.size(), text.find_first_not_of("R ")));
    std::set<int> row;
    std::size_t at = 0;
    std::size_t after = 0;  // behind the last number taken
    auto number = [&]() {
      const std::size_t start = at;
      while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) != 0) ++at;
      return start == at ? -1 : std::stoi(std::string(text.substr(start, at - start)));
    };
    const int first = number();
    if (first < 0) continue;
    row.insert(first);
    after = at;
    if (at < text.size() && text[at] == '-') {
      ++at;
      const int last = number();
      if (last < 0) continue;
      for (int n = first; n <= last; ++n) row.insert(n);
      after = at;
    } else {
      for (;;) {
        while (at < text.size() &&
               std::string_view(" \",").find(text[at]) != std::string_view::npos)
          ++at;
        const int next = number();
        if (next < 0) break;
        row.insert(next);
        after = at;
      }
    }
    if (row_end(text.substr(after))) found.insert(row.begin(), row.end());
  }
  return found;
}

TEST(ExitStatus, EveryDocumentedTableListsTheProgramsOwnCodes) {
  struct Table {
    const char* path;
    const char* row_start;                   // before a row's first status
    bool (*row_end)(std::string_view rest);  // true for what may follow its last
    bool after_tp;
  };
  const Table tables[] = {
      {"README.md", "| ", [](std::string_view rest) { return rest.starts_with(" |"); }, false},
      {"doc/posun.1", ".B", [](std::string_view rest) { return rest.empty(); }, true},
      {"doc/posun-windows.txt", "    ",
       [](std::string_view rest) {
         const std::size_t word = rest.find_first_not_of(' ');
         return word > 0 && word != std::string_view::npos &&
                std::isalpha(static_cast<unsigned char>(rest[word])) != 0;
       },
       false}};
  for (const Table& table : tables) {
    SCOPED_TRACE(table.path);
    const std::set<int> listed =
        TableStatuses(table.path, table.row_start, table.row_end, table.after_tp);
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
