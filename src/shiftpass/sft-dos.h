// Which file a DOS handle has open: what the run can learn of it, and the
// decision whether two handles may have one file open. Pure, so that the
// host's tests reach it; files-dos.cc gathers what it reads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace posun::dos {

/// A file name as DOS keeps it in its tables: 8 bytes of base name and 3
/// of extension, padded with spaces.
inline constexpr std::size_t kFcbNameSize = 11;
using FcbName = std::array<char, kFcbNameSize>;

/// The FCB form of path's last component, "SUBOR.TMP" as "SUBOR   TMP".
/// Returns false where it has none: empty, too long, or a second dot.
bool ToFcbName(std::string_view path, FcbName& fcb);

/// What the run knows of the file that a handle has open.
struct FileLook {
  std::uint16_t drive = 0;  // 0 for A:
  std::uint32_t size = 0;
  std::uint16_t date = 0;
  std::uint16_t time = 0;
  // Where its entry lies in its directory, from DOS's system file table;
  // known only where that table could be read and was found true.
  bool has_entry = false;
  std::uint32_t directory_sector = 0;
  std::uint8_t entry_index = 0;
};

/// The bytes of a system file table entry that the run reads: as long as
/// DOS 4 and later make it; DOS 3.1 to 3.3 make it 35h.
inline constexpr std::size_t kSftEntrySize = 0x3B;
inline constexpr std::size_t kSftEntrySizeDos3 = 0x35;

/// Reads where the entry's file lies in its directory into look, for the
/// entry layout of DOS major version major. With name, the entry must hold
/// that name; the entry must be in use, of a local file on look's drive.
/// Returns false, leaving look as it was, where the entry is not so: the
/// table is not DOS's own (DOSBox keeps its open files elsewhere).
bool ReadSftEntry(const std::uint8_t* entry, std::uint16_t major, const FcbName* name,
                  FileLook& look);

/// True when a and b may be one file: where both know their directory
/// entry, when it is the same one on the same drive; else when drive, size,
/// date and time all match, a rule that can only take two files for one.
bool MayBeSameFile(const FileLook& a, const FileLook& b);

}  // namespace posun::dos
