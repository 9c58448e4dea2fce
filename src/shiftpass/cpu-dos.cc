// The processor's vectors and the memory's pages on DOS: real mode turns on
// no vector unit, so the shift goes through its table, and has no pages; the
// 386's page size serves as the unit that blocks are counted in.
#include "shiftpass/cpu.h"

namespace posun {

bool HaveWideVectors() noexcept { return false; }

bool HaveVectors() noexcept { return false; }

std::int64_t PageSize() noexcept { return 4096; }

}  // namespace posun
