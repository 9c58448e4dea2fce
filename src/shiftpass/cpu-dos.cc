// The processor's vectors on DOS: real mode turns on no vector unit, so the
// shift goes through its table.
#include "shiftpass/cpu.h"

namespace posun {

bool HaveWideVectors() noexcept { return false; }

bool HaveVectors() noexcept { return false; }

}  // namespace posun
