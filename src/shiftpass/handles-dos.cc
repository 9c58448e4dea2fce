// A handle's file, looked at through DOS. Its entry in the system file
// table is found as DOS 3.1 and later keep it: the PSP's handle table (its
// size at 32h, a far pointer to it at 34h) gives the entry's number, and the
// table's blocks are chained from the pointer at offset 4 of DOS's list of
// lists (52h), each block a far pointer to the next, its count of entries
// and the entries (Ralf Brown's Interrupt List, INT 21h AH=26h and AH=52h).
#include "shiftpass/handles-dos.h"

#include <array>
#include <cstdint>

#include "dosrt/dos.h"
#include "runerror/runerror.h"
#include "runerror/sysio-dos.h"

namespace posun {

// The module number that this file's check sites print.
constexpr Module kModule{9};
namespace {

constexpr std::uint16_t kInvalidFunction = 1;  // a call this DOS lacks
constexpr std::uint16_t kGetDateTime = 0x5700;
constexpr std::uint16_t kHandleCountAt = 0x32;
constexpr std::uint16_t kHandleTableAt = 0x34;
constexpr std::uint8_t kNoEntry = 0xFF;
constexpr int kMaxBlocks = 64;  // more than any DOS has: a loop is no table
// The list of lists' far pointer to the first block of the file table; a
// block's far pointer to the next (offset FFFFh at the end), its count of
// entries, and its first entry.
constexpr std::uint16_t kFirstBlockAt = 4;
constexpr std::uint16_t kNextBlockAt = 0;
constexpr std::uint16_t kCountAt = 4;
constexpr std::uint16_t kEntriesAt = 6;
constexpr std::uint16_t kEndOfChain = 0xFFFF;
constexpr std::uint16_t kSegmentOfPointer = 2;  // a far pointer's segment, behind its offset

// The call r, which must succeed: what DOS gives back.
dos::Registers Must(dos::Registers r, IoKind kind = IoKind::kOther) {
  if (!dos::Call(r)) StopWithDosError(r, kind, kModule);
  return r;
}

// Moves handle's file pointer (42h) and returns where it stands.
std::uint32_t Seek(std::uint16_t handle, std::uint16_t origin, std::uint32_t offset = 0) {
  const dos::Registers r = Must({.ax = static_cast<std::uint16_t>(dos::kSeek | origin),
                                 .bx = handle,
                                 .cx = static_cast<std::uint16_t>(offset >> 16),
                                 .dx = static_cast<std::uint16_t>(offset)});
  return std::uint32_t{r.dx} << 16 | r.ax;
}

// The word at segment:offset.
std::uint16_t FarWord(std::uint16_t segment, std::uint16_t offset) {
  std::uint16_t word = 0;
  dos::ReadFar(segment, offset, &word, sizeof word);
  return word;
}

// The bytes of handle's system file table entry, as long as DOS major
// makes one; false where the handle has none.
bool ReadEntry(std::uint16_t handle, std::uint16_t major,
               std::array<std::uint8_t, dos::kSftEntrySize>& entry) {
  const std::uint16_t psp = dos::CodeSegment();
  if (handle >= FarWord(psp, kHandleCountAt)) return false;
  const std::uint16_t table = FarWord(psp, kHandleTableAt);
  std::uint16_t number = FarWord(FarWord(psp, kHandleTableAt + kSegmentOfPointer),
                                 static_cast<std::uint16_t>(table + handle)) &
                         kNoEntry;
  if (number == kNoEntry) return false;
  const std::uint16_t size = major < 4 ? dos::kSftEntrySizeDos3 : dos::kSftEntrySize;
  const dos::FarPointer lists = dos::ListOfLists();
  std::uint16_t offset = FarWord(lists.segment, lists.offset + kFirstBlockAt);
  std::uint16_t segment = FarWord(lists.segment, lists.offset + kFirstBlockAt + kSegmentOfPointer);
  for (int i = 0; i < kMaxBlocks && offset != kEndOfChain; ++i) {
    const std::uint16_t count = FarWord(segment, offset + kCountAt);
    if (number < count) {
      dos::ReadFar(segment, static_cast<std::uint16_t>(offset + kEntriesAt + number * size),
                   entry.data(), size);
      return true;
    }
    number = static_cast<std::uint16_t>(number - count);
    const std::uint16_t next = FarWord(segment, offset + kNextBlockAt);
    segment = FarWord(segment, offset + kNextBlockAt + kSegmentOfPointer);
    offset = next;
  }
  return false;
}

// Reads up to n bytes of handle's file at at into buffer: how many arrived,
// or -1 where the handle cannot be read.
int ReadAt(std::uint16_t handle, std::uint32_t at, std::uint8_t* buffer, std::uint16_t n) {
  (void)Seek(handle, dos::kFromStart, at);
  dos::Registers r{.ax = dos::kRead, .bx = handle, .cx = n, .dx = dos::Offset(buffer)};
  return dos::Call(r) ? r.ax : -1;
}

// True when the files of a and b hold the same size bytes, or one of them
// cannot be read.
bool SameBytes(std::uint16_t a, std::uint16_t b, std::uint32_t size) {
  constexpr std::uint16_t kChunk = 128;
  std::array<std::uint8_t, kChunk> in_a{};
  std::array<std::uint8_t, kChunk> in_b{};
  for (std::uint32_t at = 0; at < size; at += kChunk) {
    const int got_a = ReadAt(a, at, in_a.data(), kChunk);
    const int got_b = ReadAt(b, at, in_b.data(), kChunk);
    if (got_a < 0 || got_b < 0) return true;
    if (got_a != got_b || in_a != in_b) return false;
    if (got_a < kChunk) break;
  }
  return true;
}

}  // namespace

bool dos::MayHoldOneFile(std::uint16_t a, const FileLook& look_a, std::uint16_t b,
                         const FileLook& look_b) {
  if (!MayBeSameFile(look_a, look_b)) return false;
  if (look_a.has_entry && look_b.has_entry) return true;
  const std::uint32_t at_a = Seek(a, kFromCurrent);
  const std::uint32_t at_b = Seek(b, kFromCurrent);
  const bool same = SameBytes(a, b, look_a.size);
  (void)Seek(a, kFromStart, at_a);
  (void)Seek(b, kFromStart, at_b);
  return same;
}

bool dos::LookAtHandle(std::uint16_t handle, const FcbName* name, bool standard, FileLook& look) {
  std::uint16_t info = 0;
  std::uint16_t err = 0;
  if (!DeviceInfo(handle, info, err)) StopWithSystemError(err, IoKind::kOther, kModule);
  if ((info & kIsDevice) != 0) return false;
  look = FileLook{.drive = static_cast<std::uint16_t>(info & dos::kDriveBits)};
  if (standard) {
    // Its directory entry brought up to date with what the run wrote; a
    // DOS before 3.3 lacks the call.
    Registers commit{.ax = kCommit, .bx = handle};
    if (!Call(commit) && commit.ax != kInvalidFunction)
      StopWithDosError(commit, IoKind::kWrite, kModule);
  }
  const std::uint32_t at = Seek(handle, kFromCurrent);
  look.size = Seek(handle, kFromEnd);
  (void)Seek(handle, kFromStart, at);
  const Registers stamp = Must({.ax = kGetDateTime, .bx = handle});
  look.time = stamp.cx;
  look.date = stamp.dx;
  if (!standard && name == nullptr) return true;
  Registers version{.ax = kVersion};
  (void)Call(version);
  std::array<std::uint8_t, kSftEntrySize> entry{};
  if (ReadEntry(handle, version.ax & 0xFF, entry))
    (void)ReadSftEntry(entry.data(), version.ax & 0xFF, name, look);
  return true;
}

}  // namespace posun
