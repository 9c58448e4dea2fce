// The system file table entry's layout is the one that DOS 3.1 to 6 share
// for these fields (Ralf Brown's Interrupt List, INT 21h AH=52h, "Format of
// DOS 3.1-3.3x system file tables" and "DOS 4.0-6.0"): the handle count at
// 00h, the device information word at 05h (bits 0-5 the drive, bit 7 a
// device, bit 15 a remote file), the directory entry's sector at 1Dh as a
// word (DOS 3) or at 1Bh as a double word (DOS 4 on), its index in that
// sector at 1Fh and the name in FCB form at 20h.
#include "shiftpass/sft-dos.h"

#include <algorithm>

#include "dosrt/dos.h"

namespace posun::dos {
namespace {

constexpr std::size_t kBaseMax = 8;
constexpr std::size_t kExtensionMax = 3;
constexpr std::size_t kHandles = 0x00;
constexpr std::size_t kDeviceInfoAt = 0x05;
constexpr std::size_t kSectorDos3 = 0x1D;
constexpr std::size_t kSector = 0x1B;
constexpr std::size_t kEntryIndex = 0x1F;
constexpr std::size_t kName = 0x20;

std::uint16_t EntryWord(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

}  // namespace

bool ToFcbName(std::string_view path, FcbName& fcb) {
  fcb.fill(' ');
  std::size_t at = 0;  // where the next byte goes: the base name, then from 8 the extension
  std::size_t end = kBaseMax;
  for (const char c : path.substr(path.find_last_of("\\/:") + 1)) {
    if (c == '.' && end == kBaseMax && at > 0) {
      at = kBaseMax;
      end = kBaseMax + kExtensionMax;
    } else if (c == '.' || at == end) {
      return false;
    } else {
      fcb[at++] = c;
    }
  }
  return at > 0;
}

bool ReadSftEntry(const std::uint8_t* entry, std::uint16_t major, const FcbName* name,
                  FileLook& look) {
  const std::uint16_t info = EntryWord(entry + kDeviceInfoAt);
  if (EntryWord(entry + kHandles) == 0 || (info & (kIsDevice | kIsRemote)) != 0 ||
      (info & kDriveBits) != look.drive)
    return false;
  if (name != nullptr && !std::equal(name->begin(), name->end(), entry + kName)) return false;
  look.has_entry = true;
  if (major < 4) {
    look.directory_sector = EntryWord(entry + kSectorDos3);
  } else {
    look.directory_sector =
        EntryWord(entry + kSector) | std::uint32_t{EntryWord(entry + kSector + 2)} << 16;
  }
  look.entry_index = entry[kEntryIndex];
  return true;
}

bool MayBeSameFile(const FileLook& a, const FileLook& b) {
  if (a.drive != b.drive) return false;
  if (a.has_entry && b.has_entry)
    return a.directory_sector == b.directory_sector && a.entry_index == b.entry_index;
  return a.size == b.size && a.date == b.date && a.time == b.time;
}

}  // namespace posun::dos
