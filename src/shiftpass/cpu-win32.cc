// The processor's vectors and the memory's pages on Windows: the build keeps
// to the vectors of every x86-64.
#include "shiftpass/cpu.h"

#include <windows.h>

namespace posun {

bool HaveWideVectors() noexcept { return false; }

bool HaveVectors() noexcept { return true; }

std::int64_t PageSize() noexcept {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwPageSize;
}

}  // namespace posun
