// The DOS program's heap: operator new and delete, and what libstdc++ calls
// where a hosted library would throw (memory.cc).
#pragma once

namespace posun::dos {

/// Registers what a request that the heap cannot meet calls; it must end the
/// run. Until one is registered, such a request ends the process with
/// status 8 and no message.
void SetOutOfMemoryStop(void (*stop)());

}  // namespace posun::dos
