// The DOS program's heap: operator new and delete, and what libstdc++ calls
// where a hosted library would throw (memory.cc).
#pragma once

#include <cstdint>

namespace posun::dos {

/// Registers what a request that the heap cannot meet calls; it must end the
/// run. Until one is registered, such a request ends the process with
/// status 8 and no message.
void SetOutOfMemoryStop(void (*stop)());

/// Gives DOS back the part of the program's block above the stack's top
/// (4Ah), so that the run holds only the memory it uses. Returns false, with
/// DOS's error number in err, where DOS refuses.
bool ReleaseUnusedMemory(std::uint16_t& err);

}  // namespace posun::dos
