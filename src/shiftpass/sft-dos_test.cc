/*
 * Checks on made-up bytes and values, without calling DOS, how two open files are told apart.
 * Paths are turned into the 11-byte name form, which is then planted in hand-built table entries
 * and also used as the name to match. Those entries go through the reader in both the DOS 3 and
 * the later layout, once as they should be and then each spoilt in one way. The last test compares
 * finished looks directly, so it depends on neither step before it.
 */
#include "shiftpass/sft-dos.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace posun::dos {
namespace {

// A refused path gives "(none)", which no real result can equal, since those are always 11
// characters long.
std::string Fcb(std::string_view path) {
  FcbName fcb{};
  return ToFcbName(path, fcb) ? std::string(fcb.begin(), fcb.end()) : "(none)";
}

TEST(SftDos, NamesTakeTheirFcbForm) {
  struct Row {
    std::string_view path;
    std::string_view fcb;
  };
  // The colon ends a drive prefix just as a backslash ends a directory, so "A:NOEXT" keeps only
  // NOEXT, while "C:\DIR\" leaves an empty last component and is refused.
  for (const Row& row : {Row{"SUBOR.TMP", "SUBOR   TMP"}, Row{"C:\\DIR\\F.TXT", "F       TXT"},
                         Row{"A:NOEXT", "NOEXT      "}, Row{"ABCDEFGH.$$$", "ABCDEFGH$$$"},
                         Row{"ABCDEFGHI.TXT", "(none)"}, Row{"F.TEXT", "(none)"},
                         Row{"A.B.C", "(none)"}, Row{"C:\\DIR\\", "(none)"}})
    EXPECT_EQ(Fcb(row.path), row.fcb) << row.path;
}

// An entry in use: one handle, drive C:, the name at 20h, the directory
// sector where DOS major puts it and the entry's index at 1Fh.
std::array<std::uint8_t, kSftEntrySize> Entry(std::uint16_t major, std::uint32_t sector,
                                              std::uint8_t index, std::string_view name) {
  std::array<std::uint8_t, kSftEntrySize> entry{};
  entry[0x00] = 1;
  entry[0x05] = 2;  // drive C:, a file
  if (major < 4) {
    // DOS 3 has only a word for the sector, so higher bits are dropped here: 0x12345 is stored as
    // 45h 23h and reads back as 0x2345.
    entry[0x1D] = static_cast<std::uint8_t>(sector);
    entry[0x1E] = static_cast<std::uint8_t>(sector >> 8);
  } else {
    for (int i = 0; i < 4; ++i) entry[0x1B + i] = static_cast<std::uint8_t>(sector >> (8 * i));
  }
  entry[0x1F] = index;
  FcbName fcb{};
  if (ToFcbName(name, fcb)) std::copy(fcb.begin(), fcb.end(), entry.begin() + 0x20);
  return entry;
}

TEST(SftDos, AnEntryGivesItsDirectoryPlaceOnlyWhereItIsTrue) {
  FcbName scratch{};
  ASSERT_TRUE(ToFcbName("SUBOR.TMP", scratch));
  // One version on each side of the reader's "major < 4" branch, so both sector layouts are run.
  for (const std::uint16_t major : {3, 5}) {
    SCOPED_TRACE(major);
    FileLook look{.drive = 2};
    ASSERT_TRUE(ReadSftEntry(Entry(major, 0x12345, 7, "SUBOR.TMP").data(), major, &scratch, look));
    EXPECT_TRUE(look.has_entry);
    EXPECT_EQ(look.directory_sector, major < 4 ? 0x2345U : 0x12345U);
    EXPECT_EQ(look.entry_index, 7);
    // Without a name to match, any entry in use of a local file will do.
    look = FileLook{.drive = 2};
    EXPECT_TRUE(ReadSftEntry(Entry(major, 9, 1, "OUT.TXT").data(), major, nullptr, look));

    // What is not the file: another name, no handle (DOSBox's table is all
    // zeros), a device, a remote file, another drive.
    const auto other_name = Entry(major, 9, 1, "OUT.TXT");
    auto unused = Entry(major, 9, 1, "SUBOR.TMP");
    unused[0x00] = 0;
    auto device = Entry(major, 9, 1, "SUBOR.TMP");
    device[0x05] = 0x80;
    auto remote = Entry(major, 9, 1, "SUBOR.TMP");
    // Offset 06h is the high byte of the information word at 05h, so 80h here sets bit 15. The low
    // byte still says drive 2, which leaves the remote bit as the only reason to refuse.
    remote[0x06] = 0x80;
    auto other_drive = Entry(major, 9, 1, "SUBOR.TMP");
    other_drive[0x05] = 3;
    const std::array<std::uint8_t, kSftEntrySize> zeros{};
    for (const auto& entry : {other_name, unused, device, remote, other_drive, zeros}) {
      // A fresh look for each entry, so that has_entry can only be true below if this very call
      // set it.
      look = FileLook{.drive = 2};
      EXPECT_FALSE(ReadSftEntry(entry.data(), major, &scratch, look));
      EXPECT_FALSE(look.has_entry);
    }
  }
}

TEST(SftDos, TwoLooksAreOneFileByEntryOrElseByEverythingElse) {
  const FileLook file{.drive = 2, .size = 77, .date = 0x5D9F, .time = 0x4AE1};
  FileLook entered = file;
  entered.has_entry = true;
  entered.directory_sector = 300;
  entered.entry_index = 4;
  struct Row {
    const char* what;
    FileLook a;
    FileLook b;
    bool same;
  };
  // Takes the look by value, so each row changes its own copy and the shared base stays as it is.
  auto with = [](FileLook look, auto change) {
    change(look);
    return look;
  };
  const Row rows[] = {
      {"the same stamp", file, file, true},
      {"another size", file, with(file, [](FileLook& l) { l.size = 78; }), false},
      {"another date", file, with(file, [](FileLook& l) { l.date = 1; }), false},
      {"another time", file, with(file, [](FileLook& l) { l.time = 1; }), false},
      {"another drive", file, with(file, [](FileLook& l) { l.drive = 3; }), false},
      {"the same entry", entered, entered, true},
      {"the same entry, grown since", entered, with(entered, [](FileLook& l) { l.size = 1; }),
       true},
      {"another entry of one sector", entered,
       with(entered, [](FileLook& l) { l.entry_index = 5; }), false},
      {"another sector", entered, with(entered, [](FileLook& l) { l.directory_sector = 1; }),
       false},
      {"one entry unknown: the stamp decides", entered, file, true},
      {"one entry unknown, another size", entered, with(file, [](FileLook& l) { l.size = 1; }),
       false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(MayBeSameFile(row.a, row.b), row.same) << row.what;
    // The answer must not depend on which handle comes first, so each row is also asked the other
    // way round.
    EXPECT_EQ(MayBeSameFile(row.b, row.a), row.same) << row.what;
  }
}

}  // namespace
}  // namespace posun::dos
