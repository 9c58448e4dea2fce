// The processor's vectors on Windows: the build keeps to those of every
// x86-64.
#include "shiftpass/cpu.h"

namespace posun {

bool HaveWideVectors() noexcept { return false; }

bool HaveVectors() noexcept { return true; }

}  // namespace posun
