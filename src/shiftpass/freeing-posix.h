// Freeing a large file off the run's path.
#pragma once

#include <sys/types.h>

namespace posun {

/// Leaves the last close of fd, a file that no name holds any more and that
/// has `blocks` (512-byte units) to free, to a child process that waits for
/// the run to end. Returns false, and the run's own exit frees the file,
/// when it is too small to be worth a child or no child can be made.
bool FreeAfterRun(int fd, blkcnt_t blocks);

}  // namespace posun
