// Checked file handles on DOS.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dosrt/dos.h"
#include "owned.h"
#include "runerror/sysio.h"

namespace posun {

/// What a DOS file handle is to Owned.
struct DosHandleTraits {
  using Type = std::uint16_t;
  static constexpr std::uint16_t None() noexcept { return UINT16_MAX; }
  static void Close(std::uint16_t handle);
};

/// A DOS file handle that the run owns.
using DosHandle = Owned<DosHandleTraits>;

/// DOS's error number for the call that just failed with r: its extended
/// error (59h), which tells what the short number in r.ax folds together (a
/// failed critical error becomes 5 or 83), or r.ax where there is none.
int DosError(const dos::Registers& r);

/// Sets the pending I/O error for the DOS call that just failed with r.
void FailDos(const dos::Registers& r, IoKind kind);

/// Ends the run for the DOS call that just failed with r, named at where.
[[noreturn]] void StopWithDosError(const dos::Registers& r, IoKind kind, Site where);

/// The device information word of handle (4400h); bit 7 marks a device.
/// Returns false, with DOS's error number (DosError) in err, when DOS refuses.
bool DeviceInfo(std::uint16_t handle, std::uint16_t& info, std::uint16_t& err);

/// Reads up to n bytes (at most 64 KiB - 1) from handle at its position and
/// returns how many arrived, 0 at its end. A failure sets the pending I/O
/// error and returns 0.
std::size_t ReadSome(std::uint16_t handle, void* buffer, std::size_t n);

/// Writes all n bytes to handle at its position, resuming after short
/// writes, and returns how many it wrote: n unless a failure set the pending
/// I/O error (101 when DOS takes no more bytes). Writes nothing for n = 0,
/// which to DOS would mean "cut the file here".
std::size_t WriteAll(std::uint16_t handle, const void* data, std::size_t n);

}  // namespace posun
