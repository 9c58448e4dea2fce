// What the processor offers the shift, one implementation per system
// (cpu-posix.cc, cpu-win32.cc, cpu-dos.cc).
#pragma once

namespace posun {

/// True when the processor has, and the system lets the program use, the
/// wider vector instructions (AVX2) that the shift has a build for.
bool HaveWideVectors() noexcept;

/// True when the processor has vector registers that the compiler uses for
/// the shift's arithmetic (every x86-64 does); without them a table serves.
bool HaveVectors() noexcept;

}  // namespace posun
