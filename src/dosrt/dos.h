// The DOS calls: INT 21h and the handlers of the break and critical-error
// interrupts. The program is one .COM segment, so CS, DS, ES and SS are the
// same throughout and a pointer's low 16 bits are its offset in it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace posun::dos {

/// The DOS functions the program calls, as AX takes them: AH the function,
/// AL its sub-function or mode, ORed in. What each takes and gives:
///   kDiskReset      writes out all of DOS's buffers
///   kSetVector      AL the interrupt, DS:DX its handler
///   kOpen           DS:DX the name, AL the access and sharing; AX the handle
///   kCreateNew      DS:DX the name, CX the attributes; fails where one exists
///   kClose          BX the handle
///   kRead, kWrite   BX the handle, CX the count, DS:DX the bytes; AX the
///                   count done. A write of CX = 0 sets the file's size.
///   kDelete         DS:DX the name
///   kSeek           BX the handle, AL the origin, CX:DX the offset; DX:AX
///                   the new position
///   kDeviceInfo     BX the handle; DX the information word
///   kExit           AL the exit status
///   kRename         DS:DX the old name, ES:DI the new one
///   kExtendedError  BX = 0; AX the last failed call's error number
///   kTrueName       DS:SI the name, ES:DI 128 bytes for the full name
///   kCommit         BX the handle
///   kVersion        AL the major version, AH the minor one (3.10: 3, 10)
///   kAttributes     DS:DX the name; CX the file's attributes
///   kResizeBlock    ES the block, BX its new size in paragraphs
using Word = std::uint16_t;
inline constexpr Word kDiskReset = 0x0D00;
inline constexpr Word kSetVector = 0x2500;
inline constexpr Word kOpen = 0x3D00;
inline constexpr Word kClose = 0x3E00;
inline constexpr Word kRead = 0x3F00;
inline constexpr Word kWrite = 0x4000;
inline constexpr Word kDelete = 0x4100;
inline constexpr Word kSeek = 0x4200;
inline constexpr Word kDeviceInfo = 0x4400;
inline constexpr Word kVersion = 0x3000;
inline constexpr Word kAttributes = 0x4300;
inline constexpr Word kResizeBlock = 0x4A00;
inline constexpr Word kExit = 0x4C00;
inline constexpr Word kRename = 0x5600;
inline constexpr Word kExtendedError = 0x5900;
inline constexpr Word kCreateNew = 0x5B00;
inline constexpr Word kTrueName = 0x6000;
inline constexpr Word kCommit = 0x6800;

/// kOpen's access and sharing (deny writing works where SHARE is loaded),
/// and kSeek's origins.
inline constexpr Word kReadOnly = 0x00;
inline constexpr Word kReadWrite = 0x02;
inline constexpr Word kDenyWrite = 0x20;
inline constexpr Word kFromStart = 0x00;
inline constexpr Word kFromCurrent = 0x01;
inline constexpr Word kFromEnd = 0x02;

/// A file's attributes, as kAttributes gives them and kCreateNew takes them.
inline constexpr Word kReadOnlyFile = 0x01;
inline constexpr Word kHidden = 0x02;
inline constexpr Word kSystem = 0x04;
inline constexpr Word kVolumeLabel = 0x08;
inline constexpr Word kDirectory = 0x10;
inline constexpr Word kArchive = 0x20;

/// Bit 7 of the device information word: the handle is a device; bit 0,
/// with it: the device is the console's input. For a file, bits 0-5 are
/// its drive (0 for A:), and bit 15 marks a remote one.
inline constexpr Word kIsDevice = 0x80;
inline constexpr Word kIsConsoleInput = 0x01;
inline constexpr Word kDriveBits = 0x3F;
inline constexpr Word kIsRemote = 0x8000;

/// The registers a DOS call takes and gives back.
struct Registers {
  std::uint16_t ax = 0;
  std::uint16_t bx = 0;
  std::uint16_t cx = 0;
  std::uint16_t dx = 0;
  std::uint16_t si = 0;
  std::uint16_t di = 0;
};

/// Calls INT 21h with r and leaves what DOS gives back in r. Returns false
/// when DOS sets the carry flag; r.ax then holds its error number.
bool Call(Registers& r);

/// The offset of p in the program's segment, as DOS takes it in DX, SI or DI.
inline std::uint16_t Offset(const void* p) {
  return static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(p));
}

/// An address outside the program's segment.
struct FarPointer {
  std::uint16_t offset = 0;
  std::uint16_t segment = 0;
};

/// The program's segment, its PSP's too.
std::uint16_t CodeSegment();

/// Copies n bytes from segment:offset to to.
void ReadFar(std::uint16_t segment, std::uint16_t offset, void* to, std::size_t n);

/// Where DOS's list of lists lies (52h), the tables of its internals.
FarPointer ListOfLists();

/// Has Ctrl-C and Ctrl-Break, which DOS reports through INT 23h during its
/// calls, call on_break; when on_break returns, DOS carries on with the call
/// it was in. Has the critical-error interrupt (INT 24h) answer "fail", so
/// that a device error fails the call instead of prompting.
void CatchBreak(void (*on_break)());

}  // namespace posun::dos
