// The DOS calls: INT 21h and the handlers of the break and critical-error
// interrupts. The program is one .COM segment, so CS, DS, ES and SS are the
// same throughout and a pointer's low 16 bits are its offset in it.
#pragma once

#include <cstdint>

namespace posun::dos {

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

/// Has Ctrl-C and Ctrl-Break, which DOS reports through INT 23h during its
/// calls, call on_break; when on_break returns, DOS carries on with the call
/// it was in. Has the critical-error interrupt (INT 24h) answer "fail", so
/// that a device error fails the call instead of prompting.
void CatchBreak(void (*on_break)());

}  // namespace posun::dos
