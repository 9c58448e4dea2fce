// What the processor offers the shift and what size its memory's pages are,
// one implementation per system (cpu-posix.cc, cpu-win32.cc, cpu-dos.cc).
#pragma once

#include <cstdint>

namespace posun {

/// True when the processor has, and the system lets the program use, the
/// wider vector instructions (AVX2) that the shift has a build for.
bool HaveWideVectors() noexcept;

/// True when the processor has vector registers that the compiler uses for
/// the shift's arithmetic (every x86-64 does); without them a table serves.
bool HaveVectors() noexcept;

/// The size in bytes of the system's memory pages (4096 on most, 16 or 64
/// KiB on some arm64 and ppc64el kernels); 4096 where it cannot be asked.
std::int64_t PageSize() noexcept;

}  // namespace posun
